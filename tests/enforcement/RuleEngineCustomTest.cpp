/*
 * Covers rules whose limit action is a custom pair of steps: an enter step when a limited app runs
 * and a leave step that undoes it. Tests drive the engine with tick and idle, which reconcile with
 * the limit on or off, while GatedSteps holds a step until the test completes it by name, so a
 * test chooses what is still running when the next reconcile comes. Steps run apart from the
 * calling thread, hence the waits before many checks. The last two tests build their own engines,
 * with one lane per app on loop threads.
 */
#include "RuleEngineFixture.hpp"

#include <atomic>
#include <future>
#include <sstream>

#include "LoopThreads.hpp"
#include "enforcement/StepRunner.hpp"
#include "platform/system/SpawnRunner.hpp"
#include "platform/system/StrandLanes.hpp"

namespace vantry {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::ruleFor;
using Entry = CustomActiveRecord::Entry;

const std::string kApp = "com.example.app";

class RuleEngineCustomTest : public testing::RuleEngineFixture<testing::GatedSteps> {
 protected:
  RuleEngineCustomTest() { useSteps("enter", "leave"); }

  // Changes the config alone: the engine sees the new steps at the next tick or idle, and a step
  // it has already started keeps its old text. A null leave gives a rule without a leave step.
  void useSteps(const char* enter, const char* leave) {
    config.rules[kApp] = ruleFor(LimitAction::custom, true, Step::shell(enter),
                                 leave ? std::optional(Step::shell(leave)) : std::nullopt);
  }
  // Polls, because the status changes on the step's thread some time after complete returns.
  bool statusBecomes(const AppStatus& status) {
    return testing::eventually([&] { return engine->status(kApp) == status; });
  }
};

TEST_F(RuleEngineCustomTest, MissingEnterStepFailsOncePerSession) {
  config.rules[kApp] = ruleFor(LimitAction::custom);
  const EngineEvent failed = EngineEvent::customFailed(kApp, "no step configured");
  EXPECT_THAT(tick(0, {{kApp, {10}}}), ElementsAre(failed));
  EXPECT_THAT(tick(1, {{kApp, {10}}}), IsEmpty());
  EXPECT_EQ(engine->status(kApp), AppStatus::customFailed("no step configured"));
  // Session 2 reports the same failure again, as the failure is reported once per session; the
  // tick at 1 was still in session 1.
  EXPECT_THAT(tick(2, {{kApp, {10}}}, 2), ElementsAre(failed));
  config.rules[kApp] = ruleFor(LimitAction::none);
  tick(3, {{kApp, {10}}}, 2);
  EXPECT_EQ(engine->status(kApp), AppStatus::unlimited());
}

// Rules read from an older file may hold steps of kinds this system cannot run. They are
// never handed to the runner, and a leave step that cannot run stops the enter step too,
// since what it changes could not be undone.
TEST_F(RuleEngineCustomTest, StepsThatCannotRunHereFailWithTheirReasonAndNeverRun) {
  // Taken from the step itself, so the test does not depend on the wording of the reason.
  const std::string shortcut = *Step::shortcut("Lights").whyNotRunnable();
  const std::string badUnit = *Step{Step::Kind::unit, "start:backup"}.whyNotRunnable();
  const struct {
    const char* name;
    std::optional<Step> enter, leave;
    std::string message;
  } cases[] = {
      {"enter", Step::shortcut("Lights"), Step::shell("leave"), shortcut},
      {"leave", Step::shell("enter"), Step::keyboardMaestro("Macro"),
       "the leave step cannot run: " + *Step::keyboardMaestro("Macro").whyNotRunnable()},
      {"malformed unit", Step::shell("enter"), Step{Step::Kind::unit, "start:backup"},
       "the leave step cannot run: " + badUnit},
  };
  // Gives each case a session of its own, so that the report of one does not silence the next: the
  // cases tick at 0 and 1 in session 1, at 2 and 3 in session 3, at 4 and 5 in session 5.
  std::int64_t hour = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config.rules[kApp] = ruleFor(LimitAction::custom, true, c.enter, c.leave);
    EXPECT_THAT(tick(hour, {{kApp, {10}}}, hour + 1), ElementsAre(EngineEvent::customFailed(kApp, c.message)));
    EXPECT_EQ(engine->status(kApp), AppStatus::customFailed(c.message));
    EXPECT_THAT(tick(hour + 1, {{kApp, {10}}}, hour + 1), IsEmpty()) << "reported once in the session";
    hour += 2;
  }
  engine->waitForSteps();
  EXPECT_THAT(steps->started(), IsEmpty());
  EXPECT_THAT(record->entries(), IsEmpty());
}

