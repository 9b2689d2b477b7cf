/*
 * Checks how a configuration is read from JSON, written back and edited in memory. The reading
 * tests parse a text, hand it to a reader and look at the variant it returns, which holds either
 * the value or an error with a description. The edit tests call methods on a Config value and
 * check both the answer, which tells whether something changed, and the state left behind. Network
 * rules, network marks and data plans are covered the same way. No test here touches a file on
 * disk.
 */
#include "config/Config.hpp"

#include <gtest/gtest.h>

#include "config/AppChoice.hpp"
#include "config/LossyPlan.hpp"

namespace vantry {
namespace {

using nlohmann::json;

// Applies a change to a default configuration, so an expected value names only what differs from
// the defaults. The parameter is a plain function pointer, so the lambdas passed to it cannot
// capture anything.
Config withChange(void (*change)(Config&)) {
  Config config;
  change(config);
  return config;
}

// One text and the configuration it must give.
struct ReadCase {
  const char* name;
  const char* text;
  std::optional<Config> expected;  // absent: the configuration is unreadable
};

// These two plans must stay above kReadCases. The lambdas in that table run while the table is
// being initialized, and objects in one source file are initialized in the order in which they are
// defined.
const DataPlan kHomePlan("p1", "Home", 100, 1, PlanAttachment::wifi("Home"));
const DataPlan kDishPlan("p2", "Dish", 50, 15, PlanAttachment::dish("ut-1"));

// Two kinds of key are told apart. A wrong value in a strict key, such as alertBytes or
// launchAtLogin, makes the whole configuration unreadable; in a lenient one, such as heavyUseBytes
// or showInDock, it only gives the default. A whole number may be written as a float: 3e3 reads as
// 3000, but 1.5 is refused for alertBytes.
const ReadCase kReadCases[] = {
    {"EmptyObjectIsDefault", "{}", Config()},
    {"NullsTakeDefaults",
     R"({"rules": null, "alertBytes": null, "plans": null, "slowEnabled": null})", Config()},
    {"ZeroSlowRateTakesDefault", R"({"slowBytesPerSecond": 0, "slowBurstBytes": 0})", Config()},
    {"ZeroOrTextUploadRateIsNone", R"({"slowUploadBytesPerSecond": 0, "rules": {"a": {"slowUploadBytesPerSecond": "x"}}})",
     withChange([](Config& c) { c.rules["a"] = AppRule(); })},
    {"EmptyOrWrongKindMetricsTextsAreNone", R"({"metricsAddress": "", "metricsTokenFile": 7})", Config()},
    {"UploadRatesAreRead", R"({"slowUploadBytesPerSecond": 7, "rules": {"a": {"slowUploadBytesPerSecond": 5}}})",
     withChange([](Config& c) {
       // The global upload rate and the one inside a rule have the same key but are read
       // separately, here as 7 and 5.
       c.slowUploadBytesPerSecond = 7;
       c.rules["a"].slowUploadBytesPerSecond = 5;
     })},
    {"TextDailyBytesTakesDefault", R"({"alertDailyBytes": "lots"})", Config()},
    {"TextAlertBytesIsUnreadable", R"({"alertBytes": "lots"})", std::nullopt},
    {"NegativeAlertBytesIsUnreadable", R"({"alertBytes": -1})", std::nullopt},
    {"FractionalAlertBytesIsUnreadable", R"({"alertBytes": 1.5})", std::nullopt},
    {"NumberHotspotTriggerIsUnreadable", R"({"hotspotTrigger": 1})", std::nullopt},
    {"TextWindowIsUnreadable", R"({"alertWindowSeconds": "10"})", std::nullopt},
    {"TextLaunchAtLoginIsUnreadable", R"({"launchAtLogin": "yes"})", std::nullopt},
    {"ArrayRulesIsUnreadable", R"({"rules": []})", std::nullopt},
    {"RuleThatIsNotAnObjectIsUnreadable", R"({"rules": {"a": 3}})", std::nullopt},
    {"NotAnObjectIsUnreadable", "[]", std::nullopt},
    {"StrictValuesAreRead",
     R"({"hotspotTrigger": false, "alertBytes": 7, "alertWindowSeconds": 30.5,
         "launchAtLogin": false})",
     withChange([](Config& c) {
       c.hotspotTrigger = false;
       c.alertBytes = 7;
       c.alertWindowSeconds = 30.5;
       c.launchAtLogin = false;
     })},
    {"IntegralFloatCountsAsWholeNumber", R"({"alertBytes": 3e3})",
     withChange([](Config& c) { c.alertBytes = 3000; })},
    {"LenientValuesAreRead",
     R"({"alertDailyBytes": 9, "alertFrontmostFactor": 0, "alertEscalationFactor": 1,
         "heavyUseBytes": 11, "slowEnabled": false, "showInDock": true,
         "slowBurstBytes": 12, "slowBytesPerSecond": 13})",
     withChange([](Config& c) {
       c.alertDailyBytes = 9;
       // Zero is a value in its own right for this factor, and only the negative one in the next
       // case falls back to the default. For the slow rate and burst, zero does take the default.
       c.alertFrontmostFactor = 0;
       c.alertEscalationFactor = 1;
       c.heavyUseBytes = 11;
       c.slowEnabled = false;
       c.showInDock = true;
       c.slowBurstBytes = 12;
       c.slowBytesPerSecond = 13;
     })},
    {"WrongKindLenientValuesTakeDefaults",
     R"({"alertFrontmostFactor": -2, "heavyUseBytes": [], "slowEnabled": "no",
         "showInDock": 1, "ignoredAlertApps": "a", "plans": {}})",
     Config()},
    {"IgnoredAppsAreSortedWithoutRepeats", R"({"ignoredAlertApps": ["b", "a", "b"]})",
     withChange([](Config& c) { c.ignoredAlertApps = {"a", "b"}; })},
    {"IgnoredAppsWithANonTextAreDropped", R"({"ignoredAlertApps": ["b", 1]})", Config()},
    {"EmptyRuleIsDefaultRule", R"({"rules": {"com.a": {}}})",
     withChange([](Config& c) { c.rules["com.a"] = AppRule(); })},
    {"UnknownActionIsNone", R"({"rules": {"com.a": {"action": "explode"}}})",
     withChange([](Config& c) { c.rules["com.a"] = AppRule(); })},
    {"TextRelaunchOnLeaveIsUnreadable", R"({"rules": {"com.a": {"relaunchOnLeave": "no"}}})",
     std::nullopt},
    {"ZeroDailyCapIsNoAllowance",
     R"({"rules": {"com.a": {"action": "quit", "dailyCapBytes": 0}}})",
     withChange([](Config& c) { c.rules["com.a"].action = LimitAction::quit; })},
    {"WrongKindDailyCapIsNoAllowance",
     R"({"rules": {"com.a": {"action": "pause", "dailyCapBytes": "5"}}})",
     withChange([](Config& c) { c.rules["com.a"].action = LimitAction::pause; })},
    {"FullRuleIsRead",
     R"({"rules": {"com.a": {"action": "custom", "relaunchOnLeave": false,
         "enterStep": {"type": "shortcut", "value": "Slow"},
         "leaveStep": {"type": "keyboardMaestro", "value": "Fast"},
         "dailyCapBytes": 500}}})",
     withChange([](Config& c) {
       // The arguments are the action, relaunchOnLeave, the enter step, the leave step and the
       // daily allowance.
       c.rules["com.a"] = AppRule(LimitAction::custom, false, Step::shortcut("Slow"),
                                  Step::keyboardMaestro("Fast"), 500);
     })},
    {"UnitStepsAreReadAsTheyStand",
     R"({"rules": {"com.a": {"action": "custom",
         "enterStep": {"type": "unit", "value": "stop:backup.service"},
         "leaveStep": {"type": "unit", "value": "start:not a unit"}}}})",
     withChange([](Config& c) {
       // Reading does not check that the text names a real unit: "start:not a unit" is kept as
       // written. relaunchOnLeave is missing from the text and reads as true.
       c.rules["com.a"] = AppRule(LimitAction::custom, true, Step{Step::Kind::unit, "stop:backup.service"},
                                  Step{Step::Kind::unit, "start:not a unit"}, std::nullopt);
     })},
    {"UnreadableStepsAreAbsent",
     R"({"rules": {"com.a": {"action": "custom",
         "enterStep": {"type": "telepathy", "value": "x"}, "leaveStep": {"type": "shell"}}}})",
     withChange([](Config& c) { c.rules["com.a"].action = LimitAction::custom; })},
    {"PlansAreReadInOrder",
     R"({"plans": [
         {"id": "p1", "name": "Home", "capGB": 100, "resetDay": 1,
          "attachment": {"type": "wifi", "value": "Home"}},
         {"id": "p2", "name": "Dish", "capGB": 50, "resetDay": 15,
          "attachment": {"type": "dish", "value": "ut-1"}}]})",
     withChange([](Config& c) { c.plans = {kHomePlan, kDishPlan}; })},
    {"PlanOnTheSameWifiOrIdIsDropped",
     R"({"plans": [
         {"id": "p1", "name": "Home", "capGB": 100, "attachment": {"type": "wifi", "value": "Home"}},
         {"id": "p3", "name": "Again", "capGB": 5, "attachment": {"type": "wifi", "value": "Home"}},
         {"id": "p1", "name": "Same id", "capGB": 5, "attachment": {"type": "dish", "value": "x"}},
         {"id": "p2", "name": "Dish", "capGB": 50, "resetDay": 15,
          "attachment": {"type": "dish", "value": "ut-1"}}]})",
     withChange([](Config& c) { c.plans = {kHomePlan, kDishPlan}; })},
    {"UnreadablePlansAreSkipped",
     R"({"plans": [
         {"id": "p0", "name": "Cell", "capGB": 1, "attachment": {"type": "cellular", "value": "x"}},
         {"id": "p4", "capGB": 1, "attachment": {"type": "wifi", "value": "Cafe"}},
         {"id": "p5", "name": "Text cap", "capGB": "1", "attachment": {"type": "wifi", "value": "Bar"}},
         {"id": "p6", "name": "No attachment", "capGB": 1},
         7,
         {"id": "p1", "name": "Home", "capGB": 100, "attachment": {"type": "wifi", "value": "Home"}}]})",
     withChange([](Config& c) { c.plans = {kHomePlan}; })},
};

