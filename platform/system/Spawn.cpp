#include "platform/system/Spawn.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

extern char** environ;

namespace vantry {

namespace {

// Descriptors handed to the child are first copied at or above this number, so that
// moving them onto their final numbers never overwrites one that is still to be moved.
constexpr int kStagingBase = 100;
constexpr std::size_t kMaxDescriptors = 64;
// The wait status of a child somebody else reaped: exit status 255.
constexpr int kLostStatus = 255 << 8;

std::vector<char*> pointersTo(const std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (const std::string& string : strings) pointers.push_back(const_cast<char*>(string.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

// The child's side, between fork and exec: only async-signal-safe calls, no allocation.
// A failed step writes its errno to `report` and ends the child.
[[noreturn]] void fail(int report) {
  const int error = errno;
  [[maybe_unused]] ssize_t written = ::write(report, &error, sizeof error);
  ::_exit(127);
}

[[noreturn]] void runChild(const SpawnOptions& options, const char* program, char* const* argv,
                           char* const* envp, const char* folder, pid_t parent, int report,
                           const std::vector<int>& sources, const gid_t* groups, std::size_t groupCount) {
  // Signal dispositions and the mask the caller's threads set are not the child's.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int number = 1; number < NSIG; ++number) {
    if (number != SIGKILL && number != SIGSTOP) ::signal(number, SIG_DFL);
  }
  if (options.session == ChildSession::newSession && ::setsid() < 0) fail(report);
  if (options.session == ChildSession::newGroup && ::setpgid(0, 0) != 0) fail(report);
  if (options.parentDeathSignal != 0 && parent > 0) {
    if (::prctl(PR_SET_PDEATHSIG, options.parentDeathSignal) != 0) fail(report);
    // The parent may have died before the signal was asked for: then it never comes.
    if (::getppid() != parent) ::_exit(127);
  }

  // The report pipe and every handed descriptor are staged high first, so that moving
  // the handed ones onto their numbers overwrites none still to be moved.
  report = ::fcntl(report, F_DUPFD_CLOEXEC, kStagingBase);
  if (report < 0) ::_exit(127);
  std::size_t index = 0;
  int staged[kMaxDescriptors];
  for (int source : sources) {
    staged[index] = ::fcntl(source, F_DUPFD_CLOEXEC, kStagingBase);
    if (staged[index] < 0) fail(report);
    ++index;
  }
  bool standard[3] = {false, false, false};
  int highest = 2;
  index = 0;
  for (const auto& descriptor : options.descriptors) {
    const int target = descriptor.first;
    if (target >= kStagingBase || ::dup2(staged[index], target) < 0) fail(report);
    if (target < 3) standard[target] = true;
    if (target > highest) highest = target;
    ++index;
  }
  for (int target = 0; target < 3; ++target) {
    if (standard[target]) continue;
    const int null = ::open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
    if (null < 0) fail(report);
    if (null != target) {
      if (::dup2(null, target) < 0) fail(report);
      ::close(null);
    }
  }
  for (int fd = 3; fd < highest; ++fd) {
    bool handed = false;
    for (const auto& descriptor : options.descriptors) handed = handed || descriptor.first == fd;
    if (!handed) ::close(fd);
  }
  // Everything else the caller had open (including descriptors other threads opened
  // without close-on-exec) is closed; the report pipe closes on exec itself.
  ::syscall(SYS_close_range, static_cast<unsigned>(highest + 1), static_cast<unsigned>(report - 1), 0U);
  ::syscall(SYS_close_range, static_cast<unsigned>(report + 1), ~0U, 0U);

  // Credentials first, so the working folder is entered with the child's own rights.
  if (groups != nullptr && ::setgroups(groupCount, groups) != 0) fail(report);
  if (options.group && ::setgid(*options.group) != 0) fail(report);
  if (options.user && ::setuid(*options.user) != 0) fail(report);
  if (folder != nullptr && ::chdir(folder) != 0) fail(report);
  ::execve(program, argv, envp);
  fail(report);
}

}  // namespace

SpawnError::SpawnError(const std::string& what, int error)
    : std::runtime_error(what + ": " + std::strerror(error)), error_(error) {}

std::optional<std::string> findProgram(const std::string& program) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string::npos) {
    if (::access(program.c_str(), X_OK) == 0) return program;
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::stringstream folders(path ? path : "/usr/local/bin:/usr/bin:/bin");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    if (folder.empty()) continue;
    const std::string candidate = folder + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

int exitStatusOf(int waitStatus) { return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1; }

PipeEnds makePipe(int extraFlags) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | extraFlags) != 0) return {};
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

namespace {

// Everything the child needs, prepared before the fork: it may not allocate after it.
struct Prepared {
  explicit Prepared(const SpawnOptions& options) {
    if (options.argv.empty()) throw SpawnError("no program to start", EINVAL);
    if (options.descriptors.size() > kMaxDescriptors) throw SpawnError("too many descriptors for a child", EINVAL);
    auto found = findProgram(options.program.value_or(options.argv.front()));
    if (!found) throw SpawnError("cannot find " + options.program.value_or(options.argv.front()), ENOENT);
    program = std::move(*found);
    argv = pointersTo(options.argv);
    if (options.environment) envp = pointersTo(*options.environment);
    if (options.workingFolder) folder = options.workingFolder->string();
    for (const auto& descriptor : options.descriptors) sources.push_back(descriptor.second);
    groups = options.groups.value_or(std::vector<gid_t>{});
    report = makePipe();
    if (!report.read) throw SpawnError("cannot make a pipe", errno);
  }

