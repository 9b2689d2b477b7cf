// The processes this program runs for itself, which no rule may stop, quit or count as an
// application's: its descendants (the usage tool and its guard, custom steps, the pause
// watchdog while we live) and every session led by a pause watchdog, which outlives us.
// Read from /proc on each call; stateless and callable from any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

#include "sampling/ProcessInfoSource.hpp"

namespace vantry {

class OwnProcesses {
 public:
  explicit OwnProcesses(pid_t ownPid, std::filesystem::path procRoot = "/proc");

  // True iff `pid` is ours: the program itself, a descendant of it, or a member of a pause
  // watchdog's session. A pid that cannot be read is not ours.
  bool contains(pid_t pid) const;
  // Every live pid that is ours, in one pass over /proc.
  std::set<pid_t> all() const;

  // The watchdogs earlier runs left for `ledgerFile`: session leaders running the watchdog
  // script on that file for an owner other than us.
  std::vector<pid_t> earlierWatchdogs(const std::filesystem::path& ledgerFile) const;

  // Makes sure no watchdog of an earlier run can continue processes after this call, so
  // the pauses of this run hold. A watchdog whose owner is gone is continued (it may have
  // been stopped) and given until `patience` to do its work and end by itself; then, or at
  // once when its owner still appears alive (a reused pid would keep it asleep until
  // later), its whole session is killed. What a finished watchdog continued it also took
  // off the ledger, so each left-over pause is undone exactly once.
  void retireEarlierWatchdogs(const std::filesystem::path& ledgerFile,
                              std::chrono::milliseconds patience = std::chrono::seconds(10)) const;

 private:
  const pid_t ownPid_;
  const std::filesystem::path procRoot_;
};

// A process source that leaves our own processes out of the process list, so attribution
// never groups them into an application and the rule engine never sees them.
class WithoutOwnProcesses final : public ProcessInfoSource {
 public:
  WithoutOwnProcesses(std::shared_ptr<const ProcessInfoSource> inner, std::shared_ptr<const OwnProcesses> own);

  std::vector<std::int32_t> allPids() const override;
  std::optional<std::string> executablePath(std::int32_t pid) const override;
  std::optional<std::uint64_t> changeStamp(std::int32_t pid) const override;
  std::optional<std::int32_t> responsiblePid(std::int32_t pid) const override;
  std::optional<std::uint32_t> ownerUid(std::int32_t pid) const override;
  std::optional<BundleInfo> bundleInfo(const std::string& appPath) const override;
  std::optional<LaunchedApp> launchedApp(std::int32_t pid) const override;
  std::optional<LaunchedApp> launchedAppInCgroup(const std::string& path) const override;
  bool isSystemService(std::int32_t pid) const override;
  std::optional<std::string> userName(std::uint32_t uid) const override;

 private:
  const std::shared_ptr<const ProcessInfoSource> inner_;
  const std::shared_ptr<const OwnProcesses> own_;
};

}  // namespace vantry
