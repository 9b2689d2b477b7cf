#include "enforcement/StepRunner.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>

#include "LoopThreads.hpp"
#include "TestSupport.hpp"
#include "platform/system/SpawnRunner.hpp"

namespace vantry {
namespace {

using vantry::testing::TempDir;

// Both ways of running a step: waiting for it, and starting it with its outcome arriving
// from the loop.
enum class Way { run, start };
constexpr Way kWays[] = {Way::run, Way::start};
const char* nameOf(Way way) { return way == Way::run ? "run" : "start"; }

StepOutcome runStep(StepRunner& runner, const Step& step, Way way) {
  if (way == Way::run) return runner.run(step);
  auto outcome = std::make_shared<std::promise<StepOutcome>>();
  auto result = outcome->get_future();
  runner.start(step, [outcome](const StepOutcome& ended) { outcome->set_value(ended); });
  if (result.wait_for(std::chrono::seconds(120)) != std::future_status::ready)
    return StepOutcome::failed("the test saw no outcome");  // an outer limit only
  return result.get();
}

// Whether `pid` no longer runs: gone, or a zombie left to whoever reaps orphans here.
bool ended(pid_t pid) {
  const auto state = testing::processState(pid);
  return !state || *state == 'Z';
}

TEST(StepRunnerCommandTest, EachRunnableKindRunsItsTool) {
  struct Case {
    Step step;
    std::optional<StepRunner::Command> command;
  };
  const Case cases[] = {
      {Step::shell("echo hi"), StepRunner::Command{"/bin/zsh", {"-lc", "echo hi"}}},
      {Step::shell("a 'b' \"c\" $d"), StepRunner::Command{"/bin/zsh", {"-lc", "a 'b' \"c\" $d"}}},
      {Step{Step::Kind::unit, "stop:backup.service"},
       StepRunner::Command{"systemctl", {"--user", "stop", "--", "backup.service"}}},
      {Step{Step::Kind::unit, "start:sync@work.service"},
       StepRunner::Command{"systemctl", {"--user", "start", "--", "sync@work.service"}}},
      // Kinds and values that cannot run here have no command at all.
      {Step::shortcut("Lights"), std::nullopt},
      {Step::keyboardMaestro("Macro"), std::nullopt},
      {Step{Step::Kind::unit, "stop:--force.service"}, std::nullopt},
      {Step{Step::Kind::unit, "restart:backup.service"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step.value);
    EXPECT_EQ(StepRunner::command(c.step), c.command);
  }
}

// The seconds are rounded and then held between 1 and 1000000000: 2.5 gives 3, 1.49 gives 1, while
// 0 and -5 are raised to 1. The upper limit keeps 1e300 within what an integer can hold.
TEST(StepRunnerCommandTest, TimeoutMessageRoundsHalfAwayFromZeroToAtLeastOneSecond) {
  const std::pair<double, const char*> cases[] = {
      {0.2, "timed out after 1s"}, {0.5, "timed out after 1s"},  {2.5, "timed out after 3s"},
      {29.6, "timed out after 30s"}, {1.49, "timed out after 1s"}, {0, "timed out after 1s"},
      {-5, "timed out after 1s"}, {1e300, "timed out after 1000000000s"},
  };
  for (auto [timeout, message] : cases) {
    SCOPED_TRACE(timeout);
    EXPECT_EQ(StepRunner::timeoutMessage(timeout), message);
  }
}

TEST(StepRunnerTest, OutcomeOfRealShellSteps) {
  std::string yes200;
  std::string accents;
  for (int i = 0; yes200.size() < 200; ++i) yes200 += "abcdefghij\n";
  yes200.resize(200);
  for (int i = 0; i < 200; ++i) accents += "\xc3\xa9";
  struct Case {
    const char* script;
    StepOutcome outcome;
  };
  const Case cases[] = {
      {"echo hi", StepOutcome::succeeded()},
      {"head -c 2000000 /dev/zero", StepOutcome::succeeded()},  // chatty stdout never blocks
      {"printf '  \\n' >&2; yes abcdefghij | head -c 1000000 >&2; exit 3",
       StepOutcome::failed("exit 3: " + yes200)},
      {"printf ' \\n\\t ' >&2; exit 3", StepOutcome::failed("exit 3")},
      {"exit 7", StepOutcome::failed("exit 7")},
      {"for i in {1..300}; do printf '\\xc3\\xa9' >&2; done; exit 2", StepOutcome::failed("exit 2: " + accents)},
      {"printf 'bad \\xff byte' >&2; exit 1", StepOutcome::failed("exit 1: bad \xef\xbf\xbd byte")},
      {"kill -9 $$", StepOutcome::failed("killed by signal 9")},
  };
  testing::LoopThreads loop;
  StepRunner runner(20, std::make_shared<SpawnRunner>(loop.context()));
  for (Way way : kWays) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(nameOf(way)) + ": " + c.script);
      EXPECT_EQ(runStep(runner, Step::shell(c.script), way), c.outcome);
    }
  }
}