  [[noreturn]] void run(const SpawnOptions& options, pid_t parent) {
    runChild(options, program.c_str(), argv.data(), options.environment ? envp.data() : environ,
             options.workingFolder ? folder.c_str() : nullptr, parent, report.write.get(), sources,
             options.groups ? groups.data() : nullptr, groups.size());
  }

  // After the fork: the errno the child reported, or 0 once its exec closed the pipe.
  int reported() {
    report.write.reset();
    int error = 0;
    ssize_t count;
    do {
      count = ::read(report.read.get(), &error, sizeof error);
    } while (count < 0 && errno == EINTR);
    return count == static_cast<ssize_t>(sizeof error) ? error : 0;
  }

  std::string program;
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::string folder;
  std::vector<int> sources;
  std::vector<gid_t> groups;
  PipeEnds report;
};

}  // namespace

SpawnedChild spawnProcess(const SpawnOptions& options) {
  Prepared prepared(options);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) throw SpawnError("cannot start " + options.argv.front(), errno);
  if (pid == 0) prepared.run(options, parent);
  // The child is not reaped yet, so its pid cannot have been reused.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  SpawnedChild child(pid, std::move(pidfd));
  if (const int error = prepared.reported(); error != 0) {
    child.wait();
    throw SpawnError("cannot start " + options.argv.front(), error);
  }
  return child;
}

void spawnDetached(const SpawnOptions& options) {
  Prepared prepared(options);
  const pid_t middle = ::fork();
  if (middle < 0) throw SpawnError("cannot start " + options.argv.front(), errno);
  if (middle == 0) {
    // The second fork leaves the program an orphan adopted by init, so it is never our
    // zombie, and a session leader that can never reacquire a controlling terminal.
    ::setsid();
    const pid_t program = ::fork();
    if (program < 0) fail(prepared.report.write.get());
    if (program > 0) ::_exit(0);
    prepared.run(options, 0);
  }
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  if (const int error = prepared.reported(); error != 0) {
    throw SpawnError("cannot start " + options.argv.front(), error);
  }
}

SpawnedChild::SpawnedChild(SpawnedChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), pidfd_(std::move(other.pidfd_)), status_(other.status_) {}

SpawnedChild& SpawnedChild::operator=(SpawnedChild&& other) noexcept {
  if (this != &other) {
    end();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    status_ = other.status_;
  }
  return *this;
}

SpawnedChild::~SpawnedChild() { end(); }

void SpawnedChild::end() {
  if (pid_ > 0 && !status_) {
    signal(SIGKILL);
    wait();
  }
}

void SpawnedChild::release() {
  pid_ = -1;
  pidfd_.reset();
}

bool SpawnedChild::isRunning() const {
  if (pid_ <= 0 || status_) return false;
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
  return info.si_pid == 0;
}

bool SpawnedChild::signal(int number) const {
  if (pid_ <= 0 || status_) return false;
  if (pidfd_) return ::syscall(SYS_pidfd_send_signal, pidfd_.get(), number, nullptr, 0) == 0;
  return ::kill(pid_, number) == 0;
}

bool SpawnedChild::signalGroup(int number) const {
  if (pid_ <= 0) return false;
  return ::kill(-pid_, number) == 0;
}

std::optional<int> SpawnedChild::wait(std::chrono::duration<double> timeout) {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + duration_cast<steady_clock::duration>(timeout);
  while (true) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) return status_ = status;
    // Reaped elsewhere: there is no status to read any more.
    if (done < 0 && errno != EINTR) return status_ = kLostStatus;
    const auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
    if (left <= 0) return std::nullopt;
    if (pidfd_) {
      // The pidfd becomes readable when the child exits: no polling loop.
      pollfd fd{pidfd_.get(), POLLIN, 0};
      ::poll(&fd, 1, static_cast<int>(left));
    } else {
      ::usleep(5000);
    }
  }
}

int SpawnedChild::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return 0;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return *(status_ = kLostStatus);
  }
  return *(status_ = status);
}

int SpawnedChild::stop(std::chrono::duration<double> grace) {
  if (status_) return *status_;
  signal(SIGTERM);
  if (auto status = wait(grace)) return *status;
  signal(SIGKILL);
  return wait();
}

}  // namespace vantry
