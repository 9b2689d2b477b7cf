#include "sampling/NettopStream.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "sampling/NettopParser.hpp"
#include "support/Utf8.hpp"
#include "support/Mutex.hpp"
#include "support/ThreadName.hpp"

extern char** environ;

namespace vantry {

const std::string_view NettopStream::kGuardScript =
    "trap 'kill -TERM \"${c:-$!}\" 2>/dev/null; [ -n \"$s\" ] && kill \"$s\" 2>/dev/null; exit 0' "
    "TERM INT HUP\n"
    "s=\n"
    "\"$@\" & c=$!\n"
    "exec </dev/null >/dev/null 2>&1\n"
    "while kill -0 \"$0\" 2>/dev/null && kill -0 \"$c\" 2>/dev/null; do sleep 2 & s=$!; wait \"$s\"; s=; done\n"
    "kill -TERM \"$c\" 2>/dev/null";

namespace {

// An owned file descriptor, closed on release.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// One launched guard shell. It is reaped only by reap(), after its owner has unpublished
// it, so terminate() from another thread never signals a recycled pid.
class ChildProcess {
 public:
  // Launches argv[0] with `output` as standard output and the null device as standard
  // input and error; absent when the launch fails.
  static std::shared_ptr<ChildProcess> spawn(const std::vector<std::string>& argv, int output) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (posix_spawn_file_actions_init(&actions) != 0) return nullptr;
    if (posix_spawnattr_init(&attributes) != 0) {
      posix_spawn_file_actions_destroy(&actions);
      return nullptr;
    }
    posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // Descriptors other threads opened without close-on-exec must not keep the
    // terminal (or anything else) open in the tool.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    // A shell cannot trap signals that were ignored when it started, and the caller's
    // thread may block some: give the guard default dispositions and an empty mask.
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGQUIT}) sigaddset(&defaults, signal);
    sigset_t mask;
    sigemptyset(&mask);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &mask);
    // The guard leads a process group of its own, which the tool joins; see reap().
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int error = posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) return nullptr;
    return std::shared_ptr<ChildProcess>(new ChildProcess(pid));
  }

  ~ChildProcess() { reap(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // True while the process has not exited (it is not reaped here).
  bool isRunning() const {
    if (reaped_) return false;
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      return false;
    }
    return info.si_pid == 0;
  }

  // Asks the process to end (SIGTERM); harmless once it has exited.
  void terminate() const {
    if (!reaped_) ::kill(pid_, SIGTERM);
  }

  // Collects the exit status. A guard that has been told to end exits at once; one that
  // does not within a few seconds is killed, so the reading thread never hangs here.
  void reap() {
    if (reaped_) return;
    reaped_ = true;
    collect();
    endGroup();
  }

  pid_t pid() const { return pid_; }

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}

  // A termination signal that reaches the guard while it is still forking the tool can
  // be lost in the new child (for a moment it runs the shell's own handler, then execs),
  // leaving the tool running with nobody to end it. The guard's process group outlives
  // the guard while any member lives: whatever is left in it (normally nothing) is asked
  // to end, then killed, as a kill cannot be lost that way.
  void endGroup() const {
    if (::kill(-pid_, SIGTERM) != 0) return;  // no member left
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::kill(-pid_, SIGKILL);
  }

  void collect() {
    using namespace std::chrono;
    auto deadline = steady_clock::now() + seconds(5);
    while (true) {
      int status = 0;
      pid_t result = waitpid(pid_, &status, WNOHANG);
      if (result == pid_ || (result < 0 && errno != EINTR)) return;
      if (steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }

  pid_t pid_;
  bool reaped_ = false;  // touched only by the reading thread
};

// Shared by one stream's reading thread and its termination handler.
class ProcessHolder {
 public:
  ProcessHolder() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      wakeRead_.reset(fds[0]);
      wakeWrite_.reset(fds[1]);
    }
  }
  ProcessHolder(const ProcessHolder&) = delete;
  ProcessHolder& operator=(const ProcessHolder&) = delete;

  // The termination handler: cancels the reading thread, marks the holder terminated
  // and ends the tool run that is alive.
  void end() {
    {
      MutexLock lock(mutex_);
      cancelled_ = true;
      terminated_ = true;
      if (process_) process_->terminate();
    }
    retry_.notifyAll();
    if (wakeWrite_.get() >= 0) {
      char byte = 1;
      [[maybe_unused]] ssize_t written = ::write(wakeWrite_.get(), &byte, 1);
    }
  }

  bool cancelled() const {
    MutexLock lock(mutex_);
    return cancelled_;
  }
  bool terminated() const {
    MutexLock lock(mutex_);
    return terminated_;
  }

  // Publishes the launched child; a termination that came in meanwhile ends it at once.
  void publish(const std::shared_ptr<ChildProcess>& child) {
    MutexLock lock(mutex_);
    process_ = child;
    if (terminated_) child->terminate();
  }
  void unpublish() {
    MutexLock lock(mutex_);
    process_.reset();
  }

  // Waits `seconds` on the monotonic clock, or less when the stream is ended.
  void waitForRetry(double seconds) {
    MutexLock lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    while (!cancelled_ && retry_.waitUntil(mutex_, deadline) == std::cv_status::no_timeout) {
    }
  }

  int wakeFd() const { return wakeRead_.get(); }

 private:
  mutable Mutex mutex_;
  CondVar retry_;
  std::shared_ptr<ChildProcess> process_ GUARDED_BY(mutex_);
  bool terminated_ GUARDED_BY(mutex_) = false;  // never cleared
  bool cancelled_ GUARDED_BY(mutex_) = false;
  Fd wakeRead_;
  Fd wakeWrite_;
};

