/*
 * Pins the JSON form of FilterPolicy and FilterStatus, and the rule for when a change of policy
 * releases holds. A value goes out through toJSON and comes back through fromJSON, which returns
 * either the object or a JsonReadError, so the tests assert the alternative before they call
 * std::get. Optional values that are absent stay out of the text and unknown keys are skipped, so
 * a reader and a writer with different key sets still understand each other. The later tests cover
 * figures per application, where a lookup takes the application's own value first and then the
 * global one.
 */
#include "filter/FilterPolicy.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vantry {
namespace {

// Sets the front application and gives each container entries, but leaves rates and the upload
// rate unset. The key count of six further down depends on that.
FilterPolicy samplePolicy() {
  FilterPolicy policy;
  policy.active = true;
  policy.choices = {{"com.example.mail", AppChoice::allow},
                    {"com.example.video", AppChoice::block},
                    {"proc:curl", AppChoice::slow}};
  policy.idsByPath = {{"/Applications/Mail.app", "com.example.mail"},
                      {"/opt/tools/worker", "tools"}};
  policy.frontAppID = "com.example.editor";
  // The largest 64-bit unsigned value. A double cannot hold it exactly, so a round trip that went
  // through floating point would change it and fail the comparison.
  policy.burstBytes = 18'446'744'073'709'551'615ull;
  policy.slowBytesPerSecond = 15'000;
  return policy;
}

// The smallest text that still has each required key; frontAppID and the rate keys are left out.
// Other tests edit it by key or insert text right after its opening brace, so it must stay an
// object that starts with "{" and has at least one member.
const char* const kValidPolicy = R"({"active":true,"choices":{"a":"allow","b":"block"},
  "idsByPath":{"/x":"a"},"burstBytes":100,"slowBytesPerSecond":10})";

// These two defaults also feed the gate tests, whose holds are worked out from a burst of
// 50,000,000 bytes and a refill of 15,000 per second.
TEST(FilterPolicyTest, InactiveDoesNothingWithDefaultBucket) {
  FilterPolicy inactive = FilterPolicy::inactive();
  EXPECT_FALSE(inactive.active);
  EXPECT_TRUE(inactive.choices.empty());
  EXPECT_TRUE(inactive.idsByPath.empty());
  EXPECT_FALSE(inactive.frontAppID);
  EXPECT_EQ(inactive.burstBytes, 50'000'000u);
  EXPECT_EQ(inactive.slowBytesPerSecond, 15'000u);
}

TEST(FilterPolicyTest, JsonRoundTripKeepsEveryField) {
  // The pair covers both states of the optional front application: set in the sample, absent in
  // the inactive policy.
  for (auto policy : {samplePolicy(), FilterPolicy::inactive()}) {
    auto read = FilterPolicy::fromJSON(policy.toJSON());
    ASSERT_TRUE(std::holds_alternative<FilterPolicy>(read)) << policy.toJSON();
    EXPECT_EQ(std::get<FilterPolicy>(read), policy);
  }
}

// The six keys are active, choices, idsByPath, frontAppID, burstBytes and slowBytesPerSecond. The
// exact count also proves that empty rates and an absent upload rate add no key of their own.
TEST(FilterPolicyTest, WrittenObjectHasTheSixKeysAndOmitsAbsentFront) {
  auto written = nlohmann::json::parse(samplePolicy().toJSON());
  EXPECT_EQ(written["choices"]["com.example.video"], "block");
  EXPECT_EQ(written["idsByPath"]["/opt/tools/worker"], "tools");
  EXPECT_EQ(written["frontAppID"], "com.example.editor");
  // Read as an unsigned 64-bit integer so that the comparison is exact to the last digit.
  EXPECT_EQ(written["burstBytes"].get<std::uint64_t>(), 18'446'744'073'709'551'615ull);
  EXPECT_EQ(written.size(), 6u);

  auto inactive = nlohmann::json::parse(FilterPolicy::inactive().toJSON());
  EXPECT_FALSE(inactive.contains("frontAppID"));
  EXPECT_EQ(inactive.size(), 5u);
}

TEST(FilterPolicyTest, FrontAppMayBeMissingOrNullAndUnknownKeysAreIgnored) {
  struct Case {
    const char* json;
    std::optional<std::string> front;
  } cases[] = {
      {R"({"active":false,"choices":{},"idsByPath":{},"burstBytes":1,"slowBytesPerSecond":2})",
       std::nullopt},
      {R"({"active":false,"choices":{},"idsByPath":{},"frontAppID":null,"burstBytes":1,
           "slowBytesPerSecond":2,"extra":[1,2]})",
       std::nullopt},
      {R"({"active":false,"choices":{},"idsByPath":{},"frontAppID":"x","burstBytes":1,
           "slowBytesPerSecond":2})",
       "x"},
      // An integral number written with a fraction or an exponent is still exact.
      {R"({"active":false,"choices":{},"idsByPath":{},"frontAppID":"y","burstBytes":1.0,
           "slowBytesPerSecond":2e3})",
       "y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto read = FilterPolicy::fromJSON(c.json);
    // A failed assertion leaves the test at once, so std::get below never meets the wrong
    // alternative, which would make it throw.
    ASSERT_TRUE(std::holds_alternative<FilterPolicy>(read));
    EXPECT_EQ(std::get<FilterPolicy>(read).frontAppID, c.front);
  }
}

