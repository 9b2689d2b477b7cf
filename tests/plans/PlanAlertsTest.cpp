/*
 * Checks when a plan's usage should raise an alert. crossedPercents lists the thresholds reached,
 * and evaluate sets them against those already fired to decide which single alert to show and
 * which to mark. A separate pace alert warns when usage so far, projected over the whole cycle,
 * would exceed the allowance. The functions take everything as arguments and the tests store
 * nothing.
 */
#include "plans/PlanAlerts.hpp"

#include <gtest/gtest.h>

#include "support/Saturating.hpp"

namespace vantry {
namespace {

constexpr std::uint64_t GB = 1'000'000'000;
constexpr double kDay = 86400;

using Kinds = std::set<PlanAlertKind>;
constexpr auto p50 = PlanAlertKind::percent50;
constexpr auto p75 = PlanAlertKind::percent75;
constexpr auto p90 = PlanAlertKind::percent90;
constexpr auto pace = PlanAlertKind::pace;

// A threshold counts as reached when 100 * used >= percent * cap. kMaxBytes is odd, so its
// truncated half falls just short of 50 % and one byte more passes it; products rounded to double,
// or wrapped at 64 bits, could not tell the two apart. An allowance of 0 reaches no threshold.
TEST(PlanAlertsTest, CrossedPercentsUseExactProducts) {
  const struct {
    std::uint64_t used, cap;
    Kinds kinds;
  } cases[] = {
      {49'999'999'999, 100 * GB, {}},
      {50 * GB, 100 * GB, {p50}},
      {75 * GB, 100 * GB, {p50, p75}},
      {95 * GB, 100 * GB, {p50, p75, p90}},
      {kMaxBytes, kMaxBytes, {p50, p75, p90}},
      {kMaxBytes / 2, kMaxBytes, {}},  // just under half: 100 * used < 50 * cap exactly
      {kMaxBytes / 2 + 1, kMaxBytes, {p50}},
      {kMaxBytes, 0, {}},
      {0, 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.used) + " of " + std::to_string(c.cap));
    EXPECT_EQ(PlanAlerts::crossedPercents(c.used, c.cap), c.kinds);
  }
}

// A decision holds the alert to show and the set to mark. At 95 GB only 90 % is shown, but 50 %
// and 75 % are marked too, or they would be announced later although usage had long passed them.
TEST(PlanAlertsTest, EvaluateNotifiesTheHighestNewThresholdAndMarksAllNewOnes) {
  const PlanCycle cycle(Date(0), Date(30 * kDay));
  const Date early(kDay);  // too early for the pace rule
  const struct {
    const char* name;
    std::uint64_t used;
    Kinds fired;
    PlanAlertDecision decision;
  } cases[] = {
      {"below half", 49 * GB, {}, {}},
      {"half", 50 * GB, {}, {p50, {p50}}},
      {"next threshold after half", 80 * GB, {p50}, {p75, {p75}}},
      {"a jump marks every threshold passed", 95 * GB, {}, {p90, {p50, p75, p90}}},
      {"all fired", 95 * GB, {p50, p75, p90}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PlanAlerts::evaluate(c.used, 100 * GB, cycle, early, c.fired), c.decision);
  }
  // Day 20 is late enough for the pace rule, so this shows that an allowance of 0 silences both
  // kinds of alert.
  EXPECT_EQ(PlanAlerts::evaluate(kMaxBytes, 0, cycle, Date(20 * kDay), {}), PlanAlertDecision{});
}

// The projection is usage times cycle length over elapsed time: 20 % after 2 of 30 days gives 300
// %, and 30 % after 10 days gives 90 %. Exactly 48 hours is enough. Pace gives way once the
// allowance is used up.
TEST(PlanAlertsTest, PaceNeedsTwoDaysOfHistoryAProjectionOverTheCapAndFiresOnce) {
  const PlanCycle cycle(Date(0), Date(30 * kDay));
  const std::uint64_t cap = 100 * GB;
  const PlanAlertDecision paceAlert{pace, {pace}};
  const struct {
    const char* name;
    std::uint64_t used;
    Date now;
    Kinds fired;
    PlanAlertDecision decision;
  } cases[] = {
      {"47 hours in, 20 %", 20 * GB, Date(47 * 3600), {}, {}},
      {"48 hours in, 20 % projects 300 %", 20 * GB, Date(48 * 3600), {}, paceAlert},
      {"10 days in, 40 % projects 120 %", 40 * GB, Date(10 * kDay), {}, paceAlert},
      {"10 days in, 30 % projects 90 %", 30 * GB, Date(10 * kDay), {}, {}},
      {"percents all fired, 95 %, pace not yet", 95 * GB, Date(10 * kDay), {p50, p75, p90}, paceAlert},
      {"over the cap pace never fires", 100 * GB, Date(10 * kDay), {p50, p75, p90}, {}},
      {"pace already fired", 40 * GB, Date(10 * kDay), {pace}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PlanAlerts::evaluate(c.used, cap, cycle, c.now, c.fired), c.decision);
  }
}

}  // namespace
}  // namespace vantry

namespace vantry {
namespace {

// The optional is dereferenced unchecked, so pass only a percent that PlanAlertKind::percent
// accepts.
PlanAlertKind percentKind(int percent) { return *PlanAlertKind::percent(percent); }

// A plan may keep thresholds of its own; they replace the standard three entirely.
TEST(PlanAlertsTest, APlansOwnPercentsReplaceTheStandardOnes) {
  const PlanCycle cycle(Date(0), Date(30 * 86400.0));
  const std::vector<int> own = {60, 80, 100};
  EXPECT_EQ(PlanAlerts::crossedPercents(79 * GB, 100 * GB, own), (std::set<PlanAlertKind>{percentKind(60)}));
  EXPECT_EQ(PlanAlerts::crossedPercents(100 * GB, 100 * GB, own),
            (std::set<PlanAlertKind>{percentKind(60), percentKind(80), percentKind(100)}));
  EXPECT_TRUE(PlanAlerts::crossedPercents(100 * GB, 100 * GB, {}).empty()) << "no thresholds, no percent alerts";
  // Thresholds out of range are skipped. A 0 taken at face value would count as reached from the
  // first byte.
  EXPECT_TRUE(PlanAlerts::crossedPercents(100 * GB, 100 * GB, {0, 101, -5}).empty());

  // One day in, the pace rule is still silent, so 85 GB yields just the plan's own thresholds: 80
  // is shown, 60 and 80 are marked.
  const PlanAlertDecision jump = PlanAlerts::evaluate(85 * GB, 100 * GB, cycle, Date(86400), {}, own);
  EXPECT_EQ(jump.notify, percentKind(80));
  EXPECT_EQ(jump.mark, (std::set<PlanAlertKind>{percentKind(60), percentKind(80)}));
  EXPECT_EQ(PlanAlerts::evaluate(55 * GB, 100 * GB, cycle, Date(86400), {}, own), PlanAlertDecision{})
      << "50 % is not one of this plan's thresholds";
}

}  // namespace
}  // namespace vantry
