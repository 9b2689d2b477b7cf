// How the core starts child processes: seams implemented by the platform layer.
//
// ProcessLauncher starts a child that the caller reads, or one that outlives the caller.
// A child that the caller reads A launched child writes its standard output into a pipe the caller reads, has the
// null device as standard input and error, leads a process group of its own, and is sent
// SIGTERM when the thread that launched it ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vantry {

// One launched child. terminate() and isRunning() may be called from any thread while the
// launching thread reads; reap() only by the launching thread, once nobody else can still
// reach the child. Destroying an unreaped child reaps it.
class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  virtual std::int32_t pid() const = 0;
  // The read end of the child's standard output (close-on-exec, blocking).
  virtual int output() const = 0;
  // True while the child has not exited (it is not reaped here).
  virtual bool isRunning() const = 0;
  // Asks the child to end (SIGTERM); harmless once it has exited.
  virtual void terminate() const = 0;
  // Collects the child, killing it when it has not ended within a few seconds of being
  // asked, then ends whatever is left in its process group.
  virtual void reap() = 0;
};

// A child started to outlive its starter. Destroying the handle leaves the child running.
// One thread at a time.
class BackgroundChild {
 public:
  virtual ~BackgroundChild() = default;
  virtual std::int32_t pid() const = 0;
  // True once the child has exited (it is reaped then), or is no longer ours to wait for.
  virtual bool hasExited() = 0;
};

class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  // Starts `argv` (program path first); absent (nullptr) when it cannot be started.
  virtual std::unique_ptr<ChildProcess> launch(const std::vector<std::string>& argv) = 0;
  // Starts `argv` in a session of its own with the null device as its standard streams
  // and no parent-death signal; absent (nullptr) when it cannot be started.
  virtual std::unique_ptr<BackgroundChild> startBackground(const std::vector<std::string>& argv) = 0;
};


// How one short child run ended, with the start of what it wrote to standard error.
struct ChildRun {
  enum class Ending { exited, signalled, timedOut, notStarted };
  Ending ending = Ending::notStarted;
  int code = 0;  // the exit status, the signal, or the errno of a failed start
  std::string standardError;
};

// Runs short children to their end or a deadline: a seam implemented by the platform layer.
// Several runs may proceed at once from any threads.
class ProcessRunner {
 public:
  using Ended = std::function<void(const ChildRun&)>;

  virtual ~ProcessRunner() = default;
  // Runs `argv` (a path, or a name looked up in PATH, first) with standard input on the
  // null device and standard output thrown away, keeping up to `standardErrorLimit` bytes
  // of standard error. The child leads a process group of its own; one still running at
  // `deadline` answers timedOut, and its group is sent SIGTERM (SIGKILL if it lingers) and
  // collected later without the caller waiting.
  virtual ChildRun run(const std::vector<std::string>& argv, std::chrono::steady_clock::time_point deadline,
                       std::size_t standardErrorLimit) = 0;
  // Starts `argv` as run() does and returns at once; `onEnded` is called once with how it
  // ended, never before start() returns, on the runner's event loop.
  virtual void start(const std::vector<std::string>& argv, std::chrono::steady_clock::time_point deadline,
                     std::size_t standardErrorLimit, Ended onEnded) = 0;
};

}  // namespace vantry
