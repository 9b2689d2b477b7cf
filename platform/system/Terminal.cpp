#include "platform/system/Terminal.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>
#include <system_error>

namespace vantry {

namespace {

// The pipe's write end for the handler; the handler does nothing but write one byte.
int gSignalPipe = -1;

void onSignal(int signal) {
  const unsigned char byte = static_cast<unsigned char>(signal);
  if (gSignalPipe >= 0) [[maybe_unused]] auto written = write(gSignalPipe, &byte, 1);
}

}  // namespace

SignalPipe::SignalPipe() {
  pipe_ = makePipe(O_NONBLOCK);
  if (!pipe_.read) throw std::system_error(errno, std::generic_category(), "cannot create the signal pipe");
  gSignalPipe = pipe_.write.get();
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  for (int i = 0; i < 3; ++i) sigaction(kSignals[i], &action, &previous_[i]);
  // A reader that goes away (`vantry run | head`) must not kill the companion while it
  // holds processes stopped. A handler rather than SIG_IGN: programs we start get the
  // default back at exec.
  struct sigaction quiet {};
  quiet.sa_handler = [](int) {};
  sigemptyset(&quiet.sa_mask);
  sigaction(SIGPIPE, &quiet, &previousPipe_);
}

SignalPipe::~SignalPipe() {
  for (int i = 0; i < 3; ++i) sigaction(kSignals[i], &previous_[i], nullptr);
  sigaction(SIGPIPE, &previousPipe_, nullptr);
  gSignalPipe = -1;
}

bool SignalPipe::drain() {
  unsigned char buffer[16];
  bool any = false;
  while (read(pipe_.read.get(), buffer, sizeof buffer) > 0) any = true;
  return any;
}

// Setting or reading a controlling terminal from the background stops the process
// (SIGTTOU, SIGTTIN); a terminal that is not our controlling one has no such rule.
bool inForeground() {
  const pid_t group = tcgetpgrp(STDIN_FILENO);
  return group < 0 || group == getpgrp();
}

RawKeys::RawKeys() {
  if (!isatty(STDIN_FILENO) || !inForeground() || tcgetattr(STDIN_FILENO, &saved_) != 0) return;
  termios raw = saved_;
  raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 0;
  active_ = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
}

RawKeys::~RawKeys() {
  if (!active_) return;
  // Sent to the background meanwhile (Ctrl-Z, bg), restoring must not stop us on the
  // way out: with SIGTTOU blocked the terminal accepts the change.
  sigset_t ttou, previous;
  sigemptyset(&ttou);
  sigaddset(&ttou, SIGTTOU);
  pthread_sigmask(SIG_BLOCK, &ttou, &previous);
  tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

bool outputIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

bool isExecutable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

namespace {

// The reentrant lookups: other threads of the companion read the user database too.
std::string userName(uid_t uid) {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found) return found->pw_name;
  return "uid " + std::to_string(uid);
}

std::string groupName(gid_t gid) {
  group entry{};
  group* found = nullptr;
  std::vector<char> buffer(16384);
  if (getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found) return found->gr_name;
  return "gid " + std::to_string(gid);
}

bool inGroup(gid_t gid) {
  if (getegid() == gid) return true;
  const int count = getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  const int got = getgroups(count, groups.data());
  return got > 0 && std::find(groups.begin(), groups.begin() + got, gid) != groups.begin() + got;
}

}  // namespace

std::optional<std::string> whyNotExecutable(const std::string& path) {
  if (access(path.c_str(), X_OK) == 0) return std::nullopt;
  const int error = errno;
  const std::string user = userName(geteuid());
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::string("is missing");
    return "may not be run by " + user + ": " + std::strerror(errno);
  }
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
  const std::string facts = std::string("it is mode ") + mode + ", owner " + userName(info.st_uid) + ", group " +
                            groupName(info.st_gid);
  if (!S_ISREG(info.st_mode)) return "may not be run by " + user + ": it is not a file";
  if ((info.st_mode & 0111) == 0) return "may not be run by " + user + ": " + facts + ", executable by nobody";
  if (error != EACCES) return "may not be run by " + user + ": " + std::strerror(error);
  const bool owner = info.st_uid == geteuid();
  if (!owner && (info.st_mode & S_IXGRP) && !(info.st_mode & S_IXOTH) && !inGroup(info.st_gid)) {
    return "may not be run by " + user + ": " + facts + ", and " + user + " is not in group " +
           groupName(info.st_gid);
  }
  // The file's own bits allow it, so a folder on the way may not be searched.
  if ((owner && (info.st_mode & S_IXUSR)) || (!owner && inGroup(info.st_gid) && (info.st_mode & S_IXGRP)) ||
      (!owner && (info.st_mode & S_IXOTH))) {
    return "may not be run by " + user + ": a folder on the way to it may not be searched by " + user;
  }
  return "may not be run by " + user + ": " + facts;
}

}  // namespace vantry
