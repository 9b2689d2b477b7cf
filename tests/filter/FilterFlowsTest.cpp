#include "filter/FilterFlows.hpp"

#include <gtest/gtest.h>

#include "filter/FilterPrinters.hpp"

#include <algorithm>

namespace vantry {
namespace {

// Only bytes 0 and 15 depend on n. From n = 96 on, adding 0xA0 overflows the byte and byte 15
// wraps (99 gives 0x03), but byte 0 still keeps the identifiers distinct.
FlowID flowID(std::uint8_t n) {
  FlowID id{};
  id[0] = n;
  id[15] = static_cast<std::uint8_t>(0xA0 + n);
  return id;
}

// An app id other than these two has no choice of its own, so its flows share a bucket of 1000
// bytes refilled at 100 per second. A piece of 5000 leaves 1000 - 5000 = -4000, which takes 40 s
// to repay.
FilterPolicy activePolicy() {
  FilterPolicy policy;
  policy.active = true;
  policy.choices = {{"blocked", AppChoice::block}, {"allowed", AppChoice::allow}};
  policy.burstBytes = 1000;
  policy.slowBytesPerSecond = 100;
  return policy;
}

// With nullopt the application is unknown, and newFlow then answers allow without watching the
// flow.
FlowFacts factsFor(std::optional<std::string> appID) {
  FlowFacts facts;
  facts.appID = std::move(appID);
  return facts;
}

// A table with an active policy set at 0 and flows A (app "slow") and B (app "other")
// watched.
class FilterFlowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    flows.setPolicy(activePolicy(), 0);
    // GoogleTest builds a new fixture for each test, so tokens start at 1 and buckets start full.
    // These are assertions because an ungated flow gets no verdict, and many tests dereference the
    // verdict of a or b.
    ASSERT_EQ(flows.newFlow(a, factsFor("slow"), std::nullopt, 0), NewFlowDecision::gate);
    ASSERT_EQ(flows.newFlow(b, factsFor("other"), std::nullopt, 0), NewFlowDecision::gate);
  }

  // Puts the flow's application in debt with one piece and returns the hold.
  PieceVerdict holdOn(const FlowID& id, double now = 1) {
    // Five times the burst, so a single piece causes debt even when the bucket is full.
    auto verdict = flows.data(id, 5000, true, false, now);
    EXPECT_TRUE(verdict && verdict->kind == PieceVerdict::Kind::hold);
    // A failed EXPECT does not stop the test, so an empty verdict must not be dereferenced here.
    return verdict.value_or(PieceVerdict::pass());
  }

  FilterFlows flows;
  FlowID a = flowID(1);
  FlowID b = flowID(2);
};

// Being refused and being allowed outright both leave a flow unwatched, so data returns an empty
// optional for it rather than a pass. The local flow shows that the remote end counts: its app
// "slow" is gated in SetUp.
TEST_F(FilterFlowsTest, FlowsThatWereNeverGatedGetNoVerdict) {
  FlowID unknown = flowID(9);
  FlowID refused = flowID(10);
  FlowID anonymous = flowID(11);
  EXPECT_EQ(flows.newFlow(refused, factsFor("blocked"), std::nullopt, 0),
            NewFlowDecision::refuse);
  FlowFacts local = factsFor("slow");
  local.remoteIsLocal = true;
  EXPECT_EQ(flows.newFlow(unknown, local, std::nullopt, 0), NewFlowDecision::allow);
  EXPECT_EQ(flows.newFlow(anonymous, factsFor(std::nullopt), std::nullopt, 0),
            NewFlowDecision::allow);
  for (const auto& id : {unknown, refused, anonymous}) {
    EXPECT_FALSE(flows.data(id, 10, true, false, 1));
  }
}

