/*
 * Exercises a ledger that stops processes, notes the stopped pids in a text file and continues
 * them later from its own record or from that file. Most tests give it a fake process control and
 * compare what a call returned with the signals the fake noted and the text left in the file. The
 * later tests send real signals to child processes, let the ledger spawn its watchdog, and kill a
 * forked owner to see the watchdog continue what the owner stopped.
 */
#include "enforcement/PauseLedger.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>

#include "FakeProcessControl.hpp"
#include "TestSupport.hpp"
#include "platform/process/Signals.hpp"
#include "platform/system/SpawnLauncher.hpp"

namespace vantry {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using vantry::testing::ChildProcess;
using vantry::testing::FakeProcessControl;
using vantry::testing::fileText;
using vantry::testing::SignalsControl;
using vantry::testing::TempDir;
using vantry::testing::writeText;

constexpr pid_t kOwnPid = 500;

class PauseLedgerTest : public ::testing::Test {
 protected:
  // With no launcher the ledger pauses without a watchdog. With one, a test has to call
  // setWatchdogStarter before its first pause, or a real watchdog is spawned.
  std::shared_ptr<PauseLedger> makeLedger(bool spawnWatchdog = false) {
    return std::make_shared<PauseLedger>(file, control, kOwnPid,
                                         spawnWatchdog ? std::make_shared<SpawnLauncher>() : nullptr);
  }

