/*
 * Checks what belongs to a session as a whole: when it starts and ends, what is undone at its end,
 * the order of events, and which calls work outside one. A session is recognised by its id, and a
 * missing id while enforcing is an identity of its own. A changed id first ends the old session,
 * continuing its processes, and then limits them afresh. Failures of leave steps are the
 * exception, since they can be shown and cleared with no session under way.
 */
#include "RuleEngineFixture.hpp"

namespace vantry {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::ruleFor;

class RuleEngineSessionTest : public testing::RuleEngineFixture<testing::TableSteps> {};

// A rule and a matching process are both present, so only the missing enforcement keeps the engine
// from acting.
TEST_F(RuleEngineSessionTest, NotEnforcingWhileIdleChangesNothing) {
  config.rules["a"] = ruleFor(LimitAction::pause);
  EXPECT_THAT(idle(0, {{"a", {10}}}), IsEmpty());
  EXPECT_FALSE(engine->inSession());
  EXPECT_THAT(control->stopped, IsEmpty());
  EXPECT_THAT(engine->statuses(), IsEmpty());
}

// The pairs cover a change between two ids, from no id to one, and from one to none. Each must
// look the same: pid 10 resumed once, stopped twice and reported twice.
TEST_F(RuleEngineSessionTest, ANewSessionIdEndsTheOldSessionFirst) {
  config.rules["a"] = ruleFor(LimitAction::pause);
  const std::optional<std::int64_t> sessions[][2] = {{1, 2}, {std::nullopt, 1}, {1, std::nullopt}};
  for (auto [first, second] : sessions) {
    // Gives each pair its own trace number: {1, 2} is 12, {none, 1} is -9 and {1, none} is 9.
    SCOPED_TRACE(first.value_or(-1) * 10 + second.value_or(-1));
    makeEngine();
    control->stopped.clear();
    control->resumed.clear();
    EXPECT_THAT(tick(0, {{"a", {10}}}, first), ElementsAre(EngineEvent::limited("a", LimitAction::pause)));
    EXPECT_THAT(tick(1, {{"a", {10}}}, first), IsEmpty());
    // Continued at the end of the first session, stopped again and notified again.
    EXPECT_THAT(tick(2, {{"a", {10}}}, second), ElementsAre(EngineEvent::limited("a", LimitAction::pause)));
    EXPECT_THAT(control->resumed, ElementsAre(10));
    EXPECT_THAT(control->stopped, ElementsAre(10, 10));
    // Ends the second session so that the shared ledger lets go of pid 10. A pid it still held
    // would count as already stopped, and the next round's first tick would report nothing.
    idle(3, {{"a", {10}}});
  }
}

// The resume order shows two causes: 20 and 21 continue at once through allow("b"), and 10 follows
// at session end. App b is not resumed a second time.
TEST_F(RuleEngineSessionTest, SessionEndContinuesEverythingAndClearsStatuses) {
  config.rules["a"] = ruleFor(LimitAction::pause);
  config.rules["b"] = ruleFor(LimitAction::pause);
  tick(0, {{"a", {10}}, {"b", {20, 21}}});
  engine->allow("b");
  idle(1, {{"a", {10}}, {"b", {20, 21}}});
  EXPECT_THAT(control->resumed, ElementsAre(20, 21, 10));
  EXPECT_THAT(ledger->pausedPids(), IsEmpty());
  EXPECT_EQ(testing::fileText(dir / "paused.txt"), "");
  EXPECT_THAT(engine->statuses(), IsEmpty());
  EXPECT_FALSE(engine->inSession());
}

// The order is by byte value: '/' comes before capitals and capitals before small letters. The
// pids rise in a different order, so sorting by pid would fail here.
TEST_F(RuleEngineSessionTest, EventsComeOutInAscendingAppIdOrder) {
  for (const char* app : {"zeta", "Alpha", "beta", "/Applications/X.app"})
    config.rules[app] = ruleFor(LimitAction::pause);
  auto events = tick(0, {{"zeta", {1000}}, {"Alpha", {1001}}, {"beta", {1002}}, {"/Applications/X.app", {1003}}});
  std::vector<std::string> order;
  for (const EngineEvent& event : events) order.push_back(event.appID);
  EXPECT_THAT(order, ElementsAre("/Applications/X.app", "Alpha", "beta", "zeta"));
}

TEST_F(RuleEngineSessionTest, AllowOutsideASessionOnlyClearsTheLeaveFailure) {
  steps->outcomes = {{"undo", StepOutcome::failed("exit 1")}};
  // A recorded step is one still owed from before. Recovery runs it, and the fake's table makes it
  // fail with "exit 1".
  record->record("a", Step::shell("undo"));
  engine->recoverCustomLeftovers();
  EXPECT_EQ(engine->status("a"), AppStatus::customLeaveFailed("exit 1"));
  // Recovery itself returns no events; the failure is handed out by the next reconcile, even an
  // idle one.
  EXPECT_THAT(idle(0), ElementsAre(EngineEvent::customLeaveFailed("a", "exit 1")));
  engine->allow("a");
  EXPECT_EQ(engine->status("a"), AppStatus::unlimited());
  EXPECT_THAT(engine->statuses(), IsEmpty());
  engine->revokeAllow("a");  // not enforcing: nothing
  EXPECT_THAT(engine->statuses(), IsEmpty());
}

// With no record there is nothing to read leftovers from, so recovery must neither run a step nor
// leave an event behind.
TEST_F(RuleEngineSessionTest, RecoveryWithoutARecordDoesNothing) {
  makeEngine(false);
  engine->recoverCustomLeftovers();
  EXPECT_THAT(idle(0), IsEmpty());
  EXPECT_THAT(steps->runs(), IsEmpty());
}

}  // namespace
}  // namespace vantry
