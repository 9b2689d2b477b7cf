// The one way a Vantry program starts a child process: argv, environment, working folder,
// user and groups, the descriptors handed to the child, its session or process group, and a
// parent-death signal. A started child is a `SpawnedChild` that owns its pid and a pidfd, so
// signals never reach a recycled pid. spawnProcess() is safe to call from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/system/UniqueFd.hpp"

namespace vantry {

// Raised when a child cannot be started; carries the errno of the failed step.
class SpawnError : public std::runtime_error {
 public:
  SpawnError(const std::string& what, int error);
  int error() const { return error_; }

 private:
  int error_;
};

enum class ChildSession {
  inherit,      // stays in the caller's session and process group
  newGroup,     // leads a process group of its own (signalGroup() reaches its children)
  newSession,   // leads a new session (no controlling terminal) and its group
};

struct SpawnOptions {
  std::vector<std::string> argv;  // program first: a path, or a name looked up in PATH
  // The file to execute when it is not argv[0] (argv[0] is then passed as it is).
  std::optional<std::string> program;
  // The whole environment; absent keeps the caller's.
  std::optional<std::vector<std::string>> environment;
  std::optional<std::filesystem::path> workingFolder;
  // Run as this user and group with these supplementary groups (only with privilege).
  std::optional<uid_t> user;
  std::optional<gid_t> group;
  std::optional<std::vector<gid_t>> groups;
  // (child descriptor, caller's descriptor) pairs. Standard input, output and error not
  // listed are the null device; every other descriptor is closed in the child.
  std::vector<std::pair<int, int>> descriptors;
  ChildSession session = ChildSession::inherit;
  // Sent to the child when the thread that started it ends (the caller dies); 0 for none.
  int parentDeathSignal = 0;
};

// A started child. Destroying one that has not been waited for kills and reaps it, so no
// child outlives its owner by accident. signal() and isRunning() may be called from another
// thread while one thread waits.
class SpawnedChild {
 public:
  SpawnedChild(pid_t pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  ~SpawnedChild();
  SpawnedChild(SpawnedChild&& other) noexcept;
  // Kills and reaps the child this one held, if unwaited, then takes `other`'s.
  SpawnedChild& operator=(SpawnedChild&& other) noexcept;
  SpawnedChild(const SpawnedChild&) = delete;
  SpawnedChild& operator=(const SpawnedChild&) = delete;

  pid_t pid() const { return pid_; }
  // A descriptor that becomes readable when the child exits; -1 when the kernel gives none.
  int exitFd() const { return pidfd_.get(); }
  // Gives the child up: it is neither killed nor waited for by this object any more.
  void release();
  // True while the child has not exited (it is not reaped here).
  bool isRunning() const;
  // Sends `signal` to the child; harmless once it has exited. False when it could not.
  bool signal(int signal) const;
  // Sends `signal` to the child's process group (ChildSession::newGroup or newSession);
  // false when no member of it is left.
  bool signalGroup(int signal) const;
  // Waits up to `timeout` for the child to exit and reaps it; returns its wait status
  // (as waitpid gives it), or absent when it is still running at the deadline.
  std::optional<int> wait(std::chrono::duration<double> timeout);
  // Waits as long as it takes; returns the wait status.
  int wait();
  // Waits up to `grace` after asking with SIGTERM, then kills; returns the wait status.
  int stop(std::chrono::duration<double> grace);

 private:
  void end();

  pid_t pid_;
  UniqueFd pidfd_;
  std::optional<int> status_;
};

// Starts a child as `options` say. Raises SpawnError when the program cannot be found or
// executed, or when any step before the exec fails.
SpawnedChild spawnProcess(const SpawnOptions& options);

// Starts a child that is not ours: it is handed to init at once and never waited for, in a
// session of its own. parentDeathSignal does not apply. Raises SpawnError as spawnProcess().
void spawnDetached(const SpawnOptions& options);

// The full path of `program` found in PATH (or `program` itself when it holds a "/" and is
// executable); absent when there is none.
std::optional<std::string> findProgram(const std::string& program);

// The exit status a wait status stands for, or -1 when the child died of a signal.
int exitStatusOf(int waitStatus);

}  // namespace vantry