// Reading is all or nothing: one bad member gives a JsonReadError and no partly filled policy. Two
// cases sit at the edge of the number range. 18446744073709551616 is one more than 64 bits can
// hold. 1e19 would fit, but it is written as a floating-point number beyond the range where
// doubles hold each integer exactly, so it is refused as well.
TEST(FilterPolicyTest, AnyFaultMakesTheWholePolicyUnreadable) {
  // Each case is the valid policy with one fault put in.
  auto withFault = [](const char* key, nlohmann::json value) {
    auto object = nlohmann::json::parse(kValidPolicy);
    // A discarded value is the signal to remove the key. Null cannot play that part, because
    // "active as null" needs a real null written into the object.
    if (value.is_discarded()) {
      object.erase(key);
    } else {
      object[key] = value;
    }
    return object.dump();
  };
  const auto missing = nlohmann::json(nlohmann::json::value_t::discarded);
  struct Case {
    // Owned strings, because withFault returns a temporary and a plain pointer into it would
    // dangle once the table is built.
    std::string name;
    std::string json;
  } cases[] = {
      {"not JSON", "{\"active\":"},
      {"empty", ""},
      {"not an object", "[1,2]"},
      {"missing active", withFault("active", missing)},
      {"missing choices", withFault("choices", missing)},
      {"missing idsByPath", withFault("idsByPath", missing)},
      {"missing burstBytes", withFault("burstBytes", missing)},
      {"missing slowBytesPerSecond", withFault("slowBytesPerSecond", missing)},
      {"active as number", withFault("active", 1)},
      {"active as null", withFault("active", nullptr)},
      {"choices as list", withFault("choices", nlohmann::json::array())},
      {"unknown choice", withFault("choices", {{"a", "pause"}})},
      {"choice as number", withFault("choices", {{"a", 1}})},
      {"capitalised choice", withFault("choices", {{"a", "Allow"}})},
      {"idsByPath value as number", withFault("idsByPath", {{"/x", 3}})},
      {"front as number", withFault("frontAppID", 3)},
      {"negative burst", withFault("burstBytes", -1)},
      {"fractional burst", withFault("burstBytes", 1.5)},
      {"burst as text", withFault("burstBytes", "100")},
      {"rate as bool", withFault("slowBytesPerSecond", true)},
      {"rate too large", R"({"active":true,"choices":{},"idsByPath":{},"burstBytes":1,
                            "slowBytesPerSecond":18446744073709551616})"},
      {"burst past exact doubles", withFault("burstBytes", 1e19)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = FilterPolicy::fromJSON(c.json);
    ASSERT_TRUE(std::holds_alternative<JsonReadError>(read)) << c.json;
    // The error must also say something, so an empty message fails even when the right alternative
    // came back.
    EXPECT_FALSE(std::get<JsonReadError>(read).message.empty());
  }
}

