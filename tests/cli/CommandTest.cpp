// The `vantry` command end to end: the built program, real child processes and a fresh
// VANTRY_HOME per test. Every wait is bounded and every process a test starts is ended.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "TestCgroup.hpp"
#include "companion/SnapshotView.hpp"
#include "store/UsageStore.hpp"
#include "support/Date.hpp"

// POSIX leaves the declaration of this variable to the program. environment() reads it to hand the
// test runner's own variables on to the children.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kVantry = fs::path(VANTRY_BINARY_DIR) / "bin" / "vantry";

// A file that is missing or can't be opened gives an empty string, not an error. The polls below
// depend on this: run.out may be read before the child has created it, and that counts as "nothing
// printed yet".
std::string slurp(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Polls `condition` until it holds or `limit` passes; whether it held. Limits are outer
// ones, generous enough for a loaded two-processor machine.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  // The steady clock keeps the limit right even when the wall clock is set during a test.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(50ms);
  }
  // One last look after the deadline, so a condition that came true during the final 50 ms sleep
  // still counts. With a limit of zero the condition is still evaluated once.
  return condition();
}

// A NULL-terminated array of pointers into `texts`, for exec and posix_spawn; valid while
// `texts` is.
std::vector<char*> pointersTo(const std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  // exec and posix_spawn take `char*` for historical reasons but don't write to the strings, so
  // the cast is allowed. Because only pointers are stored, callers keep the string vector in a
  // named variable until the child has started; a temporary would leave them dangling.
  for (const auto& text : texts) pointers.push_back(const_cast<char*>(text.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

// The process state letter from /proc/<pid>/stat ('T' when stopped), or 0 when gone.
char processState(pid_t pid) {
  const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  // The program name stands in parentheses and may itself contain spaces or a ')', so the last ')'
  // is the one that ends it. In "812 (a) b) T 1" that is index 9, and the state letter is two
  // further on, at index 11.
  const auto close = stat.rfind(')');
  // A process that has been reaped has no stat file, so the text is empty and no ')' is found. One
  // that ended but wasn't reaped yet is still listed, with the letter 'Z'.
  if (close == std::string::npos || close + 2 >= stat.size()) return 0;
  return stat[close + 2];
}

// A child process with its output in files; killed and reaped when the test is done.
class Child {
 public:
  // `uid`: run as that user (only when this process may switch users).
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& out,
        const fs::path& err, std::optional<uid_t> uid = std::nullopt) {
    if (uid) {
      // This path takes neither `env` nor the output files: the child inherits this process's
      // environment and its output goes to /dev/null.
      startAs(argv, *uid);
      return;
    }
    // The file actions run in the child, in this order, before the program starts. Input comes
    // from /dev/null so that a child can't read from the terminal the tests were started in.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    auto args = pointersTo(argv);
    auto envs = pointersTo(env);
    // posix_spawn doesn't search PATH, so argv[0] must be a path to the program. It returns the
    // error number instead of setting errno, and after a failure the content of pid_ is
    // unspecified, which is why it is put back to -1.
    if (posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, args.data(), envs.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    // Once status_ is set the child has been reaped and the kernel may give its number to another
    // process, so it must not be signalled again. SIGKILL also ends a stopped process, which
    // matters for victims that are still paused when a test gives up; the waitpid then leaves no
    // zombie behind.
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Two copies would both kill and reap the same pid, so a Child has one owner. Tests that pass
  // one around hold it in a unique_ptr.
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  void startAs(const std::vector<std::string>& argv, uid_t uid) {
    // The array is built before the fork, so that between fork and exec the child makes only
    // system calls and never allocates memory.
    auto args = pointersTo(argv);
    pid_ = fork();
    if (pid_ == 0) {
      const int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      // The group has to change first: after setuid has given up the superuser's rights, setgid
      // would be refused. The same number serves as user and group. The statuses 126 and 127
      // follow the shell's convention for a program that couldn't be run or found.
      if (setgid(uid) != 0 || setuid(uid) != 0) _exit(126);
      execv(args[0], args.data());
      // _exit, not exit: the forked copy must not run the test program's exit handlers or flush
      // its buffered output a second time.
      _exit(127);
    }
  }
  // A child that failed to start has pid -1, and kill(-1) would signal every process.
  void signal(int number) const {
    if (pid_ > 0) kill(pid_, number);
  }
  // The exit status once it ended within `limit`; absent while it still runs.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    waitFor([&] {
      int status = 0;
      // The status is collected once and kept, because a second waitpid for a reaped child would
      // fail. Later calls of wait() therefore return the same answer at once. Without WUNTRACED a
      // child that is merely stopped doesn't count as ended, so a paused victim still reads as
      // running.
      if (!status_ && waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
      return status_.has_value();
    }, limit);
    if (!status_) return std::nullopt;
    // Death by a signal is reported as a shell does it: SIGTERM is 15, so it gives 143. This lets
    // a test tell a program that handled SIGTERM and exited with 0 from one that the signal
    // killed.
    return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : 128 + WTERMSIG(*status_);
  }

 private:
  pid_t pid_ = -1;
  // The raw status from waitpid, not the exit code. It is empty until the child is reaped, and the
  // destructor takes it as the sign that there is nothing left to kill.
  std::optional<int> status_;
};

// What one finished command left behind. A status of -1 means that it didn't end in time; a real
// exit status is never negative.
struct Result {
  int status = -1;
  std::string out, err;
};

// Gives each test a home folder and the ways to start processes in it. vantry() runs a command to
// its end, startRun() leaves a run going in the background, and startVictim() starts a harmless
// program for rules to act on. They share home_, so a rule saved by one command is there for a run
// started afterwards. GoogleTest builds a new fixture for each test, so victim_ and runs_ start
// afresh as well.
class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and the test name together keep tests apart that run at the same time in separate
    // processes. A folder left by an earlier process with the same pid is removed before use.
    home_ = fs::temp_directory_path() /
            ("vantry-cmd-" + std::to_string(getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home_);
    fs::create_directories(home_);
  }
  void TearDown() override {
    // Strays must be killed while the folder still exists. When an executable is deleted, Linux
    // adds " (deleted)" to the target of /proc/<pid>/exe, and strays() would no longer recognise
    // it by its path.
    killStrays();
    fs::remove_all(home_);
  }

  // Builds the environment for the children: a copy of this process's own without the entries
  // filtered out below. As every inherited VANTRY_ variable is dropped first, settings of the
  // person running the tests don't reach the program, and the two added at the end are the only
  // ones with that prefix.
  std::vector<std::string> environment() const {
    std::vector<std::string> env;
    for (char** entry = environ; *entry; ++entry) {
      std::string_view text(*entry);
      // Notices go to the log, the filter socket is the test's own, the files are the test's.
      if (text.starts_with("DBUS_SESSION_BUS_ADDRESS=") || text.starts_with("XDG_RUNTIME_DIR=") ||
          text.starts_with("VANTRY_")) {
        continue;
      }
      env.emplace_back(text);
    }
    env.push_back("VANTRY_HOME=" + home_.string());
    env.push_back("VANTRY_FILTER_SOCKET_FOLDER=" + (home_ / "sockets").string());
    return env;
  }

  // Runs one command to its end and collects its output. If it takes longer than 20 seconds the
  // test is marked as failed but goes on with status -1 and whatever was printed, and the Child's
  // destructor kills the process on return.
  Result vantry(std::vector<std::string> args, const std::vector<std::string>& extraEnvironment = {}) {
    args.insert(args.begin(), kVantry.string());
    // Each call gets its own pair of files, out1 and err1, then out2 and err2, so a later command
    // doesn't truncate the output of an earlier one or of a background run.
    const auto n = std::to_string(++runs_);
    std::vector<std::string> env = environment();
    env.insert(env.end(), extraEnvironment.begin(), extraEnvironment.end());
    Child child(args, env, home_ / ("out" + n), home_ / ("err" + n));
    Result result;
    auto status = child.wait(20s);
    EXPECT_TRUE(status.has_value()) << "vantry did not finish";
    result.status = status.value_or(-1);
    result.out = slurp(home_ / ("out" + n));
    result.err = slurp(home_ / ("err" + n));
    return result;
  }

  // Starts a run and returns at once; tests then poll its files or the victim. The file names are
  // fixed, so a second call in the same test would truncate what the first run had written.
  // Destroying the returned pointer kills a run that hasn't been waited for.
  std::unique_ptr<Child> startRun(std::vector<std::string> args) {
    args.insert(args.begin(), {kVantry.string(), "run", "--source", "none", "--json"});
    return std::make_unique<Child>(args, environment(), home_ / "run.out", home_ / "run.err");
  }

  // Looks for a newline, not just for some text, so that a first line which is only partly written
  // doesn't count as up.
  bool runIsUp() { return slurp(home_ / "run.out").find('\n') != std::string::npos; }

  // A copy of sleep under a name of its own, so its "proc:" id belongs to this test.
  std::pair<std::string, std::unique_ptr<Child>> startVictim() {
    victim_ = home_ / ("victim" + std::to_string(getpid()));
    fs::copy_file("/bin/sleep", victim_, fs::copy_options::overwrite_existing);
    // As root the victim runs as another user. That user needs only search permission on the
    // folder and execute permission on the file, so neither is made readable to it.
    fs::permissions(home_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::permissions(victim_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    // Processes of the superuser are never stopped, so as root the victim runs as nobody.
    std::optional<uid_t> uid;
    if (geteuid() == 0) uid = 65534;
    auto child = std::make_unique<Child>(std::vector<std::string>{victim_.string(), "60"}, environment(),
                                         "/dev/null", "/dev/null", uid);
    // Returns the application id together with the process. The prefix is five characters long,
    // which is why tests get the bare name with substr(5).
    return {"proc:" + victim_.filename().string(), std::move(child)};
  }

  // Processes running our victim executable that are not our children (relaunched ones).
  std::vector<pid_t> strays() const {
    std::vector<pid_t> found;
    // Only tests that called startVictim() have a path to look for.
    if (victim_.empty()) return found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::error_code error;
      const auto exe = fs::read_symlink(entry.path() / "exe", error);
      // Many entries fail here and are passed over: those that aren't processes, those that ended
      // since the folder was listed, and those whose link may not be read. /proc/self does have
      // the link, but it leads to this test program, so only numeric names reach stoi. The match
      // is by executable alone, so a test that looks for relaunched processes must first have
      // reaped its own victim.
      if (error || exe != victim_) continue;
      found.push_back(std::stoi(entry.path().filename().string()));
    }
    return found;
  }
  // Waits until the process runs the victim program (a forked child runs this test's
  // program until it reaches exec).
  bool runsVictim(pid_t pid) const {
    return waitFor([&] {
      std::error_code error;
      // While the process is missing the overload with an error code gives an empty path, which
      // doesn't match, so the poll simply goes on.
      return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error) == victim_;
    }, 10s);
  }
  void killStrays() {
    // Relaunched processes aren't children of this test, so they can be killed here but not waited
    // for.
    for (pid_t pid : strays()) kill(pid, SIGKILL);
  }

  fs::path home_;
  fs::path victim_;
  int runs_ = 0;
};

TEST_F(CommandTest, SecondRunOnTheSameFilesIsRefused) {
  auto run = startRun({});
  // The first run has to be up before the second starts; otherwise either of the two could be the
  // one that is refused.
  ASSERT_TRUE(waitFor([&] { return runIsUp(); }, 60s)) << slurp(home_ / "run.err");
  const Result second = vantry({"run", "--source", "none", "--json"});
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("another vantry run is already using"), std::string::npos) << second.err;
  run->signal(SIGTERM);
  // Status 0 shows that the run handled SIGTERM and left in order. Had the signal's default action
  // ended it, wait() would give 143.
  EXPECT_EQ(run->wait(60s), 0);
}

