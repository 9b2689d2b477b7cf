// A plan's limit and alert fields as users type them: a refused field leaves the whole
// plan as it was, and a plan reference picks out exactly one plan.
#include "config/PlanEdits.hpp"

#include <gtest/gtest.h>

namespace vantry {
namespace {

// The id and the name differ on purpose: a lookup by "Home" is later checked through the id A1,
// which shows that the name was what matched.
DataPlan homePlan() { return DataPlan("A1", "Home", 100, 1, PlanAttachment::wifi("HomeNet")); }

TEST(PlanEditsTest, ARefusedFieldLeavesTheWholePlanAsItWas) {
  struct Case {
    PlanLimitRequest request;
    std::string refusal;
  };
  // In the first case 50, on and 75 are all acceptable and only the last item fails, so code that
  // stored values while still parsing would break the equality check below.
  const Case cases[] = {
      {{"50", "on", "75,abc"}, "each of --alerts is a percent from 1 to 100, not \"abc\""},
      {{"50", "maybe", std::nullopt}, "--limit-when-ahead takes on or off, not \"maybe\""},
      {{"0", std::nullopt, std::nullopt}, "--limit-at is a percent from 1 to 100 or off, not \"0\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refusal);
    const DataPlan before = homePlan();
    DataPlan plan = before;
    const auto refusal = PlanEdits::applyLimits(plan, c.request);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->reason, c.refusal);
    EXPECT_EQ(plan, before);
  }
  DataPlan plan = homePlan();
  // An empty result means the edit was applied. Spaces around the items are dropped and the list
  // is kept in ascending order, so " 80, 50" is stored as {50, 80}.
  EXPECT_FALSE(PlanEdits::applyLimits(plan, {"90", "on", " 80, 50"}));
  EXPECT_EQ(plan.limitAtPercent, 90);
  EXPECT_TRUE(plan.limitWhenAhead);
  EXPECT_EQ(plan.alertPercents, (std::vector<int>{50, 80}));
}

TEST(PlanEditsTest, APlanIsPickedByItsIdOrItsOneName) {
  Config config;
  // Two plans share a name but not an id, so "Phone" is ambiguous while "C3" is not.
  config.plans = {homePlan(), DataPlan("B2", "Phone", 5, 1, PlanAttachment::connection("phone")),
                  DataPlan("C3", "Phone", 5, 1, PlanAttachment::connection("other"))};
  const auto byName = PlanEdits::onePlan(config, "Home");
  ASSERT_TRUE(std::holds_alternative<DataPlan*>(byName));
  EXPECT_EQ(std::get<DataPlan*>(byName)->id, "A1");
  const auto byID = PlanEdits::onePlan(config, "C3");
  ASSERT_TRUE(std::holds_alternative<DataPlan*>(byID));
  // C3 and B2 have the same name and numbers, so the attachment shows which of them was picked.
  EXPECT_EQ(std::get<DataPlan*>(byID)->attachment, PlanAttachment::connection("other"));
  for (const auto& [ref, reason] : {std::pair{"Phone", "several plans are named Phone; give the plan's id"},
                                    std::pair{"Work", "there is no plan Work"}}) {
    SCOPED_TRACE(ref);
    const auto refused = PlanEdits::onePlan(config, ref);
    ASSERT_TRUE(std::holds_alternative<ConfigRefusal>(refused));
    EXPECT_EQ(std::get<ConfigRefusal>(refused).reason, reason);
  }
}

}  // namespace
}  // namespace vantry