TEST_F(RuleEngineCustomTest, EnterRunsOnceWhileTheAppRunsAndLeaveRunsAtSessionEnd) {
  EXPECT_THAT(tick(0, {}), IsEmpty());
  EXPECT_THAT(steps->started(), IsEmpty()) << "enter runs only while the app runs";
  tick(1, {{kApp, {10}}});
  ASSERT_TRUE(steps->waitStarted(1));
  EXPECT_THAT(record->entries(), ElementsAre(Entry{kApp, Step::shell("leave")}))
      << "recorded before the step runs";
  steps->complete("enter");
  EXPECT_TRUE(statusBecomes(AppStatus::customActive()));
  // Pid 10 is still there, so the app counts as the same run and 11 as one more process of it; a
  // restart needs entirely new pids.
  tick(2, {{kApp, {10, 11}}});
  EXPECT_THAT(steps->started(), ElementsAre("enter"));

  idle(3, {{kApp, {10, 11}}});
  ASSERT_TRUE(steps->waitStarted(2));
  steps->complete("leave");
  engine->waitForSteps();
  EXPECT_THAT(steps->started(), ElementsAre("enter", "leave"));
  EXPECT_THAT(record->entries(), IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(dir / "custom.json"));
  EXPECT_EQ(engine->status(kApp), AppStatus::unlimited());
}

TEST_F(RuleEngineCustomTest, FailedEnterIsReportedOnceAndNotRetriedInTheSession) {
  tick(0, {{kApp, {10}}});
  ASSERT_TRUE(steps->waitStarted(1));
  steps->complete("enter", StepOutcome::failed("exit 2: nope"));
  engine->waitForSteps();
  EXPECT_EQ(engine->status(kApp), AppStatus::customFailed("exit 2: nope"));
  EXPECT_THAT(record->entries(), IsEmpty()) << "nothing to undo";
  // A step's failure arrives between reconciles: status shows it at once, the event waits for the
  // next tick. Pids 20 and 30 are new each time, yet a restart does not bring the failed step back
  // in this session.
  EXPECT_THAT(tick(1, {{kApp, {20}}}), ElementsAre(EngineEvent::customFailed(kApp, "exit 2: nope")));
  EXPECT_THAT(tick(2, {{kApp, {30}}}), IsEmpty());
  EXPECT_THAT(steps->started(), ElementsAre("enter"));
}

TEST_F(RuleEngineCustomTest, RecordThatCannotBeSavedStopsTheEnterStep) {
  testing::writeText(dir / "blocker", "a file where a folder should be");
  // makeEngine would put the record back on its usual path, so the engine is built by hand with
  // the record that cannot be saved.
  record = std::make_shared<CustomActiveRecord>(dir / "blocker/custom.json");
  engine = std::make_unique<RuleEngine>(control, ledger, steps, testing::kQuitGrace, record);
  tick(0, {{kApp, {10}}});
  engine->waitForSteps();
  EXPECT_THAT(steps->started(), IsEmpty());
  AppStatus status = engine->status(kApp);
  EXPECT_EQ(status.kind, AppStatus::Kind::customFailed);
  EXPECT_THAT(status.message, ::testing::StartsWith("could not save state: "));
}

