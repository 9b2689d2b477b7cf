/*
 * Checks how makeFilterPolicy merges a Config, the app rows and the program's own ID and path into
 * one FilterPolicy, and how FrontApp::next picks the front app. The fixture loads a rule for each
 * case of interest plus two global figures; a test then changes config or the arguments and
 * inspects the result. Choices, paths and rates are compared as whole maps in places, so a surplus
 * entry fails as surely as a missing one. The last tests cover per-rule rates, which are sent
 * where they differ from the global figure.
 */
#include <gtest/gtest.h>

#include "filter/PolicyBuilder.hpp"

namespace vantry {
namespace {

// The tests never look at the name, so it simply repeats the ID. A path of std::nullopt gives a
// row that can add nothing to idsByPath.
AppRow rowOf(std::string id, std::optional<std::string> path, AppStatus status = AppStatus::unlimited()) {
  AppRow row;
  row.id = std::move(id);
  row.name = row.id;
  row.path = std::move(path);
  row.status = std::move(status);
  return row;
}

struct PolicyBuilderTest : ::testing::Test {
  Config config;
  void SetUp() override {
    // The rules for freed and self are block rules on purpose: an allow in the result can then
    // come only from the row's status or from the own ID, not from the rule.
    config.rules["com.example.blocked"] = AppRule(LimitAction::block, true, {}, {}, std::nullopt);
    config.rules["com.example.freed"] = AppRule(LimitAction::block, true, {}, {}, std::nullopt);
    config.rules["com.example.allowed"] = AppRule(LimitAction::allow, true, {}, {}, std::nullopt);
    config.rules["com.example.paused"] = AppRule(LimitAction::pause, true, {}, {}, 500'000'000);
    config.rules["com.example.self"] = AppRule(LimitAction::block, true, {}, {}, std::nullopt);
    config.slowBurstBytes = 1234;
    config.slowBytesPerSecond = 99;
  }
};

// Each source overrides the one before it. The rule for com.example.freed says block, its row's
// allowed status turns that into allow, and the own ID is allowed over its block rule. The rows
// also fill idsByPath, where the row without a path leaves no entry and the own path is added
// although no row has it.
TEST_F(PolicyBuilderTest, ChoicesComeFromRulesThenAllowedRowsThenOwnIds) {
  const std::vector<AppRow> rows = {
      rowOf("com.example.freed", "/opt/Freed.app", AppStatus::allowed()),
      rowOf("first", "/opt/shared"),
      rowOf("second", "/opt/shared"),
      rowOf("nopath", std::nullopt),
  };
  const auto policy = makeFilterPolicy(config, true, rows, "com.example.front", "com.example.self",
                                       "/opt/Self.app");
  const AppChoices expected = {
      {"com.example.blocked", AppChoice::block},
      {"com.example.freed", AppChoice::allow},    // the user allowed it for the session
      {"com.example.allowed", AppChoice::allow},
      {"com.example.self", AppChoice::allow},     // never blocked, whatever its rule says
      {"com.local.vantry", AppChoice::allow},
  };
  EXPECT_EQ(policy.choices, expected) << "a pause rule with an allowance adds no choice";
  const AppIDsByPath paths = {
      {"/opt/Freed.app", "com.example.freed"},
      {"/opt/shared", "second"},  // the later row wins
      {"/opt/Self.app", "com.example.self"},
  };
  EXPECT_EQ(policy.idsByPath, paths);
  EXPECT_TRUE(policy.active);
  EXPECT_EQ(policy.frontAppID, "com.example.front");
  EXPECT_EQ(policy.burstBytes, 1234u);
  EXPECT_EQ(policy.slowBytesPerSecond, 99u);
}

// Being inactive clears only the flag: choices and paths are built all the same, so both are
// checked in every one of the four combinations.
TEST_F(PolicyBuilderTest, ActiveOnlyWhileEnforcingWithSlowingOn) {
  struct Case {
    bool enforcing;
    bool slowEnabled;
    bool active;
  } cases[] = {{true, true, true}, {false, true, false}, {true, false, false}, {false, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "enforcing " << c.enforcing << " slow " << c.slowEnabled);
    config.slowEnabled = c.slowEnabled;
    const auto policy = makeFilterPolicy(config, c.enforcing, {rowOf("x", "/x")}, std::nullopt,
                                         std::nullopt, std::nullopt);
    EXPECT_EQ(policy.active, c.active);
    EXPECT_EQ(policy.choices.at("com.example.blocked"), AppChoice::block) << "still filled in";
    EXPECT_EQ(policy.idsByPath.at("/x"), "x");
  }
}

TEST_F(PolicyBuilderTest, EmptyOwnPathAddsNoOverride) {
  const auto policy = makeFilterPolicy(config, true, {}, std::nullopt, "com.example.self", "");
  EXPECT_TRUE(policy.idsByPath.empty());
  const auto withoutID = makeFilterPolicy(config, true, {}, std::nullopt, std::nullopt, "/opt/Self.app");
  EXPECT_TRUE(withoutID.idsByPath.empty());
  EXPECT_EQ(withoutID.choices.at("com.local.vantry"), AppChoice::allow);
}

// With X in front, activating a system overlay or the program itself leaves X in front, while an
// absent activation clears the front app instead of keeping X.
TEST(FrontAppTest, OverlaysAndOwnActivationKeepTheCurrentApp) {
  const std::optional<std::string> x = "X", own = "com.example.self";
  struct Case {
    std::optional<std::string> activated;
    std::optional<std::string> expected;
  } cases[] = {
      {"com.apple.dock", x},
      {"com.apple.Spotlight", x},
      {"com.apple.UserNotificationCenter", x},
      {"com.apple.notificationcenterui", x},
      {"com.apple.controlcenter", x},
      {"com.apple.systemuiserver", x},
      {own, x},
      {std::nullopt, std::nullopt},
      {"Y", "Y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.activated.value_or("(absent)"));
    EXPECT_EQ(FrontApp::next(x, c.activated, own), c.expected);
  }
}

}  // namespace
}  // namespace vantry

namespace vantry {
namespace {

// An entry holds just the figures that differ. The burst of 1234 equals the global one and is left
// empty, and proc:same with 99 differs in nothing, so it gets no entry at all. Readers must
// therefore go through rateFor and burstFor, which fall back to the global figure.
TEST_F(PolicyBuilderTest, OnlyFiguresThatDifferFromTheGlobalOnesTravel) {
  config.rules["proc:curl"] = AppRule(LimitAction::none, true, {}, {}, std::nullopt);
  config.rules["proc:curl"].slowBytesPerSecond = 200'000;
  config.rules["proc:curl"].slowBurstBytes = 1234;  // the global burst
  config.rules["proc:same"] = AppRule(LimitAction::none, true, {}, {}, std::nullopt);
  config.rules["proc:same"].slowBytesPerSecond = 99;
  const FilterPolicy policy = makeFilterPolicy(config, true, {}, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(policy.rates, (AppRates{{"proc:curl", AppRate{std::nullopt, 200'000, std::nullopt}}}));
  EXPECT_EQ(policy.rateFor("proc:curl"), 200'000u);
  EXPECT_EQ(policy.burstFor("proc:curl"), 1234u);
}

// The global upload rate is optional and starts out absent. Once it is 40, the rule with 10
// travels as the third AppRate figure, while the rule with 40 is dropped and uploadRateFor answers
// with the global 40.
TEST_F(PolicyBuilderTest, UploadRatesTravelGloballyAndPerRuleWhereTheyDiffer) {
  EXPECT_FALSE(makeFilterPolicy(config, true, {}, std::nullopt, std::nullopt, std::nullopt).uploadBytesPerSecond)
      << "no upload rate: the filter slows both directions with one";
  config.slowUploadBytesPerSecond = 40;
  config.rules["proc:up"] = AppRule(LimitAction::none, true, {}, {}, std::nullopt);
  config.rules["proc:up"].slowUploadBytesPerSecond = 10;
  config.rules["proc:same"] = AppRule(LimitAction::none, true, {}, {}, std::nullopt);
  config.rules["proc:same"].slowUploadBytesPerSecond = 40;
  const FilterPolicy policy = makeFilterPolicy(config, true, {}, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(policy.uploadBytesPerSecond, 40u);
  EXPECT_EQ(policy.rates, (AppRates{{"proc:up", AppRate{std::nullopt, std::nullopt, 10}}}));
  EXPECT_EQ(policy.uploadRateFor("proc:same"), 40u);
}

}  // namespace
}  // namespace vantry
