/*
 * Drives the engine through pausing one app and compares three views after each tick: the events
 * returned, the engine's status, and what reached the fake control and the ledger. The ledger
 * decides what counts as stopped, so an event appears only when a tick newly stops something. Pids
 * that vanish, a changed rule and an allowed app all lead back to a resume through the same
 * ledger. The tests rely on the order of ticks, as each one is judged against the state the last
 * one left.
 */
#include "RuleEngineFixture.hpp"

namespace vantry {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::ruleFor;

const std::string kApp = "com.example.app";

class RuleEnginePauseTest : public testing::RuleEngineFixture<testing::TableSteps> {
 protected:
  // Setting the rule after the base constructor has built the engine is fine, because config is
  // handed over anew on each reconcile.
  RuleEnginePauseTest() { config.rules[kApp] = ruleFor(LimitAction::pause); }
};

// The second tick brings the same pids, so it must return no event and send no signal. The file
// check shows that the ledger writes one pid per line.
TEST_F(RuleEnginePauseTest, StopsEveryProcessAndNotifiesOnce) {
  EXPECT_THAT(tick(0, {{kApp, {10, 11}}}), ElementsAre(EngineEvent::limited(kApp, LimitAction::pause)));
  EXPECT_EQ(engine->status(kApp), AppStatus::paused());
  EXPECT_EQ(ledger->pausedPids(), (std::set<pid_t>{10, 11}));
  EXPECT_THAT(tick(1, {{kApp, {10, 11}}}), IsEmpty());
  EXPECT_THAT(control->stopped, ElementsAre(10, 11)) << "stopped processes are not signalled again";
  EXPECT_EQ(testing::fileText(dir / "paused.txt"), "10\n11\n");
}

// Pid 11 is root-owned, so only 10 is signalled. The event still says limited, because something
// was stopped; only the status shows that part of the app goes on running.
TEST_F(RuleEnginePauseTest, RootOwnedProcessesAreLeftAndTheAppIsPartlyLimited) {
  EXPECT_THAT(tick(0, {{kApp, {10, 11}}}, 1, {11}),
              ElementsAre(EngineEvent::limited(kApp, LimitAction::pause)));
  EXPECT_THAT(control->stopped, ElementsAre(10));
  EXPECT_EQ(engine->status(kApp), AppStatus::partiallyLimited());

  // Nothing newly stopped: no event, although the app is partly limited.
  makeEngine();
  // The ledger outlives makeEngine() and still holds 10, so it is emptied to start the second half
  // with nothing paused.
  ledger->resumeAll();
  EXPECT_THAT(tick(0, {{kApp, {11}}}, 1, {11}), IsEmpty());
  EXPECT_EQ(engine->status(kApp), AppStatus::partiallyLimited());
}

// The fake lists attempts, refused ones included. Pid 12 therefore appears once although three
// ticks offer it, and the last tick adds only the new pid 13.
TEST_F(RuleEnginePauseTest, DeniedProcessIsNotOfferedAgainWhileItLives) {
  control->stopResults[12] = SignalResult::notPermitted;
  tick(0, {{kApp, {10, 12}}});
  EXPECT_EQ(engine->status(kApp), AppStatus::partiallyLimited());
  tick(1, {{kApp, {10, 12}}});
  tick(2, {{kApp, {10, 12, 13}}});
  EXPECT_THAT(control->stopped, ElementsAre(10, 12, 13));
}

// A pid missing from the tick is dropped from both the engine's and the ledger's sets. The release
// goes through the ordinary resume, which is why 11 shows up as resumed although it is gone.
TEST_F(RuleEnginePauseTest, StoppedProcessThatExitsIsReleasedInTheSameCall) {
  tick(0, {{kApp, {10, 11}}});
  tick(1, {{kApp, {10}}});
  EXPECT_EQ(ledger->pausedPids(), std::set<pid_t>{10});
  EXPECT_EQ(engine->pausedPids(kApp), std::set<pid_t>{10});
  EXPECT_THAT(control->resumed, ElementsAre(11));
  tick(2, {});
  EXPECT_EQ(engine->status(kApp), AppStatus::unlimited());
  EXPECT_THAT(ledger->pausedPids(), IsEmpty());
}

TEST_F(RuleEnginePauseTest, ChangingTheActionToNoneContinuesTheProcesses) {
  tick(0, {{kApp, {10, 11}}});
  config.rules[kApp] = ruleFor(LimitAction::none);
  tick(1, {{kApp, {10, 11}}});
  EXPECT_THAT(control->resumed, ElementsAre(10, 11));
  EXPECT_THAT(ledger->pausedPids(), IsEmpty());
  EXPECT_EQ(engine->status(kApp), AppStatus::unlimited());
}

TEST_F(RuleEnginePauseTest, ProcessesTheLedgerAlreadyHoldsCountAsStopped) {
  // Pausing directly in the ledger stands for pids held before the engine's first tick. The fake's
  // list is then cleared so that it shows only what the engine does.
  ledger->pause({10});
  control->stopped.clear();
  EXPECT_THAT(tick(0, {{kApp, {10}}}), IsEmpty());
  EXPECT_THAT(control->stopped, IsEmpty());
  EXPECT_EQ(engine->status(kApp), AppStatus::paused());
  EXPECT_EQ(engine->pausedPids(kApp), std::set<pid_t>{10});
}

// allow() continues the processes at once, without waiting for a tick. revokeAllow() only lifts
// the exemption: the status stays unlimited until the next tick stops pid 10 again and reports it
// as new.
TEST_F(RuleEnginePauseTest, AllowContinuesAndRevokeStopsAgainWithANewEvent) {
  tick(0, {{kApp, {10}}});
  engine->allow(kApp);
  EXPECT_THAT(control->resumed, ElementsAre(10));
  config.rules[kApp] = ruleFor(LimitAction::quit);  // an allowed app is not touched
  EXPECT_THAT(tick(1, {{kApp, {10}}}), IsEmpty());
  EXPECT_EQ(engine->status(kApp), AppStatus::allowed());
  EXPECT_THAT(control->quitRequests, IsEmpty());

  config.rules[kApp] = ruleFor(LimitAction::pause);
  engine->revokeAllow(kApp);
  EXPECT_EQ(engine->status(kApp), AppStatus::unlimited());
  EXPECT_THAT(tick(2, {{kApp, {10}}}), ElementsAre(EngineEvent::limited(kApp, LimitAction::pause)));
}

}  // namespace
}  // namespace vantry