// Tokens come from one counter for the whole table, so b's hold gets 2 although it is b's first. A
// claim must name both the flow and its current token, and succeeds once. Claiming and resuming
// are separate steps: the flow stays paused until resumed is called with the matching token, and
// token 7 changes nothing.
TEST_F(FilterFlowsTest, TokensCountUpAcrossFlowsAndAreClaimedOnce) {
  PieceVerdict first = holdOn(a);
  EXPECT_EQ(first, PieceVerdict::hold(10, 1));  // 40 s of debt, held for the longest hold
  PieceVerdict second = holdOn(b);
  EXPECT_EQ(second.token, 2u);
  EXPECT_EQ(flows.pendingCount(), 2u);
  EXPECT_TRUE(flows.isPaused(a));

  EXPECT_FALSE(flows.claim(a, 2));
  EXPECT_TRUE(flows.claim(a, 1));
  EXPECT_FALSE(flows.claim(a, 1));
  EXPECT_TRUE(flows.isPaused(a));  // until it is actually resumed
  flows.resumed(a, 7);
  EXPECT_TRUE(flows.isPaused(a));
  flows.resumed(a, 1);
  EXPECT_FALSE(flows.isPaused(a));
  EXPECT_EQ(flows.pendingCount(), 1u);
}

// One second repays only 100 of the 4000 bytes owed, so the application is still in debt at 2. The
// piece passes anyway because its flow is already paused, and no second pending hold is made.
TEST_F(FilterFlowsTest, PausedFlowIsNeverHeldAgainButAppStaysSlowed) {
  holdOn(a);
  EXPECT_EQ(flows.data(a, 100, true, false, 2), PieceVerdict::pass());
  EXPECT_EQ(flows.status(2).slowed, std::vector<std::string>{"slow"});
  EXPECT_EQ(flows.pendingCount(), 1u);
  // Once resumed, it can be held again, with a new token.
  ASSERT_TRUE(flows.claim(a, 1));
  flows.resumed(a, 1);
  EXPECT_EQ(flows.data(a, 100, true, false, 2)->token, 2u);
}

// Guards against a late timer: after the second hold, token 1 must not claim what now belongs to
// token 2.
TEST_F(FilterFlowsTest, NewerHoldReplacesTheOlderClaim) {
  holdOn(a);
  ASSERT_TRUE(flows.claim(a, 1));
  flows.resumed(a, 1);
  holdOn(a);
  EXPECT_FALSE(flows.claim(a, 1));
  EXPECT_TRUE(flows.claim(a, 2));
}

// A changed front application makes setPolicy give up the pending holds and return them in
// `released`, so the caller must resume those flows. Pausing and debt are separate from the
// claims: the flow stays paused and both applications stay listed as slowed.
TEST_F(FilterFlowsTest, ReleasingPolicyHandsBackEveryClaimableHoldOnce) {
  holdOn(a);
  holdOn(b);
  FilterPolicy next = activePolicy();
  next.frontAppID = "someone";
  auto change = flows.setPolicy(next, 2);
  std::vector<ReleasedHold> expected{{a, 1}, {b, 2}};
  // The order of the released holds is not part of what is checked, so they are sorted before the
  // comparison.
  auto sortByToken = [](auto& list) {
    std::sort(list.begin(), list.end(), [](auto& x, auto& y) { return x.token < y.token; });
  };
  sortByToken(change.released);
  EXPECT_EQ(change.released, expected);
  EXPECT_EQ(change.status.slowed, (std::vector<std::string>{"other", "slow"}));
  EXPECT_EQ(flows.pendingCount(), 0u);
  EXPECT_FALSE(flows.claim(a, 1));  // the hold's timer finds nothing
  EXPECT_TRUE(flows.isPaused(a));   // until the owner reports the resumption
  // Dropping the front application again is another releasing change, but the holds were already
  // handed over and must not come back twice.
  EXPECT_TRUE(flows.setPolicy(activePolicy(), 3).released.empty());
}

// A change to idsByPath alone keeps a's hold pending, yet the new table applies at once to flows
// that are already open. The tool was opened as "proc:worker"; its next piece is judged as
// "blocked" and dropped.
TEST_F(FilterFlowsTest, OverrideChangeReleasesNothingButRejudgesOpenFlows) {
  FlowID tool = flowID(3);
  FlowIdentity identity{"/opt/tools/worker", std::nullopt};
  ASSERT_EQ(flows.newFlow(tool, factsFor("proc:worker"), identity, 0), NewFlowDecision::gate);
  holdOn(a);
  EXPECT_EQ(flows.data(tool, 10, true, false, 1), PieceVerdict::pass());

  FilterPolicy next = activePolicy();
  next.idsByPath["/opt/tools/worker"] = "blocked";
  auto change = flows.setPolicy(next, 2);
  EXPECT_TRUE(change.released.empty());
  EXPECT_EQ(flows.pendingCount(), 1u);
  EXPECT_EQ(flows.idsByPath(), next.idsByPath);
  EXPECT_EQ(flows.data(tool, 10, true, false, 2), PieceVerdict::drop());
  EXPECT_EQ(flows.status(2).blocked, std::vector<std::string>{"blocked"});
}