TEST(ConfigReadingTest, ReadsEachCaseAsExpected) {
  for (const ReadCase& test : kReadCases) {
    SCOPED_TRACE(test.name);
    // json::parse throws on bad syntax, so the texts in the table have to be valid JSON. The
    // unreadable cases are about wrong kinds and ranges of values, not about syntax.
    auto read = Config::fromJson(json::parse(test.text));
    if (test.expected) {
      // The message is only built when the assertion fails, which is when the variant holds the
      // error, so taking the error out here does not throw.
      ASSERT_TRUE(std::holds_alternative<Config>(read))
          << std::get<ConfigReadError>(read).description;
      EXPECT_EQ(std::get<Config>(read), *test.expected);
    } else {
      EXPECT_TRUE(std::holds_alternative<ConfigReadError>(read));
    }
  }
}

TEST(ConfigReadingTest, PlanFieldsAreRepaired) {
  // The reset day is brought into 1 to 31: 45 becomes 31, while 0 and -4 become 1. A missing day
  // or one given as text is 1 as well. The 14-digit day must also give 31, so it has to be limited
  // before it is narrowed to an int. A cap of -3 becomes 0, and a fraction such as 0.5 is kept.
  struct Case {
    const char* planFields;
    int resetDay;
    double capGB;
  } cases[] = {
      {R"("capGB": 10, "resetDay": 45)", 31, 10},
      {R"("capGB": 10, "resetDay": 0)", 1, 10},
      {R"("capGB": 10)", 1, 10},
      {R"("capGB": 10, "resetDay": "3")", 1, 10},
      {R"("capGB": 10, "resetDay": -4)", 1, 10},
      {R"("capGB": 10, "resetDay": 12.0)", 12, 10},
      {R"("capGB": 10, "resetDay": 99999999999999)", 31, 10},
      {R"("capGB": -3, "resetDay": 2)", 2, 0},
      {R"("capGB": 0.5)", 1, 0.5},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.planFields);
    // The opening part ends in a comma, so the fields of a case must not be empty and must not end
    // in a comma of their own.
    auto text = std::string(R"({"id": "p", "name": "n", "attachment": {"type": "wifi", "value": "w"}, )") +
                test.planFields + "}";
    auto read = readDataPlan(json::parse(text));
    ASSERT_TRUE(std::holds_alternative<DataPlan>(read));
    EXPECT_EQ(std::get<DataPlan>(read).resetDay, test.resetDay);
    // An exact comparison is fine here because 0, 0.5 and 10 have exact binary forms.
    EXPECT_EQ(std::get<DataPlan>(read).capGB, test.capGB);
  }
}