// Puts a stand-in `systemctl` first on PATH for the test's lifetime. It writes its
// arguments, one per line, to `argv` in the folder and then runs `body`.
class SystemctlStandIn {
 public:
  explicit SystemctlStandIn(const std::string& body) : oldPath_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    const auto program = dir_ / "systemctl";
    std::ofstream(program) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '"
                           << (dir_ / "argv").string() << "'\n" << body << "\n";
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    ::setenv("PATH", (dir_.path().string() + ":" + oldPath_).c_str(), 1);
  }
  ~SystemctlStandIn() { ::setenv("PATH", oldPath_.c_str(), 1); }
  SystemctlStandIn(const SystemctlStandIn&) = delete;
  SystemctlStandIn& operator=(const SystemctlStandIn&) = delete;

  bool ran() const { return std::filesystem::exists(dir_ / "argv"); }
  std::string argv() const { return testing::fileText(dir_ / "argv"); }

 private:
  TempDir dir_;
  std::string oldPath_;
};

TEST(StepRunnerTest, UnitStepRunsSystemctlFromPathWithItsArguments) {
  testing::LoopThreads loop;
  StepRunner runner(20, std::make_shared<SpawnRunner>(loop.context()));
  {
    SystemctlStandIn systemctl("exit 0");
    EXPECT_EQ(runner.run(Step{Step::Kind::unit, "stop:backup.service"}), StepOutcome::succeeded());
    EXPECT_EQ(systemctl.argv(), "--user\nstop\n--\nbackup.service\n");
  }
  {
    SystemctlStandIn systemctl("echo 'Failed to start backup.service: Unit backup.service not found.' >&2; exit 5");
    EXPECT_EQ(runner.run(Step{Step::Kind::unit, "start:backup.service"}),
              StepOutcome::failed("exit 5: Failed to start backup.service: Unit backup.service not found."));
    EXPECT_EQ(systemctl.argv(), "--user\nstart\n--\nbackup.service\n");
  }
}

TEST(StepRunnerTest, StepsThatCannotRunHereAreRefusedWithoutStartingAnything) {
  SystemctlStandIn systemctl("exit 0");
  testing::LoopThreads loop;
  StepRunner runner(20, std::make_shared<SpawnRunner>(loop.context()));
  const Step refused[] = {
      Step::shortcut("Lights"),
      Step::keyboardMaestro("Macro"),
      // As an older or hand-edited file may hold them: never passed on to systemctl.
      Step{Step::Kind::unit, "stop:-H.service"},
      Step{Step::Kind::unit, "stop:a b.service"},
      Step{Step::Kind::unit, "stop:backup.service; reboot"},
      Step{Step::Kind::unit, "stop:backup"},
      Step{Step::Kind::unit, "backup.service"},
  };
  for (Way way : kWays) {
    for (const Step& step : refused) {
      SCOPED_TRACE(std::string(nameOf(way)) + ": " + step.value);
      ASSERT_TRUE(step.whyNotRunnable());
      EXPECT_EQ(runStep(runner, step, way), StepOutcome::failed(*step.whyNotRunnable()));
    }
  }
  EXPECT_FALSE(systemctl.ran());
  EXPECT_EQ(*Step::shortcut("Lights").whyNotRunnable(),
            "shortcut steps cannot run on this computer, which has no such automation tool; use a shell or unit step");
}

TEST(StepRunnerTest, MissingExecutableCannotStart) {
  TempDir empty;
  const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", empty.path().c_str(), 1);
  testing::LoopThreads loop;
  StepRunner runner(20, std::make_shared<SpawnRunner>(loop.context()));
  std::vector<StepOutcome> outcomes;
  for (Way way : kWays) outcomes.push_back(runStep(runner, Step{Step::Kind::unit, "stop:backup.service"}, way));
  ::setenv("PATH", oldPath.c_str(), 1);
  for (const StepOutcome& outcome : outcomes)
    EXPECT_EQ(outcome, StepOutcome::failed("could not start: No such file or directory"));
}

