// The companion, run as an ordinary user, never stops or quits the processes it runs for
// itself, even with rules on their names; a companion killed and started again at once
// keeps its new pauses while every pause of the old run is undone exactly once; and a
// promise to relaunch a quit program survives a kill and is kept once by the next start.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "Child.hpp"
#include "TempFolder.hpp"
#include "support/AtomicFile.hpp"

namespace vantry {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::ChildOptions;
using testing::eventually;

struct ProcEntry {
  pid_t pid = 0;
  pid_t parent = 0;
  char state = '?';
  uid_t uid = 0;
  std::string command;  // arguments joined by spaces
};

std::vector<ProcEntry> processTable() {
  std::vector<ProcEntry> table;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    ProcEntry process;
    process.pid = std::stoi(name);
    std::ifstream stat(entry.path() / "stat");
    std::ostringstream text;
    text << stat.rdbuf();
    const std::string line = text.str();
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(line.substr(close + 1));
    fields >> process.state >> process.parent;
    struct stat info {};
    if (::stat(entry.path().c_str(), &info) != 0) continue;
    process.uid = info.st_uid;
    std::ifstream cmdline(entry.path() / "cmdline");
    std::ostringstream arguments;
    arguments << cmdline.rdbuf();
    process.command = arguments.str();
    for (auto& c : process.command) {
      if (c == '\0') c = ' ';
    }
    table.push_back(process);
  }
  return table;
}

std::size_t countLines(const std::filesystem::path& file, const std::string& text) {
  std::ifstream in(file);
  std::size_t count = 0;
  for (std::string line; std::getline(in, line);) count += line == text;
  return count;
}

// A home folder owned by a user of its own, so the rules of these companions can only
// reach processes this test started.
class CompanionAsUser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run processes as a user of their own";
    ASSERT_EQ(::chmod(folder_.path().c_str(), 0755), 0);
    home_ = folder_.path() / "home";
    std::filesystem::create_directories(home_);
    ASSERT_EQ(::chown(home_.c_str(), uid_, uid_), 0);
    user_.uid = uid_;
    companion_.uid = uid_;
    companion_.environment["VANTRY_HOME"] = home_.string();
  }
  void TearDown() override {
    // Everything of the test's user, whatever a failed assertion left behind.
    for (int round = 0; round < 3; ++round) {
      for (const auto& process : processTable()) {
        if (process.uid == uid_ && process.pid > 1) {
          ::kill(process.pid, SIGCONT);
          ::kill(process.pid, SIGKILL);
        }
      }
      std::this_thread::sleep_for(50ms);
    }
  }

  void writeConfig(const std::string& json) {
    std::ofstream(home_ / "config.json") << json;
    ASSERT_EQ(::chown((home_ / "config.json").c_str(), uid_, uid_), 0);
  }
  std::filesystem::path copyProgram(const std::string& from, const std::string& name) {
    const auto to = folder_.path() / name;
    std::filesystem::copy_file(from, to);
    ::chmod(to.c_str(), 0755);
    return to;
  }
  std::vector<std::string> runCommand(std::vector<std::string> extra) {
    std::vector<std::string> command = {testing::builtProgram("bin/vantry").string(), "run", "--json",
                                        "--limits-on", "--interval", "1"};
    command.insert(command.end(), extra.begin(), extra.end());
    return command;
  }
  // Waits until the companion has printed `more` further snapshots.
  bool snapshotsPass(const std::filesystem::path& output, std::size_t more) {
    auto lines = [&] {
      std::ifstream in(output);
      std::size_t count = 0;
      for (std::string line; std::getline(in, line);) ++count;
      return count;
    };
    const std::size_t start = lines();
    return eventually([&] { return lines() >= start + more; }, 30s);
  }

  TempFolder folder_;
  std::filesystem::path home_;
  const uid_t uid_ = 40000 + static_cast<uid_t>(::getpid() % 20000);
  ChildOptions user_;
  ChildOptions companion_;
};