TEST_F(CommandTest, PauseRuleStopsTheProcessAndSigtermContinuesIt) {
  auto [id, victim] = startVictim();
  // The rule is saved by a command of its own before the run starts, so the run finds it in the
  // configuration. The run is declared after the victim and is therefore destroyed first, also
  // when an assertion ends the test early.
  ASSERT_EQ(vantry({"rule", id, "pause"}).status, 0);
  auto run = startRun({"--limits-on"});
  ASSERT_TRUE(waitFor([&] { return processState(victim->pid()) == 'T'; }, 60s)) << slurp(home_ / "run.err");
  const std::string ledger = slurp(home_ / "paused-pids");
  // The whole file is compared: exactly one pid on one line. This is the record of what has to be
  // continued if the run can't do it itself.
  EXPECT_EQ(ledger, std::to_string(victim->pid()) + "\n") << "recorded for the watchdog";

  run->signal(SIGTERM);
  EXPECT_EQ(run->wait(60s), 0);
  EXPECT_TRUE(waitFor([&] { return processState(victim->pid()) != 'T'; }, 60s)) << "continued on shutdown";
  EXPECT_EQ(slurp(home_ / "paused-pids"), "");
}

TEST_F(CommandTest, WatchdogContinuesThePausedProcessAfterSigkill) {
  auto [id, victim] = startVictim();
  ASSERT_EQ(vantry({"rule", id, "pause"}).status, 0);
  auto run = startRun({"--limits-on"});
  ASSERT_TRUE(waitFor([&] { return processState(victim->pid()) == 'T'; }, 60s)) << slurp(home_ / "run.err");

  // SIGKILL can't be caught, so the run has no chance to continue the victim on its way out. If
  // the victim leaves state 'T' now, another process did it.
  run->signal(SIGKILL);
  ASSERT_TRUE(run->wait(60s).has_value());  // reaped, so the watchdog sees it gone
  // The watchdog continues it within about two seconds; the limit is only an outer one.
  EXPECT_TRUE(waitFor([&] { return processState(victim->pid()) != 'T'; }, 60s));
}

