/*
 * Starts a helper program with posix_spawn, collects its standard output through a pipe and waits
 * for it to exit, all against one deadline. runCommand first resolves the name with findProgram,
 * then drains the pipe until end of file, then reaps the child. Running out of time in either loop
 * leads to the same kill and blocking wait.
 */
#include "platform/system/CommandRunner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <sstream>

extern char** environ;

namespace vantry {

namespace {

constexpr std::size_t kMaxOutput = 1 << 20;

void closeQuietly(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace

std::optional<std::string> findProgram(const std::string& program) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string::npos) {
    if (access(program.c_str(), X_OK) == 0) return program;
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::stringstream folders(path ? path : "/usr/local/bin:/usr/bin:/bin");
  std::string folder;
  // Empty entries are skipped rather than taken as the current folder: "/usr/bin::/bin" tries just
  // those two, in that order, and the first executable match wins.
  while (std::getline(folders, folder, ':')) {
    if (folder.empty()) continue;
    const std::string candidate = folder + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

std::optional<CommandResult> runCommand(const std::vector<std::string>& arguments,
                                        double timeoutSeconds) {
  if (arguments.empty()) return std::nullopt;
  const auto program = findProgram(arguments.front());
  if (!program) return std::nullopt;

  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The duplicate on descriptor 1 does not inherit close-on-exec, so it stays open in the program
  // while the original pipe ends close at exec.
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The child starts with default signal handling and an empty mask, whatever this
  // process blocks for its own signal handling.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t child = -1;
  const int spawned = posix_spawn(&child, program->c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The parent must drop its own write end, or read would never report end of file once the child
  // is gone.
  closeQuietly(pipeFds[1]);
  if (spawned != 0) {
    closeQuietly(pipeFds[0]);
    return std::nullopt;
  }

  CommandResult result;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
  bool timedOut = false;
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now()).count();
    // The cast truncates, so 0.9 ms left becomes 0 and counts as timed out.
    if (left <= 0) {
      timedOut = true;
      break;
    }
    pollfd fd{pipeFds[0], POLLIN, 0};
    const int ready = poll(&fd, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    const ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Past the cap, bytes are still read but thrown away: if reading stopped, a child with more to
    // print would block on the full pipe.
    if (result.output.size() < kMaxOutput) result.output.append(buffer, static_cast<std::size_t>(n));
  }
  closeQuietly(pipeFds[0]);
  // A child may close its output and keep running; it gets the rest of the time to exit.
  int status = 0;
  while (!timedOut) {
    // WNOHANG returns 0 while the child runs, which lets the loop check the deadline between 5 ms
    // sleeps.
    const pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child) break;
    if (done < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      timedOut = true;
      break;
    }
    usleep(5000);
  }
  if (timedOut) {
    kill(child, SIGKILL);
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // An exit with 3 gives 3. A timeout gives -1 even if the child exited by itself just before the
  // kill.
  result.exitStatus = !timedOut && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace vantry
