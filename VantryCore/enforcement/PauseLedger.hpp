// The persisted set of processes this program has stopped, and the detached watchdog that
// continues them if the program dies. Every stop is written to the ledger file before it
// is sent. One lock serializes every operation (file writes, signals and the watchdog
// check included); callable from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "enforcement/ProcessControl.hpp"
#include "support/Mutex.hpp"
#include "support/ProcessLauncher.hpp"

namespace vantry {

class PauseLedger {
 public:
  // What `pause` did: pids now stopped and recorded, and pids that could not be stopped.
  struct PauseResult {
    std::vector<pid_t> paused;
    std::vector<pid_t> denied;
    friend bool operator==(const PauseResult&, const PauseResult&) = default;
  };

  // The watchdog's shell script: $0 is the program's pid, $1 the ledger file. Once the
  // program is gone it continues every listed pid and then empties the file, so the next
  // start does not continue the same processes a second time.
  static constexpr std::string_view watchdogScript =
      R"(while kill -0 "$0" 2>/dev/null; do sleep 2; done; while read p; do kill -CONT "$p" 2>/dev/null; done < "$1"; : > "$1")";

  // No file access and no watchdog yet. `control` is used for stop and resume; the
  // watchdog is started through `watchdogLauncher` (none when it is null).
  PauseLedger(std::filesystem::path fileURL, std::shared_ptr<ProcessControl> control,
              pid_t ownPid, std::shared_ptr<ProcessLauncher> watchdogLauncher);
  PauseLedger(const PauseLedger&) = delete;
  PauseLedger& operator=(const PauseLedger&) = delete;
  // Leaves the file and the watchdog alone.
  ~PauseLedger() = default;

  // When set, called instead of starting the real watchdog; its result says whether a
  // watchdog is in place.
  void setWatchdogStarter(std::function<bool()> starter);

  // When set, every pid it answers true for is denied without being recorded or signalled:
  // the program's own processes (a stopped watchdog could never continue anything).
  void setNeverStop(std::function<bool(pid_t)> neverStop);

  std::set<pid_t> pausedPids() const;
  // The watchdog process last started, if any.
  std::optional<pid_t> watchdogPid() const;

  // Records and stops each pid (repeats ignored). A pid is denied when it must never be
  // stopped, when no watchdog can be started, when the record cannot be written or when
  // the system refuses the stop; a pid that vanished is in neither list.
  PauseResult pause(const std::vector<pid_t>& pids);
  // Continues each pid (recorded or not) and forgets the recorded ones.
  void resume(const std::vector<pid_t>& pids);
  // Continues every recorded pid and leaves an empty file.
  void resumeAll();
  // Continues every pid an earlier run left in the file, then empties it. An unreadable
  // file is left alone; lines that are not pids are skipped.
  void recoverLeftovers();

 private:
  enum class WatchdogState { unknown, ok, failed };

  // Writes the set to the file atomically; throws the file error.
  void save(const std::set<pid_t>& pids) const REQUIRES(mutex_);
  void saveIgnoringFailure(const std::set<pid_t>& pids) const REQUIRES(mutex_);
  // True iff a watchdog runs after the call (starting one when needed).
  bool ensureWatchdog() REQUIRES(mutex_);

  const std::filesystem::path fileURL_;
  const std::shared_ptr<ProcessControl> control_;
  const pid_t ownPid_;
  const std::shared_ptr<ProcessLauncher> watchdogLauncher_;

  mutable Mutex mutex_;  // guards everything below, the file and the signals sent
  std::set<pid_t> paused_ GUARDED_BY(mutex_);
  std::unique_ptr<BackgroundChild> watchdog_ GUARDED_BY(mutex_);
  std::optional<pid_t> watchdogPid_ GUARDED_BY(mutex_);  // the last one started
  std::function<bool()> injectedWatchdogStarter_ GUARDED_BY(mutex_);
  std::function<bool(pid_t)> neverStop_ GUARDED_BY(mutex_);
};

}  // namespace vantry