TEST_F(CommandTest, QuitRuleEndsTheProcessAndLeavingRelaunchesIt) {
  auto [id, victim] = startVictim();
  ASSERT_EQ(vantry({"rule", id, "quit"}).status, 0);
  auto run = startRun({"--limits-on"});
  // The victim is this test's child, so it stays a zombie until it is reaped here. Only then does
  // its /proc entry disappear.
  const auto status = victim->wait(60s);
  ASSERT_TRUE(status.has_value()) << slurp(home_ / "run.err");
  // 143, so the victim was asked to end with SIGTERM and not killed with SIGKILL, which would give
  // 137.
  EXPECT_EQ(*status, 128 + SIGTERM);
  // The quit is confirmed once a later pass sees the process gone.
  EXPECT_TRUE(waitFor([&] { return slurp(home_ / "run.out").find("\"kind\":\"quit\"") != std::string::npos; }, 60s));

  const std::string name = victim_.filename().string();
  EXPECT_TRUE(waitFor([&] { return slurp(home_ / "run.err").find("notice: " + name + ": Quit\n") != std::string::npos; },
                      60s))
      << slurp(home_ / "run.err");

  run->signal(SIGTERM);
  EXPECT_EQ(run->wait(60s), 0);
  // The original victim was reaped above, so a process found with this executable can only be a
  // new one. TearDown ends it.
  EXPECT_TRUE(waitFor([&] { return !strays().empty(); }, 60s)) << "started again when limits ended";
  // No polling is needed here, as the run has ended and its error file is complete.
  EXPECT_NE(slurp(home_ / "run.err").find("notice: " + name + ": Started again\n"), std::string::npos)
      << "the relaunch is told like the quit: " << slurp(home_ / "run.err");
}

TEST_F(CommandTest, OnATerminalTheFirstKeyLTurnsLimitsStartedByHandOff) {
  // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test program
  // itself.
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  // With a non-blocking master the read loops below stop as soon as nothing more is waiting, and
  // the polls can check their time limit.
  fcntl(master, F_SETFL, O_NONBLOCK);
  // Typed before the table is up: the key waits in the terminal for the first read.
  ASSERT_EQ(write(master, "l", 1), 1);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, terminal, 0);
  // Input and output are both the terminal, while errors go to a file where failure messages can
  // quote them without the screen's text in between.
  posix_spawn_file_actions_adddup2(&actions, terminal, 1);
  posix_spawn_file_actions_addopen(&actions, 2, (home_ / "run.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const std::vector<std::string> argv = {kVantry.string(), "run", "--source", "none", "--limits-on"};
  auto args = pointersTo(argv);
  const auto env = environment();
  auto envs = pointersTo(env);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envs.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(terminal);

  // Collects every byte ever written to the terminal, not what it currently shows, so a text that
  // was overwritten a moment later is still found.
  std::string screen;
  auto readScreen = [&] {
    char buffer[4096];
    ssize_t n;
    while ((n = read(master, buffer, sizeof buffer)) > 0) screen.append(buffer, static_cast<std::size_t>(n));
  };
  const bool turnedOff = waitFor([&] {
    readScreen();
    const auto on = screen.find("Restricted: turned on by hand");
    // The second text is searched for only from the position of the first, so it counts only if
    // limits were on and then went off. A "Not restricted" printed before that proves nothing.
    return on != std::string::npos && screen.find("Not restricted", on) != std::string::npos;
  }, 60s);
  EXPECT_TRUE(turnedOff) << slurp(home_ / "run.err");
  ASSERT_EQ(write(master, "q", 1), 1);
  // On Linux a status of -1 doesn't read as a normal exit, so if the wait below runs out of time
  // the process is killed and the test fails.
  int status = -1;
  EXPECT_TRUE(waitFor([&] {
    // The terminal has to be drained while waiting, too: once its buffer is full the program would
    // block in a write and never get to its exit.
    readScreen();
    return waitpid(pid, &status, WNOHANG) == pid;
  }, 60s));
  if (!WIFEXITED(status)) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(master);
}

TEST_F(CommandTest, StartedInTheBackgroundOfATerminalItRunsInsteadOfStopping) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  // ptsname returns a pointer into a static buffer, so the name is copied. It is opened only
  // later, in the forked process.
  const std::string slave = ptsname(master);
  fcntl(master, F_SETFL, O_NONBLOCK);
  // The program will be a grandchild, so fork doesn't tell the test its pid. The process between
  // them sends it through this pipe.
  int pidPipe[2];
  ASSERT_EQ(pipe(pidPipe), 0);
  const std::vector<std::string> argv = {kVantry.string(), "run", "--source", "none", "--json"};
  auto args = pointersTo(argv);
  const auto env = environment();
  auto envs = pointersTo(env);
  const std::string errPath = (home_ / "run.err").string();

  // A session whose terminal is the pty, with vantry in a process group of its own that
  // is not the terminal's foreground group: `vantry run --json &` from a shell.
  const pid_t leader = fork();
  ASSERT_GE(leader, 0);
  if (leader == 0) {
    // A new session starts without a controlling terminal, and only a session leader can acquire
    // one by opening it. That is why this comes before the open and why the open has no O_NOCTTY.
    setsid();
    const int terminal = open(slave.c_str(), O_RDWR);  // becomes the controlling terminal
    if (terminal < 0) _exit(120);
    const pid_t program = fork();
    if (program == 0) {
      // The terminal's foreground group is the leader's, so a group of its own puts the program in
      // the background. There, reading the terminal or changing its settings normally stops a
      // process with SIGTTIN or SIGTTOU.
      setpgid(0, 0);
      const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(terminal, 0);
      dup2(terminal, 1);
      dup2(err, 2);
      execve(args[0], args.data(), envs.data());
      _exit(127);
    }
    [[maybe_unused]] auto written = write(pidPipe[1], &program, sizeof program);
    int status = 0;
    waitpid(program, &status, 0);
    // Passes the program's exit status up to the test, which can wait only for the leader. Death
    // by a signal becomes 100, so it can't be mistaken for success.
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 100);
  }
  // Closing the test's own write end lets the read below see the end of the pipe if the leader
  // exits early with 120. With it open the read would wait forever.
  close(pidPipe[1]);
  pid_t program = -1;
  ASSERT_EQ(read(pidPipe[0], &program, sizeof program), static_cast<ssize_t>(sizeof program));
  close(pidPipe[0]);

  std::string screen;
  const bool printed = waitFor([&] {
    char buffer[4096];
    ssize_t n;
    while ((n = read(master, buffer, sizeof buffer)) > 0) screen.append(buffer, static_cast<std::size_t>(n));
    return screen.find("\"enforcing\"") != std::string::npos;
  }, 60s);
  EXPECT_TRUE(printed) << "state " << processState(program) << ": " << slurp(home_ / "run.err");
  kill(program, SIGTERM);
  // A stopped process doesn't act on SIGTERM until it is continued, so the program gets SIGCONT as
  // well.
  kill(program, SIGCONT);
  int status = -1;
  const bool ended = waitFor([&] { return waitpid(leader, &status, WNOHANG) == leader; }, 60s);
  if (!ended) {
    // Killing the program is enough to end the leader too, since the leader only waits for it. The
    // blocking waitpid afterwards then returns.
    kill(program, SIGKILL);
    waitpid(leader, &status, 0);
  }
  EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  close(master);
}