// Rules on the names of the watchdog's shell and sleep, the usage tool, its guard's shell
// and sleep, and a custom step's shell and command: only the user's own sleep is stopped,
// and after a SIGKILL of the companion the watchdog still continues it.
TEST_F(CompanionAsUser, OwnProcessesAreNeverStoppedOrQuitWhateverTheRules) {
  const auto customProgram = copyProgram("/bin/sleep", "vcustom");
  const auto tool = folder_.path() / "fake-usage-tool";
  {
    std::ofstream script(tool);
    script << "#!/bin/sh\nexec /bin/sleep 602\n";
  }
  ASSERT_EQ(::chmod(tool.c_str(), 0755), 0);
  writeConfig(R"({"rules": {
      "proc:sleep": {"action": "pause", "relaunchOnLeave": false},
      "proc:dash": {"action": "quit", "relaunchOnLeave": false},
      "proc:zsh": {"action": "quit", "relaunchOnLeave": false},
      "proc:vcustom": {"action": "custom", "relaunchOnLeave": false,
        "enterStep": {"type": "shell", "value": "sleep 601; true"}}}})");

  Child userSleep({"/bin/sleep", "600"}, user_);
  Child custom({customProgram.string(), "600"}, user_);
  const auto output = folder_.path() / "run.txt";
  companion_.output = output;
  Child run(runCommand({"--source", "tool", "--usage-tool", tool.string()}), companion_);

  ASSERT_TRUE(eventually([&] { return testing::processState(userSleep.pid()) == 'T'; }, 30s))
      << "the user's sleep was never paused";
  auto mentioning = [](const std::string& needle) {
    std::vector<ProcEntry> found;
    for (const auto& process : processTable())
      if (process.command.find(needle) != std::string::npos) found.push_back(process);
    return found;
  };
  ASSERT_TRUE(eventually([&] { return !mentioning("sleep 601").empty(); }, 30s)) << "the enter step never ran";
  // Several more rounds of the rules over everything that runs.
  ASSERT_TRUE(snapshotsPass(output, 4));

  // No descendant of the companion is stopped, and the watchdog, the usage tool (whose
  // guard ends it when the guard is told to quit) and the step still run.
  const auto table = processTable();
  std::set<pid_t> own = {run.pid()};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& process : table)
      if (own.contains(process.parent) && own.insert(process.pid).second) grew = true;
  }
  int watchdogs = 0, tools = 0, steps = 0;
  for (const auto& process : table) {
    if (!own.contains(process.pid)) continue;
    SCOPED_TRACE(process.command);
    EXPECT_NE(process.state, 'T') << "an own process was stopped";
    if (process.state == 'Z') continue;  // a watchdog's or guard's finished sleep, not yet reaped
    watchdogs += process.command.find("kill -CONT") != std::string::npos;
    tools += process.command.find("sleep 602") != std::string::npos;
    steps += process.command.find("sleep 601") != std::string::npos;
  }
  EXPECT_EQ(watchdogs, 1);
  EXPECT_GE(tools, 1);
  EXPECT_GE(steps, 1);

  run.kill();
  EXPECT_TRUE(eventually([&] { return testing::processState(userSleep.pid()) != 'T'; }, 30s))
      << "the watchdog did not continue the user's sleep after the companion was killed";
}