// The offending text is repeated in the description, so a user can find it in the configuration.
TEST(ConfigReadingTest, UnknownTypesAreNamedInTheError) {
  auto step = Step::fromJson(json::parse(R"({"type": "telepathy", "value": "x"})"));
  ASSERT_TRUE(std::holds_alternative<ConfigReadError>(step));
  EXPECT_EQ(std::get<ConfigReadError>(step).description, "Unknown step type telepathy");

  auto attachment = readPlanAttachment(json::parse(R"({"type": "cellular", "value": "x"})"));
  ASSERT_TRUE(std::holds_alternative<ConfigReadError>(attachment));
  EXPECT_EQ(std::get<ConfigReadError>(attachment).description, "Unknown attachment type cellular");
}

// Fills rules, network rules, marks, plans and single settings with values of their own, so that a
// key lost or mixed up on the way out or back shows in the final comparison.
TEST(ConfigWritingTest, WritesEveryKeyAndReadsBackEqual) {
  Config config;
  // This rule has an enter step but no leave step, so a present and an absent step are both
  // carried through the round trip.
  config.rules["com.a"] = AppRule(LimitAction::custom, false, Step::shell("echo on"),
                                  std::nullopt, 123);
  config.rules["com.a"].slowBytesPerSecond = 200'000;
  config.rules["com.a"].slowBurstBytes = 20'000'000;
  config.rules["com.a"].slowUploadBytesPerSecond = 50'000;
  config.slowUploadBytesPerSecond = 80'000;
  config.metricsAddress = "192.168.1.20:9464";
  config.metricsTokenFile = "/home/me/.config/vantry/metrics-token";
  config.networkMarks.mark("Phone", NetworkMark::limited);
  config.networkMarks.mark("Home", NetworkMark::unlimited);
  config.networkRules["Phone"]["com.game"] = AppRule(LimitAction::block, true, std::nullopt, std::nullopt, std::nullopt);
  config.rules["com.b"] = AppRule(LimitAction::block, true, std::nullopt, std::nullopt, std::nullopt);
  config.plans = {kHomePlan, kDishPlan};
  config.ignoredAlertApps = {"com.c"};
  // 12.25 has an exact binary form, so the comparison at the end does not depend on rounding.
  config.alertWindowSeconds = 12.25;
  // The largest 64-bit value does not fit a double, which would round it up to 2 to the power 64.
  // It comes back equal only if it stays an integer all the way.
  config.alertBytes = UINT64_MAX;

  json written = config.toJson();
  // The count covers the top-level keys, so a new setting that is written needs this number
  // raised. It is taken before the lookups below because operator[] on a json object that is not
  // const adds a key it does not find.
  EXPECT_EQ(written.size(), 25u);
  EXPECT_EQ(written["metricsAddress"], "192.168.1.20:9464");
  EXPECT_TRUE(written["metricsCertFile"].is_null()) << "named, as null, while absent";
  // Inside a rule, absent steps, rates and allowances are left out altogether, unlike the absent
  // top-level setting above, which is written as null.
  EXPECT_EQ(written["rules"]["com.b"], json::parse(R"({"action": "block", "relaunchOnLeave": true})"));
  EXPECT_EQ(written["rules"]["com.a"]["enterStep"], json::parse(R"({"type": "shell", "value": "echo on"})"));
  EXPECT_EQ(written["plans"][1]["attachment"], json::parse(R"({"type": "dish", "value": "ut-1"})"));
  EXPECT_EQ(written["networkMarks"], json::parse(R"({"Home": "unlimited", "Phone": "limited"})"));
  EXPECT_EQ(written["rules"]["com.a"]["slowBytesPerSecond"], 200'000);
  EXPECT_EQ(written["rules"]["com.a"]["slowUploadBytesPerSecond"], 50'000);
  EXPECT_EQ(written["slowUploadBytesPerSecond"], 80'000);
  EXPECT_EQ(written["networkRules"]["Phone"]["com.game"]["action"], "block");

  // Going through dump and parse tests the text that would be stored, including how numbers are
  // printed, and not just the json value in memory.
  auto read = Config::fromJson(json::parse(written.dump()));
  ASSERT_TRUE(std::holds_alternative<Config>(read));
  EXPECT_EQ(std::get<Config>(read), config);
}

TEST(LimitActionTest, TextsRoundTripInChooserOrder) {
  // The texts stand in the same order as allLimitActions, whose size drives the loop. A new action
  // needs its text added here at the matching place, or the index runs past the end of this array.
  const char* texts[] = {"allow", "none", "quit", "pause", "custom", "block"};
  for (std::size_t i = 0; i < allLimitActions.size(); ++i) {
    EXPECT_EQ(jsonText(allLimitActions[i]), texts[i]);
    EXPECT_EQ(limitActionFromJsonText(texts[i]), allLimitActions[i]);
  }
  // The match is case-sensitive, and an unknown text gives nothing rather than a fallback action.
  EXPECT_EQ(limitActionFromJsonText("Allow"), std::nullopt);
}

TEST(AppRuleTest, AllowanceAndChoiceFollowTheAction) {
  // Each rule is given an allowance of 42, but it counts only for quit, pause and custom. For the
  // chooser, allow and block stand for themselves, and the other four actions all show as slow.
  struct Case {
    LimitAction action;
    bool allowanceInForce;
    AppChoice choice;
  } cases[] = {
      {LimitAction::allow, false, AppChoice::allow}, {LimitAction::none, false, AppChoice::slow},
      {LimitAction::quit, true, AppChoice::slow},    {LimitAction::pause, true, AppChoice::slow},
      {LimitAction::custom, true, AppChoice::slow},  {LimitAction::block, false, AppChoice::block},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(std::string(jsonText(test.action)));
    AppRule rule(test.action, true, std::nullopt, std::nullopt, 42);
    EXPECT_EQ(rule.allowanceInForce(), test.allowanceInForce ? std::optional<std::uint64_t>(42) : std::nullopt);
    EXPECT_EQ(rule.choice(), test.choice);
  }
  // The constructor turns a zero allowance into an absent one, so a rule never starts out with an
  // allowance of zero bytes.
  EXPECT_EQ(AppRule(LimitAction::quit, true, std::nullopt, std::nullopt, 0).dailyCapBytes, std::nullopt);
}

// setAllowance answers whether it changed the configuration, and its last argument is the meter's
// own id, absent here.
TEST(ConfigEditTest, SetAllowanceTurnsAnActionThatCannotStopIntoPause) {
  Config config;
  config.rules["com.a"].action = LimitAction::allow;
  EXPECT_TRUE(config.setAllowance(500'000'000, "com.a", std::nullopt));
  EXPECT_EQ(config.rules["com.a"].action, LimitAction::pause);
  EXPECT_EQ(config.rules["com.a"].dailyCapBytes, 500'000'000u);
  // The same figure again changes nothing, so the answer is false.
  EXPECT_FALSE(config.setAllowance(500'000'000, "com.a", std::nullopt));

  // Quit can already enforce an allowance, so it is kept and not replaced by pause.
  config.rules["com.q"].action = LimitAction::quit;
  EXPECT_TRUE(config.setAllowance(7, "com.q", std::nullopt));
  EXPECT_EQ(config.rules["com.q"].action, LimitAction::quit);
}

TEST(ConfigEditTest, ClearingAnAllowanceKeepsTheRuleAndAddsNone) {
  Config config;
  // Clearing an allowance for an application without a rule must not create one. Zero means the
  // same as no allowance, so both calls answer false and the rules stay empty.
  EXPECT_FALSE(config.setAllowance(std::nullopt, "com.new", std::nullopt));
  EXPECT_FALSE(config.setAllowance(0, "com.new", std::nullopt));
  EXPECT_TRUE(config.rules.empty());

  // Quit and relaunchOnLeave set to false both differ from the default rule, so the comparison
  // below would show it if clearing the allowance reset the rest of the rule.
  config.rules["com.a"] = AppRule(LimitAction::quit, false, std::nullopt, std::nullopt, 9);
  EXPECT_TRUE(config.setAllowance(std::nullopt, "com.a", std::nullopt));
  EXPECT_EQ(config.rules["com.a"], AppRule(LimitAction::quit, false, std::nullopt, std::nullopt, std::nullopt));
  // The allowance is already gone, so clearing it again with zero changes nothing.
  EXPECT_FALSE(config.setAllowance(0, "com.a", std::nullopt));

  // A new application with an allowance gets the default rule with pause.
  EXPECT_TRUE(config.setAllowance(5, "com.b", std::nullopt));
  EXPECT_EQ(config.rules["com.b"], AppRule(LimitAction::pause, true, std::nullopt, std::nullopt, 5));
}

TEST(ConfigEditTest, OwnAndEmptyIdsAreRefused) {
  // This id is passed as the meter's own. "com.local.vantry" is refused too, although it is not
  // the id passed in, so that one is refused whatever the caller names.
  const std::optional<std::string> own = "com.example.meter";
  for (const char* id : {"", "com.example.meter", "com.local.vantry"}) {
    SCOPED_TRACE(id);
    Config config;
    EXPECT_FALSE(config.setAllowance(100, id, own));
    EXPECT_FALSE(config.addApp(id, own));
    EXPECT_TRUE(config.rules.empty());
  }
  Config config;
  // The id refused above is accepted when the caller names no own id, which shows that the refusal
  // came from the argument.
  EXPECT_TRUE(config.addApp("com.example.meter", std::nullopt));
}

TEST(ConfigEditTest, AddAppAddsTheDefaultRuleOnce) {
  Config config;
  config.rules["com.a"].action = LimitAction::block;
  // The application already has a rule, so the call answers false and leaves its block action
  // alone.
  EXPECT_FALSE(config.addApp("com.a", std::nullopt));
  EXPECT_EQ(config.rules["com.a"].action, LimitAction::block);
  EXPECT_TRUE(config.addApp("com.b", std::nullopt));
  EXPECT_EQ(config.rules["com.b"], AppRule());
  // rule() answers a default rule for an unknown application without storing it. Reading through
  // operator[] on the map would add an entry, which the count below rules out.
  EXPECT_EQ(config.rule("com.missing"), AppRule());
  EXPECT_EQ(config.rules.count("com.missing"), 0u);
}

TEST(ConfigEditTest, IgnoredAppsStaySortedAndUnique) {
  Config config;
  config.ignoreAlerts("b");
  config.ignoreAlerts("a");
  // Ignoring "b" a second time must not add a second entry, and "a", though added later, sorts
  // before it.
  config.ignoreAlerts("b");
  EXPECT_EQ(config.ignoredAlertApps, (std::vector<std::string>{"a", "b"}));
  config.unignoreAlerts("a");
  EXPECT_EQ(config.ignoredAlertApps, (std::vector<std::string>{"b"}));
  // Removing an id that is not in the list does nothing.
  config.unignoreAlerts("zzz");
  EXPECT_EQ(config.ignoredAlertApps, (std::vector<std::string>{"b"}));
}

}  // namespace
}  // namespace vantry

namespace vantry {
namespace {

TEST(ConfigNetworkTest, DamagedNetworkEntriesAreDroppedAloneAndTheRestIsKept) {
  // Three of the marks go: "sometimes" is no known mark, 3 is not a text and the third has an
  // empty name. A rule with "yes" for relaunchOnLeave is dropped alone here, while the same fault
  // under the general rules makes the whole configuration unreadable.
  const auto read = Config::fromJson(json::parse(R"({
    "slowBytesPerSecond": 9000,
    "networkMarks": {"Phone": "limited", "Cafe": "sometimes", "Lab": 3, "": "limited", "Home": "unlimited"},
    "networkRules": {
      "Phone": {"com.game": {"action": "block"}, "com.bad": {"relaunchOnLeave": "yes"}, "com.worse": 7},
      "Broken": [1, 2],
      "Empty": {"com.x": "not a rule"}
    },
    "rules": {"com.a": {"action": "pause", "slowBytesPerSecond": 0, "slowBurstBytes": "lots"}}
  })"));
  ASSERT_TRUE(std::holds_alternative<Config>(read));
  const Config& config = std::get<Config>(read);
  EXPECT_EQ(config.slowBytesPerSecond, 9000u);
  EXPECT_EQ(config.networkMarks.marks,
            (std::map<std::string, NetworkMark>{{"Home", NetworkMark::unlimited}, {"Phone", NetworkMark::limited}}));
  // Broken is not an object, and Empty has no readable rule left, so neither network is kept, not
  // even as an empty entry.
  ASSERT_EQ(config.networkRules.size(), 1u);
  EXPECT_EQ(config.networkRules.at("Phone").size(), 1u);
  EXPECT_EQ(config.networkRules.at("Phone").at("com.game").action, LimitAction::block);
  EXPECT_EQ(config.rules.at("com.a").slowBytesPerSecond, std::nullopt) << "0 means the global rate";
  // A rate or burst of the wrong kind leaves the rule in place without a figure of its own, just
  // as zero does.
  EXPECT_EQ(config.rules.at("com.a").slowBurstBytes, std::nullopt);

  // Here the whole section is of the wrong kind, not one entry in it. That must still give the
  // defaults, whereas an array under "rules" is unreadable.
  for (const char* text : {R"({"networkMarks": ["Phone"]})", R"({"networkRules": "Phone"})"}) {
    SCOPED_TRACE(text);
    const auto wrongKind = Config::fromJson(json::parse(text));
    ASSERT_TRUE(std::holds_alternative<Config>(wrongKind)) << "a wrong kind reads as none, not as a damaged file";
    EXPECT_EQ(std::get<Config>(wrongKind), Config());
  }
}

TEST(ConfigNetworkTest, TheCurrentNetworksRulesWinOverTheGeneralOnesMostSpecificNameFirst) {
  // com.game has a general rule and one for Phone, com.video has two network rules but no general
  // one, and com.mail has only a general rule.
  Config config;
  config.rules["com.game"] = AppRule(LimitAction::none, true, std::nullopt, std::nullopt, std::nullopt);
  config.rules["com.mail"] = AppRule(LimitAction::allow, true, std::nullopt, std::nullopt, std::nullopt);
  auto rule = [](LimitAction action) { return AppRule(action, true, std::nullopt, std::nullopt, std::nullopt); };
  config.networkRules["Phone"]["com.game"] = rule(LimitAction::block);
  config.networkRules["Phone"]["com.video"] = rule(LimitAction::quit);
  config.networkRules["u-1"]["com.video"] = rule(LimitAction::pause);

  // The names go from the most specific to the least. For com.video, pause under u-1 therefore
  // wins over quit under Phone, and for com.game, which u-1 does not mention, the rule of Phone
  // still applies.
  const Config onPhone = config.forNetwork({"u-1", "Phone"});
  EXPECT_EQ(onPhone.rule("com.game").action, LimitAction::block);
  EXPECT_EQ(onPhone.rule("com.video").action, LimitAction::pause) << "the uuid is more specific than the name";
  EXPECT_EQ(onPhone.rule("com.mail").action, LimitAction::allow) << "general rules stay where no network rule is";

  const Config elsewhere = config.forNetwork({"Satellite"});
  EXPECT_EQ(elsewhere.rules, config.rules) << "a rule for Phone does nothing on another network";
  // Without any network name the general rules are answered unchanged.
  EXPECT_EQ(config.forNetwork({}).rules, config.rules);
}

TEST(NetworkMarksTest, EditsAnswerWhetherTheyChangedSomething) {
  NetworkMarks marks;
  EXPECT_TRUE(marks.mark("Phone", NetworkMark::limited));
  // Marking again with the same mark is no change, while the other mark in the next call replaces
  // it and counts as one.
  EXPECT_FALSE(marks.mark("Phone", NetworkMark::limited));
  EXPECT_TRUE(marks.mark("Phone", NetworkMark::unlimited));
  // An empty name is refused, in line with reading, which drops such an entry.
  EXPECT_FALSE(marks.mark("", NetworkMark::limited));
  // The names are tried in order. "u-9" has no mark, so the one for "Phone" is found.
  EXPECT_EQ(marks.markFor({"u-9", "Phone"}), NetworkMark::unlimited);
  EXPECT_EQ(marks.markFor({"Cafe"}), std::nullopt);
  EXPECT_TRUE(marks.forget("Phone"));
  EXPECT_FALSE(marks.forget("Phone"));
}

}  // namespace
}  // namespace vantry

namespace vantry {
namespace {

// A plan written before plans could limit or attach to other connections reads with the
// defaults and is written back unchanged; the new settings survive a round trip.
TEST(PlanSettingsTest, OldRecordsReadAsBeforeAndNewSettingsRoundTrip) {
  // Has none of the newer keys: no alert percentages, no limit and no limitWhenAhead.
  const json old = json::parse(
      R"({"id": "p", "name": "Home", "capGB": 10, "resetDay": 3, "attachment": {"type": "wifi", "value": "w"}})");
  auto read = readDataPlan(old);
  ASSERT_TRUE(std::holds_alternative<DataPlan>(read));
  const DataPlan plain = std::get<DataPlan>(read);
  EXPECT_EQ(plain.alertPercents, (std::vector<int>{50, 75, 90}));
  EXPECT_EQ(plain.limitAtPercent, std::nullopt);
  EXPECT_FALSE(plain.limitWhenAhead);
  // Settings at their defaults are not written, so an old record gains no keys. The cap is kept as
  // a floating-point number, but the json library treats 10 and 10.0 as equal.
  EXPECT_EQ(dataPlanJson(plain), old);

  // Each newer setting gets a value other than its default, so that all of them have to be
  // written. One left out would come back as the default and break the comparison below.
  DataPlan phone("q", "Phone", 5, 1, PlanAttachment::device(NetworkDeviceType::usbEthernet));
  phone.alertPercents = {25, 80};
  phone.limitAtPercent = 90;
  phone.limitWhenAhead = true;
  phone.limitLiftedUntil = Date(1'750'000'000);
  const json written = dataPlanJson(phone);
  EXPECT_EQ(written["attachment"], json::parse(R"({"type": "device", "value": "usbEthernet"})"));
  EXPECT_EQ(written["alertPercents"], json::parse("[25, 80]"));
  auto back = readDataPlan(written);
  ASSERT_TRUE(std::holds_alternative<DataPlan>(back));
  EXPECT_EQ(std::get<DataPlan>(back), phone);

  // An attachment to a single connection carries its id as text and must come back the same.
  const DataPlan byConnection("r", "Office", 5, 1, PlanAttachment::connection("77c2-e1"));
  EXPECT_EQ(std::get<DataPlan>(readDataPlan(dataPlanJson(byConnection))), byConnection);
}

TEST(PlanSettingsTest, DamagedSettingsTakeTheirDefaultsAndAnUnknownDeviceIsUnreadable) {
  // The first list becomes 12, 50, 90: it is sorted, the second 50 is dropped, 0 and 101 are out
  // of range, the text "75" is not a number, and 12.0 counts as 12. An empty list stays empty, but
  // a value that is not a list gives the default 50, 75, 90. A limit of 0 percent reads as none,
  // and 100 is accepted.
  const struct {
    const char* fields;
    std::vector<int> percents;
    std::optional<int> limitAt;
    bool ahead;
  } cases[] = {
      {R"("alertPercents": [90, 50, 50, 0, 101, "75", 12.0])", {12, 50, 90}, std::nullopt, false},
      {R"("alertPercents": [])", {}, std::nullopt, false},
      {R"("alertPercents": "50")", {50, 75, 90}, std::nullopt, false},
      {R"("limitAtPercent": 0, "limitWhenAhead": "yes")", {50, 75, 90}, std::nullopt, false},
      {R"("limitAtPercent": 100, "limitWhenAhead": true)", {50, 75, 90}, 100, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    // The fields of a case are joined on after a comma, so they must be a non-empty run of members
    // without a trailing comma.
    const auto text = std::string(R"({"id": "p", "name": "n", "capGB": 1, "attachment": {"type": "wifi", "value": "w"}, )") +
                      c.fields + "}";
    auto read = readDataPlan(json::parse(text));
    ASSERT_TRUE(std::holds_alternative<DataPlan>(read));
    EXPECT_EQ(std::get<DataPlan>(read).alertPercents, c.percents);
    EXPECT_EQ(std::get<DataPlan>(read).limitAtPercent, c.limitAt);
    EXPECT_EQ(std::get<DataPlan>(read).limitWhenAhead, c.ahead);
  }
  // An unknown device has no default to fall back on, so the attachment is an error that names it,
  // unlike the repaired settings above.
  auto device = readPlanAttachment(json::parse(R"({"type": "device", "value": "carrierPigeon"})"));
  ASSERT_TRUE(std::holds_alternative<ConfigReadError>(device));
  EXPECT_EQ(std::get<ConfigReadError>(device).description, "Unknown device type carrierPigeon");
}

}  // namespace
}  // namespace vantry