TEST_F(CommandTest, RunMetersARecordedSourceAndPrintsOneSnapshotPerLine) {
  std::vector<std::string> args = {kVantry.string(), "run", "--source", std::string(VANTRY_FIXTURES) + "/live-log.csv",
                                   "--interval", "1"};
  Child run(args, environment(), home_ / "run.out", home_ / "run.err");
  // Adds up sampleBytes over all lines printed so far. Each poll reads the file again from the
  // start, so the sum begins at zero every time and no line is counted twice.
  auto metered = [&] {
    std::istringstream lines(slurp(home_ / "run.out"));
    std::string line;
    std::uint64_t bytes = 0;
    while (std::getline(lines, line)) {
      const auto snapshot = nlohmann::json::parse(line);  // every line is one JSON object
      bytes += snapshot["sampleBytes"].get<std::uint64_t>();
    }
    return bytes;
  };
  EXPECT_TRUE(waitFor([&] { return metered() == 10000; }, 60s)) << slurp(home_ / "run.err");
  run.signal(SIGINT);
  EXPECT_EQ(run.wait(60s), 0);
  // The run has ended by now, so the report comes from a new process and can only know what was
  // stored in the shared home folder.
  const auto report = nlohmann::json::parse(vantry({"report", "--json"}).out);
  ASSERT_EQ(report["apps"].size(), 1u);
  EXPECT_EQ(report["apps"][0]["id"], "proc:vtlive");
  EXPECT_EQ(report["apps"][0]["today"], 10000);
}

TEST_F(CommandTest, ReplayFeedsTheRecordedLogIntoTheStore) {
  const Result replay = vantry({"replay", std::string(VANTRY_FIXTURES) + "/usage-log.csv", "--json"});
  ASSERT_EQ(replay.status, 0) << replay.err;
  const auto report = nlohmann::json::parse(replay.out);
  std::map<std::string, std::uint64_t> week;
  // Collected by id, so that the comparison doesn't depend on the order in which the applications
  // are reported.
  for (const auto& app : report["apps"]) week[app["id"]] = app["week"];
  EXPECT_EQ(week, (std::map<std::string, std::uint64_t>{{"proc:firefox", 7000}, {"proc:curl", 1000}}));

  const Result again = vantry({"report", "--json"});
  ASSERT_EQ(again.status, 0) << again.err;
  // The total of both applications, 7000 + 1000, read back by a second process.
  EXPECT_EQ(nlohmann::json::parse(again.out)["week"], 8000);
  const Result limited = vantry({"report", "--json", "--limited"});
  EXPECT_EQ(nlohmann::json::parse(limited.out)["week"], 0) << "nothing was on a limited network";
}

