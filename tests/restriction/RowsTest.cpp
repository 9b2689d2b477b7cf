/*
 * Checks the steps from measured traffic to what the user reads: rates from successive byte
 * counts, the list of application rows, and the notices about a reached daily cap. The row tests
 * fill the fixture's inputs and then call rows(), which hands them to buildRows. The notice tests
 * build their rows directly, so they do not depend on how buildRows fills them.
 */
#include <gtest/gtest.h>

#include "restriction/AppRow.hpp"
#include "restriction/CapNotice.hpp"
#include "restriction/RateTracker.hpp"

namespace vantry {
namespace {

TEST(RateTrackerTest, RateIsLatestBlockOverTimeSinceThePreviousBlock) {
  RateTracker rates;
  EXPECT_TRUE(rates.bytesPerSecond().empty());
  rates.record({{"a", 100}}, Date(1000));
  EXPECT_TRUE(rates.bytesPerSecond().empty()) << "one block gives no rate";
  // The latest block's bytes are divided by the time since the block before: 300 / (1002 - 1000) =
  // 150. The first block's 100 bytes are not part of it. An application with 0 bytes keeps an
  // entry with rate 0.
  rates.record({{"a", 300}, {"b", 0}}, Date(1002));
  EXPECT_EQ(rates.bytesPerSecond(), (std::map<std::string, double>{{"a", 150}, {"b", 0}}));
  // No time has passed since the last block, so there is nothing to divide by; the earlier rates
  // are dropped rather than kept.
  rates.record({{"a", 300}}, Date(1002));
  EXPECT_TRUE(rates.bytesPerSecond().empty()) << "two blocks at the same time give no rate";
  // Two seconds have passed, but the block names no application, so the result is empty again.
  rates.record({}, Date(1004));
  EXPECT_TRUE(rates.bytesPerSecond().empty());
}

// The inputs of buildRows, empty until a test fills them. Fill them before calling rows().
struct RowsFixture : ::testing::Test {
  Totals totals;
  Config config;
  std::map<std::string, AppStatus> statuses;
  std::map<std::string, double> rates;
  std::map<std::string, std::vector<std::int32_t>> running;
  std::optional<std::string> own;
  std::map<std::string, int> resolverCalls;

  std::vector<AppRow> rows() {
    // The inputs are put together anew on each call. The resolver stands in for a name lookup and
    // knows a single id, so the tests can tell resolved names from ids shown as they are.
    RowInputs inputs{totals, config, statuses, rates, running, own,
                     [this](const std::string& id) -> std::optional<std::string> {
                       ++resolverCalls[id];
                       if (id == "com.example.named") return "Named";
                       return std::nullopt;
                     }};
    return buildRows(inputs);
  }
};

TEST_F(RowsFixture, RowsComeFromWeekTrafficRulesAndStatusesOnly) {
  totals.today = {{"traffic", 5}};
  totals.week = {{"traffic", 50}};
  // "old" is known but has no traffic this week, no rule and no status; being known is not enough
  // for a row.
  totals.known = {{"traffic", AppKey{"traffic", "Traffic", true, "/usr/bin/traffic"}},
                  {"old", AppKey{"old", "Old", false, std::nullopt}}};
  // This id has a rule but no entry in known, so its name has to come from the resolver. The 1000
  // is the daily cap expected in the row.
  config.rules["com.example.named"] = AppRule(LimitAction::pause, true, {}, {}, 1000);
  statuses["status.only"] = AppStatus::quitRefused();
  running["com.example.named"] = {12};

  const auto result = rows();
  ASSERT_EQ(result.size(), 3u) << "an application known only from older traffic has no row";

  // The positions follow the sort order: "traffic" leads with 5 bytes today, and the other two,
  // both at 0, are ordered by name.
  const AppRow& traffic = result[0];
  EXPECT_EQ(traffic.id, "traffic");
  EXPECT_EQ(traffic.name, "Traffic");
  EXPECT_TRUE(traffic.isSystem);
  EXPECT_EQ(traffic.path, "/usr/bin/traffic");
  EXPECT_EQ(traffic.today, 5u);
  EXPECT_EQ(traffic.week, 50u);
  EXPECT_FALSE(traffic.hasRule);
  EXPECT_EQ(traffic.status, AppStatus::unlimited());

  const AppRow& named = result[1];
  EXPECT_EQ(named.id, "com.example.named");
  EXPECT_EQ(named.name, "Named");
  EXPECT_EQ(named.today, 0u);
  EXPECT_EQ(named.rate, 0);
  EXPECT_EQ(named.action, LimitAction::pause);
  EXPECT_TRUE(named.hasRule);
  EXPECT_EQ(named.dailyCapBytes, 1000u);
  EXPECT_TRUE(named.isRunning);

  const AppRow& statusOnly = result[2];
  EXPECT_EQ(statusOnly.name, "status.only") << "an unknown, unresolved id names itself";
  EXPECT_EQ(statusOnly.status, AppStatus::quitRefused());
}

TEST_F(RowsFixture, OrderIsRateThenTodayThenNameThenId) {
  // A default rule gives each id its row, because there is no week traffic here to do it.
  for (auto id : {"a", "b", "c", "d", "e"}) config.rules[id] = AppRule();
  totals.known = {{"a", AppKey{"a", "same", false, {}}}, {"b", AppKey{"b", "same", false, {}}},
                  {"c", AppKey{"c", "Upper", false, {}}}, {"d", AppKey{"d", "lower", false, {}}},
                  {"e", AppKey{"e", "zzz", false, {}}}};
  // The name "zzz" would put e last, so its second place proves that today's bytes come before
  // names. In the same way d, without bytes today, leads by its rate. Names compare with case,
  // which puts "Upper" before "lower".
  totals.today = {{"e", 10}};
  rates = {{"d", 1.0}};
  std::vector<std::string> order;
  for (const auto& row : rows()) order.push_back(row.id);
  // d has a rate, e has today's bytes; then "Upper" < "lower" < "same" (a, b by id).
  EXPECT_EQ(order, (std::vector<std::string>{"d", "e", "c", "a", "b"}));
}

TEST_F(RowsFixture, OwnApplicationRowIsNeverLimitedWhateverItsRule) {
  own = "com.example.self";
  // Block, a cap of 5 bytes and a running pid are all set, so each expectation below shows that an
  // input was ignored for the own application.
  config.rules[*own] = AppRule(LimitAction::block, true, {}, {}, 5);
  running[*own] = {77};
  const auto result = rows();
  // The row itself stays; its limits and its running state are what is left out.
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0].action, LimitAction::none);
  EXPECT_FALSE(result[0].hasRule);
  EXPECT_EQ(result[0].dailyCapBytes, std::nullopt);
  EXPECT_FALSE(result[0].isRunning);
}

