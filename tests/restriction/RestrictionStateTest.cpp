/*
 * Runs RestrictionState along made-up timelines and checks when a session opens, which reason it
 * carries and when it ends. Times are passed in, so the thirty second grace is tested without
 * waiting. Conditions arrive through update, and tick evaluates the last one again at a later
 * time. The setters for the hotspot trigger, the marks and the plan limit take no time, so the
 * tests follow them with update, tick or manualOn before they expect an effect. A suspended or
 * relabelled session keeps its number, while one opened after another has ended gets the next.
 */
#include "restriction/RestrictionState.hpp"

#include <gtest/gtest.h>

namespace vantry {
namespace {

const NetworkCondition kConstrained{.connected = true, .constrained = true, .expensive = false, .identity = {}};
const NetworkCondition kExpensive{.connected = true, .constrained = false, .expensive = true, .identity = {}};
const NetworkCondition kBoth{.connected = true, .constrained = true, .expensive = true, .identity = {}};
const NetworkCondition kFree{.connected = true, .constrained = false, .expensive = false, .identity = {}};
const NetworkCondition kOffline{.connected = false, .constrained = false, .expensive = false, .identity = {}};

Date at(double seconds) { return Date(1'000'000 + seconds); }

TEST(RestrictionStateTest, SessionEndsOnlyAfterThirtySecondsOfFreeNetwork) {
  RestrictionState state(true);
  state.update(kConstrained, at(0));
  EXPECT_TRUE(state.isEnforcing());
  EXPECT_EQ(state.sessionID(), 1);
  EXPECT_EQ(state.reason(), RestrictionReason::lowDataMode);

  // The grace counts from this first free update, not from the limited one at 0: the tick at 39
  // sees 29 s and the tick at 40 sees 30 s.
  state.update(kFree, at(10));
  state.tick(at(39));
  EXPECT_TRUE(state.isEnforcing()) << "29 s of free network is still inside the grace";
  state.tick(at(40));
  EXPECT_FALSE(state.isEnforcing()) << "exactly 30 s ends the session";
  EXPECT_EQ(state.sessionID(), std::nullopt);
  EXPECT_EQ(state.reason(), std::nullopt);
  // The end of the session leaves freeSince in place, because the network is still free since 10.
  EXPECT_EQ(state.freeSince(), at(10));

  state.update(kConstrained, at(50));
  EXPECT_EQ(state.sessionID(), 2);
  EXPECT_EQ(state.lastIssuedID(), 2);
}

TEST(RestrictionStateTest, DisconnectingRestartsTheGracePeriod) {
  RestrictionState state(true);
  state.update(kConstrained, at(0));
  state.update(kFree, at(10));
  // Being offline is not free time, so it clears freeSince and the free stretch has to start over
  // at 30.
  state.update(kOffline, at(20));
  EXPECT_EQ(state.freeSince(), std::nullopt);
  EXPECT_TRUE(state.isEnforcing()) << "a session survives the loss of the network";
  state.update(kFree, at(30));
  // By now 49 s have passed since the network was first free, and a grace that only paused would
  // hold 10 + 29 = 39 s. The session is still open, so the count did restart.
  state.tick(at(59));
  EXPECT_TRUE(state.isEnforcing());
  state.tick(at(60));
  EXPECT_FALSE(state.isEnforcing());
}

TEST(RestrictionStateTest, ConditionsThatOpenASession) {
  struct Case {
    const char* name;
    bool hotspotTrigger;
    NetworkCondition condition;
    std::optional<RestrictionReason> reason;
  };
  // The table fixes the order of the checks: a lost connection outranks the flags, then
  // constrained wins over expensive, and expensive counts only with the trigger on. The last row
  // leaves both flags set while disconnected to show that they are ignored then.
  const Case cases[] = {
      {"expensive without trigger is free", false, kExpensive, std::nullopt},
      {"expensive with trigger is a hotspot", true, kExpensive, RestrictionReason::hotspot},
      {"constrained and expensive is low data mode", true, kBoth, RestrictionReason::lowDataMode},
      {"constrained without trigger", false, kConstrained, RestrictionReason::lowDataMode},
      {"free", true, kFree, std::nullopt},
      {"disconnected", true, kOffline, std::nullopt},
      {"constrained but disconnected", true, {false, true, true, {}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RestrictionState state(c.hotspotTrigger);
    state.update(c.condition, at(0));
    EXPECT_EQ(state.isEnforcing(), c.reason.has_value());
    EXPECT_EQ(state.reason(), c.reason);
  }
}

TEST(RestrictionStateTest, ChangingTheHotspotTriggerAppliesAtTheNextEvaluation) {
  RestrictionState state(false);
  state.update(kExpensive, at(0));
  EXPECT_FALSE(state.isEnforcing());
  state.setHotspotTrigger(true);
  // tick brings no condition of its own; it weighs the expensive network remembered from at(0)
  // against the new trigger.
  state.tick(at(1));
  EXPECT_EQ(state.reason(), RestrictionReason::hotspot);
}

// A session started by hand is exempt from the grace on a free network: 999 s after manualOn it
// still enforces. manualOff ends it at once instead of suspending it, because the network is free.
TEST(RestrictionStateTest, ManualSessionOnFreeNetworkStaysUntilSwitchedOff) {
  RestrictionState state(true);
  state.update(kFree, at(0));
  state.manualOn(at(1));
  EXPECT_EQ(state.reason(), RestrictionReason::manual);
  EXPECT_TRUE(state.startedManually());
  state.tick(at(1000));
  EXPECT_TRUE(state.isEnforcing());
  state.manualOff(at(1001));
  EXPECT_FALSE(state.isEnforcing());
  EXPECT_EQ(state.sessionID(), std::nullopt);
}

TEST(RestrictionStateTest, ManualSessionTakesTheNetworksReasonAndGivesItBack) {
  RestrictionState state(true);
  state.manualOn(at(0));
  EXPECT_EQ(state.reason(), RestrictionReason::manual);
  // The limited network relabels the open session instead of starting a second one.
  state.update(kConstrained, at(1));
  EXPECT_EQ(state.reason(), RestrictionReason::lowDataMode);
  EXPECT_EQ(state.sessionID(), 1);
  // Only the label changes back. A session the network had opened would end at 32, but this one
  // began by hand and outlives the tick at 100.
  state.update(kFree, at(2));
  EXPECT_EQ(state.reason(), RestrictionReason::manual);
  state.tick(at(100));
  EXPECT_TRUE(state.isEnforcing());
}

TEST(RestrictionStateTest, ManualOnOnLimitedNetworkUsesTheNetworksReason) {
  // The trigger changed since the last evaluation, so the network is limited with no
  // session open yet.
  RestrictionState state(false);
  state.update(kExpensive, at(0));
  state.setHotspotTrigger(true);
  // manualOn evaluates the remembered network with the new trigger, which makes it limited. The
  // reason then comes from the network, while startedManually still records how the session was
  // opened.
  state.manualOn(at(1));
  EXPECT_EQ(state.reason(), RestrictionReason::hotspot);
  EXPECT_TRUE(state.startedManually());
  EXPECT_EQ(state.freeSince(), std::nullopt);
}

TEST(RestrictionStateTest, ManualOffSuspendsWhileLimitedOrDisconnected) {
  for (const NetworkCondition& condition : {kConstrained, kOffline}) {
    SCOPED_TRACE(condition.connected ? "constrained" : "disconnected");
    RestrictionState state(true);
    state.update(kConstrained, at(0));
    state.update(condition, at(1));
    state.manualOff(at(2));
    EXPECT_FALSE(state.isEnforcing());
    EXPECT_TRUE(state.suspended());
    EXPECT_EQ(state.reason(), std::nullopt);
    // A suspended session keeps its number but has no reason and does not enforce. That lets
    // manualOn resume session 1 below rather than open session 2.
    EXPECT_EQ(state.sessionID(), 1);
    state.manualOn(at(3));
    EXPECT_TRUE(state.isEnforcing());
    EXPECT_EQ(state.sessionID(), 1);
    // In the disconnected run no limited network is there to supply this reason, so it comes from
    // the session that was suspended.
    EXPECT_EQ(state.reason(), RestrictionReason::lowDataMode);
  }
}

TEST(RestrictionStateTest, SuspendedManualSessionEndsAfterTheGrace) {
  RestrictionState state(true);
  state.update(kConstrained, at(0));
  state.manualOn(at(0));  // already open: nothing changes
  EXPECT_FALSE(state.startedManually());
  RestrictionState manual(true);
  manual.update(kOffline, at(0));
  manual.manualOn(at(0));
  manual.manualOff(at(1));
  EXPECT_TRUE(manual.suspended());
  // Suspension takes away the exemption that a manual session has on a free network. Free from 10,
  // it keeps number 1 at 39 and is gone at 40, along with both flags.
  manual.update(kFree, at(10));
  manual.tick(at(39));
  EXPECT_EQ(manual.sessionID(), 1);
  manual.tick(at(40));
  EXPECT_EQ(manual.sessionID(), std::nullopt);
  EXPECT_FALSE(manual.suspended());
  EXPECT_FALSE(manual.startedManually());
}

TEST(RestrictionStateTest, NoOpSwitchesChangeNothing) {
  RestrictionState idle(true);
  idle.update(kFree, at(0));
  const RestrictionState before = idle;
  idle.manualOff(at(1));
  EXPECT_EQ(idle, before);

  RestrictionState enforcing(true);
  enforcing.update(kConstrained, at(0));
  const RestrictionState beforeOn = enforcing;
  enforcing.manualOn(at(1));
  EXPECT_EQ(enforcing, beforeOn);

  RestrictionState unknown(true);
  unknown.tick(at(0));
  EXPECT_EQ(unknown, RestrictionState(true));
}

TEST(RestrictionStateTest, RepeatedLimitedConditionKeepsOneSession) {
  RestrictionState state(true);
  // The updates lie 100 s apart, far beyond the grace, but time between two limited conditions is
  // not free time and ends nothing.
  for (int i = 0; i < 5; ++i) state.update(kConstrained, at(i * 100));
  EXPECT_EQ(state.sessionID(), 1);
  EXPECT_EQ(state.lastIssuedID(), 1);
}

}  // namespace
}  // namespace vantry

namespace vantry {
namespace {

NetworkCondition named(bool constrained, NetworkIdentity identity) {
  return NetworkCondition{.connected = true, .constrained = constrained, .expensive = false,
                          .identity = std::move(identity)};
}

NetworkMarks marks(std::initializer_list<std::pair<const char*, NetworkMark>> entries) {
  NetworkMarks result;
  for (const auto& [name, mark] : entries) result.mark(name, mark);
  return result;
}

TEST(RestrictionStateMarksTest, TheUsersMarkDecidesBeforeTheNetworksOwnFlags) {
  const NetworkIdentity phone{
      .wifiName = "Phone", .connectionName = "Phone 1", .connectionUUID = "u-1", .interfaceName = "wlan0"};
  // Where two marks apply, the uuid goes before the Wi-Fi name and the Wi-Fi name before the
  // interface. A mark also overrules the constrained flag: unlimited gives no session on a
  // constrained network.
  struct Case {
    const char* name;
    NetworkMarks marks;
    bool constrained;
    std::optional<RestrictionReason> reason;
  } cases[] = {
      {"marked limited by Wi-Fi name on a free network", marks({{"Phone", NetworkMark::limited}}), false,
       RestrictionReason::userMarked},
      {"marked limited by connection name", marks({{"Phone 1", NetworkMark::limited}}), false,
       RestrictionReason::userMarked},
      {"marked unlimited on a Low Data Mode network", marks({{"Phone", NetworkMark::unlimited}}), true,
       std::nullopt},
      {"the uuid's mark beats the Wi-Fi name's",
       marks({{"Phone", NetworkMark::unlimited}, {"u-1", NetworkMark::limited}}), false,
       RestrictionReason::userMarked},
      {"marked limited by its interface", marks({{"wlan0", NetworkMark::limited}}), false,
       RestrictionReason::userMarked},
      {"the Wi-Fi name's mark beats the interface's",
       marks({{"wlan0", NetworkMark::limited}, {"Phone", NetworkMark::unlimited}}), false, std::nullopt},
      {"another network's mark changes nothing", marks({{"Home", NetworkMark::limited}}), true,
       RestrictionReason::lowDataMode},
      {"no marks", {}, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RestrictionState state(true);
    state.setNetworkMarks(c.marks);
    state.update(named(c.constrained, phone), at(0));
    EXPECT_EQ(state.reason(), c.reason);
    EXPECT_EQ(state.isEnforcing(), c.reason.has_value());
  }
}

// Without a network manager a network is known only by the interface it leaves by.
TEST(RestrictionStateMarksTest, ANetworkKnownOnlyByItsInterfaceIsLimitedByItsMark) {
  const auto unnamed = named(false, {.wifiName = {}, .connectionName = {}, .connectionUUID = {}, .interfaceName = "eth0"});
  RestrictionState state(true);
  state.setNetworkMarks(marks({{"eth0", NetworkMark::limited}}));
  state.update(unnamed, at(0));
  EXPECT_EQ(state.reason(), RestrictionReason::userMarked);
}

TEST(RestrictionStateMarksTest, ForgettingTheMarkEndsTheSessionAfterTheGraceLikeAFreeNetwork) {
  const auto phone = named(false, {.wifiName = "Phone", .connectionName = {}, .connectionUUID = {}});
  RestrictionState state(true);
  state.setNetworkMarks(marks({{"Phone", NetworkMark::limited}}));
  state.update(phone, at(0));
  ASSERT_EQ(state.sessionID(), 1);

  state.setNetworkMarks({});
  // This tick is what first sees the network without its mark, so the grace runs from 5 to 35.
  // Without it the first free evaluation would be at 34 and nothing would end at 35.
  state.tick(at(5));
  state.tick(at(34));
  EXPECT_TRUE(state.isEnforcing()) << "29 s unmarked is inside the grace";
  state.tick(at(35));
  EXPECT_FALSE(state.isEnforcing());

  state.setNetworkMarks(marks({{"Phone", NetworkMark::limited}}));
  // No update is needed: the remembered identity is checked against the new marks.
  state.tick(at(40));
  EXPECT_EQ(state.sessionID(), 2) << "marking the current network again opens a new session";
  EXPECT_EQ(state.reason(), RestrictionReason::userMarked);
}

}  // namespace
}  // namespace vantry

namespace vantry {
namespace {

// A plan's limit makes the network limited with its own reason. It is the user's own
// setting, so a mark that limits the network names the reason first, but a mark that
// calls the network unlimited does not lift it; once lifted, the usual grace applies.
TEST(RestrictionStatePlanTest, APlanLimitLimitsTheNetworkUntilItLiftsAndTheGraceRunsOut) {
  const PlanLimit limit{"p", "Home", PlanLimit::Cause::atPercent, 90};
  NetworkCondition home = kFree;
  home.identity.wifiName = "HomeNet";

  RestrictionState state(true);
  state.update(home, at(0));
  EXPECT_FALSE(state.isEnforcing());
  state.setPlanLimit(limit);
  state.tick(at(1));
  EXPECT_EQ(state.reason(), RestrictionReason::planLimit);
  EXPECT_EQ(state.sessionID(), 1);

  NetworkMarks unlimited;
  unlimited.mark("HomeNet", NetworkMark::unlimited);
  state.setNetworkMarks(unlimited);
  state.tick(at(2));
  EXPECT_EQ(state.reason(), RestrictionReason::planLimit) << "unlimited silences the flags, not the plan";

  NetworkMarks limited;
  limited.mark("HomeNet", NetworkMark::limited);
  state.setNetworkMarks(limited);
  state.tick(at(3));
  EXPECT_EQ(state.reason(), RestrictionReason::userMarked);

  // The limited mark has to go before the home network returns at 5, or it would keep that network
  // limited after the plan's limit is lifted.
  state.setNetworkMarks({});
  state.update(kConstrained, at(4));
  EXPECT_EQ(state.reason(), RestrictionReason::planLimit) << "the plan names the reason before Low Data Mode";

  state.update(home, at(5));
  state.setPlanLimit(std::nullopt);
  // The plan still limited the network at 5, so the free stretch starts with this tick and 36 is
  // exactly 30 s later.
  state.tick(at(6));
  EXPECT_TRUE(state.isEnforcing()) << "lifted, the network is free and the grace begins";
  state.tick(at(36));
  EXPECT_FALSE(state.isEnforcing());
  EXPECT_EQ(state.sessionID(), std::nullopt);
}

}  // namespace
}  // namespace vantry