// The override names the bundle folder while the flow's path is the executable deep inside it, so
// the lookup has to work from the bundle. Before the override, 100,000 bytes pass a burst of 1000,
// which shows that the choice for the bundle id was found.
TEST_F(FilterFlowsTest, BundleFlowUsesBundleIDUntilItsBundlePathIsOverridden) {
  FlowID app = flowID(4);
  FlowIdentity identity{"/Applications/Tube.app/Contents/MacOS/Tube", "com.example.tube"};
  ASSERT_EQ(flows.newFlow(app, factsFor("com.example.tube"), identity, 0),
            NewFlowDecision::gate);
  FilterPolicy next = activePolicy();
  next.choices["com.example.tube"] = AppChoice::allow;
  flows.setPolicy(next, 1);
  EXPECT_EQ(flows.data(app, 100'000, true, false, 1), PieceVerdict::pass());
  next.idsByPath["/Applications/Tube.app"] = "blocked";
  flows.setPolicy(next, 2);
  EXPECT_EQ(flows.data(app, 1, true, false, 2), PieceVerdict::drop());
}

// The table holds 150 overrides at first and 300 after the second policy. Even tools are refused
// when they open and so are never watched; odd ones are gated under their own id, and only those
// can be rejudged later.
TEST_F(FilterFlowsTest, EveryOverrideOfALargeTableIsFoundAndOthersFallBack) {
  // Blocked through their override: even-numbered tools; odd ones have none.
  FilterPolicy next = activePolicy();
  for (int n = 0; n < 300; n += 2) next.idsByPath["/opt/tool" + std::to_string(n)] = "blocked";
  flows.setPolicy(next, 1);
  for (int n = 0; n < 40; ++n) {
    SCOPED_TRACE(n);
    FlowID id = flowID(static_cast<std::uint8_t>(100 + n));
    FlowIdentity identity{"/opt/tool" + std::to_string(n), std::nullopt};
    ASSERT_EQ(flows.newFlow(id, factsFor(identity.appID(next.idsByPath)), identity, 1),
              n % 2 == 0 ? NewFlowDecision::refuse : NewFlowDecision::gate);
    if (n % 2 == 1) {
      EXPECT_EQ(flows.data(id, 1, true, false, 1), PieceVerdict::pass());
    }
  }
  // Overriding the odd ones too re-judges their open flows under the new id.
  for (int n = 1; n < 300; n += 2) next.idsByPath["/opt/tool" + std::to_string(n)] = "blocked";
  flows.setPolicy(next, 2);
  for (int n = 1; n < 40; n += 2) {
    SCOPED_TRACE(n);
    EXPECT_EQ(flows.data(flowID(static_cast<std::uint8_t>(100 + n)), 1, true, false, 2),
              PieceVerdict::drop());
  }
}

// A piece judged under one policy must not leave its app id or its gate entry behind for
// the pieces after the next policy.
TEST_F(FilterFlowsTest, PolicyChangeRejudgesAFlowThatHasAlreadySentPieces) {
  // All cases share one identity and one table. In each, the flow is opened under `before` and
  // sends pieces, then the policy is swapped while it stays open.
  const FlowIdentity identity{"/opt/tools/worker", std::nullopt};
  const std::string ownID = identity.appID({});
  const std::string root = "/opt/tools/worker";
  auto with = [](auto change) {
    FilterPolicy policy = activePolicy();
    change(policy);
    return policy;
  };
  auto none = [](FilterPolicy&) {};
  auto ownChoice = [&](AppChoice choice) {
    // The choice is copied because the returned lambda outlives this call's parameter; ownID
    // belongs to the test body and can be held by reference.
    return [&ownID, choice](FilterPolicy& policy) { policy.choices[ownID] = choice; };
  };
  auto overrideTo = [&](std::string appID) {
    return [&root, appID](FilterPolicy& policy) { policy.idsByPath[root] = appID; };
  };
  auto front = [&](FilterPolicy& policy) { policy.frontAppID = ownID; };
  struct Case {
    const char* name;
    FilterPolicy before;
    PieceVerdict::Kind firstPiece;
    FilterPolicy after;
    PieceVerdict::Kind laterPiece;
  };
  using Kind = PieceVerdict::Kind;
  // Pieces are far over the burst: an unlisted application is held.
  const Case cases[] = {
      {"choice turns to block", with(ownChoice(AppChoice::allow)), Kind::pass,
       with(ownChoice(AppChoice::block)), Kind::drop},
      {"choice goes away", with(ownChoice(AppChoice::allow)), Kind::pass, with(none), Kind::hold},
      {"override appears", with(ownChoice(AppChoice::allow)), Kind::pass,
       with([&](FilterPolicy& policy) {
         ownChoice(AppChoice::allow)(policy);
         overrideTo("blocked")(policy);
       }),
       Kind::drop},
      {"override goes away", with(overrideTo("allowed")), Kind::pass, with(none), Kind::hold},
      {"override changes its app", with(overrideTo("allowed")), Kind::pass,
       with(overrideTo("blocked")), Kind::drop},
      {"front application changes", with(front), Kind::pass, with(none), Kind::hold},
      {"policy turns inactive", with(ownChoice(AppChoice::allow)), Kind::pass,
       FilterPolicy::inactive(), Kind::allowRest},
  };
  // Numbers from 20 up stay clear of a and b, and each case gets a new flow.
  std::uint8_t n = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlowID tool = flowID(n++);
    flows.setPolicy(c.before, 1);
    ASSERT_EQ(flows.newFlow(tool, factsFor(identity.appID(c.before.idsByPath)), identity, 1),
              NewFlowDecision::gate);
    // Two pieces, so that the second is judged with whatever the first one left remembered before
    // the policy changes.
    for (int piece = 0; piece < 2; ++piece) {
      EXPECT_EQ(flows.data(tool, 100'000, true, false, 1)->kind, c.firstPiece);
    }
    flows.setPolicy(c.after, 2);
    EXPECT_EQ(flows.data(tool, 100'000, true, false, 2)->kind, c.laterPiece);
    // Both directions are completed so that the flow does not stay watched during the next case.
    flows.complete(tool, true);
    flows.complete(tool, false);
  }
}

// All calls are at time 1, so nothing is refilled: 1000 - 600 = 400, then 400 - 600 = -200 and a
// hold. If the new policy had refilled the bucket, the second piece would leave 400 and pass.
TEST_F(FilterFlowsTest, BucketKeptAcrossAPolicyIsTheOneLaterPiecesSpend) {
  EXPECT_EQ(flows.data(a, 600, true, false, 1), PieceVerdict::pass());
  flows.setPolicy(activePolicy(), 1);  // same figures: the bucket is kept
  EXPECT_EQ(flows.data(a, 600, true, false, 1)->kind, PieceVerdict::Kind::hold);
  ASSERT_TRUE(flows.gate().bucket("slow"));
  EXPECT_DOUBLE_EQ(flows.gate().bucket("slow")->level, -200);
}

// A record must not depend on where its source was stored when the flow opened. After 200 more
// sources the tool must still count as "allowed" and a as the unlisted "slow".
TEST_F(FilterFlowsTest, FlowKeepsItsAppWhileManyOtherSourcesArrive) {
  FlowID tool = flowID(3);
  FlowIdentity identity{"/opt/tools/worker", std::nullopt};
  FilterPolicy next = activePolicy();
  next.idsByPath["/opt/tools/worker"] = "allowed";
  flows.setPolicy(next, 1);
  ASSERT_EQ(flows.newFlow(tool, factsFor("allowed"), identity, 1), NewFlowDecision::gate);
  EXPECT_EQ(flows.data(tool, 100'000, true, false, 1), PieceVerdict::pass());
  // Enough new sources to move every earlier one in memory.
  for (int k = 0; k < 200; ++k) {
    // Byte 0 stays zero and byte 2 is set, so none of these can equal an identifier made by
    // flowID.
    FlowID id{};
    id[1] = static_cast<std::uint8_t>(k);
    id[2] = 0x5A;
    FlowIdentity other{"/opt/other/tool" + std::to_string(k), std::nullopt};
    ASSERT_EQ(flows.newFlow(id, factsFor(other.appID({})), other, 1), NewFlowDecision::gate);
    EXPECT_EQ(flows.data(id, 1, true, false, 1), PieceVerdict::pass());
  }
  EXPECT_EQ(flows.data(tool, 100'000, true, false, 1), PieceVerdict::pass());
  EXPECT_EQ(flows.data(a, 100'000, true, false, 1)->kind, PieceVerdict::Kind::hold);
}

// Both verdicts are final, so the record goes with them and the next piece gets no verdict at all.
// It is the piece that triggers this, not the policy: b has sent nothing since the policy turned
// inactive and is still watched.
TEST_F(FilterFlowsTest, DropAndAllowRestForgetTheFlow) {
  FlowID blockedLater = flowID(5);
  ASSERT_EQ(flows.newFlow(blockedLater, factsFor("soon.blocked"), std::nullopt, 0),
            NewFlowDecision::gate);
  FilterPolicy next = activePolicy();
  next.choices["soon.blocked"] = AppChoice::block;
  flows.setPolicy(next, 1);
  EXPECT_EQ(flows.data(blockedLater, 1, true, false, 1), PieceVerdict::drop());
  EXPECT_FALSE(flows.data(blockedLater, 1, true, false, 1));

  flows.setPolicy(FilterPolicy::inactive(), 2);
  EXPECT_EQ(flows.data(a, 1, true, false, 2), PieceVerdict::allowRest());
  EXPECT_FALSE(flows.data(a, 1, true, false, 2));
  EXPECT_TRUE(flows.isWatched(b));
}

// Directions are remembered separately, so finishing the same one twice does not count as
// finishing both. The one flow left at the end is b.
TEST_F(FilterFlowsTest, CompletingBothDirectionsForgetsTheFlow) {
  flows.complete(a, true);
  flows.complete(a, true);
  EXPECT_TRUE(flows.isWatched(a));
  flows.complete(a, false);
  EXPECT_FALSE(flows.isWatched(a));
  EXPECT_FALSE(flows.data(a, 1, true, false, 1));
  flows.complete(flowID(99), true);  // unknown: nothing happens
  EXPECT_EQ(flows.watchedCount(), 1u);
}

// Applications come and go as their flows do, and a flow must not slip over to another's
// application. The bucket belongs to the application: b and d both spend from "other", so 600 and
// 600 against 1000 puts d in debt though d itself sent only 600.
TEST_F(FilterFlowsTest, FlowsKeepTheirOwnAppWhenOthersComeAndGo) {
  FlowID c = flowID(3);
  FlowID d = flowID(4);
  flows.complete(a, true);
  flows.complete(a, false);  // "slow" has no flow left
  ASSERT_EQ(flows.newFlow(c, factsFor("allowed"), std::nullopt, 0), NewFlowDecision::gate);
  ASSERT_EQ(flows.newFlow(d, factsFor("other"), std::nullopt, 0), NewFlowDecision::gate);
  EXPECT_EQ(flows.data(c, 100'000, true, false, 1), PieceVerdict::pass());  // allowed
  EXPECT_EQ(flows.data(b, 600, true, false, 1), PieceVerdict::pass());      // "other": 600
  EXPECT_EQ(flows.data(d, 600, true, false, 1)->kind, PieceVerdict::Kind::hold);  // 1200

  // Re-opening an identifier replaces its record, application and all.
  ASSERT_EQ(flows.newFlow(b, factsFor("allowed"), std::nullopt, 2), NewFlowDecision::gate);
  EXPECT_EQ(flows.data(b, 100'000, true, false, 2), PieceVerdict::pass());
  flows.complete(d, true);
  flows.complete(d, false);
  EXPECT_EQ(flows.data(c, 100'000, true, false, 2), PieceVerdict::pass());
  EXPECT_EQ(flows.watchedCount(), 2u);
}

// Opens `id` for app "x" at `now` with a policy that is fresh at `now`.
NewFlowDecision openAt(FilterFlows& flows, const FlowID& id, double now) {
  // App "x" has no choice, so its flow is gated and therefore watched, which the pruning tests
  // rely on.
  flows.setPolicy(activePolicy(), now);
  return flows.newFlow(id, factsFor("x"), std::nullopt, now);
}

// Pruning happens while a flow is being opened, at least 30 s after the last time, and removes
// flows idle for 3600 s or more. The call at 3699 prunes too early for `old`, so 3700 is too soon
// to prune again and 3729 removes it.
TEST(FilterFlowsPruneTest, IdleFlowIsForgottenAfterAnHourAtAPruningPoint) {
  FilterFlows flows;
  FlowID old = flowID(1);
  FlowID other = flowID(2);
  ASSERT_EQ(openAt(flows, old, 100), NewFlowDecision::gate);  // the first flow prunes
  openAt(flows, other, 3699);
  EXPECT_TRUE(flows.isWatched(old)) << "3599 s idle";
  openAt(flows, other, 3700);
  EXPECT_TRUE(flows.isWatched(old)) << "3600 s idle, but 1 s since the last pruning";
  openAt(flows, other, 3729);
  EXPECT_FALSE(flows.isWatched(old)) << "30 s since the last pruning";
  EXPECT_TRUE(flows.isWatched(other));

  // Without the extra call at 3699, the one at 3700 is a pruning point and exactly 3600 s idle is
  // enough.
  FilterFlows fresh;
  openAt(fresh, old, 100);
  openAt(fresh, other, 3700);
  EXPECT_FALSE(fresh.isWatched(old));
}

// 4000 - 5000 is negative and would never reach the 30 s wait, so a backward step has to count as
// due. By then x has been idle for 4000 - 50 = 3950 s.
TEST(FilterFlowsPruneTest, ClockGoingBackwardsPrunesAtOnce) {
  FilterFlows flows;
  FlowID x = flowID(1);
  FlowID trigger = flowID(2);
  ASSERT_EQ(openAt(flows, x, 5000), NewFlowDecision::gate);
  flows.setPolicy(activePolicy(), 50);
  ASSERT_EQ(flows.data(x, 1, true, false, 50), PieceVerdict::pass());  // last seen at 50
  openAt(flows, trigger, 4000);  // earlier than the pruning at 5000
  EXPECT_FALSE(flows.isWatched(x));
}

// The piece at 3000 makes x idle for 3500 s at 6500. Counted from its opening at 0 it would be
// 6500 s, and x would be pruned.
TEST(FilterFlowsPruneTest, PassedPiecesKeepAFlowAlive) {
  FilterFlows flows;
  FlowID x = flowID(1);
  openAt(flows, x, 0);
  flows.setPolicy(activePolicy(), 3000);
  ASSERT_EQ(flows.data(x, 1, false, false, 3000), PieceVerdict::pass());
  openAt(flows, flowID(2), 6500);
  EXPECT_TRUE(flows.isWatched(x));
}

}  // namespace
}  // namespace vantry

namespace vantry {
namespace {

// The room of a pass is what the piece's own direction may still send: a flow whose
// download is in debt still uploads in full pieces while its upload bucket has room.
TEST(FilterFlowsDirectionsTest, APassGivesTheRoomOfThePiecesOwnDirection) {
  FilterFlows flows;
  FilterPolicy policy = activePolicy();
  policy.uploadBytesPerSecond = 50;
  flows.setPolicy(policy, 0);
  const FlowID id = flowID(1);
  ASSERT_EQ(flows.newFlow(id, factsFor("slow"), std::nullopt, 0), NewFlowDecision::gate);
  EXPECT_EQ(flows.data(id, 1000, false, false, 0, FlowDirection::inbound)->room, 0u);
  const auto upload = flows.data(id, 300, true, false, 0, FlowDirection::outbound);
  ASSERT_TRUE(upload);
  EXPECT_EQ(upload->kind, PieceVerdict::Kind::pass);
  EXPECT_EQ(upload->room, 700u);
  const auto over = flows.data(id, 800, true, false, 0, FlowDirection::outbound);
  EXPECT_EQ(over, PieceVerdict::hold(2, 1)) << "100 bytes over at 50 per second";
}

}  // namespace
}  // namespace vantry