TEST(CapNoticeTest, NoticeTextPerAction) {
  struct Case {
    LimitAction action;
    std::optional<std::string> text;
  } cases[] = {
      {LimitAction::quit, "Foo reached its 100 MB for today on limited networks. Vantry asked it to quit."},
      {LimitAction::pause, "Foo reached its 100 MB for today on limited networks. Vantry paused it."},
      {LimitAction::custom,
       "Foo reached its 100 MB for today on limited networks. Vantry started its custom pause."},
      {LimitAction::none, std::nullopt},
      {LimitAction::block, std::nullopt},
      {LimitAction::allow, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(jsonText(c.action)));
    // Megabytes are decimal: 100,000,000 bytes read as "100 MB". Actions that neither pause nor
    // quit the program give no text at all.
    EXPECT_EQ(Presentation::capReachedNotice("Foo", 100'000'000, c.action), c.text);
  }
}

TEST(CapNoticeTest, OnlyRunningCappedLimitedRowsThatAreNotAllowedGetANotice) {
  auto row = [](std::string id, bool running, std::optional<std::uint64_t> cap, AppStatus status,
                LimitAction action) {
    // The name differs from the id, so a notice that printed the id instead would fail the body
    // check.
    AppRow r;
    r.id = id;
    r.name = "N-" + id;
    r.isRunning = running;
    r.dailyCapBytes = cap;
    r.status = status;
    r.action = action;
    return r;
  };
  // Each row between "ok" and "paused" misses one condition: not running, no cap, allowed for now,
  // an action without a notice, or being the own application.
  const std::vector<AppRow> rows = {
      row("ok", true, 1'000'000, AppStatus::quit(), LimitAction::quit),
      row("idle", false, 1'000'000, AppStatus::unlimited(), LimitAction::quit),
      row("nocap", true, std::nullopt, AppStatus::unlimited(), LimitAction::quit),
      row("allowed", true, 1'000'000, AppStatus::allowed(), LimitAction::pause),
      row("block", true, 1'000'000, AppStatus::unlimited(), LimitAction::block),
      row("self", true, 1'000'000, AppStatus::unlimited(), LimitAction::pause),
      row("paused", true, 2'000'000, AppStatus::paused(), LimitAction::pause),
  };
  // "missing" has no row and must be skipped. "paused" comes before "ok" here but after it in the
  // rows, so the result shows which order is kept.
  const auto notices = Presentation::capNotices(
      {"paused", "ok", "idle", "nocap", "allowed", "block", "self", "missing"}, rows, "self");
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0].appID, "paused") << "notices keep the order of reached";
  EXPECT_EQ(notices[0].body, "N-paused reached its 2 MB for today on limited networks. Vantry paused it.");
  EXPECT_EQ(notices[1].appID, "ok");
}

}  // namespace
}  // namespace vantry