// The session ends while the enter step still runs: the leave task waits for it, and runs
// only if the enter step succeeded.
TEST_F(RuleEngineCustomTest, LeaveWaitsForAnEnterStillRunningAtSessionEnd) {
  for (bool enterSucceeds : {false, true}) {
    SCOPED_TRACE(enterSucceeds);
    // An engine waits for its steps when it is destroyed, so held ones are let go before
    // makeEngine replaces it. The engine made there still has the old step fake, whose list of
    // starts goes on from the last pass, so both are then made anew.
    steps->releaseAllIfGated();
    makeEngine();
    steps = std::make_shared<testing::GatedSteps>();
    engine = std::make_unique<RuleEngine>(control, ledger, steps, testing::kQuitGrace, record);

    tick(0, {{kApp, {10}}});
    ASSERT_TRUE(steps->waitStarted(1));
    EXPECT_THAT(idle(1, {{kApp, {10}}}), IsEmpty());
    // Gives a leave step that starts too early time to show itself; a slow machine cannot make a
    // correct engine fail here.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_THAT(steps->started(), ElementsAre("enter")) << "leave must not start before enter ends";

    steps->complete("enter", enterSucceeds ? StepOutcome::succeeded() : StepOutcome::failed("exit 1"));
    if (enterSucceeds) {
      ASSERT_TRUE(steps->waitStarted(2));
      steps->complete("leave");
    }
    engine->waitForSteps();
    const std::vector<std::string> expected =
        enterSucceeds ? std::vector<std::string>{"enter", "leave"} : std::vector<std::string>{"enter"};
    EXPECT_EQ(steps->started(), expected);
    EXPECT_THAT(record->entries(), IsEmpty());
    EXPECT_THAT(idle(2), IsEmpty()) << "a result after the session ended is stale";
    EXPECT_EQ(engine->status(kApp), AppStatus::unlimited());
  }
}

TEST_F(RuleEngineCustomTest, OnlyTheNewestRestartDecidesTheStatus) {
  useSteps("enter-1", "leave");
  tick(0, {{kApp, {10}}});
  ASSERT_TRUE(steps->waitStarted(1));
  // Another name for the second enter step, so that each can be completed on its own.
  useSteps("enter-2", "leave");
  tick(1, {{kApp, {20}}});  // restarted: entirely new pids
  steps->complete("enter-1", StepOutcome::failed("old"));
  // enter-2 was queued at the restart but had to wait behind enter-1, as one app's steps run in
  // order.
  ASSERT_TRUE(steps->waitStarted(2));
  EXPECT_EQ(engine->status(kApp), AppStatus::unlimited()) << "the stale failure is ignored";
  steps->complete("enter-2");
  engine->waitForSteps();
  EXPECT_EQ(engine->status(kApp), AppStatus::customActive());
  EXPECT_THAT(tick(2, {{kApp, {20}}}), IsEmpty());
  EXPECT_THAT(record->entries(), ElementsAre(Entry{kApp, Step::shell("leave")}));
}

TEST_F(RuleEngineCustomTest, EarlierEnterThatSucceededIsStillUndoneWhenTheNewestFails) {
  useSteps("enter-1", "leave");
  tick(0, {{kApp, {10}}});
  ASSERT_TRUE(steps->waitStarted(1));
  useSteps("enter-2", "leave");
  tick(1, {{kApp, {20}}});
  steps->complete("enter-1");
  ASSERT_TRUE(steps->waitStarted(2));
  steps->complete("enter-2", StepOutcome::failed("exit 9"));
  engine->waitForSteps();
  EXPECT_EQ(engine->status(kApp), AppStatus::customFailed("exit 9"));
  EXPECT_EQ(record->entries().size(), 1u) << "the first enter still needs its leave";

  idle(2, {{kApp, {20}}});
  // The third start is the leave step: it runs although the newest enter failed, since enter-1
  // took effect and its entry is still on record.
  ASSERT_TRUE(steps->waitStarted(3));
  steps->complete("leave");
  engine->waitForSteps();
  EXPECT_THAT(steps->started(), ElementsAre("enter-1", "enter-2", "leave"));
  EXPECT_THAT(record->entries(), IsEmpty());
}

