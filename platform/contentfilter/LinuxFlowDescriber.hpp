// Works out a new flow's facts on Linux, where executables carry no signatures: the
// flow's process comes from its audit token; system services (processes in systemd's
// system.slice, or owned by a system user, uids 1 to 999) are never slowed, while login
// session processes, root ones included, are applications; app ids are the companion's
// attribution of the same process. What a process gives is kept per pid and used again
// while the pid's start time and executable inode stay the same (a reused pid or an exec
// reads the process afresh). Any thread; each cache has its own lock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <string>
#include <string_view>

#include "platform/contentfilter/FlowDescribing.hpp"
#include "sampling/AppAttribution.hpp"
#include "sampling/ProcessInfoSource.hpp"
#include "sampling/UserScope.hpp"

namespace vantry {

class LinuxFlowDescriber final : public FlowDescribing {
 public:
  // `procRoot` is where the processes' cgroup files are read. With `users` (the scope of
  // the companion's user), another login user's flows are that user's application,
  // "user:<uid>", as the companion counts them.
  explicit LinuxFlowDescriber(std::shared_ptr<const ProcessInfoSource> processes,
                              std::string procRoot = "/proc",
                              std::optional<UserScope> users = std::nullopt);

  // Facts as the macOS describer gives them, with the Linux service rule; the identity
  // carries the executable path and the app id the companion's attribution gives. A flow
  // of another login user has no identity: no path override of the policy reaches it.
  FlowDescription describeFlow(const FilterFlow& flow, const AppIDsByPath& idsByPath) override;

  // True for an owner uid of 1 to 999, or a process whose cgroup path (`cgroups`, the
  // text of /proc/PID/cgroup) lies in system.slice.
  static bool isSystemService(std::optional<std::uint32_t> uid, std::string_view cgroups);

 static constexpr std::size_t cacheLimit = 1024;  // a cache this full is emptied first

  // How many times a process was read afresh; for tests and measurements.
  std::uint64_t processReads() const;

 private:
  // What tells one process from a later one with the same pid, from itself after an
  // exec, or after it changed its user: its start time, its executable's device and
  // inode, and the owner of its /proc folder.
  struct ProcessStamp {
    std::uint64_t startTime = 0;
    std::uint32_t owner = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const ProcessStamp&) const = default;
  };
  struct KnownProcess {
    ProcessStamp stamp;
    std::string path;
    std::string appID;
    bool systemService = false;
  };

  std::optional<ProcessStamp> stampOf(std::int32_t pid) const;
  // Reads the process; absent when its executable cannot be read.
  std::optional<KnownProcess> readProcess(std::int32_t pid);

  std::shared_ptr<const ProcessInfoSource> processes_;
  std::string procRoot_;
  AppAttribution attribution_;
  mutable std::mutex knownMutex_;
  std::unordered_map<std::int32_t, KnownProcess> known_;  // guarded by knownMutex_
  std::uint64_t processReads_ = 0;                        // guarded by knownMutex_
};

}  // namespace vantry