TEST_F(CommandTest, NamesThatAreNotUtf8NeverBreakTheJsonOutput) {
  // A recorded log is repaired as the live stream repairs the tool's output.
  {
    // The literals are split after \xff because a hexadecimal escape takes every hex digit that
    // follows, and the "f" of "fox" would become part of it. The braces close the file, so its
    // text is written out before the replay opens it.
    std::ofstream(home_ / "bad.csv") << ",bytes_in,bytes_out,\nfire\xff" "fox.1,1,1,\n"
                                     << ",bytes_in,bytes_out,\nfire\xff" "fox.1,600,400,\n"
                                     << ",bytes_in,bytes_out,\n";
  }
  const Result replay = vantry({"replay", (home_ / "bad.csv").string(), "--json"});
  ASSERT_EQ(replay.status, 0) << replay.err;
  const auto report = nlohmann::json::parse(replay.out);
  ASSERT_EQ(report["apps"].size(), 1u);
  // EF BF BD is the UTF-8 form of U+FFFD, the replacement character. The one invalid byte has
  // become one such character, and the rest of the name is unchanged.
  EXPECT_EQ(report["apps"][0]["id"], "proc:fire\xEF\xBF\xBD" "fox");

  // A store that already holds such a name still reports and runs.
  vantry::UsageStore(home_ / "usage.sqlite")
      .add(vantry::AppKey{"proc:old\xfe", "old\xfe", false, std::nullopt}, 10, 0, vantry::SystemClock().now(), false);
  const Result again = vantry({"report", "--json"});
  ASSERT_EQ(again.status, 0) << again.err;
  // The replayed name and the one added directly to the store.
  EXPECT_EQ(nlohmann::json::parse(again.out)["apps"].size(), 2u);
  auto run = startRun({});
  ASSERT_TRUE(waitFor([&] { return runIsUp(); }, 60s)) << slurp(home_ / "run.err");
  run->signal(SIGTERM);
  EXPECT_EQ(run->wait(60s), 0) << slurp(home_ / "run.err");
  std::istringstream lines(slurp(home_ / "run.out"));
  std::string line;
  while (std::getline(lines, line)) EXPECT_TRUE(nlohmann::json::accept(line)) << line;
}

TEST_F(CommandTest, RuleEditsAreSavedInTheConfiguration) {
  ASSERT_EQ(vantry({"rule", "proc:foo", "quit", "--allowance", "250", "--no-relaunch"}).status, 0);
  // A step is split at its first colon only: "unit:start:backup.service" becomes type "unit" with
  // the value "start:backup.service", as checked below.
  ASSERT_EQ(vantry({"rule", "com.example.steps", "custom", "--enter-step", "shell:echo in", "--leave-step",
                    "unit:start:backup.service"}).status, 0);
  ASSERT_EQ(vantry({"ignore-alerts", "proc:noisy"}).status, 0);
  const Result shown = vantry({"config", "show"});
  ASSERT_EQ(shown.status, 0);
  const auto config = nlohmann::json::parse(shown.out);
  // The whole rule is compared, so an extra member would fail as well; the order of members
  // doesn't matter. Megabytes are decimal: 250 becomes 250,000,000 bytes.
  EXPECT_EQ(config["rules"]["proc:foo"],
            (nlohmann::json{{"action", "quit"}, {"relaunchOnLeave", false}, {"dailyCapBytes", 250'000'000}}));
  EXPECT_EQ(config["rules"]["com.example.steps"]["enterStep"], (nlohmann::json{{"type", "shell"}, {"value", "echo in"}}));
  EXPECT_EQ(config["rules"]["com.example.steps"]["leaveStep"],
            (nlohmann::json{{"type", "unit"}, {"value", "start:backup.service"}}));
  EXPECT_EQ(config["ignoredAlertApps"], nlohmann::json::array({"proc:noisy"}));

  const Result rules = vantry({"rules"});
  EXPECT_NE(rules.out.find("proc:foo  Quit after 250 MB  no relaunch"), std::string::npos) << rules.out;
  ASSERT_EQ(vantry({"unignore-alerts", "proc:noisy"}).status, 0);
  EXPECT_EQ(nlohmann::json::parse(vantry({"config", "show"}).out)["ignoredAlertApps"], nlohmann::json::array());
}

// An id that is not UTF-8 is saved with replacement characters; the same bytes given
// again must still name what was saved.
TEST_F(CommandTest, AnIdThatIsNotUtf8IsRemovedWithTheSameBytes) {
  const std::string id = "proc:bad\xff" "name";
  struct Case {
    const char* name;
    std::vector<std::string> add, remove;
    std::string key;  // the configuration member that must be empty again
  } cases[] = {
      {"Rule", {"rule", id, "block"}, {"unrule", id}, "rules"},
      {"RuleOnANetwork", {"rule", id, "block", "--network", "Cafe"}, {"unrule", id, "--network", "Cafe"}, "networkRules"},
      {"IgnoredAlerts", {"ignore-alerts", id}, {"unignore-alerts", id}, "ignoredAlertApps"},
  };
  // The cases share one home folder, so each must remove what it added before the next begins.
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    const Result added = vantry(test.add);
    ASSERT_EQ(added.status, 0) << added.err;
    EXPECT_FALSE(nlohmann::json::parse(vantry({"config", "show"}).out)[test.key].empty());
    const Result removed = vantry(test.remove);
    EXPECT_EQ(removed.status, 0) << removed.err;
    // A member that is missing reads as null, which also counts as empty, so the check holds
    // whether the emptied member is written or left out.
    EXPECT_TRUE(nlohmann::json::parse(vantry({"config", "show"}).out)[test.key].empty());
  }
}