TEST_F(RuleEngineCustomTest, FailedLeaveIsKeptUntilALaterSuccess) {
  tick(0, {{kApp, {10}}});
  steps->complete("enter");
  ASSERT_TRUE(statusBecomes(AppStatus::customActive()));
  idle(1, {{kApp, {10}}});
  steps->complete("leave", StepOutcome::failed("exit 4"));
  engine->waitForSteps();
  EXPECT_EQ(engine->status(kApp), AppStatus::customLeaveFailed("exit 4"));
  EXPECT_EQ(engine->statuses().at(kApp), AppStatus::customLeaveFailed("exit 4"));
  // No session is active, yet the next reconcile still delivers the failure of the leave step.
  EXPECT_THAT(idle(2), ElementsAre(EngineEvent::customLeaveFailed(kApp, "exit 4")));
  EXPECT_THAT(record->entries(), ElementsAre(Entry{kApp, Step::shell("leave")}))
      << "kept so the next start tries again";

  // The next session's successful enter clears it (the stored status is overridden meanwhile).
  tick(3, {{kApp, {10}}}, 2);
  EXPECT_EQ(engine->status(kApp), AppStatus::customLeaveFailed("exit 4"));
  steps->complete("enter");
  ASSERT_TRUE(statusBecomes(AppStatus::customActive()));
}

// An earlier run was killed after its enter step; its leave step fails at this start.
// Neither a failing enter step nor a leave without a successful enter in this run may drop
// that entry: it stays until its leave step succeeds, at a later start.
TEST_F(RuleEngineCustomTest, LeftoverEntryOfAKilledRunStaysUntilItsLeaveStepSucceeds) {
  // Its leave step differs from the rule's, so the entry of the earlier run can be told from one
  // this run would add.
  const Entry leftover{kApp, Step::shell("undo-earlier")};
  testing::writeText(dir / "custom.json", CustomActiveRecord::encode({leftover}));
  makeEngine();
  // On another thread, so that a recovery waiting for its step cannot block the thread that has to
  // complete it.
  auto recovering = std::async(std::launch::async, [&] { engine->recoverCustomLeftovers(); });
  ASSERT_TRUE(steps->waitStarted(1));
  steps->complete("undo-earlier", StepOutcome::failed("exit 1"));
  recovering.get();

  tick(0, {{kApp, {10}}});
  ASSERT_TRUE(steps->waitStarted(2));
  steps->complete("enter", StepOutcome::failed("exit 2"));
  engine->waitForSteps();
  EXPECT_THAT(record->entries(), ElementsAre(leftover)) << "a failed enter dropped the earlier run's entry";
  // The gate would hold a leave step started here and the wait below would not return, so the test
  // also shows that none runs.
  idle(1, {{kApp, {10}}});
  engine->waitForSteps();
  EXPECT_THAT(record->entries(), ElementsAre(leftover)) << "the session's end dropped it";

  // The next start runs the earlier leave step again; now it succeeds.
  makeEngine();
  recovering = std::async(std::launch::async, [&] { engine->recoverCustomLeftovers(); });
  // The fake counts starts across both engines: undo-earlier, enter, and now undo-earlier again.
  ASSERT_TRUE(steps->waitStarted(3));
  steps->complete("undo-earlier");
  recovering.get();
  EXPECT_THAT(record->entries(), IsEmpty());
}

