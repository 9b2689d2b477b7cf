/*
 * Starts real child processes and checks what they inherit, how failures come back and how they
 * end. Most tests go through runShell, which puts the child's standard output on a pipe, reads it
 * to the end and only then reaps the child. Others hold the SpawnedChild themselves to test
 * waiting, stopping and destruction. The tests use real descriptors, signal masks and pids of the
 * test process, so they restore or close what they change.
 */
#include "platform/system/Spawn.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "ProcessGone.hpp"
#include "TempFolder.hpp"

namespace vantry {
namespace {

using namespace std::chrono_literals;

// Everything a child writes into `fd` until every copy of the write end is closed.
std::string readAll(int fd) {
  std::string text;
  char buffer[4096];
  // A read of 0 bytes means the last write end is closed. An interrupted read is tried again;
  // another error ends the loop with the text gathered so far.
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

// Runs `script` under sh with its standard output on a pipe; returns what it printed and
// its exit status.
std::pair<std::string, int> runShell(const std::string& script, SpawnOptions options = {}) {
  PipeEnds pipe = makePipe();
  options.argv = {"/bin/sh", "-c", script};
  // Each pair is the number in the child, then the descriptor here that is put on it.
  options.descriptors.emplace_back(1, pipe.write.get());
  SpawnedChild child = spawnProcess(options);
  // As long as this process holds a write end, the pipe never reports its end and readAll would
  // wait for ever.
  pipe.write.reset();
  // Read before waiting: a child that prints more than the pipe holds blocks until someone reads,
  // so waiting first could leave both sides stuck.
  std::string output = readAll(pipe.read.get());
  return {output, exitStatusOf(child.wait())};
}

using testing::processGone;

TEST(UniqueFd, OwnsOneDescriptorAcrossMovesAndClosesItOnce) {
  PipeEnds pipe = makePipe();
  ASSERT_TRUE(pipe.read && pipe.write);
  const int fd = pipe.read.get();
  UniqueFd moved(std::move(pipe.read));
  EXPECT_FALSE(pipe.read);
  EXPECT_EQ(moved.get(), fd);
  UniqueFd target;
  target = std::move(moved);
  EXPECT_EQ(target.get(), fd);
  // The descriptor is still open after two moves, so neither emptied source has closed it.
  EXPECT_GE(::fcntl(fd, F_GETFD), 0);
  target.reset();
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // closed by reset

  const int kept = pipe.write.release();
  EXPECT_FALSE(pipe.write);
  EXPECT_GE(::fcntl(kept, F_GETFD), 0);  // release does not close
  ::close(kept);
}

// Handing descriptors that sit on each other's target numbers swaps them, rather than
// overwriting one with the other.
TEST(Spawn, HandsDescriptorsOnTheirNumbersAndClosesTheRest) {
  PipeEnds first = makePipe();
  PipeEnds second = makePipe();
  // A descriptor opened without close-on-exec, as another thread might, stays behind.
  const int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  const int a = first.write.get();
  const int b = second.write.get();
  SpawnOptions options;
  // Crossed on purpose. The child's number b is the first pipe's write end, so "one", echoed to b,
  // comes out of the first pipe.
  options.descriptors = {{b, a}, {a, b}};
  auto [listing, status] = runShell("echo one >&" + std::to_string(b) + "; echo two >&" + std::to_string(a) +
                                        "; ls /proc/self/fd | sort -n | tr '\\n' ' '",
                                    options);
  ::close(stray);
  first.write.reset();
  second.write.reset();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(readAll(first.read.get()), "one\n");
  EXPECT_EQ(readAll(second.read.get()), "two\n");
  // Only the standard three, the two handed ones and the one ls opens for the folder.
  std::istringstream numbers(listing);
  std::vector<int> open;
  for (int fd; numbers >> fd;) open.push_back(fd);
  ASSERT_EQ(open.size(), 6u) << listing;
  // The listing is sorted by number, so the standard three come first.
  EXPECT_EQ(std::vector<int>(open.begin(), open.begin() + 3), (std::vector<int>{0, 1, 2}));
  EXPECT_NE(std::find(open.begin(), open.end(), a), open.end()) << listing;
  EXPECT_NE(std::find(open.begin(), open.end(), b), open.end()) << listing;
  EXPECT_EQ(std::find(open.begin(), open.end(), stray), open.end()) << listing;
}

TEST(Spawn, GivesTheChildItsEnvironmentFolderAndADefaultSignalMask) {
  TempFolder folder;
  SpawnOptions options;
  options.environment = std::vector<std::string>{"VANTRY_SPAWN_TEST=seen", "PATH=/usr/bin:/bin"};
  options.workingFolder = folder.path();
  // The starting thread blocks a signal; the child must not inherit that.
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  auto [output, status] = runShell("echo \"$VANTRY_SPAWN_TEST\"; pwd -P; grep SigBlk /proc/self/status", options);
  // Restored before the checks, so that SIGTERM does not stay blocked in this thread for later
  // tests.
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  EXPECT_EQ(status, 0);
  // pwd -P prints the path with symbolic links resolved, hence the canonical form here. A SigBlk
  // of all zeros means no signal is blocked.
  EXPECT_EQ(output, "seen\n" + std::filesystem::canonical(folder.path()).string() +
                        "\nSigBlk:\t0000000000000000\n");
}

TEST(Spawn, RunsAsTheGivenUserAndGroups) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change users";
  SpawnOptions options;
  options.user = 65534;
  options.group = 65534;
  // An empty list is set, rather than none given. id -G prints the effective group with the
  // supplementary ones, so a single 65534 shows that no other group was kept.
  options.groups = std::vector<gid_t>{};
  options.workingFolder = "/";
  auto [output, status] = runShell("id -u; id -g; id -G", options);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(output, "65534\n65534\n65534\n");
}

TEST(Spawn, FailuresBeforeTheProgramRunsAreRaisedWithTheirCause) {
  TempFolder folder;
  const auto notExecutable = folder.path() / "plain";
  std::ofstream(notExecutable) << "#!/bin/sh\n";
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::optional<std::filesystem::path> workingFolder;
    int error;
  } cases[] = {
      {"MissingProgram", {"/nonexistent/program"}, std::nullopt, ENOENT},
      {"NotInPath", {"vantry-no-such-program"}, std::nullopt, ENOENT},
      {"MissingFolder", {"/bin/sh"}, folder.path() / "gone", ENOENT},
      {"NoArguments", {}, std::nullopt, EINVAL},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    SpawnOptions options;
    options.argv = test.argv;
    options.workingFolder = test.workingFolder;
    try {
      spawnProcess(options);
      ADD_FAILURE() << "started";
    } catch (const SpawnError& error) {
      // A missing program and a missing folder both give ENOENT, so the number alone does not tell
      // them apart; an empty argv gives EINVAL.
      EXPECT_EQ(error.error(), test.error) << error.what();
    }
  }
  // The exec itself fails in the child; the caller still hears why.
  SpawnOptions options;
  // The file to execute is given apart from argv here. Mode 0644 has no execute bit, and Linux
  // then refuses the exec even to root.
  options.argv = {"/bin/sh"};
  options.program = notExecutable.string();
  ::chmod(notExecutable.c_str(), 0644);
  EXPECT_THROW(spawnProcess(options), SpawnError);
}

TEST(Spawn, WaitStopAndDestructionLeaveNoProcess) {
  SpawnOptions options;
  options.argv = {"/bin/sleep", "1000"};
  SpawnedChild waited = spawnProcess(options);
  EXPECT_TRUE(waited.isRunning());
  // A wait that times out gives no status and leaves the child running, so it can still be stopped
  // below.
  EXPECT_EQ(waited.wait(0.05s), std::nullopt);
  const int status = waited.stop(30s);
  // The status names SIGTERM, so the child ended on the polite signal within the 30 seconds and
  // was not killed.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_FALSE(waited.isRunning());
  EXPECT_FALSE(waited.signal(SIGTERM));  // reaped: no signal may reach a recycled pid

  pid_t pid = 0;
  {
    SpawnedChild dropped = spawnProcess(options);
    // Copied out because the object, and with it the child, is gone after this block.
    pid = dropped.pid();
  }
  EXPECT_TRUE(processGone(pid));
}

// The starter dies without ending its child: the child is signalled at once.
TEST(Spawn, AChildWithAParentDeathSignalEndsWithItsStarter) {
  PipeEnds report = makePipe();
  // The forked copy must leave through _exit: returning would run the destructor of its child
  // object and carry on with the test suite a second time.
  const pid_t starter = ::fork();
  ASSERT_GE(starter, 0);
  if (starter == 0) {
    SpawnOptions options;
    options.argv = {"/bin/sleep", "1000"};
    options.parentDeathSignal = SIGTERM;
    SpawnedChild child = spawnProcess(options);
    const pid_t pid = child.pid();
    [[maybe_unused]] ssize_t written = ::write(report.write.get(), &pid, sizeof pid);
    ::_exit(0);  // no destructor runs
  }
  // Without this copy of the write end, a starter that dies before reporting makes the read below
  // return 0 instead of blocking.
  report.write.reset();
  pid_t child = 0;
  ASSERT_EQ(::read(report.read.get(), &child, sizeof child), static_cast<ssize_t>(sizeof child));
  ::waitpid(starter, nullptr, 0);
  const auto deadline = std::chrono::steady_clock::now() + 60s;  // an outer limit
  while (!processGone(child) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(processGone(child));
}

TEST(Spawn, ADetachedChildIsNotOursAndLeadsNoSessionOfOurs) {
  TempFolder folder;
  const auto out = folder.path() / "facts";
  SpawnOptions options;
  // The facts go to a temporary name and are then renamed, so once the final name exists the file
  // is complete. Field 6 of stat is the session id; cut reads its own, inherited from the shell.
  options.argv = {"/bin/sh", "-c", "echo $PPID $(cut -d' ' -f6 /proc/self/stat) > '" + out.string() + ".tmp'; mv '" +
                                       out.string() + ".tmp' '" + out.string() + "'"};
  spawnDetached(options);
  const auto deadline = std::chrono::steady_clock::now() + 60s;  // an outer limit
  while (!std::filesystem::exists(out) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  pid_t parent = 0, session = 0;
  std::ifstream(out) >> parent >> session;
  EXPECT_NE(parent, ::getpid());
  EXPECT_NE(session, ::getsid(0));
  // If the file never appears both numbers stay 0, which would pass the two checks above; this one
  // fails then.
  EXPECT_GT(session, 0);

  options.argv = {"/nonexistent/program"};
  EXPECT_THROW(spawnDetached(options), SpawnError);
}

}  // namespace
}  // namespace vantry