TEST_F(CommandTest, MarkedNetworksAreKeptShownAndForgotten) {
  ASSERT_EQ(vantry({"network", "limit", "Phone"}).status, 0);
  ASSERT_EQ(vantry({"network", "unlimit", "Home Wi-Fi"}).status, 0);
  // A later mark replaces the earlier one for the same network: "Home Wi-Fi" ends up limited, with
  // a single entry.
  ASSERT_EQ(vantry({"network", "limit", "Home Wi-Fi"}).status, 0);
  ASSERT_EQ(vantry({"network", "limit", "Cafe"}).status, 0);
  ASSERT_EQ(vantry({"network", "forget", "Cafe"}).status, 0);
  EXPECT_EQ(nlohmann::json::parse(vantry({"config", "show"}).out)["networkMarks"],
            nlohmann::json::parse(R"({"Home Wi-Fi": "limited", "Phone": "limited"})"));

  const Result listed = vantry({"network", "list"});
  ASSERT_EQ(listed.status, 0);
  EXPECT_TRUE(listed.out.starts_with("Current network: ")) << listed.out;
  // The leading newline ties the name to the start of a line, so a match inside the first line,
  // which names the current network, doesn't count.
  EXPECT_NE(listed.out.find("\nHome Wi-Fi  always limited"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("\nPhone  always limited"), std::string::npos) << listed.out;
}

TEST_F(CommandTest, RulesForOneNetworkAndOwnRatesAreSavedAndListedByNetwork) {
  ASSERT_EQ(vantry({"rule", "proc:game", "none", "--rate", "200KB/s", "--upload-rate", "50KB/s", "--burst", "20MB"}).status, 0);
  ASSERT_EQ(vantry({"rule", "proc:game", "block", "--network", "Phone"}).status, 0);
  ASSERT_EQ(vantry({"rule", "proc:mail", "allow", "--network", "Phone"}).status, 0);
  const auto config = nlohmann::json::parse(vantry({"config", "show"}).out);
  // Rates and burst are decimal too: 200KB/s is 200,000 and 20MB is 20,000,000. relaunchOnLeave is
  // saved as true although the command didn't mention it.
  EXPECT_EQ(config["rules"]["proc:game"],
            (nlohmann::json{{"action", "none"}, {"relaunchOnLeave", true}, {"slowBytesPerSecond", 200'000},
                            {"slowBurstBytes", 20'000'000}, {"slowUploadBytesPerSecond", 50'000}}));
  EXPECT_EQ(config["networkRules"]["Phone"]["proc:game"]["action"], "block");
  EXPECT_EQ(config["networkRules"]["Phone"]["proc:mail"]["action"], "allow");

  const Result rules = vantry({"rules"});
  // Compared as a whole, which also fixes the order: the general rules first, then those of the
  // network. The action "none" is listed as "Slow when heavy", and figures appear only where the
  // rule has its own.
  EXPECT_EQ(rules.out,
            "On every limited network:\n"
            "proc:game  Slow when heavy  rate 200 KB/s  upload 50 KB/s  burst 20 MB\n"
            "On Phone:\n"
            "proc:game  Block\n"
            "proc:mail  Allow\n") << rules.out;

  // There is no rule for this application on "Cafe", although there is one on "Phone". The wrong
  // network is an input error and doesn't fall back to another one.
  EXPECT_EQ(vantry({"unrule", "proc:mail", "--network", "Cafe"}).status, 2);
  ASSERT_EQ(vantry({"unrule", "proc:game", "--network", "Phone"}).status, 0);
  ASSERT_EQ(vantry({"unrule", "proc:mail", "--network", "Phone"}).status, 0);
  const auto after = nlohmann::json::parse(vantry({"config", "show"}).out);
  EXPECT_EQ(after["networkRules"], nlohmann::json::object()) << "an emptied network goes with its last rule";
  EXPECT_EQ(after["rules"]["proc:game"]["action"], "none") << "the general rule stays";

  // "same" gives each figure back to the global setting; the others stay.
  ASSERT_EQ(vantry({"rule", "proc:game", "none", "--rate", "same", "--burst", "same"}).status, 0);
  // A figure given back to the global setting is removed from the rule, not saved as zero or as
  // the word "same". The upload rate wasn't named in the command and stays.
  EXPECT_EQ(nlohmann::json::parse(vantry({"config", "show"}).out)["rules"]["proc:game"],
            (nlohmann::json{{"action", "none"}, {"relaunchOnLeave", true}, {"slowUploadBytesPerSecond", 50'000}}));
  ASSERT_EQ(vantry({"rule", "proc:game", "none", "--upload-rate", "same"}).status, 0);
  EXPECT_EQ(nlohmann::json::parse(vantry({"config", "show"}).out)["rules"]["proc:game"],
            (nlohmann::json{{"action", "none"}, {"relaunchOnLeave", true}}));
  EXPECT_EQ(vantry({"rule", "proc:game", "none", "--rate", "sam"}).status, 2);
}

TEST_F(CommandTest, ConfigShowOnADamagedFileSaysWhereAndLeavesItBe) {
  {
    std::ofstream(home_ / "config.json") << "{\"rules\": [1, 2";
  }
  const Result shown = vantry({"config", "show"});
  EXPECT_EQ(shown.status, 1);
  EXPECT_EQ(shown.out, "");
  // The message names the file and then the line; the damaged text has only one, hence ":1:".
  EXPECT_NE(shown.err.find((home_ / "config.json").string() + ":1:"), std::string::npos) << shown.err;
  EXPECT_NE(shown.err.find("config repair"), std::string::npos) << shown.err;
  EXPECT_EQ(slurp(home_ / "config.json"), "{\"rules\": [1, 2");
  EXPECT_EQ(vantry({"config", "show"}).status, 1) << "said again, as long as it lasts";
}

// An edit never saves over a damaged file; once `config repair` has set it aside the
// edit saves, and the damaged text is kept in the copy.
TEST_F(CommandTest, DamagedConfigurationIsNeverOverwrittenByAnEdit) {
  const std::string damaged = "{\"rules\": {\"proc:kept\": {\"action\": \"pause\"";
  // The temporary stream is destroyed at the end of this statement, so the text is on disk before
  // the command starts.
  std::ofstream(home_ / "config.json") << damaged;
  const Result edit = vantry({"rule", "proc:other", "quit"});
  EXPECT_EQ(edit.status, 1);
  EXPECT_NE(edit.err.find("nothing was read or changed"), std::string::npos) << edit.err;
  EXPECT_EQ(slurp(home_ / "config.json"), damaged);

  const Result repaired = vantry({"config", "repair"});
  EXPECT_EQ(repaired.status, 0) << repaired.err;
  EXPECT_EQ(vantry({"rule", "proc:other", "quit"}).status, 0);
  EXPECT_NE(slurp(home_ / "config.json").find("proc:other"), std::string::npos);
  std::vector<std::string> copies;
  for (const auto& entry : fs::directory_iterator(home_)) {
    if (entry.path().extension() == ".bad") copies.push_back(slurp(entry.path()));
  }
  // Exactly one copy, holding the damaged text byte for byte. The search goes by the extension, so
  // the rest of the copy's name isn't fixed here.
  EXPECT_EQ(copies, std::vector<std::string>{damaged});
}

// An editor that writes the file in place is caught half-way: the running companion keeps
// the rules in force (the victim stays paused), sets nothing aside, and takes the file up
// once it is complete (the finished file lifts the pause).
TEST_F(CommandTest, HalfWrittenConfigurationKeepsTheRulesInForceUntilItReads) {
  auto [id, victim] = startVictim();
  ASSERT_EQ(vantry({"rule", id, "pause"}).status, 0);
  auto run = startRun({"--limits-on"});
  ASSERT_TRUE(waitFor([&] { return processState(victim->pid()) == 'T'; }, 8s)) << slurp(home_ / "run.err");

  std::string edited = slurp(home_ / "config.json");
  const auto action = edited.find("\"pause\"");
  ASSERT_NE(action, std::string::npos);
  // The seven characters replaced are the word and both its quotes. The only rule in the file is
  // the victim's, so the first match is the right one.
  edited.replace(action, 7, "\"none\"");
  {
    std::ofstream inPlace(home_ / "config.json", std::ios::binary | std::ios::trunc);
    // Half of the text leaves the outermost object unclosed, so it can't be read as JSON.
    // Truncating and writing the same file, instead of renaming a new one over it, is what makes
    // this state visible to the run.
    inPlace << edited.substr(0, edited.size() / 2);
  }
  ASSERT_TRUE(waitFor([&] { return slurp(home_ / "run.err").find("configuration in force is kept") != std::string::npos; },
                      20s))
      << slurp(home_ / "run.err");
  // Checked only after the message has appeared. Before that, a victim still in state 'T' could
  // just mean that the run hadn't looked at the file yet.
  EXPECT_EQ(processState(victim->pid()), 'T') << "the half file replaced the rules";
  EXPECT_FALSE(fs::exists(home_ / "config.json.bad"));

  {
    std::ofstream inPlace(home_ / "config.json", std::ios::binary | std::ios::trunc);
    inPlace << edited;
  }
  EXPECT_TRUE(waitFor([&] { return processState(victim->pid()) != 'T'; }, 20s)) << "the finished file was not taken up";
  run->signal(SIGTERM);
  EXPECT_EQ(run->wait(10s), 0);
}

TEST_F(CommandTest, BadInputExitsWithStatusTwoAndAMessage) {
  // All cases share one home folder. Since each is refused, no rule or plan is saved, and names
  // such as "Nothing" stay unknown for the later ones.
  const std::vector<std::vector<std::string>> cases = {
      {"nosuch"},
      {"rule"},
      {"rule", "proc:x", "bogus"},
      {"rule", "proc:x", "pause", "--allowance", "-5"},
      {"rule", "proc:x", "custom", "--enter-step", "telnet:x"},
      {"rule", "proc:vantry", "block"},
      {"rule", "proc:", "block"},
      {"rule", "", "block"},
      {"rule", " org.example.Viewer", "block"},
      {"rule", "proc:x ", "block"},
      {"rule", "proc:a\tb", "block"},
      {"unrule", "proc:never"},
      {"replay"},
      {"replay", "/nonexistent/log.csv"},
      {"run", "--interval", "0"},
      {"report", "--bogus"},
      {"plan", "add", "Home", "--cap", "1,000", "--wifi", "Net"},
      {"plan", "add", "Home", "--cap", "10"},
      {"plan", "remove", "Nothing"},
      {"plan", "add", "Home", "--cap", "10", "--wifi", "Net", "--device", "usb"},
      {"plan", "add", "Home", "--cap", "10", "--device", "ethernet"},
      {"plan", "add", "Home", "--cap", "10", "--wifi", "Net", "--limit-at", "0"},
      {"plan", "add", "Home", "--cap", "10", "--wifi", "Net", "--alerts", "50,x"},
      {"plan", "edit", "Nothing", "--cap", "5"},
      {"plan", "allow", "Nothing"},
      {"dish", "status", "--address", "bad host"},
      {"filter", "push", "--policy", "/nonexistent.json"},
      {"network", "limit", " "},
      {"network", "forget", "Never marked"},
      {"rule", "proc:x", "none", "--rate", "fast"},
      {"rule", "proc:x", "none", "--upload-rate", "0"},
      {"rule", "proc:x", "none", "--burst", "20MB/s"},
      {"rule", "proc:x", "none", "--network", ""},
  };
  for (const auto& args : cases) {
    std::string line;
    for (const auto& a : args) line += a + " ";
    SCOPED_TRACE(line);
    const Result result = vantry(args);
    EXPECT_EQ(result.status, 2);
    EXPECT_TRUE(result.err.starts_with("vantry: ")) << result.err;
    // The standard library prints this when an exception isn't caught. Bad input has to end in a
    // message of the program's own instead.
    EXPECT_EQ(result.err.find("terminate called"), std::string::npos);
  }
  // What a plan lacks is said with the option that gives it.
  const std::pair<std::vector<std::string>, std::string> planErrors[] = {
      {{"plan", "add", "Home", "--cap", "10"},
       "vantry: Say what the plan counts: --wifi NAME, --connection NAME-OR-UUID, --device mobile|bluetooth|usb, or "
       "--dish for a Starlink dish.\n"},
      {{"plan", "add", "Home", "--cap", "ten", "--wifi", "Net"},
       "vantry: Type the monthly cap in GB after --cap, for example --cap 100.\n"},
      {{"plan", "add", " ", "--cap", "10", "--wifi", "Net"},
       "vantry: Give the plan a name: vantry plan add NAME --cap GB --wifi NETWORK.\n"},
      {{"plan", "add", "Home", "--cap", "10", "--dish-id", ""},
       "vantry: Give the dish's identifier after --dish-id, or --dish alone to look for the dish on this network.\n"},
  };
  for (const auto& [args, said] : planErrors) {
    SCOPED_TRACE(args.back());
    const Result result = vantry(args);
    EXPECT_EQ(result.status, 2);
    // The whole error output is compared, so nothing else may be printed beside the advice.
    EXPECT_EQ(result.err, said);
  }
  const Result help = vantry({"rule", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--allowance"), std::string::npos);
}

TEST_F(CommandTest, ARuleForAnIdNoApplicationHasIsSavedWithTheClosestKnownIds) {
  auto [id, victim] = startVictim();
  ASSERT_GT(victim->pid(), 0);
  // Until exec the child still shows this test's program in /proc, and the victim wouldn't be
  // among the known applications yet.
  ASSERT_TRUE(runsVictim(victim->pid()));
  const std::string bare = id.substr(5);
  const Result guessed = vantry({"rule", bare, "block"});
  // An unknown id is a warning, not an error: the rule is saved all the same, as the configuration
  // shows at the end.
  EXPECT_EQ(guessed.status, 0);
  EXPECT_NE(guessed.err.find("no application seen so far has the id " + bare + "; closest known: " + id),
            std::string::npos)
      << guessed.err;
  const Result named = vantry({"rule", id, "block"});
  EXPECT_EQ(named.status, 0);
  EXPECT_EQ(named.err, "");
  const auto config = nlohmann::json::parse(slurp(home_ / "config.json"));
  EXPECT_TRUE(config["rules"].contains(bare));
  EXPECT_TRUE(config["rules"].contains(id));
}

// Two processes in a unit named like a desktop session's application scope are one
// application, named by its desktop entry; a plain program keeps its "proc:" id.
TEST_F(CommandTest, AppsListsApplicationsByTheirDesktopEntryAndPlainProgramsByName) {
  auto [id, plain] = startVictim();
  ASSERT_GT(plain->pid(), 0);
  ASSERT_TRUE(runsVictim(plain->pid()));
  // The desktop entry is looked up in the test's own data folder, and the German locale makes
  // "Name[de]" win, so "Betrachter" is expected below and not "Viewer".
  std::vector<std::string> env = {"XDG_DATA_HOME=" + (home_ / "data").string(), "LC_ALL=de_DE.UTF-8"};
  fs::create_directories(home_ / "data" / "applications");
  std::ofstream(home_ / "data" / "applications" / "org.example.Viewer.desktop")
      << "[Desktop Entry]\nType=Application\nName=Viewer\nName[de]=Betrachter\n";

  // Declared before the two children and so destroyed after them. The kernel doesn't remove a
  // control group that still has processes in it.
  std::optional<vantry::TestCgroup> scope;
  std::unique_ptr<Child> main, helper;
  // Where no control group can be made, the test still checks the plain program and leaves out the
  // part about the desktop application.
  if (vantry::TestCgroup::available()) {
    scope.emplace("vantry-test-" + std::to_string(getpid()) + "/app-gnome-org.example.Viewer-1.scope");
    ASSERT_TRUE(scope->ok());
    for (auto* child : {&main, &helper}) {
      *child = std::make_unique<Child>(std::vector<std::string>{victim_.string(), "60"}, environment(),
                                       "/dev/null", "/dev/null");
      ASSERT_GT((*child)->pid(), 0);
      ASSERT_TRUE(scope->add((*child)->pid()));
    }
  }

  const Result listed = vantry({"apps", "--json"}, env);
  ASSERT_EQ(listed.status, 0) << listed.err;
  std::map<std::string, nlohmann::json> byID;
  const auto document = nlohmann::json::parse(listed.out);
  for (const auto& app : document["apps"]) byID[app["id"].get<std::string>()] = app;
  ASSERT_TRUE(byID.contains(id)) << listed.out;
  // An exact comparison: a plain program is named by its file name, without the "proc:" prefix.
  EXPECT_EQ(byID[id], (nlohmann::json{{"id", id}, {"name", id.substr(5)}, {"kind", "program"}}));
  if (scope) {
    ASSERT_TRUE(byID.contains("org.example.Viewer")) << listed.out;
    EXPECT_EQ(byID["org.example.Viewer"]["name"], "Betrachter");
    EXPECT_EQ(byID["org.example.Viewer"]["kind"], "desktop");
    // The victims in the scope are the application, not more of the plain program.
    const Result table = vantry({"apps"}, env);
    EXPECT_NE(table.out.find("org.example.Viewer"), std::string::npos);
  }
  helper.reset();
  main.reset();
}

}  // namespace

namespace vantry {
namespace {

// A usage tool that can count neither UDP nor other users' processes, as the real one
// finds out at start when it runs without privileges.
TEST_F(CommandTest, WhatTheUsageToolCannotCountIsInTheSnapshotAndOnTheErrorStream) {
  const auto tool = home_ / "limited-usage-tool";
  {
    // The inner braces close the script before it is started; Linux refuses to execute a file that
    // is still open for writing.
    std::ofstream script(tool);
    // Plays the usage tool: it writes its status once to the file named by VANTRY_USAGE_STATUS,
    // then prints a bare header line every second so that the stream goes on. The sequence '"'"'
    // closes the shell's single quotes, adds an apostrophe and opens them again.
    script << "#!/bin/sh\n"
              "printf '%s' '{\"notCounted\":[{\"what\":\"UDP\",\"reason\":\"socket: Operation not permitted\"},"
              "{\"what\":\"other users'\"'\"' processes\",\"reason\":\"no CAP_SYS_PTRACE\"}]}' > \"$VANTRY_USAGE_STATUS\"\n"
              "while :; do echo ',bytes_in,bytes_out,'; sleep 1; done\n";
  }
  fs::permissions(tool, fs::perms::owner_all);
  const std::vector<std::string> args = {kVantry.string(), "run", "--json", "--interval", "1", "--usage-tool", tool.string()};
  Child run(args, environment(), home_ / "run.out", home_ / "run.err");
  nlohmann::json seen;
  ASSERT_TRUE(waitFor([&] {
    std::istringstream lines(slurp(home_ / "run.out"));
    for (std::string line; std::getline(lines, line);) {
      // The last line may be only half written when the file is read. With exceptions off, parse
      // returns a value that isn't an object, and the line is skipped until a later poll.
      auto snapshot = nlohmann::json::parse(line, nullptr, false);
      if (snapshot.is_object() && !snapshot["notCounted"].empty()) seen = snapshot["notCounted"];
    }
    return !seen.is_null();
  }, 20s)) << slurp(home_ / "run.out") << slurp(home_ / "run.err");
  EXPECT_EQ(seen, nlohmann::json::parse(R"([{"what":"UDP","reason":"socket: Operation not permitted"},
                                            {"what":"other users' processes","reason":"no CAP_SYS_PTRACE"}])"));
  kill(run.pid(), SIGTERM);
  run.wait(20s);
  EXPECT_NE(slurp(home_ / "run.err").find("vantry: not counted: UDP (socket: Operation not permitted)"), std::string::npos)
      << slurp(home_ / "run.err");

  // The table is checked directly, without a process. It joins the names on one line, leaves the
  // reasons out and adds what to do about it.
  SnapshotView view;
  ViewContext context;
  context.notCounted = {{"UDP", "socket: Operation not permitted"}, {"other users' processes", "no CAP_SYS_PTRACE"}};
  const auto lines = view.table(PipelineSnapshot{}, context);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "Not counted: UDP, other users' processes: run vantry-usage as root or give it its "
                      "capabilities (see cli/README.md)."),
            lines.end());
}

}  // namespace
}  // namespace vantry
