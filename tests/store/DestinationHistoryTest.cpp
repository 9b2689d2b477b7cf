// The destinations table: sums per application, hour, flag and host; the bound on hosts
// per hour with the rest as "other"; pruning and clearing; and its place beside the
// usage tables, which it leaves as they are.
#include "store/DestinationHistory.hpp"

#include <gtest/gtest.h>

#include "StoreTestSupport.hpp"
#include "store/UsageStore.hpp"

namespace vantry {
namespace {

// It must be a multiple of 3600: the tests add offsets such as 3599 and rely on staying in the
// same hour.
constexpr double kTen = 1'799'056'800;  // an hour's start

// Hours come back relative to kTen, so expectations read "0" or "3600". The ORDER BY covers the
// whole key because SQL promises no order without it, and every column is text, the flag included.
std::vector<std::vector<std::string>> rowsOf(testing::RawConnection& raw) {
  return raw.rows("SELECT app_id, hour - " + std::to_string(static_cast<std::int64_t>(kTen)) +
                  ", restricted, host, bytes_in, bytes_out FROM destinations ORDER BY app_id, hour, restricted, host");
}

// Two adds fall in the same hour, at +60 and +3599 seconds, and merge into 100 + 50 = 150 in and
// 10 + 5 = 15 out. The add at +3600 opens the next hour, and the restricted one keeps a row of its
// own although hour and host match.
TEST(DestinationHistory, SumsPerApplicationHourFlagAndHost) {
  testing::TempFolder folder;
  UsageStore store(folder.file("usage.sqlite"));
  DestinationHistory history(store);
  history.add({{"web", "video.test", 100, 10}, {"web", "192.0.2.7", 5, 0}, {"mail", "video.test", 1, 1}},
              Date(kTen + 60), false);
  history.add({{"web", "video.test", 50, 5}}, Date(kTen + 3599), false);
  history.add({{"web", "video.test", 7, 0}}, Date(kTen + 3600), false);
  history.add({{"web", "video.test", 3, 3}}, Date(kTen + 30), true);
  // A separate connection sees only committed rows, so this also shows that small adds are in the
  // file while the history is still alive.
  testing::RawConnection raw(folder.file("usage.sqlite"));
  EXPECT_EQ(rowsOf(raw), (std::vector<std::vector<std::string>>{{"mail", "0", "0", "video.test", "1", "1"},
                                                                {"web", "0", "0", "192.0.2.7", "5", "0"},
                                                                {"web", "0", "0", "video.test", "150", "15"},
                                                                {"web", "0", "1", "video.test", "3", "3"},
                                                                {"web", "3600", "0", "video.test", "7", "0"}}));
  // The start, half past the hour, still takes in the hour it falls in, while the end is
  // exclusive: the row at +3600 stays out.
  EXPECT_EQ(history.destinations(Date(kTen + 1800), Date(kTen + 3600), "web"),
            (std::vector<DestinationRecord>{{"web", Date(kTen), false, "192.0.2.7", 5, 0},
                                            {"web", Date(kTen), false, "video.test", 150, 15},
                                            {"web", Date(kTen), true, "video.test", 3, 3}}));
}

// The row with the empty host collects what does not fit. With room for two, c with 9 bytes pushes
// out b with 3, so "other" holds 3; when b comes back with 1 byte it is the smallest again and
// "other" grows to 4.
TEST(DestinationHistory, KeepsTheLargestHostsOfAnHourAndSumsTheRestAsOther) {
  struct Step {
    const char* host;
    std::uint64_t bytes;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::vector<std::vector<std::string>> expected;  // host, bytes in
  };
  const std::vector<Case> cases = {
      {"room for all", {{"a", 5}, {"b", 3}}, {{"a", "5"}, {"b", "3"}}},
      {"a smaller newcomer goes to other", {{"a", 5}, {"b", 3}, {"c", 2}, {"d", 1}}, {{"", "3"}, {"a", "5"}, {"b", "3"}}},
      {"a larger newcomer takes the smallest one's place", {{"a", 5}, {"b", 3}, {"c", 9}},
       {{"", "3"}, {"a", "5"}, {"c", "9"}}},
      {"a kept host goes on adding up", {{"a", 5}, {"b", 3}, {"c", 1}, {"b", 4}}, {{"", "1"}, {"a", "5"}, {"b", "7"}}},
      {"a host once moved to other starts again as a newcomer", {{"a", 5}, {"b", 3}, {"c", 9}, {"b", 1}},
       {{"", "4"}, {"a", "5"}, {"c", "9"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempFolder folder;
    UsageStore store(folder.file("usage.sqlite"));
    DestinationHistory history(store, 2);
    // Each step is an add of its own because the order decides the outcome: a host is weighed
    // against those already kept.
    for (const Step& step : c.steps) history.add({{"web", step.host, step.bytes, 0}}, Date(kTen), false);
    // Another hour and another application have their own room.
    history.add({{"web", "x", 1, 0}, {"web", "y", 1, 0}}, Date(kTen + 3600), false);
    history.add({{"mail", "x", 1, 0}, {"mail", "y", 1, 0}}, Date(kTen), false);
    testing::RawConnection raw(folder.file("usage.sqlite"));
    EXPECT_EQ(raw.rows("SELECT host, bytes_in FROM destinations WHERE app_id = 'web' AND hour = " +
                       std::to_string(static_cast<std::int64_t>(kTen)) + " ORDER BY host"),
              c.expected);
    // Two hosts for mail in the first hour and two for web in the next make 4; a bound shared
    // between hours or applications would have folded some of them into "other".
    EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM destinations WHERE host <> '' AND (app_id = 'mail' OR hour > " +
                         std::to_string(static_cast<std::int64_t>(kTen)) + ")"),
              "4");
  }
}

TEST(DestinationHistory, AWriteTakesABoundedNumberOfRowsTheOldestFirstAndTheRestFollow) {
  testing::TempFolder folder;
  UsageStore store(folder.file("usage.sqlite"));
  // 50 more hosts than one write takes, so the first add has to leave exactly 50 rows waiting.
  const std::size_t count = DestinationHistory::kRowsPerWrite + 50;
  testing::RawConnection raw(folder.file("usage.sqlite"));
  {
    // The bound on hosts equals the number added, so none of them is folded into "other" and each
    // gets a row.
    DestinationHistory history(store, count);
    std::vector<DestinationDelta> many;
    for (std::size_t n = 0; n < count; ++n) many.push_back({"web", "host" + std::to_string(n), 1, 0});
    history.add(many, Date(kTen), false);
    EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM destinations"), std::to_string(DestinationHistory::kRowsPerWrite));
    EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM destinations WHERE host = 'host0'"), "1");
    EXPECT_EQ(history.waiting(), 50u);
    // A waiting row adds up in memory and goes out with the next write.
    history.add({{"web", "host" + std::to_string(count - 1), 4, 0}}, Date(kTen), false);
    EXPECT_EQ(history.waiting(), 0u);
    EXPECT_EQ(raw.scalar("SELECT bytes_in FROM destinations WHERE host = 'host" + std::to_string(count - 1) + "'"), "5");
    // One host beyond the bound adds the "other" row, which makes the final count of rows count +
    // 1. The closing brace then destroys the history before the store it writes to, and the count
    // is taken after that.
    history.add({{"web", "late", 1, 0}}, Date(kTen), false);
  }
  EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM destinations"), std::to_string(count + 1)) << "released, it wrote the rest";
}

// c.test ranks first because its flags are summed, 1 + 50 = 51. The 999 bytes of old.test lie an
// hour before the range and mail's 99 belong to another application, so neither may show; the
// limit of 2 cuts off b.test.
TEST(DestinationHistory, NamesAnApplicationsBusiestHostsWrittenOrWaiting) {
  testing::TempFolder folder;
  UsageStore store(folder.file("usage.sqlite"));
  DestinationHistory history(store);
  history.add({{"web", "a.test", 10, 0}, {"web", "b.test", 5, 5}, {"web", "c.test", 1, 0}, {"mail", "a.test", 99, 0}},
              Date(kTen), false);
  history.add({{"web", "c.test", 50, 0}}, Date(kTen), true);
  history.add({{"web", "old.test", 999, 0}}, Date(kTen - 3600), false);
  using Ranked = std::vector<std::pair<std::string, std::uint64_t>>;
  EXPECT_EQ(history.busiest(Date(kTen), Date(kTen + 3600), "web", 2), (Ranked{{"c.test", 51}, {"a.test", 10}}));
  EXPECT_EQ(history.busiest(Date(kTen), Date(kTen + 3600), "none", 2), Ranked{});
}

TEST(DestinationHistory, PrunesByHourClearsAllAndLeavesTheUsageTablesAlone) {
  testing::TempFolder folder;
  const auto path = folder.file("usage.sqlite");
  std::string usageSchema;
  {
    UsageStore store(path);
    testing::RawConnection raw(path);
    // Taken before the history is constructed, so that anything it changed in the other tables
    // would show in the later comparison. The inner ORDER BY keeps the joined text the same from
    // one read to the next.
    usageSchema = raw.scalar("SELECT group_concat(sql, ';') FROM (SELECT sql FROM sqlite_master WHERE name <> "
                             "'destinations' AND name <> 'destinations_hour' ORDER BY name)");
    DestinationHistory history(store);
    store.add(AppKey{"web", "Web", false, std::nullopt}, 10, 10, Date(kTen), false);
    history.add({{"web", "a", 1, 0}}, Date(kTen), false);
    history.add({{"web", "a", 1, 0}}, Date(kTen + 3600), false);
    // The cutoff lies one second into the second hour, yet that hour's row survives: rows go by
    // the start of the cutoff's hour, and only the hour before it is removed.
    history.prune(Date(kTen + 3601));
    EXPECT_EQ(history.destinations(Date(0), Date(kTen + 7200), std::nullopt),
              (std::vector<DestinationRecord>{{"web", Date(kTen + 3600), false, "a", 1, 0}}));
    history.clear();
    EXPECT_TRUE(history.destinations(Date(0), Date(kTen + 7200), std::nullopt).empty());
    // The 10 + 10 bytes recorded through the store outlast both the pruning and the clearing of
    // destinations.
    EXPECT_EQ(store.totals(Date(kTen)).at("web"), 20u);
  }
  // Opened after the store and the history are gone, so the schema is compared as they left it on
  // disk.
  testing::RawConnection raw(path);
  EXPECT_EQ(raw.scalar("SELECT group_concat(sql, ';') FROM (SELECT sql FROM sqlite_master WHERE name <> "
                       "'destinations' AND name <> 'destinations_hour' ORDER BY name)"),
            usageSchema);
}

TEST(DestinationHistory, AReadOnlyLookAtAnOlderFileFindsNoRowsAndCreatesNothing) {
  testing::TempFolder folder;
  const auto path = folder.file("usage.sqlite");
  { UsageStore store(path); }
  // The file was made by a store alone, with no history ever opened on it, so the destinations
  // table is absent. Read-only access cannot add it, and the query has to answer with an empty
  // list instead of failing.
  UsageStore store(path, StoreAccess::readOnly);
  DestinationHistory history(store);
  EXPECT_TRUE(history.destinations(Date(0), Date(kTen), std::nullopt).empty());
  testing::RawConnection raw(path);
  EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM sqlite_master WHERE name = 'destinations'"), "0");
}

}  // namespace
}  // namespace vantry