  TempDir dir;
  std::filesystem::path file = dir / "state/paused.txt";
  std::shared_ptr<FakeProcessControl> control = std::make_shared<FakeProcessControl>();
};

TEST_F(PauseLedgerTest, FileListsPidsAscendingOnePerLine) {
  auto ledger = makeLedger();
  // Given in descending order: the result keeps the order of the call, while the file and the set
  // are sorted by number. Sorted as text, 4033 would come before 812.
  auto result = ledger->pause({4033, 812});
  EXPECT_THAT(result.paused, ElementsAre(4033, 812));
  EXPECT_THAT(result.denied, IsEmpty());
  EXPECT_EQ(fileText(file), "812\n4033\n");
  EXPECT_EQ(ledger->pausedPids(), (std::set<pid_t>{812, 4033}));
}

TEST_F(PauseLedgerTest, RepeatsAndRecordedPidsAreNotSignalledAgain) {
  auto ledger = makeLedger();
  ledger->pause({100});
  auto result = ledger->pause({100, 200, 200});
  EXPECT_THAT(result.paused, ElementsAre(100, 200));
  EXPECT_THAT(control->stopped, ElementsAre(100, 200));
}

TEST_F(PauseLedgerTest, PidsThatMustNeverStopAreDenied) {
  auto ledger = makeLedger(true);
  ledger->setWatchdogStarter([] { return true; });
  auto result = ledger->pause({0, 1, kOwnPid, -4, 300});
  EXPECT_THAT(result.denied, ElementsAre(0, 1, kOwnPid, -4));
  EXPECT_THAT(result.paused, ElementsAre(300));
  EXPECT_THAT(control->stopped, ElementsAre(300));
}

TEST_F(PauseLedgerTest, RefusedAndVanishedStopsAreDroppedFromTheRecord) {
  control->stopResults = {{11, SignalResult::notPermitted}, {12, SignalResult::noSuchProcess}};
  auto ledger = makeLedger();
  // Pid 12 is gone, so it lands in neither list; 11 exists but may not be stopped, so it is
  // denied. 13 has no entry in stopResults and stops normally.
  auto result = ledger->pause({11, 12, 13});
  EXPECT_THAT(result.paused, ElementsAre(13));
  EXPECT_THAT(result.denied, ElementsAre(11));
  EXPECT_EQ(fileText(file), "13\n");
  EXPECT_EQ(ledger->pausedPids(), std::set<pid_t>{13});
}

TEST_F(PauseLedgerTest, FailingWatchdogDeniesEverythingAndIsTriedAgainNextCall) {
  int starts = 0;
  bool succeed = false;
  auto ledger = makeLedger(true);
  ledger->setWatchdogStarter([&] {
    ++starts;
    return succeed;
  });
  // No pid is stopped once the watchdog fails to start, and the file is not created either, so no
  // process is left stopped with nobody to continue it.
  auto result = ledger->pause({20, 21, 1});
  EXPECT_THAT(result.denied, ElementsAre(20, 21, 1));
  EXPECT_THAT(control->stopped, IsEmpty());
  EXPECT_EQ(starts, 1) << "decided once per call";
  EXPECT_FALSE(std::filesystem::exists(file));

  succeed = true;
  result = ledger->pause({20, 21});
  EXPECT_THAT(result.paused, ElementsAre(20, 21));
  EXPECT_EQ(starts, 2);
}

TEST_F(PauseLedgerTest, UnwritableFileDeniesWithoutStopping) {
  std::filesystem::create_directories(dir / "blocker");
  // The ledger needs a folder where this plain file is. Such a path fails for root as well, which
  // a folder without write permission would not.
  writeText(dir / "blocker/state", "a file where a folder should be");
  auto ledger = std::make_shared<PauseLedger>(dir / "blocker/state/paused.txt", control, kOwnPid, nullptr);
  auto result = ledger->pause({30});
  EXPECT_THAT(result.denied, ElementsAre(30));
  EXPECT_THAT(control->stopped, IsEmpty());
  EXPECT_THAT(ledger->pausedPids(), IsEmpty());
}

TEST_F(PauseLedgerTest, ResumeContinuesAndForgets) {
  auto ledger = makeLedger();
  ledger->resume({});
  ledger->resume({0, 1});
  EXPECT_FALSE(std::filesystem::exists(file)) << "nothing removed, nothing written";

  ledger->pause({40, 41});
  // 99 was not paused by this ledger but is continued all the same. 1 is skipped, as 0 and 1 were
  // in the call above.
  ledger->resume({41, 99, 1});
  EXPECT_THAT(control->resumed, ElementsAre(41, 99));
  EXPECT_EQ(fileText(file), "40\n");

  ledger->resumeAll();
  EXPECT_THAT(control->resumed, ElementsAre(41, 99, 40));
  EXPECT_EQ(fileText(file), "");
  std::filesystem::remove(file);
  ledger->resumeAll();
  EXPECT_TRUE(std::filesystem::exists(file)) << "resumeAll always rewrites the file";
}

TEST_F(PauseLedgerTest, RecoverLeftoversContinuesEveryListedPid) {
  std::filesystem::create_directories(file.parent_path());
  // Only 7 and 42 come out, in ascending order: blanks and a plus sign are accepted, while -3,
  // abc, 1 and "8 8" are dropped, and so are 99999999999 and 2147483648, the latter one above the
  // largest 32-bit pid_t. The literal is split because a hex escape takes in every hex digit that
  // follows, so \x0b would otherwise swallow the number after it.
  writeText(file, "  42 \n\n+7\r\n-3\nabc\n1\n99999999999\x0b" "2147483648\n\t7\xe2\x80\xa8" "8 8\n");
  auto ledger = makeLedger();
  ledger->recoverLeftovers();
  EXPECT_THAT(control->resumed, ElementsAre(7, 42));
  EXPECT_EQ(fileText(file), "");
}

TEST_F(PauseLedgerTest, RecoverLeftoversLeavesAnUnreadableFileAlone) {
  auto ledger = makeLedger();
  ledger->recoverLeftovers();
  EXPECT_FALSE(std::filesystem::exists(file));

  std::filesystem::create_directories(file.parent_path());
  // The byte 0xff cannot occur in UTF-8, and this one bad line makes the whole file unreadable: 42
  // is not continued, and the content stays byte for byte.
  writeText(file, "42\n\xff\n");
  ledger->recoverLeftovers();
  EXPECT_THAT(control->resumed, IsEmpty());
  EXPECT_EQ(fileText(file), "42\n\xff\n");
}

TEST(SignalsTest, RefusesPidsThatMustNeverBeSignalled) {
  // To kill(2), -1 means every process the caller may signal and 0 its own process group; 1 is
  // init, and stopping its own pid would freeze the test run.
  for (pid_t pid : {-1, 0, 1, ::getpid()}) {
    SCOPED_TRACE(pid);
    EXPECT_EQ(Signals::stop(pid), SignalResult::notPermitted);
    EXPECT_EQ(Signals::resume(pid), SignalResult::notPermitted);
  }
}

TEST(SignalsTest, AnExitedProcessIsNoSuchProcess) {
  ChildProcess child;
  pid_t pid = child.pid();
  child.kill();
  EXPECT_EQ(Signals::stop(pid), SignalResult::noSuchProcess);
}

TEST_F(PauseLedgerTest, StopsAndContinuesARealChild) {
  ChildProcess child;
  // A pid of 0 or below must not go further, as kill(2) would take it for a group or for
  // everything.
  ASSERT_GT(child.pid(), 0);
  auto ledger = std::make_shared<PauseLedger>(file, std::make_shared<SignalsControl>(), ::getpid(), nullptr);
  auto result = ledger->pause({child.pid()});
  EXPECT_THAT(result.paused, ElementsAre(child.pid()));
  EXPECT_TRUE(testing::eventually([&] { return testing::isStopped(child.pid()); }));
  EXPECT_EQ(fileText(file), std::to_string(child.pid()) + "\n");

  ledger->resume({child.pid()});
  EXPECT_TRUE(testing::eventually([&] { return !testing::isStopped(child.pid()); }));
  EXPECT_EQ(fileText(file), "");
}

// Kills and reaps a watchdog the test started itself.
struct WatchdogReaper {
  std::vector<pid_t> pids;
  ~WatchdogReaper() {
    for (pid_t pid : pids) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

TEST_F(PauseLedgerTest, RealWatchdogIsStartedOnceNeverStoppedAndRestartedAfterItExits) {
  ChildProcess first, second;
  WatchdogReaper reaper;
  auto ledger = std::make_shared<PauseLedger>(file, control, ::getpid(), std::make_shared<SpawnLauncher>());
  ledger->pause({first.pid()});
  ASSERT_TRUE(ledger->watchdogPid());
  const pid_t watchdog = *ledger->watchdogPid();
  reaper.pids.push_back(watchdog);
  EXPECT_NE(testing::processState(watchdog).value_or('Z'), 'Z');
  EXPECT_EQ(::getsid(watchdog), watchdog) << "the watchdog leads a session of its own";

  EXPECT_THAT(ledger->pause({watchdog}).denied, ElementsAre(watchdog));
  ledger->pause({second.pid()});
  EXPECT_EQ(ledger->watchdogPid(), watchdog) << "a running watchdog is not started again";

  ::kill(watchdog, SIGKILL);
  ASSERT_TRUE(testing::eventually([&] { return testing::processState(watchdog) == 'Z'; }));
  ledger->resume({second.pid()});
  ledger->pause({second.pid()});
  ASSERT_TRUE(ledger->watchdogPid());
  EXPECT_NE(*ledger->watchdogPid(), watchdog);
  reaper.pids.push_back(*ledger->watchdogPid());
}

// The watchdog's promise: an owner that stops a process and is then killed outright still
// has that process continued (within about two seconds; the wait here is only an outer
// limit, so a loaded machine cannot fail it).
TEST(PauseLedgerWatchdogTest, ContinuesPausedProcessesAfterTheOwnerIsKilled) {
  TempDir dir;
  ChildProcess victim;
  ASSERT_GT(victim.pid(), 0);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);

  pid_t owner = ::fork();
  ASSERT_GE(owner, 0);
  if (owner == 0) {
    ::close(ready[0]);
    PauseLedger ledger(dir / "paused.txt", std::make_shared<SignalsControl>(), ::getpid(), std::make_shared<SpawnLauncher>());
    auto result = ledger.pause({victim.pid()});
    pid_t report[2] = {result.paused.empty() ? -1 : result.paused[0], ledger.watchdogPid().value_or(-1)};
    [[maybe_unused]] auto written = ::write(ready[1], report, sizeof report);
    // The owner has to stay alive until it is killed, and must not fall through into the parent's
    // half of the test.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  pid_t report[2] = {-1, -1};
  // The parent has closed its own write end, so it does not itself keep this read waiting if the
  // owner dies early.
  ssize_t got = ::read(ready[0], report, sizeof report);
  ::close(ready[0]);
  struct OwnerCleanup {
    pid_t owner, watchdog;
    ~OwnerCleanup() {
      ::kill(owner, SIGKILL);
      ::waitpid(owner, nullptr, 0);
      // kill(2) with -1 would reach every process the test may signal. There is no waitpid, as the
      // watchdog is the owner's child.
      if (watchdog > 0) ::kill(watchdog, SIGKILL);
    }
  } cleanup{owner, report[1]};

  ASSERT_EQ(got, static_cast<ssize_t>(sizeof report));
  ASSERT_EQ(report[0], victim.pid());
  ASSERT_GT(report[1], 0);
  ASSERT_TRUE(testing::eventually([&] { return testing::isStopped(victim.pid()); }));

  ::kill(owner, SIGKILL);
  ::waitpid(owner, nullptr, 0);  // a zombie owner would still answer kill -0
  EXPECT_TRUE(testing::eventually([&] { return !testing::isStopped(victim.pid()); }, 60.0));
  // Once it has done its work the watchdog exits by itself.
  EXPECT_TRUE(testing::eventually([&] {
    // With its parent dead the watchdog is reaped by another process, at a time the test does not
    // control, so gone and zombie both count as exited.
    auto state = testing::processState(report[1]);
    return !state || *state == 'Z';
  }));
}

}  // namespace
}  // namespace vantry
