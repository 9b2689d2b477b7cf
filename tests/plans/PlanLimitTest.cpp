/*
 * Checks when a data plan's usage limit applies by passing usage figures and moments in a
 * thirty-day cycle to PlanLimits::evaluate. A table covers the percent switch, the pace switch and
 * their precedence, and a last pair of calls covers a limit lifted by hand.
 */
#include "plans/PlanLimit.hpp"

#include <gtest/gtest.h>

namespace vantry {
namespace {

constexpr std::uint64_t GB = 1'000'000'000;
constexpr double kDay = 86400;

TEST(PlanLimitTest, PercentFirstThenPaceAndNothingWhileLiftedOrWithoutACap) {
  const PlanCycle cycle(Date(0), Date(30 * kDay));
  // The cap is 100 GB unless a row says otherwise, so used gigabytes read as percent. A cap of 0
  // means none: that row uses 200 GB with a limit at 1 percent and still expects nothing.
  const auto plan = [](std::optional<int> percent, bool ahead, double capGB = 100) {
    DataPlan p("home", "Home", capGB, 1, PlanAttachment::wifi("HomeNet"));
    p.limitAtPercent = percent;
    p.limitWhenAhead = ahead;
    return p;
  };
  using Cause = PlanLimit::Cause;
  const struct {
    const char* name;
    DataPlan plan;
    std::uint64_t used;
    double day;
    std::optional<Cause> cause;
  } cases[] = {
      {"below its percent", plan(90, false), 89 * GB, 20, std::nullopt},
      {"at its percent", plan(90, false), 90 * GB, 20, Cause::atPercent},
      {"past the cap with only a percent", plan(90, false), 120 * GB, 20, Cause::atPercent},
      {"percent wins over pace", plan(50, true), 60 * GB, 5, Cause::atPercent},
      {"pace would pass the cap", plan(std::nullopt, true), 40 * GB, 10, Cause::ahead},
      {"pace within the cap", plan(std::nullopt, true), 30 * GB, 10, std::nullopt},
      {"too early for a pace", plan(std::nullopt, true), 30 * GB, 1.5, std::nullopt},
      {"cap passed counts as ahead", plan(std::nullopt, true), 100 * GB, 1, Cause::ahead},
      {"no switch", plan(std::nullopt, false), 200 * GB, 20, std::nullopt},
      {"no cap", plan(1, true, 0), 200 * GB, 20, std::nullopt},
  };
  // Pace projects usage over the cycle: 40 GB by day 10 of 30 leads to 120 GB, past the cap, while
  // 30 GB leads to 90. At day 1.5 no projection is made, but a cap already reached counts even on
  // day 1.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto limit = PlanLimits::evaluate(c.plan, c.used, cycle, Date(c.day * kDay));
    ASSERT_EQ(limit.has_value(), c.cause.has_value());
    if (!limit) continue;
    EXPECT_EQ(limit->cause, *c.cause);
    EXPECT_EQ(limit->planID, "home");
    // A pace limit carries percent 0. The optional is read only for atPercent, because pace rows
    // leave it empty.
    EXPECT_EQ(limit->percent, *c.cause == Cause::atPercent ? *c.plan.limitAtPercent : 0);
  }

  // Lifted by hand until the reset: nothing until that moment, the limit again from it.
  DataPlan lifted = plan(90, false);
  lifted.limitLiftedUntil = cycle.end;
  EXPECT_EQ(PlanLimits::evaluate(lifted, 95 * GB, cycle, Date(29 * kDay)), std::nullopt);
  // The next cycle begins at the very moment the lift ends, and 95 GB is over 90 percent again.
  EXPECT_TRUE(PlanLimits::evaluate(lifted, 95 * GB, PlanCycle(cycle.end, cycle.end + 30 * kDay), cycle.end));
}

}  // namespace
}  // namespace vantry
