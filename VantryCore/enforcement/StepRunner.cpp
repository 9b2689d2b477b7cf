#include "enforcement/StepRunner.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "support/SystemError.hpp"
#include "support/Utf8.hpp"
#include "support/Mutex.hpp"
#include "support/ThreadName.hpp"

extern char** environ;

namespace vantry {
namespace {

constexpr std::size_t kStderrCapture = 65'536;
constexpr std::size_t kMessageCharacters = 200;
constexpr std::size_t kReadChunk = 8'192;
// How often a child's exit is checked when the kernel cannot hand out a pid descriptor.
constexpr int kExitPollMilliseconds = 50;
// Longer limits are treated as this (about 31 years), which keeps the time arithmetic finite.
constexpr double kLongestTimeout = 1e9;

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

// A pipe whose both ends close on exec; the read end is non-blocking. Throws on failure.
Pipe makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw posixError("pipe", errno);
  Pipe pipe{Fd(fds[0]), Fd(fds[1])};
  int flags = ::fcntl(pipe.read.get(), F_GETFL);
  if (flags < 0 || ::fcntl(pipe.read.get(), F_SETFL, flags | O_NONBLOCK) != 0)
    throw posixError("fcntl", errno);
  return pipe;
}

// A descriptor that becomes readable when the child exits; invalid when unsupported.
Fd openPidFd(pid_t pid) { return Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); }

// Reads whatever is in the pipe now. Returns false once the pipe is finished (end of file
// or a read error other than "no data now"), after which the descriptor is closed.
template <class OnData>
bool drain(Fd& fd, OnData&& onData) {
  if (!fd.valid()) return false;
  char buffer[kReadChunk];
  for (;;) {
    ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
    if (count > 0) {
      onData(std::string_view(buffer, static_cast<std::size_t>(count)));
      continue;
    }
    if (count < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    fd.reset();
    return false;
  }
}

// The child's exit status once it has exited (and is reaped); absent while it runs.
std::optional<int> reapIfExited(pid_t pid) {
  int status = 0;
  pid_t result;
  do {
    result = ::waitpid(pid, &status, WNOHANG);
  } while (result < 0 && errno == EINTR);
  if (result == 0) return std::nullopt;
  // Someone else reaped it (result < 0): there is no status to read any more.
  if (result < 0) return W_EXITCODE(255, 0);
  return status;
}

StepOutcome outcomeFrom(int status, const std::string& stderrBytes) {
  if (WIFSIGNALED(status)) return StepOutcome::failed("killed by signal " + std::to_string(WTERMSIG(status)));
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 255;
  if (code == 0) return StepOutcome::succeeded();
  std::string text = utf8::prefixCharacters(utf8::trimWhitespace(utf8::sanitize(stderrBytes)),
                                            kMessageCharacters);
  if (text.empty()) return StepOutcome::failed("exit " + std::to_string(code));
  return StepOutcome::failed("exit " + std::to_string(code) + ": " + text);
}

// A child with its output pipes, watched until it exits.
struct Child {
  pid_t pid = -1;
  Fd pidfd;
  Fd out;
  Fd err;
};

}  // namespace

// Children that outlived their time-out: their pipes are drained (and thrown away) so they
// never block, and they are reaped when they exit. One thread serves them all.
class StepRunner::Lingering {
 public:
  Lingering() = default;
  ~Lingering() {
    {
      MutexLock lock(mutex_);
      stopping_ = true;
    }
    wake();
    if (thread_.joinable()) thread_.join();
    // Children still running are left alone; their pipes close with the descriptors.
  }

  void add(Child child) {
    MutexLock lock(mutex_);
    if (!wakePipe_.read.valid()) wakePipe_ = makePipe();
    incoming_.push_back(std::move(child));
    if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    wakeLocked();
  }

 private:
  void wake() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    wakeLocked();
  }
  void wakeLocked() REQUIRES(mutex_) {
    if (wakePipe_.write.valid()) {
      char byte = 0;
      [[maybe_unused]] ssize_t ignored = ::write(wakePipe_.write.get(), &byte, 1);
    }
  }

  void loop() {
    nameThisThread("step-drain");
    std::vector<Child> children;
    for (;;) {
      {
        MutexLock lock(mutex_);
        if (stopping_) return;
        for (Child& child : incoming_) children.push_back(std::move(child));
        incoming_.clear();
      }
      std::vector<pollfd> fds{{wakePipe_.read.get(), POLLIN, 0}};
      bool needsPolling = false;
      for (Child& child : children) {
        for (Fd* fd : {&child.pidfd, &child.out, &child.err})
          if (fd->valid()) fds.push_back({fd->get(), POLLIN, 0});
        needsPolling = needsPolling || !child.pidfd.valid();
      }
      ::poll(fds.data(), fds.size(), needsPolling ? kExitPollMilliseconds : -1);
      drain(wakePipe_.read, [](std::string_view) {});
      std::erase_if(children, [](Child& child) {
        drain(child.out, [](std::string_view) {});
        drain(child.err, [](std::string_view) {});
        return reapIfExited(child.pid).has_value();
      });
    }
  }

  Mutex mutex_;  // guards incoming_, stopping_ and the start of thread_
  Pipe wakePipe_;
  std::vector<Child> incoming_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