// A change of idsByPath alone does not release holds, while a change of each other field listed
// here does. Without an old policy the answer is false whatever the new one holds, even an
// inactive one. A new field in FilterPolicy needs a decision here and a case of its own.
TEST(FilterPolicyTest, ReleasesHoldsOnlyWhenSomethingButOverridesChanged) {
  FilterPolicy base = samplePolicy();
  // Edits a copy, so base stays as it was and each case differs from it in just the one field
  // named.
  auto changed = [&](auto edit) {
    FilterPolicy p = base;
    edit(p);
    return p;
  };
  struct Case {
    const char* name;
    // An empty value stands for the first policy, when there is nothing to compare with.
    std::optional<FilterPolicy> from;
    FilterPolicy to;
    bool releases;
  } cases[] = {
      {"no old policy", std::nullopt, base, false},
      {"no old policy, anything new", std::nullopt, FilterPolicy::inactive(), false},
      {"same policy", base, base, false},
      {"only idsByPath", base, changed([](auto& p) { p.idsByPath["/new"] = "n"; }), false},
      {"active", base, changed([](auto& p) { p.active = false; }), true},
      {"choices", base, changed([](auto& p) { p.choices["z"] = AppChoice::allow; }), true},
      {"front app", base, changed([](auto& p) { p.frontAppID = "other"; }), true},
      {"front app gone", base, changed([](auto& p) { p.frontAppID.reset(); }), true},
      {"burst", base, changed([](auto& p) { p.burstBytes = 1; }), true},
      {"rate", base, changed([](auto& p) { p.slowBytesPerSecond = 1; }), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FilterPolicy::releasesHolds(c.from, c.to), c.releases);
  }
}

TEST(FilterStatusTest, JsonRoundTripAndBothKeysRequired) {
  FilterStatus status{{"a", "b"}, {"c"}};
  auto read = FilterStatus::fromJSON(status.toJSON());
  ASSERT_TRUE(std::holds_alternative<FilterStatus>(read));
  EXPECT_EQ(std::get<FilterStatus>(read), status);
  // Compares the raw text, so the order of the keys and the lack of spaces count, and empty lists
  // are written out instead of being left away.
  EXPECT_EQ(FilterStatus::empty().toJSON(), R"({"blocked":[],"slowed":[]})");

  // One key missing, then the other, then a wrong element type, a wrong container type and text
  // that is not JSON. Unlike the front application in a policy, neither list may be absent.
  for (const char* bad : {R"({"slowed":[]})", R"({"blocked":[]})",
                          R"({"slowed":[1],"blocked":[]})", R"({"slowed":"a","blocked":[]})",
                          "nonsense"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(std::holds_alternative<JsonReadError>(FilterStatus::fromJSON(bad)));
  }
}

}  // namespace
}  // namespace vantry

