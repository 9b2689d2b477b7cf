/*
 * Exercises SlowBucket, a byte allowance that refills with time and may go into debt, and
 * FlowGate, which uses such buckets to decide on new flows and on pieces of their data. A test
 * sets a policy, asks newFlow or data about an application, then reads the bucket or the status
 * lists. Times are plain seconds passed in by the caller, so the tests step the clock themselves
 * and need no waiting. A policy counts for thirty seconds after it is set, so later calls must
 * stay inside that window or the gate lets traffic through for that reason alone.
 */
#include "filter/FlowGate.hpp"

#include <gtest/gtest.h>

#include "filter/FilterPrinters.hpp"

#include <limits>

namespace vantry {
namespace {

using Kind = DataDecision::Kind;

// The three listed names each get one choice. "front" has none, so whatever favour it gets comes
// from being in front. Names missing from choices are slowed, which several tests use.
FilterPolicy activePolicy() {
  FilterPolicy policy;
  policy.active = true;
  policy.choices = {{"allowed", AppChoice::allow},
                    {"blocked", AppChoice::block},
                    {"slowed", AppChoice::slow}};
  policy.frontAppID = "front";
  return policy;  // 50,000,000 burst, 15,000 per second
}

// Sets only the identity and the QUIC flag. A test that needs another fact changes it on the
// returned value.
FlowFacts factsFor(std::optional<std::string> appID, bool isQUIC = false) {
  FlowFacts facts;
  facts.appID = std::move(appID);
  facts.isQUIC = isQUIC;
  return facts;
}

TEST(SlowBucketTest, StartsFullRefillsToCapacityAndIgnoresBackwardClock) {
  // The arguments are capacity, refill per second, the most seconds of debt, and the current time.
  SlowBucket bucket(1000, 100, 10, 5);
  EXPECT_EQ(bucket.level, 1000);
  EXPECT_EQ(bucket.updated, 5);
  bucket.spend(1500, 5);
  EXPECT_EQ(bucket.balance(5), -500);
  // 1000 - 1500 leaves a debt of 500, which takes 5 seconds to repay at 100 per second.
  EXPECT_DOUBLE_EQ(bucket.secondsOfDebt(5), 5);
  EXPECT_EQ(bucket.balance(4), -500);  // backwards: neither drains nor refills
  EXPECT_EQ(bucket.updated, 5);
  // Two seconds after the spend, 200 of the 500 owed have come back.
  EXPECT_EQ(bucket.balance(7), -300);
  EXPECT_EQ(bucket.balance(100), 1000);  // never above capacity
  EXPECT_EQ(bucket.secondsOfDebt(100), 0);
}

TEST(SlowBucketTest, DebtIsBoundedByMaxDebtSecondsUnlessInfinite) {
  SlowBucket bounded(0, 100, 10, 0);
  bounded.spend(1'000'000, 0);
  // The floor is refill times the debt limit: 100 * 10 = 1000. The rest of the million is
  // forgiven, so one huge piece cannot stall an application for hours.
  EXPECT_EQ(bounded.level, -1000);

  SlowBucket unbounded(0, 100, std::numeric_limits<double>::infinity(), 0);
  unbounded.spend(1'000'000, 0);
  EXPECT_EQ(unbounded.level, -1'000'000);

  // Zero times infinity is NaN in floating point, so a floor worked out as a plain product would
  // spoil the level. It must still come out as 10 - 20 = -10.
  SlowBucket neverRefills(10, 0, std::numeric_limits<double>::infinity(), 0);
  neverRefills.spend(20, 0);
  EXPECT_EQ(neverRefills.level, -10);
  EXPECT_EQ(neverRefills.secondsOfDebt(1), 0);  // no refill: no meaningful wait
}

// The window includes both ends, 100 and 130. A time before the policy was set, such as 99, does
// not count as fresh either.
TEST(FlowGateTest, PolicyIsFreshForThirtySecondsFromWhenItWasSet) {
  FlowGate gate;
  EXPECT_FALSE(gate.isActive(0));
  gate.setPolicy(activePolicy(), 100);
  struct Case {
    double now;
    bool active;
  } cases[] = {{100, true}, {130, true}, {130.001, false}, {99, false}};
  for (auto c : cases) {
    SCOPED_TRACE(c.now);
    EXPECT_EQ(gate.isActive(c.now), c.active);
  }
  // This policy is fresh at 100 but switched off, and isActive needs both.
  gate.setPolicy(FilterPolicy::inactive(), 100);
  EXPECT_FALSE(gate.isActive(100));
}

// The gate fails open. With no policy, or with one that has gone stale, even a blocked application
// gets through, and data answers allowRest instead of judging the single piece.
TEST(FlowGateTest, WithoutFreshPolicyEverythingIsAllowed) {
  FlowGate gate;
  EXPECT_EQ(gate.newFlow(factsFor("blocked"), 1), NewFlowDecision::allow);
  EXPECT_EQ(gate.data("blocked", 100, true, false, 1), DataDecision::allowRest());

  gate.setPolicy(activePolicy(), 10);
  // Set at 10, the policy holds up to 40, so 41 is just past it.
  EXPECT_EQ(gate.newFlow(factsFor("blocked"), 41), NewFlowDecision::allow);
  EXPECT_EQ(gate.data("blocked", 100, true, false, 41), DataDecision::allowRest());
}

// The application is one that would be refused, so an allow can only come from the missing
// identity or from the one flag that is set.
TEST(FlowGateTest, UnidentifiedSystemAndLocalFlowsAreAllowedEvenWhenBlocked) {
  FlowGate gate;
  gate.setPolicy(activePolicy(), 0);
  EXPECT_EQ(gate.newFlow(factsFor(std::nullopt), 1), NewFlowDecision::allow);
  for (int flag = 0; flag < 3; ++flag) {
    // Built anew on each pass, so exactly one of the three flags is true at a time.
    FlowFacts facts = factsFor("blocked");
    facts.isAppleService = flag == 0;
    facts.isNetworkExtension = flag == 1;
    facts.remoteIsLocal = flag == 2;
    SCOPED_TRACE(flag);
    EXPECT_EQ(gate.newFlow(facts, 1), NewFlowDecision::allow);
  }
  // An exempt flow leaves no trace in the blocked list.
  EXPECT_TRUE(gate.status(1).blocked.empty());
}

TEST(FlowGateTest, BlockedAppIsRefusedAndDroppedAndListedForFiveSeconds) {
  FlowGate gate;
  gate.setPolicy(activePolicy(), 0);
  EXPECT_EQ(gate.newFlow(factsFor("blocked"), 1), NewFlowDecision::refuse);
  EXPECT_EQ(gate.data("blocked", 10, true, false, 2), DataDecision::drop());
  // More than five seconds after the refusal at 1, so the drop at 2 must have renewed the entry.
  // It then ends at 2 + 5 = 7, with 7 itself already outside.
  EXPECT_EQ(gate.status(6.9).blocked, std::vector<std::string>{"blocked"});
  EXPECT_TRUE(gate.status(7).blocked.empty());
  EXPECT_FALSE(gate.bucket("blocked"));
}

TEST(FlowGateTest, AllowedAppIsGatedAndPassedWithoutABucket) {
  FlowGate gate;
  gate.setPolicy(activePolicy(), 0);
  EXPECT_EQ(gate.newFlow(factsFor("allowed", true), 1), NewFlowDecision::gate);
  // Three pieces of 100,000,000 bytes would far exceed the burst of 50,000,000 if they were
  // counted.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(gate.data("allowed", 100'000'000, true, false, 1), DataDecision::pass());
  }
  EXPECT_FALSE(gate.bucket("allowed"));
  EXPECT_TRUE(gate.status(1).slowed.empty());
}

TEST(FlowGateTest, UnlistedAppSpendsItsBurstThenIsHeldForAtMostTenSeconds) {
  FlowGate gate;
  gate.setPolicy(activePolicy(), 0);
  // Spending the burst exactly leaves a level of 0, which is not yet debt, so the piece passes.
  EXPECT_EQ(gate.data("unlisted", 50'000'000, true, false, 1), DataDecision::pass());
  // 150,000 bytes over at 15,000 per second is exactly the ten-second limit.
  EXPECT_EQ(gate.data("unlisted", 150'000, true, false, 1), DataDecision::hold(10));
  // The debt is already at its floor, so another million bytes neither deepens it nor lengthens
  // the hold.
  EXPECT_EQ(gate.data("unlisted", 1'000'000, true, false, 1), DataDecision::hold(10));
  EXPECT_EQ(gate.bucket("unlisted")->level, -150'000);
  EXPECT_EQ(gate.status(1).slowed, std::vector<std::string>{"unlisted"});
  // Five seconds of refill pay back half the debt.
  EXPECT_EQ(gate.data("unlisted", 0, true, false, 6), DataDecision::hold(5));
}

TEST(FlowGateTest, SmallDebtIsHeldForTheShortestHold) {
  FlowGate gate;
  gate.setPolicy(activePolicy(), 0);
  // 15 bytes over at 15,000 per second is 0.001 s of debt; 300 bytes over is 0.02 s,
  // held as it is.
  EXPECT_EQ(gate.data("slowed", 50'000'015, true, false, 0), DataDecision::hold(FlowGate::minHold));
  // No time has passed, so this piece adds to the same debt: 15 + 285 = 300 bytes.
  EXPECT_EQ(gate.data("slowed", 285, true, false, 0), DataDecision::hold(0.02));
}

TEST(FlowGateTest, NegativeBytesCountAsNothing) {
  FlowGate gate;
  gate.setPolicy(activePolicy(), 0);
  // Were the count taken as it stands, spending it would lift the level above the 50,000,000
  // capacity. The bucket is still created, but it stays exactly full.
  EXPECT_EQ(gate.data("slowed", -5'000'000'000, true, false, 0), DataDecision::pass());
  EXPECT_EQ(gate.bucket("slowed")->level, 50'000'000);
}

TEST(FlowGateTest, PieceThatCannotBeHeldIsPassedButStillCountsAsSlowed) {
  FlowGate gate;
  gate.setPolicy(activePolicy(), 0);
  // The piece overdraws the bucket by 10,000,000 bytes and still passes; the spending is recorded
  // all the same. The debt is capped at ten seconds, yet the application stays listed beyond that,
  // until just before 15.
  EXPECT_EQ(gate.data("slowed", 60'000'000, false, true, 0), DataDecision::pass());
  EXPECT_EQ(gate.status(14.9).slowed, std::vector<std::string>{"slowed"});
  EXPECT_TRUE(gate.status(15).slowed.empty());
}

TEST(FlowGateTest, FrontAppIsNeverCountedOrRefused) {
  FlowGate gate;
  gate.setPolicy(activePolicy(), 0);
  EXPECT_EQ(gate.data("front", 100'000'000, true, false, 0), DataDecision::pass());
  EXPECT_FALSE(gate.bucket("front"));
  // As a QUIC flow this is the kind that may be refused for debt, and being in front prevents it.
  EXPECT_EQ(gate.newFlow(factsFor("front", true), 0), NewFlowDecision::gate);
}

TEST(FlowGateTest, QuicFlowIsRefusedOnlyWhileItsAppIsInDebt) {
  FlowGate gate;
  FilterPolicy policy = activePolicy();
  gate.setPolicy(policy, 0);
  EXPECT_EQ(gate.newFlow(factsFor("slowed", true), 0), NewFlowDecision::gate);  // no bucket
  // Leaves a debt of 150,000 bytes, ten seconds' worth. At 1 there are still 135,000 owed, and by
  // 11 it is repaid.
  gate.data("slowed", 50'150'000, true, true, 0);
  EXPECT_EQ(gate.newFlow(factsFor("slowed", false), 1), NewFlowDecision::gate);  // TCP
  EXPECT_EQ(gate.newFlow(factsFor("slowed", true), 1), NewFlowDecision::refuse);
  EXPECT_EQ(gate.status(1).slowed, std::vector<std::string>{"slowed"});
  EXPECT_EQ(gate.newFlow(factsFor("slowed", true), 11), NewFlowDecision::gate);  // repaid

  // The same application in front is gated even in debt.
  gate.data("slowed", 1'000'000, true, true, 12);
  policy.frontAppID = "slowed";
  // Changing only the front application keeps the bucket and its debt, so the gate decision below
  // comes from being in front and not from a fresh bucket.
  gate.setPolicy(policy, 12);
  EXPECT_EQ(gate.newFlow(factsFor("slowed", true), 12), NewFlowDecision::gate);
}

// Only a change in the figures a bucket was built with, or an inactive policy, throws it away. If
// other changes did so too, each switch of the front application would hand out a new burst.
TEST(FlowGateTest, BucketsSurviveChoiceChangesButNotNewRatesOrInactivity) {
  FlowGate gate;
  FilterPolicy policy = activePolicy();
  gate.setPolicy(policy, 0);
  gate.data("slowed", 60'000'000, false, false, 0);
  gate.newFlow(factsFor("blocked"), 0);

  policy.frontAppID = "other";
  policy.choices["new"] = AppChoice::allow;
  gate.setPolicy(policy, 1);
  EXPECT_TRUE(gate.bucket("slowed"));

  policy.burstBytes = 1;
  gate.setPolicy(policy, 2);
  EXPECT_FALSE(gate.bucket("slowed"));
  EXPECT_EQ(gate.status(2).slowed, std::vector<std::string>{"slowed"});  // time maps stay

  // Makes a new bucket, because the last change removed it and the next check would otherwise pass
  // without proving anything. The same is done again before the inactive policy.
  gate.data("slowed", 10, false, false, 2);
  policy.slowBytesPerSecond = 1;
  gate.setPolicy(policy, 3);
  EXPECT_FALSE(gate.bucket("slowed"));

  gate.data("slowed", 10, false, false, 3);
  gate.setPolicy(FilterPolicy::inactive(), 4);
  EXPECT_FALSE(gate.bucket("slowed"));
  // The blocked entry from 0 would still be listed at 4, so the empty status comes from the
  // inactive policy and not from entries running out.
  EXPECT_EQ(gate.status(4), FilterStatus::empty());
}

TEST(FlowGateTest, NewBucketUsesTheCurrentBurstAndRate) {
  FlowGate gate;
  FilterPolicy policy = activePolicy();
  policy.burstBytes = 1000;
  policy.slowBytesPerSecond = 100;
  gate.setPolicy(policy, 0);
  EXPECT_EQ(gate.data("slowed", 1000, true, false, 0), DataDecision::pass());
  // The first piece used the whole burst, so all 200 bytes are debt: 200 / 100 = 2 seconds.
  EXPECT_EQ(gate.data("slowed", 200, true, false, 0), DataDecision::hold(2));
  SlowBucket bucket = *gate.bucket("slowed");
  EXPECT_EQ(bucket.capacity, 1000u);
  EXPECT_EQ(bucket.refillPerSecond, 100u);
  EXPECT_EQ(bucket.maxDebtSeconds, 10);
}

TEST(FlowGateTest, StatusListsAreSorted) {
  FlowGate gate;
  FilterPolicy policy = activePolicy();
  policy.choices = {{"b", AppChoice::block}, {"a", AppChoice::block}, {"c", AppChoice::block}};
  gate.setPolicy(policy, 0);
  for (const char* id : {"c", "a", "b"}) gate.data(id, 1, true, false, 0);
  // These names have no choice and are slowed, and 60,000,000 bytes overdraw the default burst.
  // Both groups are fed out of order so that a list kept in order of arrival would fail.
  for (const char* id : {"z", "x", "y"}) gate.data(id, 60'000'000, false, false, 0);
  FilterStatus status = gate.status(0);
  EXPECT_EQ(status.blocked, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(status.slowed, (std::vector<std::string>{"x", "y", "z"}));
}

}  // namespace
}  // namespace vantry

namespace vantry {
namespace {

TEST(FlowGateRatesTest, EachAppIsSlowedWithItsOwnFiguresAndKeepsItsBucketWhileTheyStay) {
  FlowGate gate;
  FilterPolicy policy = activePolicy();
  policy.burstBytes = 1000;
  policy.slowBytesPerSecond = 100;
  policy.rates = {{"own", AppRate{5000, 400, std::nullopt}}, {"rateOnly", AppRate{std::nullopt, 50, std::nullopt}}};
  gate.setPolicy(policy, 0);
  // Each application first spends exactly its own burst, so the next piece is debt in full and its
  // hold shows the refill rate directly.
  gate.data("own", 5000, true, false, 0);
  gate.data("rateOnly", 1000, true, false, 0);
  gate.data("slowed", 1000, true, false, 0);
  EXPECT_EQ(gate.data("own", 800, true, false, 0), DataDecision::hold(2)) << "800 bytes at 400 per second";
  EXPECT_EQ(gate.data("rateOnly", 100, true, false, 0), DataDecision::hold(2)) << "100 bytes at 50 per second";
  EXPECT_EQ(gate.data("slowed", 200, true, false, 0), DataDecision::hold(2)) << "200 bytes at the global 100";
  EXPECT_EQ(gate.bucket("rateOnly")->capacity, 1000u) << "no own burst: the global one";

  policy.rates["own"].slowBytesPerSecond = 800;
  gate.setPolicy(policy, 1);
  EXPECT_FALSE(gate.bucket("own")) << "its rate changed";
  EXPECT_TRUE(gate.bucket("rateOnly"));
  EXPECT_TRUE(gate.bucket("slowed"));

  // Without its entry this application moves from 50 to the global 100 per second. What counts is
  // the figure that results, so removing an entry drops the bucket just as editing it does, while
  // "slowed" keeps the same figures and its bucket.
  policy.rates.erase("rateOnly");
  gate.setPolicy(policy, 2);
  EXPECT_FALSE(gate.bucket("rateOnly")) << "back to the global rate";
  EXPECT_TRUE(gate.bucket("slowed"));
}

}  // namespace
}  // namespace vantry

namespace vantry {
namespace {

constexpr auto in = FlowDirection::inbound;
constexpr auto out = FlowDirection::outbound;

// Burst 1,000 bytes, downloads at 100 per second, uploads at 50.
FilterPolicy splitPolicy() {
  // The three figures differ, so a result shows which one was used.
  FilterPolicy policy = activePolicy();
  policy.burstBytes = 1000;
  policy.slowBytesPerSecond = 100;
  policy.uploadBytesPerSecond = 50;
  return policy;
}

TEST(FlowGateDirectionsTest, WithAnUploadRateEachDirectionSpendsItsOwnBurstAtItsOwnRate) {
  FlowGate gate;
  gate.setPolicy(splitPolicy(), 0);
  EXPECT_EQ(gate.data("slowed", 1000, true, false, 0, in), DataDecision::pass());
  EXPECT_EQ(gate.data("slowed", 1000, true, false, 0, out), DataDecision::pass())
      << "the download's burst is spent, the upload's is not";
  EXPECT_EQ(gate.data("slowed", 100, true, false, 0, in), DataDecision::hold(1)) << "100 bytes at 100 per second";
  EXPECT_EQ(gate.data("slowed", 100, true, false, 0, out), DataDecision::hold(2)) << "100 bytes at 50 per second";
  EXPECT_EQ(gate.bucket("slowed")->refillPerSecond, 100u);
  EXPECT_EQ(gate.uploadBucket("slowed")->refillPerSecond, 50u);
  // Both buckets are in debt, but the application is listed once.
  EXPECT_EQ(gate.status(0).slowed, std::vector<std::string>{"slowed"});
}

TEST(FlowGateDirectionsTest, WithoutAnUploadRateBothDirectionsShareOneBucketAsBefore) {
  FlowGate gate;
  FilterPolicy policy = splitPolicy();
  policy.uploadBytesPerSecond.reset();
  gate.setPolicy(policy, 0);
  EXPECT_EQ(gate.data("slowed", 600, true, false, 0, in), DataDecision::pass());
  // 600 down and 400 up together use the shared 1000, so the next 100 bytes up are held at the
  // download rate.
  EXPECT_EQ(gate.data("slowed", 400, true, false, 0, out), DataDecision::pass());
  EXPECT_EQ(gate.data("slowed", 100, true, false, 0, out), DataDecision::hold(1)) << "one burst for both";
  EXPECT_FALSE(gate.uploadBucket("slowed"));
}

// An application's own upload rate wins, then the global upload rate. With neither, uploads go
// through the download bucket, at the application's own download rate if it has one. An own
// download rate does not displace a global upload rate, as the fourth case shows: uploads at 50,
// downloads at 300.
TEST(FlowGateDirectionsTest, AnUploadIsMeteredByTheMostSpecificUploadRate) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> globalUpload;
    AppRate own;
    std::optional<std::uint64_t> uploadRefill;  // absent: uploads share the download bucket
    std::uint64_t downloadRefill;
  };
  const Case cases[] = {
      {"no upload rate anywhere", std::nullopt, AppRate{}, std::nullopt, 100},
      {"the global upload rate", 50, AppRate{}, 50, 100},
      {"its own download rate covers its uploads", std::nullopt, AppRate{std::nullopt, 300, std::nullopt}, std::nullopt, 300},
      {"the global upload rate over its own download rate", 50, AppRate{std::nullopt, 300, std::nullopt}, 50, 300},
      {"its own upload rate over the global one", 50, AppRate{std::nullopt, std::nullopt, 20}, 20, 100},
      {"its own upload rate alone", std::nullopt, AppRate{std::nullopt, std::nullopt, 20}, 20, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlowGate gate;
    FilterPolicy policy = splitPolicy();
    policy.uploadBytesPerSecond = c.globalUpload;
    // An empty AppRate means no entry at all, so those cases test an application that rates does
    // not mention.
    if (c.own != AppRate{}) policy.rates["app"] = c.own;
    gate.setPolicy(policy, 0);
    // One byte each way at the same instant, so no refill blurs the count. From a burst of 1000,
    // the download bucket ends at 999 if uploads have their own and at 998 if they share it.
    gate.data("app", 1, true, false, 0, out);
    gate.data("app", 1, true, false, 0, in);
    ASSERT_TRUE(gate.bucket("app"));
    EXPECT_EQ(gate.bucket("app")->refillPerSecond, c.downloadRefill);
    if (c.uploadRefill) {
      ASSERT_TRUE(gate.uploadBucket("app"));
      EXPECT_EQ(gate.uploadBucket("app")->refillPerSecond, *c.uploadRefill);
      EXPECT_EQ(gate.bucket("app")->level, 999) << "only the download was spent from it";
    } else {
      EXPECT_FALSE(gate.uploadBucket("app"));
      EXPECT_EQ(gate.bucket("app")->level, 998) << "both pieces were spent from it";
    }
  }
}

TEST(FlowGateDirectionsTest, ChangingOnlyTheUploadRateKeepsTheDownloadBucket) {
  FlowGate gate;
  FilterPolicy policy = splitPolicy();
  gate.setPolicy(policy, 0);
  gate.data("slowed", 1100, true, false, 0, in);
  gate.data("slowed", 1100, true, false, 0, out);
  policy.uploadBytesPerSecond = 80;
  gate.setPolicy(policy, 0);
  ASSERT_TRUE(gate.bucket("slowed"));
  // 1000 - 1100 = -100, and the clock stands still, so the level must be carried over untouched. A
  // new bucket would start at 1000 and wipe out the debt.
  EXPECT_EQ(gate.bucket("slowed")->level, -100) << "still in debt";
  EXPECT_FALSE(gate.uploadBucket("slowed")) << "its rate changed";
  // Going back to a shared rate leaves the download figures alone, so that bucket stays here too.
  policy.uploadBytesPerSecond.reset();
  gate.setPolicy(policy, 0);
  EXPECT_TRUE(gate.bucket("slowed"));
  EXPECT_FALSE(gate.uploadBucket("slowed"));
}

TEST(FlowGateDirectionsTest, AQuicFlowIsRefusedWhileTheUploadIsInDebt) {
  FlowGate gate;
  gate.setPolicy(splitPolicy(), 0);
  // 500 bytes over at 50 per second is ten seconds of debt. Only the upload side has been used, so
  // the refusal must come from its bucket. At 11 the policy is still fresh, and the answer is
  // gate, not the allow that a stale policy would give.
  gate.data("slowed", 1500, false, true, 0, out);
  EXPECT_EQ(gate.newFlow(factsFor("slowed", true), 0), NewFlowDecision::refuse);
  EXPECT_EQ(gate.newFlow(factsFor("slowed", true), 11), NewFlowDecision::gate) << "the debt is paid by then";
}

}  // namespace
}  // namespace vantry
