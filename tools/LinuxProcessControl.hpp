// ProcessControl for Linux: an application is the set of processes attribution gives it.
// Quitting sends SIGTERM to each of them, remembering how the application was started so
// that `launch` can start it again, detached in a session of its own. Stop and resume are
// the system signals. Any thread may call it; the remembered launches sit behind a mutex.
#pragma once

#include <functional>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "OwnProcesses.hpp"
#include "enforcement/ProcessControl.hpp"

namespace vantry {

// How to start a process again: its executable, its argument vector, working folder and
// the user it ran as.
struct LaunchSpec {
  std::string executable;
  std::vector<std::string> arguments;  // argv, argv[0] included
  std::string workingDirectory;
  uid_t uid = 0;
  gid_t gid = 0;
  friend bool operator==(const LaunchSpec&, const LaunchSpec&) = default;
};

// The launch facts of a running process from /proc/<pid> (executable, cmdline, cwd, real
// user and group); absent when any of them cannot be read (the process ended, or belongs
// to someone else).
std::optional<LaunchSpec> readLaunchSpec(pid_t pid, const std::string& procRoot = "/proc");

class LinuxProcessControl final : public ProcessControl {
 public:
  // The live pids of an application, as attribution sees them now.
  using PidLister = std::function<std::vector<pid_t>(const std::string& appID)>;

  // `own`, when given, names processes that are never stopped or asked to quit.
  explicit LinuxProcessControl(PidLister pidsOf, std::shared_ptr<const OwnProcesses> own = nullptr);

  // `notPermitted` for our own processes, else the system signal.
  SignalResult stop(pid_t pid) override;
  SignalResult resume(pid_t pid) override;
  // SIGTERM to every process of the application (never pid 0, 1 or ourselves); true iff
  // at least one was signalled. The first process whose start can be read is remembered.
  bool requestQuit(const std::string& appID) override;
  bool isRunning(const std::string& appID) override;
  // Starts the remembered command again in a new session with its standard streams on
  // /dev/null, and forgets it; nothing when none is remembered.
  void launch(const std::string& appID) override;

  // The start remembered for an application at its last quit request.
  std::optional<LaunchSpec> remembered(const std::string& appID) const;

 private:
  bool isOwn(pid_t pid) const;

  const PidLister pidsOf_;
  const pid_t ownPid_;
  const std::shared_ptr<const OwnProcesses> own_;

  mutable std::mutex mutex_;
  std::map<std::string, LaunchSpec> launches_;  // guarded by mutex_
};

// Starts `command` detached: a new session, not our child once started (so nothing is left
// to reap), standard streams on /dev/null, as the user it ran as before (a program run by
// the superuser for another user never gets the superuser's rights). Returns false when it
// could not be started, or when it belonged to another user and we cannot become them.
bool launchDetached(const LaunchSpec& command);

}  // namespace vantry
