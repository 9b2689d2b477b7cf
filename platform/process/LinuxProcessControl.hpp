// ProcessControl for Linux: an application is the set of processes attribution gives it.
// Quitting sends SIGTERM to each of them, remembering how the application was started so
// that `launch` can start it again, detached in a session of its own. Stop and resume are
// the system signals. Any thread may call it; the remembered launches sit behind a mutex.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "platform/process/OwnProcesses.hpp"
#include "enforcement/ProcessControl.hpp"
#include "support/Mutex.hpp"

namespace vantry {

// How to start a process again as it ran: its executable, argument vector, environment,
// working folder, user, group and supplementary groups.
struct LaunchSpec {
  std::string executable;
  std::vector<std::string> arguments;  // argv, argv[0] included
  std::string workingDirectory;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<std::string> environment;  // "NAME=value" entries
  std::vector<gid_t> groups;             // supplementary groups
  friend bool operator==(const LaunchSpec&, const LaunchSpec&) = default;
};

// The launch facts of a running process from /proc/<pid> (executable, cmdline, environ,
// cwd, real user, group and supplementary groups), without the variables that would point
// a program at this program's files; absent when any of them cannot be read (the process
// ended, or belongs to someone else).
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
  void forgetLaunch(const std::string& appID) override;

  // Keeps the remembered launches in `file` as well, so a promise to relaunch survives a
  // crash. Call before anything is quit.
  void keepLaunchesIn(std::filesystem::path file);
  // Starts, once, every program an earlier run quit and promised to relaunch (unless it
  // runs again already), then empties the file. An unreadable file is left alone.
  void relaunchLeftovers();

  // The applications started again (by `launch` or `relaunchLeftovers`) since the last
  // call, in the order they were started; each is handed out once.
  std::vector<std::string> takeLaunched();

  // The start remembered for an application at its last quit request.
  std::optional<LaunchSpec> remembered(const std::string& appID) const;

 private:
  bool isOwn(pid_t pid) const;

  const PidLister pidsOf_;
  const pid_t ownPid_;
  const std::shared_ptr<const OwnProcesses> own_;

  // Writes launches_ to the file, ignoring a failure.
  void saveLaunches() const REQUIRES(mutex_);

  mutable Mutex mutex_;
  std::map<std::string, LaunchSpec> launches_ GUARDED_BY(mutex_);
  std::optional<std::filesystem::path> launchFile_ GUARDED_BY(mutex_);
  std::vector<std::string> launched_ GUARDED_BY(mutex_);  // started again, not yet taken
};

// Starts `command` detached: a new session, not our child once started (so nothing is left
// to reap), standard streams on /dev/null, with its own environment, as the user and
// groups it ran as before (a program run by the superuser for another user never gets the
// superuser's rights). Returns false when it could not be started, or when it belonged to
// another user and we cannot become them.
bool launchDetached(const LaunchSpec& command);

// The form of launches kept in a file, and back; fromJSON skips entries it cannot read.
std::string launchesToJSON(const std::map<std::string, LaunchSpec>& launches);
std::map<std::string, LaunchSpec> launchesFromJSON(const std::string& text);

}  // namespace vantry
