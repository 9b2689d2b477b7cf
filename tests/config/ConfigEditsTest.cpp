// The editors' rule edits on a configuration value: what a request's texts become, what
// they refuse, and what setting a rule changes and keeps.
#include "config/ConfigEdits.hpp"

#include <gtest/gtest.h>

namespace vantry {
namespace {

// The meter's own application id in these tests. It is handed to both the check and the edit, and
// a request that names it is refused.
constexpr std::string_view kOwn = "proc:vantry";

// A request for APP with ACTION, with `set` filling in the rest.
template <typename Set>
RuleRequest request(const char* app, const char* action, Set set) {
  // Fields that neither the arguments nor `set` fill keep the defaults of RuleRequest.
  RuleRequest request;
  request.appID = app;
  request.action = action;
  set(request);
  return request;
}

// Unwraps a request that is expected to pass. A refusal is recorded as a failure with its reason,
// and a default change is returned so that the calling test can go on instead of throwing out of
// std::get.
RuleChange checked(const RuleRequest& request) {
  auto result = ConfigEdits::checkRule(request, kOwn);
  if (auto* refusal = std::get_if<ConfigRefusal>(&result)) ADD_FAILURE() << refusal->reason;
  return std::holds_alternative<RuleChange>(result) ? std::get<RuleChange>(result) : RuleChange{};
}

TEST(ConfigEditsTest, RuleRequestsThatCannotBeKeptAreRefusedWithTheReason) {
  struct Case {
    RuleRequest request;
    std::string reason;
  };
  // Starts from a request for curl with a known action, so each case spoils one field and the
  // reason can be traced to that field.
  const auto with = [](auto set) { return request("proc:curl", "block", set); };
  const std::vector<Case> cases = {
      {with([](auto& r) { r.action = "stop"; }), "unknown action \"stop\" (use allow, none, quit, pause, custom or block)"},
      {with([](auto& r) { r.appID = std::string(kOwn); }), "proc:vantry is Vantry itself and is never limited"},
      {with([](auto& r) { r.allowanceMB = -1; }), "the allowance cannot be negative"},
      {with([](auto& r) { r.enterStep = "shell"; }), "a step is shell:COMMAND, unit:start:NAME or unit:stop:NAME: shell"},
      {with([](auto& r) { r.leaveStep = "macro:x"; }), "unknown step kind \"macro\" (use shell or unit)"},
      {with([](auto& r) { r.rate = "fast"; }),
       "a rate is a number with KB/s, MB/s or GB/s, for example 200KB/s, or same: fast"},
      {with([](auto& r) { r.burst = "0MB"; }), "a burst is a number with KB, MB or GB, for example 20MB, or same: 0MB"},
      {with([](auto& r) { r.cycleAllowance = "lots"; }),
       "a cycle allowance is a number with KB, MB or GB, for example 2GB (0 removes it): lots"},
      {with([](auto& r) { r.network = "  "; }), "the network name is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    const auto result = ConfigEdits::checkRule(c.request, kOwn);
    // Must come before the std::get below, which throws when the variant holds the other
    // alternative. ASSERT leaves the whole test, so the cases after a failed one do not run.
    ASSERT_TRUE(std::holds_alternative<ConfigRefusal>(result));
    EXPECT_EQ(std::get<ConfigRefusal>(result).reason, c.reason);
  }
}

TEST(ConfigEditsTest, ARuleForOneNetworkLeavesTheGeneralRulesAndSameGivesBackTheGlobalFigure) {
  // The edits below build on one another in this one configuration: a general rule, then one for
  // Cafe, then the general rule again, then the removal.
  Config config;
  // KB is a thousand bytes, so "200KB/s" is kept as 200,000 bytes per second.
  ConfigEdits::applyRule(config, checked(request("proc:curl", "none", [](auto& r) { r.rate = "200KB/s"; })), kOwn);
  ASSERT_EQ(config.rules.at("proc:curl").slowBytesPerSecond, 200'000u);

  // Naming a network sends the change to networkRules under that name. The general rule for the
  // same application must not be touched by it.
  ConfigEdits::applyRule(config, checked(request("proc:curl", "block", [](auto& r) { r.network = "Cafe"; })), kOwn);
  EXPECT_EQ(config.networkRules.at("Cafe").at("proc:curl").action, LimitAction::block);
  EXPECT_EQ(config.rules.at("proc:curl").action, LimitAction::none) << "the general rule stays";

  // "same" is no figure of its own: it empties the rule's rate, which then follows the global one.
  ConfigEdits::applyRule(config, checked(request("proc:curl", "none", [](auto& r) { r.rate = "same"; })), kOwn);
  EXPECT_FALSE(config.rules.at("proc:curl").slowBytesPerSecond);

  // removeRule answers nothing on success and a refusal otherwise. Taking away the last rule of
  // Cafe also removes the Cafe entry, so no empty network stays behind in the configuration.
  EXPECT_TRUE(ConfigEdits::removeRule(config, "proc:curl", "Cafe") == std::nullopt);
  EXPECT_FALSE(config.networkRules.contains("Cafe")) << "a network left without rules goes";
  const auto missing = ConfigEdits::removeRule(config, "proc:curl", "Cafe");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->reason, "there is no rule for proc:curl on Cafe");
}

TEST(ConfigEditsTest, AnAllowanceOnAnActionThatCannotStopTheApplicationMakesItPause) {
  struct Case {
    RuleRequest request;
    LimitAction action;
    bool actionChanged;
  };
  // Both kinds of allowance, daily in MB and per cycle as text, turn "none" into pause, while
  // "quit" already stops the application and stays. A cycle allowance of "0" removes the allowance
  // instead of setting one, so "none" stays and no change of action is reported.
  const std::vector<Case> cases = {
      {request("proc:steam", "none", [](auto& r) { r.allowanceMB = 500; }), LimitAction::pause, true},
      {request("proc:steam", "quit", [](auto& r) { r.allowanceMB = 500; }), LimitAction::quit, false},
      {request("proc:steam", "none", [](auto& r) { r.cycleAllowance = "2GB"; }), LimitAction::pause, true},
      {request("proc:steam", "none", [](auto& r) { r.cycleAllowance = "0"; }), LimitAction::none, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.action + " " + c.request.cycleAllowance.value_or("-"));
    // A fresh configuration for each case, so the earlier rule for the same application cannot
    // affect the outcome.
    Config config;
    const RuleEdited edited = ConfigEdits::applyRule(config, checked(c.request), kOwn);
    EXPECT_EQ(edited.rule.action, c.action);
    EXPECT_EQ(edited.actionChanged, c.actionChanged);
    EXPECT_EQ(config.rules.at("proc:steam"), edited.rule) << "the answer is the rule as kept";
  }
}

}  // namespace
}  // namespace vantry