TEST_F(RuleEngineCustomTest, ChangingTheActionOrAllowingRunsTheLeaveStep) {
  for (bool viaAllow : {false, true}) {
    SCOPED_TRACE(viaAllow ? "allow" : "action change");
    steps->releaseAllIfGated();
    makeEngine();
    steps = std::make_shared<testing::GatedSteps>();
    engine = std::make_unique<RuleEngine>(control, ledger, steps, testing::kQuitGrace, record);
    useSteps("enter", "leave");

    tick(0, {{kApp, {10}}});
    steps->complete("enter");
    ASSERT_TRUE(statusBecomes(AppStatus::customActive()));
    if (viaAllow) {
      // Allowing takes effect within the call, while a changed rule is noticed at the next tick.
      // Either way the engine forgets its custom state at once, with the leave step still held.
      engine->allow(kApp);
      EXPECT_EQ(engine->status(kApp), AppStatus::allowed());
    } else {
      config.rules[kApp] = ruleFor(LimitAction::none);
      tick(1, {{kApp, {10}}});
      EXPECT_EQ(engine->status(kApp), AppStatus::unlimited());
    }
    EXPECT_EQ(engine->customState(kApp), std::nullopt);
    ASSERT_TRUE(steps->waitStarted(2));
    steps->complete("leave");
    engine->waitForSteps();
    EXPECT_THAT(record->entries(), IsEmpty());
  }
}

