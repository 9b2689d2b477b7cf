#include "LinuxProcessControl.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "enforcement/Signals.hpp"

namespace vantry {

namespace {

// The whole file; absent when it cannot be opened or read. A /proc file of a process
// that exits between open and read fails with ESRCH, which the stream buffer throws.
std::optional<std::string> readWhole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  try {
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return text;
  } catch (const std::ios_base::failure&) {
    return std::nullopt;
  }
}

std::optional<std::string> readLink(const std::filesystem::path& path) {
  std::error_code error;
  auto target = std::filesystem::read_symlink(path, error);
  if (error) return std::nullopt;
  return target.string();
}

}  // namespace

std::optional<LaunchSpec> readLaunchSpec(pid_t pid, const std::string& procRoot) {
  const std::filesystem::path base = std::filesystem::path(procRoot) / std::to_string(pid);
  auto executable = readLink(base / "exe");
  auto cwd = readLink(base / "cwd");
  auto cmdline = readWhole(base / "cmdline");
  if (!executable || !cwd || !cmdline || cmdline->empty()) return std::nullopt;
  // A replaced executable shows as "<path> (deleted)"; starting that path again would run
  // whatever now stands there, which is what the user expects after an update.
  constexpr std::string_view kDeleted = " (deleted)";
  if (executable->ends_with(kDeleted)) executable->resize(executable->size() - kDeleted.size());
  const auto status = readWhole(base / "status");
  if (!status) return std::nullopt;
  std::optional<uid_t> uid;
  std::optional<gid_t> gid;
  std::istringstream lines(*status);
  std::string line;
  while (std::getline(lines, line)) {
    // "Uid:\t<real>\t<effective>\t<saved>\t<filesystem>"
    std::istringstream fields(line);
    std::string key;
    unsigned long value = 0;
    fields >> key >> value;
    if (!fields) continue;
    if (key == "Uid:") uid = static_cast<uid_t>(value);
    if (key == "Gid:") gid = static_cast<gid_t>(value);
  }
  if (!uid || !gid) return std::nullopt;
  LaunchSpec command{*executable, {}, *cwd, *uid, *gid};
  std::size_t start = 0;
  while (start < cmdline->size()) {
    const std::size_t end = cmdline->find('\0', start);
    const std::size_t stop = end == std::string::npos ? cmdline->size() : end;
    command.arguments.push_back(cmdline->substr(start, stop - start));
    start = stop + 1;
  }
  if (command.arguments.empty()) return std::nullopt;
  return command;
}

bool launchDetached(const LaunchSpec& command) {
  if (command.executable.empty() || command.arguments.empty()) return false;
  // Everything the child needs is prepared before fork: between fork and exec only
  // async-signal-safe calls are made.
  std::vector<char*> argv;
  for (const auto& argument : command.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  const char* executable = command.executable.c_str();
  const char* cwd = command.workingDirectory.empty() ? "/" : command.workingDirectory.c_str();
  const bool switchUser = geteuid() != command.uid;
  if (switchUser && geteuid() != 0) return false;
  const uid_t uid = command.uid;
  const gid_t gid = command.gid;

  const pid_t middle = fork();
  if (middle < 0) return false;
  if (middle == 0) {
    setsid();
    // The second fork leaves the program an orphan adopted by init, so it is never our
    // zombie, and a session leader that can never reacquire a controlling terminal.
    const pid_t program = fork();
    if (program != 0) _exit(program < 0 ? 1 : 0);
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      if (null > 2) close(null);
    }
    // Every descriptor above the standard three, however high (close_range is a plain
    // system call, safe here).
    if (close_range(3, ~0U, 0) != 0) {
      for (int fd = 3; fd < 65536; ++fd) close(fd);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (switchUser && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) _exit(126);
    if (chdir(cwd) != 0 && chdir("/") != 0) _exit(127);
    execv(executable, argv.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

LinuxProcessControl::LinuxProcessControl(PidLister pidsOf, std::shared_ptr<const OwnProcesses> own)
    : pidsOf_(std::move(pidsOf)), ownPid_(getpid()), own_(std::move(own)) {}

bool LinuxProcessControl::isOwn(pid_t pid) const {
  return pid < 2 || pid == ownPid_ || (own_ && own_->contains(pid));
}

SignalResult LinuxProcessControl::stop(pid_t pid) {
  if (isOwn(pid)) return SignalResult::notPermitted;
  return Signals::stop(pid);
}

SignalResult LinuxProcessControl::resume(pid_t pid) { return Signals::resume(pid); }

bool LinuxProcessControl::requestQuit(const std::string& appID) {
  const auto pids = pidsOf_(appID);
  std::optional<LaunchSpec> command;
  bool signalled = false;
  for (pid_t pid : pids) {
    if (isOwn(pid)) continue;
    if (!command) command = readLaunchSpec(pid);
    if (kill(pid, SIGTERM) == 0) signalled = true;
  }
  if (command) {
    std::lock_guard lock(mutex_);
    launches_.insert_or_assign(appID, std::move(*command));
  }
  return signalled;
}

bool LinuxProcessControl::isRunning(const std::string& appID) {
  for (pid_t pid : pidsOf_(appID)) {
    if (pid >= 2 && pid != ownPid_ && (kill(pid, 0) == 0 || errno == EPERM)) return true;
  }
  return false;
}

void LinuxProcessControl::launch(const std::string& appID) {
  std::optional<LaunchSpec> command;
  {
    std::lock_guard lock(mutex_);
    auto it = launches_.find(appID);
    if (it == launches_.end()) return;
    command = std::move(it->second);
    launches_.erase(it);
  }
  launchDetached(*command);
}

std::optional<LaunchSpec> LinuxProcessControl::remembered(const std::string& appID) const {
  std::lock_guard lock(mutex_);
  auto it = launches_.find(appID);
  if (it == launches_.end()) return std::nullopt;
  return it->second;
}

}  // namespace vantry
