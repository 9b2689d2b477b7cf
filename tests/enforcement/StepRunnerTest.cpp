#include "enforcement/StepRunner.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>

#include "TestSupport.hpp"
#include "platform/system/SpawnRunner.hpp"

namespace vantry {
namespace {

using vantry::testing::TempDir;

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
  StepRunner runner(20, std::make_shared<SpawnRunner>());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    EXPECT_EQ(runner.run(Step::shell(c.script)), c.outcome);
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
  StepRunner runner(20, std::make_shared<SpawnRunner>());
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
  StepRunner runner(20, std::make_shared<SpawnRunner>());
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
  for (const Step& step : refused) {
    SCOPED_TRACE(step.value);
    ASSERT_TRUE(step.whyNotRunnable());
    EXPECT_EQ(runner.run(step), StepOutcome::failed(*step.whyNotRunnable()));
  }
  EXPECT_FALSE(systemctl.ran());
  EXPECT_EQ(*Step::shortcut("Lights").whyNotRunnable(),
            "shortcut steps cannot run on this computer, which has no such automation tool; use a shell or unit step");
}

TEST(StepRunnerTest, MissingExecutableCannotStart) {
  TempDir empty;
  const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", empty.path().c_str(), 1);
  StepRunner runner(20, std::make_shared<SpawnRunner>());
  const StepOutcome outcome = runner.run(Step{Step::Kind::unit, "stop:backup.service"});
  ::setenv("PATH", oldPath.c_str(), 1);
  EXPECT_EQ(outcome, StepOutcome::failed("could not start: No such file or directory"));
}

TEST(StepRunnerTest, StepThatOutlivesTheTimeoutFailsAndIsTerminatedAndReaped) {
  TempDir dir;
  const auto pidFile = dir / "pid";
  // Exits 0 on SIGTERM: the outcome must stay the time-out.
  const std::string script = "trap 'exit 0' TERM; echo $$ > '" + pidFile.string() +
                             "'; while true; do sleep 0.05; done";
  StepRunner runner(0.3, std::make_shared<SpawnRunner>());
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(runner.run(Step::shell(script)), StepOutcome::failed("timed out after 1s"));
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_GE(elapsed, 0.25);
  EXPECT_LT(elapsed, 60.0);  // an outer limit: the step itself never ends

  ASSERT_TRUE(testing::eventually([&] { return !testing::fileText(pidFile).empty(); }));
  pid_t pid = std::stoi(testing::fileText(pidFile));
  EXPECT_TRUE(testing::eventually([&] { return !testing::processState(pid).has_value(); }))
      << "the terminated step is reaped, not left a zombie";
}

TEST(StepRunnerTest, RunnerGoneWhileAStepIgnoresTermination) {
  TempDir dir;
  const auto pidFile = dir / "pid";
  pid_t pid = -1;
  {
    StepRunner runner(0.2, std::make_shared<SpawnRunner>());
    EXPECT_EQ(runner.run(Step::shell("trap '' TERM; echo $$ > '" + pidFile.string() +
                                     "'; while true; do sleep 0.05; done")),
              StepOutcome::failed("timed out after 1s"));
    ASSERT_TRUE(testing::eventually([&] { return !testing::fileText(pidFile).empty(); }));
    pid = std::stoi(testing::fileText(pidFile));
    EXPECT_TRUE(testing::processState(pid).has_value()) << "SIGTERM is ignored and nothing more is sent";
  }  // destroying the runner must not wait for the step
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST(StepRunnerTest, RunsProceedInParallel) {
  // Each step marks its start and ends only once all four have started: run one after
  // another, the first would wait until the runner's time-out failed it.
  TempDir dir;
  const auto marks = dir / "started";
  std::filesystem::create_directories(marks);
  const std::string step = "touch '" + marks.string() + "'/$$; while [ $(ls '" + marks.string() +
                           "' | wc -l) -lt 4 ]; do sleep 0.01; done";
  StepRunner runner(120, std::make_shared<SpawnRunner>());
  std::vector<std::future<StepOutcome>> runs;
  for (int i = 0; i < 4; ++i)
    runs.push_back(std::async(std::launch::async, [&] { return runner.run(Step::shell(step)); }));
  for (auto& run : runs) EXPECT_EQ(run.get(), StepOutcome::succeeded()) << "the steps did not all run at once";
}

}  // namespace
}  // namespace vantry