StepRunner::StepRunner(double timeout)
    : timeout_(timeout), lingering_(std::make_unique<Lingering>()) {}

StepRunner::~StepRunner() = default;

std::optional<StepRunner::Command> StepRunner::command(const Step& step) {
  if (step.whyNotRunnable()) return std::nullopt;
  switch (step.kind) {
    case Step::Kind::shell:
      return Command{"/bin/zsh", {"-lc", step.value}};
    case Step::Kind::unit: {
      const auto unit = std::get<UnitStep>(UnitStep::parse(step.value));
      // "--" ends systemctl's options, so even a name that slipped past the check could
      // only ever be read as a unit.
      return Command{"systemctl", {"--user", std::string(UnitStep::verbText(unit.verb)), "--", unit.unit}};
    }
    case Step::Kind::shortcut:
    case Step::Kind::keyboardMaestro: break;
  }
  return std::nullopt;
}

std::string StepRunner::timeoutMessage(double timeout) {
  // std::round rounds half away from zero.
  double seconds = std::clamp(std::round(timeout), 1.0, kLongestTimeout);
  if (std::isnan(seconds)) seconds = 1;
  return "timed out after " + std::to_string(static_cast<long long>(seconds)) + "s";
}

StepOutcome StepRunner::run(const Step& step) {
  // A step this system cannot run is never started: its outcome says why.
  if (auto problem = step.whyNotRunnable()) return StepOutcome::failed(*problem);
  const auto found = command(step);
  if (!found) return StepOutcome::failed("could not start: no command for this step");
  const Command& cmd = *found;
  const std::string timedOut = timeoutMessage(timeout_);
  // The time limit starts before the launch.
  const double limit = std::isnan(timeout_) ? 0.0 : std::clamp(timeout_, 0.0, kLongestTimeout);
  const auto deadline =
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(limit));

  Child child;
  try {
    Pipe out = makePipe();
    Pipe err = makePipe();

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (int e = posix_spawn_file_actions_init(&actions); e != 0) throw posixError("spawn", e);
    if (int e = posix_spawnattr_init(&attributes); e != 0) {
      posix_spawn_file_actions_destroy(&actions);
      throw posixError("spawn", e);
    }
    // The child starts with default signal handling and no blocked signals, whatever the
    // calling thread has set up.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out.write.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, err.write.get(), 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    std::vector<std::string> argvStrings{cmd.executable};
    argvStrings.insert(argvStrings.end(), cmd.arguments.begin(), cmd.arguments.end());
    std::vector<char*> argv;
    for (std::string& arg : argvStrings) argv.push_back(arg.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    // A bare name (systemctl) is looked up on PATH; a path is used as it stands.
    int spawnError = posix_spawnp(&pid, cmd.executable.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawnError != 0) return StepOutcome::failed("could not start: " + errorText(spawnError));

    child.pid = pid;
    child.pidfd = openPidFd(pid);
    child.out = std::move(out.read);
    child.err = std::move(err.read);
    // Our copies of the write ends must go, or the pipes never reach end of file.
  } catch (const std::system_error& error) {
    return StepOutcome::failed("could not start: " + errorText(error.code().value()));
  }

  std::string stderrBytes;
  auto collect = [&stderrBytes](std::string_view chunk) {
    if (stderrBytes.size() >= kStderrCapture) return;
    stderrBytes.append(chunk.substr(0, kStderrCapture - stderrBytes.size()));
  };
  auto discard = [](std::string_view) {};

  for (;;) {
    std::vector<pollfd> fds;
    if (child.pidfd.valid()) fds.push_back({child.pidfd.get(), POLLIN, 0});
    if (child.out.valid()) fds.push_back({child.out.get(), POLLIN, 0});
    if (child.err.valid()) fds.push_back({child.err.get(), POLLIN, 0});

    const auto now = std::chrono::steady_clock::now();
    auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    if (remaining < 0) remaining = 0;
    int wait = static_cast<int>(std::min<long long>(remaining, 60'000));
    if (!child.pidfd.valid()) wait = std::min(wait, kExitPollMilliseconds);
    int ready = ::poll(fds.data(), fds.size(), wait);
    (void)ready;  // every descriptor is checked below either way

    drain(child.out, discard);
    drain(child.err, collect);
    if (auto status = reapIfExited(child.pid)) {
      // Everything still in the pipes belongs in the message.
      drain(child.out, discard);
      drain(child.err, collect);
      return outcomeFrom(*status, stderrBytes);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(child.pid, SIGTERM);
      try {
        lingering_->add(std::move(child));
      } catch (const std::exception&) {
        // No descriptors left to watch it with: it stays unreaped until the program exits.
      }
      return StepOutcome::failed(timedOut);
    }
  }
}

}  // namespace vantry