namespace vantry {
namespace {

// The two entries differ on purpose: proc:curl has its own burst and rate, proc:wget only a rate.
// Lookups on them show the own value and the fallback side by side.
FilterPolicy policyWithRates() {
  FilterPolicy policy;
  policy.active = true;
  policy.choices = {{"proc:curl", AppChoice::slow}};
  policy.burstBytes = 1'000'000;
  policy.slowBytesPerSecond = 50'000;
  // The members of AppRate are given in the order burst, download rate, upload rate. They are all
  // optional numbers, so swapping two of them still compiles.
  policy.rates = {{"proc:curl", AppRate{20'000'000, 200'000, std::nullopt}}, {"proc:wget", AppRate{std::nullopt, 80'000, std::nullopt}}};
  return policy;
}

TEST(FilterPolicyRatesTest, APolicyFromAnOlderCompanionSlowsEveryAppAtTheGlobalFigures) {
  // Written by a companion that knew no per-application figures.
  auto read = FilterPolicy::fromJSON(kValidPolicy);
  ASSERT_TRUE(std::holds_alternative<FilterPolicy>(read));
  const auto& policy = std::get<FilterPolicy>(read);
  EXPECT_TRUE(policy.rates.empty());
  // The text lists "a" as allowed, yet it gets a rate and a burst. These lookups do not consult
  // choices; they only tell which figures would apply.
  EXPECT_EQ(policy.rateFor("a"), 10u);
  EXPECT_EQ(policy.burstFor("a"), 100u);
}

TEST(FilterPolicyRatesTest, AnOlderFilterFindsTheGlobalFiguresWhereItAlwaysDid) {
  auto written = nlohmann::json::parse(policyWithRates().toJSON());
  // What an older reader sees: every key it requires, with the global figures, and one
  // more key it ignores.
  EXPECT_EQ(written["burstBytes"], 1'000'000);
  EXPECT_EQ(written["slowBytesPerSecond"], 50'000);
  // The absent burst is left out of the entry altogether, not written as null or filled in with
  // the global 1,000,000.
  EXPECT_EQ(written["rates"]["proc:wget"], nlohmann::json::parse(R"({"slowBytesPerSecond": 80000})"));
  // Removing the key gives the view of a reader that does not know it. The rest must then equal
  // the same policy with its rates cleared, so nothing outside "rates" may depend on them.
  written.erase("rates");
  auto withoutRates = FilterPolicy::fromJSON(written.dump());
  ASSERT_TRUE(std::holds_alternative<FilterPolicy>(withoutRates));
  FilterPolicy expected = policyWithRates();
  expected.rates.clear();
  EXPECT_EQ(std::get<FilterPolicy>(withoutRates), expected);
}

TEST(FilterPolicyRatesTest, RatesRoundTripAndAbsentOrUnknownFiguresFallBackOrAreIgnored) {
  auto read = FilterPolicy::fromJSON(policyWithRates().toJSON());
  ASSERT_TRUE(std::holds_alternative<FilterPolicy>(read));
  const auto& policy = std::get<FilterPolicy>(read);
  EXPECT_EQ(policy, policyWithRates());
  EXPECT_EQ(policy.rateFor("proc:curl"), 200'000u);
  EXPECT_EQ(policy.burstFor("proc:curl"), 20'000'000u);
  EXPECT_EQ(policy.rateFor("proc:wget"), 80'000u);
  EXPECT_EQ(policy.burstFor("proc:wget"), 1'000'000u) << "absent burst means the global one";
  // No entry at all falls back just as an entry without the figure does.
  EXPECT_EQ(policy.rateFor("proc:other"), 50'000u);

  // A newer companion may add figures this filter does not know.
  auto newer = FilterPolicy::fromJSON(R"({"active":true,"choices":{},"idsByPath":{},"burstBytes":100,
    "slowBytesPerSecond":10,"rates":{"a":{"slowBytesPerSecond":5,"ceilingBytes":9},"b":{"other":1}},"later":{}})");
  ASSERT_TRUE(std::holds_alternative<FilterPolicy>(newer));
  // "a" keeps its 5 and loses the unknown ceilingBytes. "b" holds nothing but an unknown figure,
  // so it leaves no entry behind. The outer parentheses stop the macro from splitting its
  // arguments at the commas inside the braces.
  EXPECT_EQ(std::get<FilterPolicy>(newer).rates, (AppRates{{"a", AppRate{std::nullopt, 5, std::nullopt}}}));
}

// Zero is refused for the application's own download rate and for both upload rates; a wrong type
// or a negative number is refused too. Leaving a figure out is how a policy says there is none.
TEST(FilterPolicyRatesTest, AWrongFigureMakesThePolicyUnreadable) {
  const char* figures[] = {
      R"("rates":[1])",
      R"("rates":{"a":5})",
      R"("rates":{"a":{"slowBytesPerSecond":"fast"}})",
      R"("rates":{"a":{"slowBytesPerSecond":0}})",
      R"("rates":{"a":{"burstBytes":-1}})",
      R"("rates":{"a":{"uploadBytesPerSecond":0}})",
      R"("uploadBytesPerSecond":0)",
      R"("uploadBytesPerSecond":"slow")",
  };
  for (const char* figure : figures) {
    SCOPED_TRACE(figure);
    // The figure goes in as the last member, after a comma. It has to be well-formed JSON itself,
    // since a syntax slip would also give a JsonReadError and the case would pass without testing
    // the figure.
    const std::string text = std::string(R"({"active":true,"choices":{},"idsByPath":{},"burstBytes":100,)") +
                             R"("slowBytesPerSecond":10,)" + figure + "}";
    EXPECT_TRUE(std::holds_alternative<JsonReadError>(FilterPolicy::fromJSON(text)));
  }
}

TEST(FilterPolicyRatesTest, AChangedRateReleasesHolds) {
  FilterPolicy changed = policyWithRates();
  // Only one number inside one entry changes, from 200,000 to 1, so the comparison has to look
  // into the entries and not just at their keys.
  changed.rates["proc:curl"].slowBytesPerSecond = 1;
  EXPECT_TRUE(FilterPolicy::releasesHolds(policyWithRates(), changed));
  EXPECT_FALSE(FilterPolicy::releasesHolds(policyWithRates(), policyWithRates()));
}

TEST(FilterPolicyRatesTest, UploadRatesRoundTripAndAnOlderFilterKeepsOneRateForBoth) {
  FilterPolicy policy = policyWithRates();
  policy.uploadBytesPerSecond = 30'000;
  policy.rates["proc:curl"].uploadBytesPerSecond = 10'000;
  // An entry with nothing but an upload rate must survive the round trip, and its download rate
  // must still come from the global 50,000.
  policy.rates["proc:up"] = AppRate{std::nullopt, std::nullopt, 5'000};
  auto read = FilterPolicy::fromJSON(policy.toJSON());
  ASSERT_TRUE(std::holds_alternative<FilterPolicy>(read));
  EXPECT_EQ(std::get<FilterPolicy>(read), policy);
  EXPECT_EQ(policy.uploadRateFor("proc:curl"), 10'000u);
  EXPECT_EQ(policy.uploadRateFor("proc:wget"), 30'000u) << "its own download rate, the global upload rate";
  EXPECT_EQ(policy.rateFor("proc:up"), 50'000u) << "an upload rate alone leaves the download rate global";

  // What an older filter reads: the keys it requires carry the download rate, the one it
  // slows both directions with, and the upload keys are ones it ignores.
  auto written = nlohmann::json::parse(policy.toJSON());
  EXPECT_EQ(written["slowBytesPerSecond"], 50'000);
  EXPECT_EQ(written["uploadBytesPerSecond"], 30'000);
  EXPECT_EQ(written["rates"]["proc:up"], nlohmann::json::parse(R"({"uploadBytesPerSecond": 5000})"));

  // A policy from a companion that knows no upload rate: uploads share the one rate.
  auto older = FilterPolicy::fromJSON(policyWithRates().toJSON());
  ASSERT_TRUE(std::holds_alternative<FilterPolicy>(older));
  // proc:curl has its own download rate here, but that is not offered as an upload rate. The empty
  // result tells the caller that uploads have no rate of their own.
  EXPECT_FALSE(std::get<FilterPolicy>(older).uploadRateFor("proc:curl"));
  // Replacing zero characters at position 1 inserts the new member just after the opening brace.
  auto nullUpload = FilterPolicy::fromJSON(std::string(kValidPolicy).replace(1, 0, R"("uploadBytesPerSecond":null,)"));
  ASSERT_TRUE(std::holds_alternative<FilterPolicy>(nullUpload));
  // An explicit null reads the same as a missing key, whereas a zero in this place is an error.
  EXPECT_FALSE(std::get<FilterPolicy>(nullUpload).uploadBytesPerSecond);
}

TEST(FilterPolicyRatesTest, AChangedUploadRateReleasesHolds) {
  FilterPolicy changed = policyWithRates();
  // Goes from no upload rate to one, so setting the optional counts as a change just as a new
  // number does.
  changed.uploadBytesPerSecond = 1;
  EXPECT_TRUE(FilterPolicy::releasesHolds(policyWithRates(), changed));
}

}  // namespace
}  // namespace vantry
