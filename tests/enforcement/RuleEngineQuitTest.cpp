/*
 * Covers rules whose limit action is quit: the engine asks an app to quit, judges by its pids and
 * by the fake's set of running apps whether it did, and may relaunch it when the limit ends. Tests
 * set up both inputs before a reconcile, then compare events, status and the fake's lists of quit
 * requests and launches. Time is passed in as plain seconds, so the grace is crossed without
 * waiting, and a quit still under way when the session ends carries on as a deferred relaunch.
 */
#include <functional>

#include "RuleEngineFixture.hpp"

namespace vantry {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::ruleFor;
using Events = std::vector<EngineEvent>;

const std::string kApp = "com.example.app";

class RuleEngineQuitTest : public testing::RuleEngineFixture<testing::TableSteps> {
 protected:
  RuleEngineQuitTest() { config.rules[kApp] = ruleFor(LimitAction::quit); }
};

// One reconcile of a quit scenario: the app's pids, whether the app as a whole runs, and
// what the engine must report afterwards.
struct QuitTick {
  double at;
  // Separate from appRunning, since a helper process can remain after the app itself has quit.
  std::vector<pid_t> pids;
  bool appRunning;
  AppStatus status;
  Events events;
};

struct QuitScenario {
  const char* name;
  bool accepts;
  std::vector<QuitTick> ticks;
  // Total over all ticks of the scenario, so a repeated request shows up.
  std::size_t quitRequests;
};

TEST_F(RuleEngineQuitTest, QuitStateTable) {
  const EngineEvent limited = EngineEvent::limited(kApp, LimitAction::quit);
  const EngineEvent refused = EngineEvent::quitRefused(kApp);
  // The grace is 10 seconds from the request. An app asked at 0 and still running at exactly 10
  // has refused; one found gone at 3 has quit, but one found gone only at 11 is reset to unlimited
  // with no event, as the grace was already over.
  const QuitScenario scenarios[] = {
      {"accepted and gone within the grace: quit, one event",
       true,
       {{0, {10, 11}, true, AppStatus::unlimited(), {}},
        {3, {}, false, AppStatus::quit(), {limited}},
        {30, {}, false, AppStatus::quit(), {}}},
       1},
      {"accepted but still there after the grace: refused once, never asked again",
       true,
       {{0, {10}, true, AppStatus::unlimited(), {}},
        {5, {10}, true, AppStatus::unlimited(), {}},
        {10, {10}, true, AppStatus::quitRefused(), {refused}},
        {20, {10}, true, AppStatus::quitRefused(), {}}},
       1},
      {"not accepted while running: refused at once",
       false,
       {{0, {10}, true, AppStatus::quitRefused(), {refused}},
        {1, {10}, true, AppStatus::quitRefused(), {}}},
       1},
      {"not accepted and the app is gone: partly limited",
       false,
       {{0, {10}, false, AppStatus::partiallyLimited(), {}},
        {1, {10}, false, AppStatus::partiallyLimited(), {}},
        {2, {}, false, AppStatus::unlimited(), {}}},
       1},
      {"accepted, processes gone only after the grace: reset without status",
       true,
       {{0, {10}, true, AppStatus::unlimited(), {}},
        {11, {}, false, AppStatus::unlimited(), {}}},
       1},
      {"main process quit, a helper remains: partly limited, then quit",
       true,
       {{0, {10, 11}, true, AppStatus::unlimited(), {}},
        {1, {11}, false, AppStatus::partiallyLimited(), {limited}},
        {20, {11}, false, AppStatus::partiallyLimited(), {}},
        {21, {}, false, AppStatus::quit(), {}}},
       1},
      {"app gone but the same helper is back under a running app: new attempt",
       true,
       {{0, {10, 11}, true, AppStatus::unlimited(), {}},
        {1, {11}, false, AppStatus::partiallyLimited(), {limited}},
        {2, {11, 12}, true, AppStatus::unlimited(), {}}},
       2},
      {"user relaunches a quit app: asked again, quit again without a second event",
       true,
       {{0, {10}, true, AppStatus::unlimited(), {}},
        {1, {}, false, AppStatus::quit(), {limited}},
        {50, {20}, true, AppStatus::unlimited(), {}},
        {51, {}, false, AppStatus::quit(), {}}},
       2},
  };
  for (const QuitScenario& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    // The engine is new for each scenario but the fake stays, so its request list is emptied by
    // hand.
    makeEngine();
    control->quitRequests.clear();
    control->refusesQuit = scenario.accepts ? std::set<std::string>{} : std::set<std::string>{kApp};
    for (const QuitTick& step : scenario.ticks) {
      SCOPED_TRACE(step.at);
      // Has to be set before the tick, whose outcome depends on whether the fake reports the app
      // as running.
      setRunning(step.appRunning ? std::set<std::string>{kApp} : std::set<std::string>{});
      RuleEngine::Running running;
      if (!step.pids.empty()) running[kApp] = step.pids;
      EXPECT_EQ(tick(step.at, running), step.events);
      EXPECT_EQ(engine->status(kApp), step.status);
    }
    EXPECT_EQ(control->quitRequests.size(), scenario.quitRequests);
  }
}

TEST_F(RuleEngineQuitTest, ConfirmedQuitKeepsItsRelaunchFlagAcrossARestart) {
  config.rules[kApp] = ruleFor(LimitAction::quit, true);
  tick(0, {{kApp, {10}}});
  tick(1, {});
  config.rules[kApp] = ruleFor(LimitAction::quit, false);
  // The quit confirmed at 1 was made under a rule that promised a relaunch, so this new attempt on
  // pid 20 keeps that promise although the rule now says no.
  tick(2, {{kApp, {20}}});
  ASSERT_TRUE(engine->quitState(kApp));
  EXPECT_TRUE(engine->quitState(kApp)->relaunch);

  // An attempt that was never confirmed takes the rule's current flag.
  engine->forgetQuit(kApp);
  tick(3, {{kApp, {20}}});
  EXPECT_FALSE(engine->quitState(kApp)->relaunch);
}

TEST_F(RuleEngineQuitTest, AllowRelaunchesAQuitAppWhateverItsRuleSays) {
  // The rule's flag says no relaunch; allowing the app overrides it after the tick at 1 has
  // confirmed the quit.
  config.rules[kApp] = ruleFor(LimitAction::quit, false);
  tick(0, {{kApp, {10}}});
  tick(1, {});
  engine->allow(kApp);
  EXPECT_THAT(control->launched, ElementsAre(kApp));
  EXPECT_EQ(engine->status(kApp), AppStatus::allowed());
}

TEST_F(RuleEngineQuitTest, SessionEndRelaunchesOnlyIfTheCurrentRuleSaysSo) {
  for (bool relaunch : {false, true}) {
    SCOPED_TRACE(relaunch);
    makeEngine();
    control->launched.clear();
    // The quit is made under the opposite flag, which is flipped before the session ends. When
    // relaunch is true, the app quits under false and is still launched, so the flag at the end
    // decides.
    config.rules[kApp] = ruleFor(LimitAction::quit, !relaunch);
    tick(0, {{kApp, {10}}});
    tick(1, {});
    config.rules[kApp] = ruleFor(LimitAction::quit, relaunch);
    idle(2);
    EXPECT_EQ(control->launched.size(), relaunch ? 1u : 0u);
    EXPECT_EQ(engine->status(kApp), AppStatus::unlimited());
  }
}

TEST_F(RuleEngineQuitTest, QuitStillUnderWayAtSessionEndIsRelaunchedOnceTheAppIsGone) {
  setRunning({kApp});
  tick(0, {{kApp, {10}}});
  idle(4, {{kApp, {10}}});
  // The time kept is that of the quit request at 0, not of the session's end at 4, because the
  // grace is counted from the request.
  EXPECT_THAT(engine->deferredRelaunches(), ElementsAre(std::pair{kApp, testing::at(0)}));
  EXPECT_THAT(control->launched, IsEmpty());

  idle(5, {{kApp, {10}}});  // still quitting
  setRunning({});
  idle(6, {});
  EXPECT_THAT(control->launched, ElementsAre(kApp));
  EXPECT_THAT(engine->deferredRelaunches(), IsEmpty());
}

TEST_F(RuleEngineQuitTest, DeferredRelaunchIsDroppedAfterTheGraceOrByANewSession) {
  setRunning({kApp});
  tick(0, {{kApp, {10}}});
  idle(1, {{kApp, {10}}});
  setRunning({});
  idle(10, {});  // grace over since the attempt at 0
  EXPECT_THAT(engine->deferredRelaunches(), IsEmpty());
  EXPECT_THAT(control->launched, IsEmpty());

  setRunning({kApp});
  tick(20, {{kApp, {10}}}, 2);
  idle(21, {{kApp, {10}}});
  ASSERT_EQ(engine->deferredRelaunches().size(), 1u);
  // Without rules the new session makes no quit attempt of its own, and at 22 only two seconds
  // have gone by since the request at 20, so neither explains the drop.
  config.rules.clear();
  tick(22, {{kApp, {10}}}, 3);
  EXPECT_THAT(engine->deferredRelaunches(), IsEmpty()) << "a new session drops it";
}

// What process control keeps to relaunch an app outlives a crash, so every way a quit
// can end lets go of it: launched, or told that no launch follows.
TEST_F(RuleEngineQuitTest, EveryQuitThatEndsLetsGoOfWhatWasKeptToRelaunchIt) {
  struct Case {
    const char* name;
    // The lambdas reach the fixture's members by reference, so each case works on the control and
    // engine put in place just before it runs.
    std::function<void()> run;
    bool launched;
  } cases[] = {
      {"no relaunch promised, session ends",
       [&] {
         config.rules[kApp] = ruleFor(LimitAction::quit, false);
         tick(0, {{kApp, {10}}});
         tick(1, {});
         idle(2);
       },
       false},
      {"relaunch promised, session ends",
       [&] {
         tick(0, {{kApp, {10}}});
         tick(1, {});
         idle(2);
       },
       true},
      {"confirmed, but the app runs again at session end",
       [&] {
         tick(0, {{kApp, {10}}});
         tick(1, {});
         // The fake reports the app as running, so nothing is left to launch, but what was kept
         // must still be let go.
         setRunning({kApp});
         idle(2);
       },
       false},
      {"refused quit",
       [&] {
         control->refusesQuit = {kApp};
         setRunning({kApp});
         tick(0, {{kApp, {10}}});
         idle(1, {{kApp, {10}}});
       },
       false},
      {"deferred relaunch given up after the grace",
       [&] {
         setRunning({kApp});
         tick(0, {{kApp, {10}}});
         idle(1, {{kApp, {10}}});
         idle(11, {{kApp, {10}}});
       },
       false},
      {"quit forgotten",
       [&] {
         tick(0, {{kApp, {10}}});
         engine->forgetQuit(kApp);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake starts with empty launched and kept lists. Ledger and engine both hold the fake,
    // so they are built again after it, the ledger first because makeEngine passes it on.
    control = std::make_shared<testing::FakeProcessControl>();
    ledger = std::make_shared<PauseLedger>(dir / "paused.txt", control, 99'999, nullptr);
    config.rules[kApp] = ruleFor(LimitAction::quit);
    makeEngine();
    c.run();
    EXPECT_EQ(control->launched.size(), c.launched ? 1u : 0u);
    EXPECT_THAT(control->kept, IsEmpty());
  }
}

TEST_F(RuleEngineQuitTest, ChangingTheActionAwayFromQuitUsesTheAttemptsRelaunchFlag) {
  config.rules[kApp] = ruleFor(LimitAction::quit, true);
  tick(0, {{kApp, {10}}});
  tick(1, {});
  // The new rule says no relaunch, but the attempt was made under true and that flag wins, unlike
  // at the end of a session, where the current rule decides.
  config.rules[kApp] = ruleFor(LimitAction::none, false);
  tick(2, {});
  EXPECT_THAT(control->launched, ElementsAre(kApp));
  EXPECT_EQ(engine->quitState(kApp), std::nullopt);
  EXPECT_EQ(engine->status(kApp), AppStatus::unlimited());
}

TEST_F(RuleEngineQuitTest, ForgetQuitStartsAFreshAttemptAndNotifiesAgain) {
  control->refusesQuit = {kApp};
  setRunning({kApp});
  EXPECT_THAT(tick(0, {{kApp, {10}}}), ElementsAre(EngineEvent::quitRefused(kApp)));
  // Without this, the tick at 1 would report nothing and send no second request, since a refusal
  // is reported once.
  engine->forgetQuit(kApp);
  EXPECT_EQ(engine->status(kApp), AppStatus::unlimited());
  EXPECT_THAT(tick(1, {{kApp, {10}}}), ElementsAre(EngineEvent::quitRefused(kApp)));
  EXPECT_EQ(control->quitRequests.size(), 2u);
}

}  // namespace
}  // namespace vantry