// Hands every complete line of the tool's output to `onLine`, until the output ends,
// reading fails, the stream is ended, or the guard has gone.
template <typename OnLine>
void readLines(int controller, const ProcessHolder& holder, const ChildProcess& child,
               OnLine&& onLine) {
  std::string pending;
  char buffer[16384];
  auto emit = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    onLine(utf8::sanitize(line));
  };
  while (true) {
    pollfd fds[2] = {{controller, POLLIN, 0}, {holder.wakeFd(), POLLIN, 0}};
    int ready = ::poll(fds, 2, 1000);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;  // the stream was ended
    if (ready == 0) {
      // The terminal normally reports the tool's end itself; this covers a copy of it
      // kept open elsewhere once the guard (which outlives the tool) has exited.
      if (!child.isRunning()) return;
      continue;
    }
    ssize_t count = ::read(controller, buffer, sizeof buffer);
    if (count < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (count <= 0) break;  // end of output, or EIO once the terminal side is closed
    pending.append(buffer, static_cast<std::size_t>(count));
    std::size_t start = 0;
    for (std::size_t newline; (newline = pending.find('\n', start)) != std::string::npos;
         start = newline + 1) {
      emit(std::string_view(pending).substr(start, newline - start));
    }
    pending.erase(0, start);
  }
  // Output that ends without a line feed still ends its last line.
  if (!pending.empty()) emit(pending);
}

// One launch of the tool under its guard, read to the end of its output.
void runTool(DeltaStream& stream, ProcessHolder& holder, const std::vector<std::string>& argv) {
  if (holder.terminated()) return;

  termios settings{};
  cfmakeraw(&settings);
  int controllerFd = -1;
  int terminalFd = -1;
  if (openpty(&controllerFd, &terminalFd, nullptr, &settings, nullptr) != 0) return;
  Fd controller(controllerFd);
  Fd terminal(terminalFd);
  fcntl(controller.get(), F_SETFD, FD_CLOEXEC);
  fcntl(terminal.get(), F_SETFD, FD_CLOEXEC);

  std::shared_ptr<ChildProcess> child = ChildProcess::spawn(argv, terminal.get());
  terminal.reset();
  if (!child) return;
  holder.publish(child);

  NettopStream::BlockCutter cutter;
  readLines(controller.get(), holder, *child, [&](std::string_view line) {
    if (auto block = cutter.feed(line)) stream.yield(std::move(*block), cutter.deliveredReceipt());
  });

  if (child->isRunning()) child->terminate();
  holder.unpublish();
  child->reap();
}

void readingTask(DeltaStream& stream, ProcessHolder& holder, const std::vector<std::string>& argv,
                 double retryDelaySeconds) {
  while (!holder.cancelled()) {
    runTool(stream, holder, argv);
    if (holder.cancelled()) break;
    holder.waitForRetry(retryDelaySeconds);
  }
  stream.finish();
}

}  // namespace

NettopStream::NettopStream(int intervalSeconds) : NettopStream(commandFor(intervalSeconds)) {}

NettopStream::NettopStream(std::vector<std::string> command, double retryDelaySeconds)
    : command_(std::move(command)),
      ownerPid_(static_cast<std::int32_t>(::getpid())),
      retryDelaySeconds_(retryDelaySeconds) {}

std::vector<std::string> NettopStream::commandFor(int intervalSeconds) {
  return {"/usr/bin/nettop", "-P", "-L", "0", "-s", std::to_string(intervalSeconds),
          "-d", "-x", "-J", "bytes_in,bytes_out"};
}

std::unique_ptr<DeltaStream> NettopStream::deltas() {
  std::vector<std::string> argv = {"/bin/sh", "-c", std::string(kGuardScript),
                                   std::to_string(ownerPid_)};
  argv.insert(argv.end(), command_.begin(), command_.end());

  auto stream = std::make_unique<DeltaStream>();
  auto holder = std::make_shared<ProcessHolder>();
  stream->onTermination([holder] { holder->end(); });
  // The stream joins this thread before it is destroyed, so the reference stays valid.
  DeltaStream& target = *stream;
  stream->adoptTask(std::thread([&target, holder, argv = std::move(argv),
                                 delay = retryDelaySeconds_] {
    nameThisThread("usage-reader");
    readingTask(target, *holder, argv, delay);
  }));
  return stream;
}

std::optional<SampleBlock> NettopStream::BlockCutter::feed(std::string_view line) {
  // Only before the first header: within a block the line is an unparseable row.
  if (line == kResumedMark && !block_) {
    first_ = false;
    return std::nullopt;
  }
  if (line != kHeader) {
    if (!block_) return std::nullopt;
    if (auto receipt = BlockReceipt::fromLine(line)) {
      receipt_ = std::move(receipt);
    } else {
      block_->emplace_back(line);
    }
    return std::nullopt;
  }
  std::optional<SampleBlock> delivered;
  if (block_) {
    if (first_) {
      first_ = false;
    } else {
      delivered = NettopParser::parseBlock(*block_);
      deliveredReceipt_ = std::move(receipt_);
    }
  }
  block_.emplace();
  receipt_.reset();
  return delivered;
}

}  // namespace vantry