// The companion is killed and started again at once. The old watchdog must not continue
// what the new run stops, and the old run's pause is undone once: the paused shell counts
// every SIGCONT it receives.
TEST_F(CompanionAsUser, QuickRestartKeepsTheNewPausesAndUndoesTheOldOnesOnce) {
  const auto counted = copyProgram("/bin/dash", "vcounted");
  const auto tally = folder_.path() / "tally";
  std::ofstream(tally).close();
  ASSERT_EQ(::chown(tally.c_str(), uid_, uid_), 0);
  writeConfig(R"({"rules": {"proc:vcounted": {"action": "pause", "relaunchOnLeave": false}}})");
  Child paused({counted.string(), "-c",
                "trap 'echo cont >> " + tally.string() + "' CONT; while :; do sleep 0.1; echo beat >> " +
                    tally.string() + "; done"},
               user_);
  ASSERT_TRUE(eventually([&] { return countLines(tally, "beat") > 0; }, 30s));

  companion_.output = folder_.path() / "first.txt";
  auto first = std::make_unique<Child>(runCommand({"--source", "none"}), companion_);
  ASSERT_TRUE(eventually([&] { return testing::processState(paused.pid()) == 'T'; }, 30s));
  const auto oldWatchdogs = testing::processesMentioning((home_ / "paused-pids").string());
  ASSERT_FALSE(oldWatchdogs.empty());
  first->kill();
  first.reset();

  companion_.output = folder_.path() / "second.txt";
  Child second(runCommand({"--source", "none"}), companion_);
  ASSERT_TRUE(eventually(
      [&] {
        for (pid_t pid : oldWatchdogs)
          if (testing::processState(pid).has_value()) return false;
        return true;
      },
      60s))
      << "the old watchdog never ended";
  // Nothing of the old run is left that could continue it: the new pause holds.
  ASSERT_TRUE(eventually([&] { return testing::processState(paused.pid()) == 'T'; }, 30s));
  ASSERT_TRUE(snapshotsPass(folder_.path() / "second.txt", 3));
  EXPECT_EQ(testing::processState(paused.pid()), 'T') << "the new run's pause was undone";
  EXPECT_NE(readFile(home_ / "paused-pids").find(std::to_string(paused.pid())), std::string::npos);

  second.signal(SIGTERM);
  ASSERT_TRUE(second.wait(60s).has_value());
  // Once running again the shell records the continues it got; a few beats later every
  // trap has run.
  const std::size_t beats = countLines(tally, "beat");
  ASSERT_TRUE(eventually([&] { return countLines(tally, "beat") >= beats + 5; }, 30s));
  EXPECT_EQ(countLines(tally, "cont"), 2u) << "one continue for the old run's pause and one for the new run's";
}

// A program quit with a relaunch promise by a companion that is then killed is started
// again by the next start, once: a later start does not start it a second time.
TEST_F(CompanionAsUser, RelaunchPromisedBeforeAKillIsKeptOnceByTheNextStart) {
  const auto program = copyProgram("/bin/sleep", "vquit");
  writeConfig(R"({"rules": {"proc:vquit": {"action": "quit", "relaunchOnLeave": true}}})");
  auto running = [&] {
    int count = 0;
    for (const auto& process : processTable())
      count += process.uid == uid_ && process.state != 'Z' && process.command.starts_with(program.string());
    return count;
  };
  Child quitting({program.string(), "600"}, user_);
  companion_.output = folder_.path() / "first.txt";
  Child first(runCommand({"--source", "none"}), companion_);
  ASSERT_TRUE(quitting.wait(30s).has_value()) << "the program was never asked to quit";
  ASSERT_TRUE(snapshotsPass(folder_.path() / "first.txt", 2));
  first.kill();
  ASSERT_EQ(running(), 0);

  auto start = [&](const std::string& name) {
    companion_.output = folder_.path() / name;
    std::vector<std::string> command = {testing::builtProgram("bin/vantry").string(), "run", "--json",
                                        "--interval", "1", "--source", "none"};
    return std::make_unique<Child>(command, companion_);
  };
  auto second = start("second.txt");
  EXPECT_TRUE(eventually([&] { return running() == 1; }, 30s)) << "the promised relaunch was lost";
  ASSERT_TRUE(snapshotsPass(folder_.path() / "second.txt", 2));
  EXPECT_EQ(running(), 1);
  second->kill();

  for (const auto& process : processTable())
    if (process.uid == uid_ && process.command.starts_with(program.string())) ::kill(process.pid, SIGKILL);
  ASSERT_TRUE(eventually([&] { return running() == 0; }, 30s));
  auto third = start("third.txt");
  ASSERT_TRUE(snapshotsPass(folder_.path() / "third.txt", 3));
  EXPECT_EQ(running(), 0) << "the promise was kept twice";
}

}  // namespace
}  // namespace vantry