TEST_F(RuleEngineCustomTest, DestroyingTheEngineWaitsForItsSteps) {
  tick(0, {{kApp, {10}}});
  ASSERT_TRUE(steps->waitStarted(1));
  auto destroyed = std::async(std::launch::async, [&] { engine.reset(); });
  // The enter step is held, so the destructor must still be waiting. The limit further down is
  // long because it is used up only on failure.
  EXPECT_EQ(destroyed.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  steps->complete("enter");
  EXPECT_EQ(destroyed.wait_for(std::chrono::seconds(60)), std::future_status::ready);
}

// Many applications' steps run in parallel, in lanes on a loop of four threads, while
// sessions come and go and the statuses are read from another thread; each application's
// steps still run strictly in order.
TEST(RuleEngineConcurrencyTest, StepChainsKeepEachAppsOrderUnderLoad) {
  testing::TempDir dir;
  testing::LoopThreads loop(4);
  auto control = std::make_shared<testing::FakeProcessControl>();
  auto ledger = std::make_shared<PauseLedger>(dir / "paused.txt", control, 99'999, nullptr);
  auto steps = std::make_shared<testing::TableSteps>();
  auto record = std::make_shared<CustomActiveRecord>(dir / "custom.json");
  RuleEngine engine(control, ledger, steps, testing::kQuitGrace, record, std::make_shared<StrandLanes>(loop.context()));

  Config config;
  RuleEngine::Running running;
  for (int i = 0; i < 12; ++i) {
    std::string app = "app" + std::to_string(i);
    config.rules[app] = ruleFor(LimitAction::custom, true, Step::shell("enter " + app), Step::shell("leave " + app));
    running[app] = {1000 + i};
  }
  config.rules["paused"] = ruleFor(LimitAction::pause);
  running["paused"] = {2000};

  std::atomic<bool> done{false};
  // The results are not looked at: the calls are there to overlap with reconcile and the step
  // tasks.
  std::thread reader([&] {
    while (!done) {
      engine.statuses();
      engine.status("app3");
    }
  });
  const int kSessions = 30;
  // Nothing waits between sessions, so each app can have up to 60 steps queued. Session 1 starts
  // at 1 and ends at 1.5, session 2 starts at 2, and so on to 30.
  for (int session = 1; session <= kSessions; ++session) {
    engine.reconcile(true, session, config, running, {}, testing::at(session));
    engine.reconcile(false, std::nullopt, config, running, {}, testing::at(session + 0.5));
  }
  engine.waitForSteps();
  done = true;
  reader.join();

  std::map<std::string, std::vector<std::string>> perApp;
  // Splits a run such as "enter app3" at its space, which files "enter" under app3. Runs of
  // different apps mix in the list, so order is judged per app.
  for (const std::string& run : steps->runs()) perApp[run.substr(run.find(' ') + 1)].push_back(run.substr(0, run.find(' ')));
  ASSERT_EQ(perApp.size(), 12u);
  for (const auto& [app, runs] : perApp) {
    SCOPED_TRACE(app);
    // Thirty sessions give 60 runs an app, enter at the even places and leave at the odd ones; a
    // dropped, doubled or swapped step breaks this.
    ASSERT_EQ(runs.size(), 2u * kSessions);
    for (std::size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i], i % 2 == 0 ? "enter" : "leave");
  }
  EXPECT_THAT(record->entries(), IsEmpty());
  EXPECT_THAT(engine.statuses(), IsEmpty());
  EXPECT_THAT(ledger->pausedPids(), IsEmpty());
}

// The engine as the companion runs it: real steps, one lane per application on a loop of
// one thread. Each enter step ends only once the other application's has begun, so both
// end only if they run at once (one after the other, the first would time out and its
// leave step never run). The session ends while they run: each application's leave step
// must still wait for its own enter step.
TEST(RuleEngineRealStepsTest, OneAppsStepsRunInOrderAndTwoAppsStepsAtOnce) {
  testing::TempDir dir;
  testing::LoopThreads loop;
  auto control = std::make_shared<testing::FakeProcessControl>();
  auto ledger = std::make_shared<PauseLedger>(dir / "paused.txt", control, 99'999, nullptr);
  auto record = std::make_shared<CustomActiveRecord>(dir / "custom.json");
  RuleEngine engine(control, ledger, std::make_shared<StepRunner>(60, std::make_shared<SpawnRunner>(loop.context())),
                    testing::kQuitGrace, record, std::make_shared<StrandLanes>(loop.context()));

  const std::string log = (dir / "log").string();
  // Appending with >> lets the shells of both apps write to one log, whose line order then shows
  // the order of events.
  auto mark = [&](const std::string& text) { return "echo " + text + " >> '" + log + "'"; };
  auto began = [&](const std::string& app) { return "'" + (dir / (app + "-began")).string() + "'"; };
  Config config;
  RuleEngine::Running running;
  const std::pair<std::string, std::string> apps[] = {{"a", "b"}, {"b", "a"}};
  for (const auto& [app, other] : apps) {
    // App a logs its beginning, creates a-began, waits for b-began and then logs its end; b does
    // the reverse. The file has to be created before the loop, or both apps would wait for each
    // other until time ran out.
    config.rules[app] = testing::ruleFor(
        LimitAction::custom, true,
        Step::shell(mark(app + "-enter-begins") + "; touch " + began(app) + "; while [ ! -e " + began(other) +
                    " ]; do sleep 0.01; done; " + mark(app + "-enter-ends")),
        Step::shell(mark(app + "-leave")));
    running[app] = {app == "a" ? 10 : 20};
  }
  engine.reconcile(true, 1, config, running, {}, testing::at(0));
  engine.reconcile(false, std::nullopt, config, running, {}, testing::at(1));
  engine.waitForSteps();

  std::vector<std::string> lines;
  std::istringstream read(testing::fileText(log));
  for (std::string line; std::getline(read, line);) lines.push_back(line);
  auto position = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) - lines.begin(); };
  std::string shown;
  for (const auto& line : lines) shown += line + " ";
  ASSERT_EQ(lines.size(), 6u) << shown;
  for (const auto& [app, other] : apps) {
    SCOPED_TRACE(app);
    // If a had run wholly before b, b-enter-begins would stand after a-enter-ends.
    EXPECT_LT(position(other + "-enter-begins"), position(app + "-enter-ends")) << shown;
    EXPECT_LT(position(app + "-enter-ends"), position(app + "-leave")) << shown;
  }
  EXPECT_THAT(record->entries(), IsEmpty());
  EXPECT_THAT(engine.statuses(), IsEmpty());
}

}  // namespace
}  // namespace vantry
