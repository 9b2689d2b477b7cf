/*
 * Checks how a list of app rows gets its order and which rows stay in it. Stored text selects a
 * column, sorted orders by it and settles ties by further keys, and holdingOrder and visibleRows
 * work on an order already given. For the live rate, settledBands carries memory from one call to
 * the next, and sorted takes a map of the same type, so brief rate changes need not move rows.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "presentation/NaturalOrder.hpp"
#include "presentation/RateBandMemory.hpp"
#include "presentation/RowSort.hpp"

namespace vantry::Presentation {
namespace {

AppRow row(std::string id, double rate = 0, std::uint64_t today = 0) {
  AppRow r;
  // The name is copied before the id is moved from; it equals the id unless a test overwrites it.
  r.name = id;
  r.id = std::move(id);
  r.rate = rate;
  r.today = today;
  return r;
}

std::vector<std::string> ids(const std::vector<AppRow>& rows) {
  std::vector<std::string> out;
  for (const AppRow& r : rows) out.push_back(r.id);
  return out;
}

using Ids = std::vector<std::string>;

TEST(RowSortTest, StoredTextsTitlesAndDirections) {
  struct Case {
    RowSort sort;
    const char* stored;
    const char* title;
    bool ascending;
  } cases[] = {{RowSort::app, "app", "App", true},
               {RowSort::limit, "limit", "Limit", true},
               {RowSort::now, "now", "Now", false},
               {RowSort::today, "today", "Today", false},
               {RowSort::week, "week", "7 days", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    EXPECT_EQ(sortColumn(c.stored), c.sort);
    EXPECT_EQ(storedText(c.sort), c.stored);
    EXPECT_EQ(columnTitle(c.sort), c.title);
    EXPECT_EQ(sortHelp(c.sort), std::string("Sort by ") + c.title);
    EXPECT_EQ(defaultAscending(c.sort), c.ascending);
  }
  // Matching is case-sensitive, and text that fits no column falls back to now.
  EXPECT_EQ(sortColumn("Today"), RowSort::now);
  EXPECT_EQ(rowSortFromStoredText(""), std::nullopt);
}

// Rates below 1000 are band 0; from there band n starts at 1000 * 4^(n-1), so 16000 opens band 3.
// Infinity needs an answer of its own, because converting it to an integer is undefined.
TEST(RateBandTest, BandsArePowersOfFour) {
  struct Case {
    double rate;
    std::int64_t band;
  } cases[] = {{0, 0},      {999, 0},     {1000, 1},  {3999, 1},   {4000, 2},
               {15999, 2},  {16000, 3},   {64000, 4}, {-5, 0},     {std::nan(""), 0},
               {std::numeric_limits<double>::infinity(), std::numeric_limits<std::int64_t>::max()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    EXPECT_EQ(rateBand(c.rate), c.band);
  }
}

TEST(RateBandTest, ShownBandChangesOnlyAfterRepeatedDifference) {
  std::map<std::string, RateBandMemory> memory;
  // Each call feeds the previous memory back in, so the order of calls matters. A new row takes
  // its live band at once; 20000 (band 3) must then come three times running to replace band 2.
  auto step = [&](double rate) {
    memory = settledBands(memory, {row("a", rate)}, 3);
    return memory.at("a");
  };
  EXPECT_EQ(step(5000), (RateBandMemory{2, 0}));
  EXPECT_EQ(step(20000), (RateBandMemory{2, 1}));
  EXPECT_EQ(step(20000), (RateBandMemory{2, 2}));
  EXPECT_EQ(step(20000), (RateBandMemory{3, 0}));
  // A return to the shown band in between starts the count again.
  EXPECT_EQ(step(5000), (RateBandMemory{3, 1}));
  EXPECT_EQ(step(20000), (RateBandMemory{3, 0}));
  EXPECT_EQ(step(5000), (RateBandMemory{3, 1}));
  // Rows no longer listed are forgotten.
  memory = settledBands(memory, {row("b", 0)}, 3);
  EXPECT_FALSE(memory.contains("a"));
  EXPECT_EQ(memory.at("b"), (RateBandMemory{0, 0}));
}

TEST(SortedTest, TodayDescendingBreaksTiesByRateThenTodayThenName) {
  // Tied rows are listed the wrong way round, so a sort that merely kept the input order would
  // fail.
  std::vector<AppRow> rows = {row("slow", 10, 500), row("fast", 20, 500), row("b", 0, 100),
                              row("a", 0, 100), row("busy", 0, 900)};
  // busy has the most today; slow/fast tie on today and split on rate; a/b tie on
  // everything but the name.
  EXPECT_EQ(ids(sorted(rows, RowSort::today, false, false, {})), (Ids{"busy", "fast", "slow", "a", "b"}));
  // Tie-breaks ignore the direction.
  EXPECT_EQ(ids(sorted(rows, RowSort::today, true, false, {})), (Ids{"a", "b", "fast", "slow", "busy"}));
}

// The two sets of figures favour different rows: a leads today by 900 to 100, but b leads the
// restricted part by 50 to 1.
TEST(SortedTest, LimitedOnlyUsesRestrictedFigures) {
  AppRow a = row("a", 0, 900), b = row("b", 0, 100);
  a.todayRestricted = 1;
  b.todayRestricted = 50;
  a.week = 10;
  b.weekRestricted = 5;
  EXPECT_EQ(ids(sorted({a, b}, RowSort::today, false, true, {})), (Ids{"b", "a"}));
  EXPECT_EQ(ids(sorted({a, b}, RowSort::today, false, false, {})), (Ids{"a", "b"}));
  EXPECT_EQ(ids(sorted({a, b}, RowSort::week, false, true, {})), (Ids{"b", "a"}));
  EXPECT_EQ(ids(sorted({a, b}, RowSort::week, false, false, {})), (Ids{"a", "b"}));
  EXPECT_EQ(totals(a, true), std::make_pair(std::uint64_t{1}, std::uint64_t{0}));
  EXPECT_EQ(totals(a, false), std::make_pair(std::uint64_t{900}, std::uint64_t{10}));
}

TEST(SortedTest, LimitAscendingPutsAllowAndNoneFirstAndBlockLast) {
  std::vector<AppRow> rows;
  const std::pair<const char*, LimitAction> actions[] = {
      {"blk", LimitAction::block}, {"cus", LimitAction::custom}, {"non", LimitAction::none},
      {"qui", LimitAction::quit},  {"pau", LimitAction::pause},  {"all", LimitAction::allow}};
  for (auto [id, action] : actions) {
    rows.push_back(row(id));
    rows.back().action = action;
  }
  // The actions allow and none share a rank: "all" precedes "non" in both directions, because the
  // name breaks the tie.
  EXPECT_EQ(ids(sorted(rows, RowSort::limit, true, false, {})), (Ids{"all", "non", "pau", "qui", "cus", "blk"}));
  EXPECT_EQ(ids(sorted(rows, RowSort::limit, false, false, {})), (Ids{"blk", "cus", "qui", "pau", "all", "non"}));
}

TEST(SortedTest, NowUsesShownBandsAndSkipsTheRateTieBreak) {
  // Both in band 2 live; within a band today's use decides, not the rate.
  std::vector<AppRow> rows = {row("quick", 15000, 10), row("heavy", 5000, 99), row("idle", 0, 1000)};
  EXPECT_EQ(ids(sorted(rows, RowSort::now, false, false, {})), (Ids{"heavy", "quick", "idle"}));
  // A remembered band outranks the live one.
  std::map<std::string, RateBandMemory> bands = {{"idle", {5, 1}}};
  // Rows missing from the map use their live rate, so heavy and quick stay in band 2, below the
  // remembered 5.
  EXPECT_EQ(ids(sorted(rows, RowSort::now, false, false, bands)), (Ids{"idle", "heavy", "quick"}));
}

// Plain byte order would put "Item 10" before "item 9" and the accented name last.
TEST(SortedTest, AppColumnUsesNaturalOrderOfDisplayNames) {
  std::vector<AppRow> rows = {row("x10"), row("X9"), row("x1"), row("y")};
  rows[0].name = "Item 10";
  rows[1].name = "item 9";
  rows[2].name = "Item 1";
  rows[3].name = "Éclair";
  EXPECT_EQ(ids(sorted(rows, RowSort::app, true, false, {})), (Ids{"y", "x1", "X9", "x10"}));
  EXPECT_EQ(ids(sorted(rows, RowSort::app, false, false, {})), (Ids{"x10", "X9", "x1", "y"}));
}

// NaN compares false with every number, which would break the strict weak ordering a sort relies
// on. All rows tie on today, so the rate decides; app39 has NaN (39 % 3 == 0), which leaves app38
// with the highest rate.
TEST(SortedTest, RatesThatAreNotNumbersKeepTheOrderConsistent) {
  std::vector<AppRow> rows;
  for (int i = 0; i < 40; ++i) rows.push_back(row("app" + std::to_string(i), i % 3 == 0 ? std::nan("") : i, 7));
  std::vector<AppRow> once = sorted(rows, RowSort::today, false, false, {});
  std::vector<AppRow> reversed(rows.rbegin(), rows.rend());
  EXPECT_EQ(ids(sorted(reversed, RowSort::today, false, false, {})), ids(once));
  EXPECT_EQ(once.front().id, "app38");
}

// Case, accents and leading zeros count only when the rest is equal: "Eclair" precedes "éclair",
// yet "éclair" precedes "Ezra". Swapped arguments must give the opposite answer, or sorting would
// be inconsistent.
TEST(NaturalOrderTest, NumbersByValueCaseAndAccentsDoNotDecide) {
  struct Case {
    const char* a;
    const char* b;
  } ascending[] = {
      {"file2", "file10"},   {"a", "B"},          {"b", "C"},         {"Eclair", "éclair"},
      {"éclair", "Ezra"},    {"item 9", "Item 10"}, {"x", "x1"},      {"v1.2", "v1.10"},
      {"007", "8"},          {"Ａpp", "b"},         {"07", "7"},       {"A", "a"},
  };
  for (const Case& c : ascending) {
    SCOPED_TRACE(std::string(c.a) + " < " + c.b);
    EXPECT_TRUE(naturalCompare(c.a, c.b) < 0);
    EXPECT_TRUE(naturalCompare(c.b, c.a) > 0);
  }
  EXPECT_TRUE(naturalCompare("Same", "Same") == 0);
  EXPECT_TRUE(equalIgnoringCase("Straße", "STRASSE"));
  EXPECT_FALSE(equalIgnoringCase("Foo", "Fob"));
}

// Held ids without a row are skipped, a repeated id yields its row once, and the other rows follow
// in their old order.
TEST(HoldingOrderTest, HeldRowsFirstInHeldOrder) {
  std::vector<AppRow> rows = {row("a"), row("b"), row("c")};
  EXPECT_EQ(ids(holdingOrder(rows, std::nullopt)), (Ids{"a", "b", "c"}));
  EXPECT_EQ(ids(holdingOrder(rows, Ids{"c", "a"})), (Ids{"c", "a", "b"}));
  EXPECT_EQ(ids(holdingOrder(rows, Ids{"gone", "b"})), (Ids{"b", "a", "c"}));
  EXPECT_EQ(ids(holdingOrder(rows, Ids{"b", "b"})), (Ids{"b", "a", "c"}));
}

TEST(VisibleRowsTest, LaterRowsStayWhenTheyMatter) {
  std::vector<AppRow> rows = {row("a"), row("b"), row("c"), row("d"), row("e"), row("f")};
  // Each of these three rows has a single reason to stay beyond the limit, so each reason is
  // tested alone; plain c is dropped.
  rows[3].hasRule = true;
  rows[4].action = LimitAction::block;
  rows[5].status = AppStatus::paused();
  EXPECT_EQ(ids(visibleRows(rows, 2)), (Ids{"a", "b", "d", "e", "f"}));
  EXPECT_EQ(ids(visibleRows(rows, 0)), (Ids{"d", "e", "f"}));
  EXPECT_EQ(ids(visibleRows(rows, 100)).size(), 6u);
}

}  // namespace
}  // namespace vantry::Presentation