// The step's shell and a child it started share its process group: at the time-out both
// are asked to end, the outcome is the time-out even though the shell exits 0 on SIGTERM,
// and the shell is reaped rather than left a zombie.
TEST(StepRunnerTest, StepThatOutlivesTheTimeoutFailsAndItsGroupIsTerminatedAndReaped) {
  testing::LoopThreads loop;
  StepRunner runner(0.3, std::make_shared<SpawnRunner>(loop.context()));
  for (Way way : kWays) {
    SCOPED_TRACE(nameOf(way));
    TempDir dir;
    const auto pids = dir / "pids";
    const std::string script = "trap 'exit 0' TERM; sleep 600 & echo $$ $! > '" + pids.string() +
                               "'; while true; do sleep 0.05; done";
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(runStep(runner, Step::shell(script), way), StepOutcome::failed("timed out after 1s"));
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_GE(elapsed, 0.25);

    ASSERT_TRUE(testing::eventually([&] { return testing::fileText(pids).find(' ') != std::string::npos; }));
    std::istringstream read(testing::fileText(pids));
    pid_t shell = -1, child = -1;
    read >> shell >> child;
    EXPECT_TRUE(testing::eventually([&] { return !testing::processState(shell).has_value(); }))
        << "the terminated step is reaped, not left a zombie";
    EXPECT_TRUE(testing::eventually([&] { return ended(child); })) << "the step's own child ends with it";
  }
}

// A step whose whole group ignores SIGTERM is killed once the grace has passed; the time-out
// is said at once, without waiting for that.
TEST(StepRunnerTest, GroupThatIgnoresTerminationIsKilledAfterTheGrace) {
  testing::LoopThreads loop;
  StepRunner runner(0.2, std::make_shared<SpawnRunner>(loop.context(), std::chrono::milliseconds(300)));
  for (Way way : kWays) {
    SCOPED_TRACE(nameOf(way));
    TempDir dir;
    const auto pids = dir / "pids";
    EXPECT_EQ(runStep(runner,
                      Step::shell("trap '' TERM; sleep 600 & echo $$ $! > '" + pids.string() +
                                  "'; while true; do sleep 0.05; done"),
                      way),
              StepOutcome::failed("timed out after 1s"));
    ASSERT_TRUE(testing::eventually([&] { return testing::fileText(pids).find(' ') != std::string::npos; }));
    std::istringstream read(testing::fileText(pids));
    pid_t shell = -1, child = -1;
    read >> shell >> child;
    EXPECT_TRUE(testing::eventually([&] { return !testing::processState(shell).has_value(); }))
        << "killed and reaped after the grace";
    EXPECT_TRUE(testing::eventually([&] { return ended(child); }));
  }
}

// Each step marks its start and ends only once all four have started: run one after
// another, the first would wait until the runner's time-out failed it. Started steps need
// no thread each: the loop's one thread watches all four.
TEST(StepRunnerTest, RunsProceedInParallel) {
  testing::LoopThreads loop;
  StepRunner runner(120, std::make_shared<SpawnRunner>(loop.context()));
  for (Way way : kWays) {
    SCOPED_TRACE(nameOf(way));
    TempDir dir;
    const auto marks = dir / "started";
    std::filesystem::create_directories(marks);
    const std::string step = "touch '" + marks.string() + "'/$$; while [ $(ls '" + marks.string() +
                             "' | wc -l) -lt 4 ]; do sleep 0.01; done";
    std::vector<std::future<StepOutcome>> runs;
    for (int i = 0; i < 4; ++i) {
      if (way == Way::run) {
        runs.push_back(std::async(std::launch::async, [&] { return runner.run(Step::shell(step)); }));
      } else {
        auto outcome = std::make_shared<std::promise<StepOutcome>>();
        runs.push_back(outcome->get_future());
        runner.start(Step::shell(step), [outcome](const StepOutcome& ended) { outcome->set_value(ended); });
      }
    }
    for (auto& run : runs) EXPECT_EQ(run.get(), StepOutcome::succeeded()) << "the steps did not all run at once";
  }
}

// While a started step runs, the loop that watches it goes on with other work.
TEST(StepRunnerTest, LoopServesOtherWorkWhileAStartedStepRuns) {
  testing::LoopThreads loop;
  StepRunner runner(120, std::make_shared<SpawnRunner>(loop.context()));
  TempDir dir;
  const auto go = dir / "go";
  const auto began = dir / "began";
  std::promise<StepOutcome> outcome;
  auto ended = outcome.get_future();
  runner.start(Step::shell("touch '" + began.string() + "'; while [ ! -e '" + go.string() + "' ]; do sleep 0.01; done"),
               [&](const StepOutcome& result) { outcome.set_value(result); });
  ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(began); }));
  bool stepStillRan = false;
  EXPECT_TRUE(loop.runs([&] { stepStillRan = ended.wait_for(std::chrono::seconds(0)) == std::future_status::timeout; }));
  EXPECT_TRUE(stepStillRan);
  testing::writeText(go, "");
  EXPECT_EQ(ended.get(), StepOutcome::succeeded());
}

}  // namespace
}  // namespace vantry
