/*
 * Exercises PlanHistory, which keeps a plan's day totals, dish cursors, gaps, corrections, alert
 * marks and cycle in the SQLite file behind a UsageStore. A raw second connection plants odd rows,
 * counts what was written, or installs triggers that make one statement fail, to show that writes
 * belonging together succeed or fail together. Dish reads are committed against the cursor the
 * caller last saw, so the same span is not counted twice even by two stores on one file. Later
 * tests cover pruning, an older table layout and per-application days.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "plans/PlanDay.hpp"
#include "plans/PlanHistory.hpp"
#include "store/StoreTestSupport.hpp"
#include "store/UsageStore.hpp"
#include "support/Saturating.hpp"

namespace vantry {
namespace {

using testing::RawConnection;
using testing::TempFolder;

class PlanHistoryTest : public ::testing::Test {
 protected:
  // path() reads folder, and store calls it while the fixture is being built, so folder must stay
  // declared before store.
  std::filesystem::path path() const { return folder.file("usage.sqlite"); }
  TempFolder folder;
  UsageStore store{path()};
  PlanHistory history{store};
};

// Repeated writes for one day add up in a single row: 1 + 2 and 5 + 7 give 3 and 12. SQLite
// integers are signed 64-bit, so sums stop at kMaxStoredCount instead of wrapping into negative
// numbers.
TEST_F(PlanHistoryTest, PlanDayUpsertsAddAndSaturateAtTheSignedLimit) {
  history.addPlanBytes("p", "2025-03-14", 1, 5);
  history.addPlanBytes("p", "2025-03-14", 2, 7);
  EXPECT_EQ(history.planTotals("p", "2025-03-14", std::nullopt), (PlanTotals{3, 12}));
  history.addPlanBytes("q", "2025-03-14", 10, 10);
  history.addPlanBytes("q", "2025-03-14", kMaxBytes, kMaxBytes);
  EXPECT_EQ(history.planTotals("q", "2025-03-14", std::nullopt), (PlanTotals{kMaxStoredCount, kMaxStoredCount}));
  history.addPlanBytes("q", "2025-03-14", 1, 1);
  EXPECT_EQ(history.planTotals("q", "2025-03-14", std::nullopt).totalBytes, kMaxStoredCount);
}

TEST_F(PlanHistoryTest, PlanTotalsCoverFromDayUpToButExcludingBeforeDay) {
  for (const char* day : {"2025-03-13", "2025-03-14", "2025-04-13", "2025-04-14", "2025-05-01"}) {
    history.addPlanBytes("p", day, 1, 10);
  }
  history.addPlanBytes("other", "2025-03-20", 100, 100);
  // The range is half-open: 14 March and 13 April count, 14 April does not. Without an end, the
  // two later days join in and make 4 rows. Keys written as year, month and day sort as text in
  // date order, which makes this comparison work.
  EXPECT_EQ(history.planTotals("p", "2025-03-14", std::string("2025-04-14")), (PlanTotals{2, 20}));
  EXPECT_EQ(history.planTotals("p", "2025-03-14", std::nullopt), (PlanTotals{4, 40}));
  EXPECT_EQ(history.planTotals("none", "2025-03-14", std::nullopt), (PlanTotals{0, 0}));
}

TEST_F(PlanHistoryTest, PlanTotalsSkipNegativeRowsAndSaturateTheirSums) {
  // addPlanBytes cannot produce such rows, so they are planted directly. Adding the two largest
  // values would overflow, and SQLite's own SUM reports that as an error. The total of 7 shows
  // that the -5 was skipped and not subtracted.
  RawConnection raw(path());
  raw.exec("INSERT INTO plan_days VALUES('p', '2025-03-01', -5, -5)");
  raw.exec("INSERT INTO plan_days VALUES('p', '2025-03-02', 9223372036854775807, 3)");
  raw.exec("INSERT INTO plan_days VALUES('p', '2025-03-03', 9223372036854775807, 4)");
  EXPECT_EQ(history.planTotals("p", "2025-03-01", std::nullopt), (PlanTotals{kMaxStoredCount, 7}));
}

TEST_F(PlanHistoryTest, CommitDishReadIsACompareAndSetOnTheCursor) {
  // The time has a binary fraction, so it is stored and read back exactly. The cursor comparison
  // depends on that equality.
  const DishCursor first("dish-1", 5000, Date(1000.25));
  EXPECT_TRUE(history.commitDishRead("p", {{"2025-03-14", 40}, {"2025-03-13", 2}},
                                   {DateInterval{Date(900), Date(950)}}, first, std::nullopt));
  // The same call again lost the race: the stored cursor is no longer absent.
  EXPECT_FALSE(history.commitDishRead("p", {{"2025-03-14", 40}}, {}, first, std::nullopt));
  EXPECT_EQ(history.planTotals("p", "2025-03-01", std::nullopt), (PlanTotals{0, 42}));
  EXPECT_EQ(history.dishCursor("dish-1"), first);
  EXPECT_EQ(history.planGaps("p", Date(0)), (std::vector<DateInterval>{{Date(900), Date(950)}}));

  const DishCursor second("dish-1", 5060, Date(1060));
  // Counter and time must both match the stored cursor. 4999 differs from 5000 and 1001 from
  // 1000.25, so each call returns false and its byte is not added; the total later is 40 + 60 =
  // 100.
  EXPECT_FALSE(history.commitDishRead("p", {{"2025-03-14", 1}}, {}, second, DishCursor("dish-1", 4999, Date(1000.25))));
  EXPECT_FALSE(history.commitDishRead("p", {{"2025-03-14", 1}}, {}, second, DishCursor("dish-1", 5000, Date(1001))));
  EXPECT_TRUE(history.commitDishRead("p", {{"2025-03-14", 60}}, {}, second, first));
  EXPECT_EQ(history.planTotals("p", "2025-03-14", std::nullopt).totalBytes, 100u);
  EXPECT_EQ(history.dishCursor("dish-1"), second);
  EXPECT_EQ(history.dishCursor("dish-2"), std::nullopt);
}

// The stored counter is capped at kMaxStoredCount, but the caller may still hold the uncapped
// value. The expected cursor has to be capped the same way before comparing, or this dish could
// never commit again.
TEST_F(PlanHistoryTest, CommitDishReadComparesCountersInTheirStoredForm) {
  const DishCursor huge("dish", kMaxBytes, Date(5));
  ASSERT_TRUE(history.commitDishRead("p", {}, {}, huge, std::nullopt));
  EXPECT_EQ(history.dishCursor("dish")->counter, kMaxStoredCount);
  EXPECT_TRUE(history.commitDishRead("p", {}, {}, DishCursor("dish", 1, Date(6)), huge));
}

TEST_F(PlanHistoryTest, FailedDishCommitWritesNothing) {
  RawConnection raw(path());
  // The trigger fails the cursor write alone. Days or gaps left behind would be counted again at
  // the next attempt, since the cursor has not moved.
  raw.exec("CREATE TRIGGER refuse BEFORE INSERT ON dish_cursors BEGIN SELECT RAISE(ABORT, 'no cursor'); END");
  EXPECT_THROW(history.commitDishRead("p", {{"2025-03-14", 40}}, {DateInterval{Date(1), Date(2)}},
                                    DishCursor("d", 1, Date(3)), std::nullopt),
               UsageStoreError);
  EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM plan_days"), "0");
  EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM plan_gaps"), "0");
}

TEST_F(PlanHistoryTest, CorrectionsAndAlertMarksAreStoredTogether) {
  history.addCorrection("p", PlanCorrection(Date(100), 40, 10, "2025-03-14"),
                      {PlanAlertKind::percent50, PlanAlertKind::percent75}, "2025-03-14");
  // An empty alert set adds no marks and removes none, so the two from the first call are still
  // there below.
  history.addCorrection("p", PlanCorrection(Date(100), 41, kMaxBytes, std::nullopt), {}, "2025-03-14");
  // Same moment: the later row wins.
  EXPECT_EQ(history.latestCorrection("p"), PlanCorrection(Date(100), 41, kMaxStoredCount, std::nullopt));
  EXPECT_EQ(history.latestCorrection("other"), std::nullopt);
  EXPECT_EQ(history.firedPlanAlerts("p", "2025-03-14"),
            (std::set<PlanAlertKind>{PlanAlertKind::percent50, PlanAlertKind::percent75}));
  EXPECT_TRUE(history.firedPlanAlerts("p", "2025-04-14").empty());

  RawConnection raw(path());
  // The correction at 200 would be the latest if it survived. Finding the one at 100 shows that a
  // failed alert write takes its correction back with it.
  raw.exec("CREATE TRIGGER refuse BEFORE INSERT ON plan_alerts BEGIN SELECT RAISE(ABORT, 'no alerts'); END");
  EXPECT_THROW(history.addCorrection("p", PlanCorrection(Date(200), 1, 1, "x"), {PlanAlertKind::pace}, "x"),
               UsageStoreError);
  EXPECT_EQ(history.latestCorrection("p")->at, Date(100));
}

TEST_F(PlanHistoryTest, MarkingAlertsIsIdempotentAndAnEmptySetOpensNoTransaction) {
  // Marks gather in a set: repeating pace does no harm, and percent90 joins it.
  history.markPlanAlerts("p", "2025-03-14", {PlanAlertKind::pace});
  history.markPlanAlerts("p", "2025-03-14", {PlanAlertKind::pace, PlanAlertKind::percent90});
  EXPECT_EQ(history.firedPlanAlerts("p", "2025-03-14"),
            (std::set<PlanAlertKind>{PlanAlertKind::percent90, PlanAlertKind::pace}));

  RawConnection other(path());
  other.exec("BEGIN IMMEDIATE");
  // Touching the database would wait out the busy time-out and raise SQLITE_BUSY.
  EXPECT_NO_THROW(history.markPlanAlerts("p", "2025-03-14", {}));
  other.exec("ROLLBACK");
}

// Rows with a kind this code cannot read are passed over instead of failing the whole query, so
// the valid 75 still arrives.
TEST_F(PlanHistoryTest, FiredAlertsIgnoreUnknownKinds) {
  RawConnection raw(path());
  raw.exec("INSERT INTO plan_alerts VALUES('p', 'c', 'bogus'), ('p', 'c', '75'), ('p', 'c', '')");
  EXPECT_EQ(history.firedPlanAlerts("p", "c"), (std::set<PlanAlertKind>{PlanAlertKind::percent75}));
}

TEST_F(PlanHistoryTest, PlanCycleRoundTripsAndCarriesACorrectionAtomically) {
  EXPECT_EQ(history.planCycle("p"), std::nullopt);
  const PlanCycleRecord record(PlanCycle(Date(1000), Date(2000)), "2025-02-20", "Europe/Berlin");
  // The carry travels in the same call as the new cycle, because a cycle stored without its
  // correction would lose the figure the user gave.
  PlanCarry carry{PlanCorrection(Date(1500), 30, 5, "2025-02-20"), {PlanAlertKind::percent50}};
  history.setPlanCycle("p", record, carry);
  EXPECT_EQ(history.planCycle("p"), record);
  EXPECT_EQ(history.latestCorrection("p"), carry.correction);
  EXPECT_EQ(history.firedPlanAlerts("p", "2025-02-20"), (std::set<PlanAlertKind>{PlanAlertKind::percent50}));

  const PlanCycleRecord next(PlanCycle(Date(2000), Date(3000)), "2025-03-20", "UTC");
  history.setPlanCycle("p", next, std::nullopt);
  EXPECT_EQ(history.planCycle("p"), next);

  RawConnection raw(path());
  // The trigger fires on UPDATE, so it relies on setPlanCycle updating the existing row in place;
  // a row replaced by delete and insert would not set it off. The correction at 9999 would be the
  // latest if the carry were kept.
  raw.exec("CREATE TRIGGER refuse BEFORE UPDATE ON plan_cycles BEGIN SELECT RAISE(ABORT, 'no cycle'); END");
  EXPECT_THROW(history.setPlanCycle("p", record, PlanCarry{PlanCorrection(Date(9999), 1, 1, "x"), {}}),
               UsageStoreError);
  EXPECT_EQ(history.planCycle("p"), next);
  EXPECT_EQ(history.latestCorrection("p"), carry.correction);
}

// The start is trusted and the end is pulled up to it, so callers never receive a cycle of
// negative length.
TEST_F(PlanHistoryTest, StoredCycleEndingBeforeItsStartReadsAsZeroLength) {
  RawConnection raw(path());
  raw.exec("INSERT INTO plan_cycles VALUES('p', '2025-03-14', 5000.5, 10, 'UTC')");
  EXPECT_EQ(history.planCycle("p")->cycle, PlanCycle(Date(5000.5), Date(5000.5)));
}

TEST_F(PlanHistoryTest, GapsEndingAfterTheCutoffComeOrderedAndNeverReversed) {
  RawConnection raw(path());
  // The gap ending exactly at the cutoff of 60 is left out. Two gaps share the start 100 and are
  // ordered by their end, and the reversed one, 500 to 450, is returned as an empty interval at
  // 500.
  raw.exec("INSERT INTO plan_gaps VALUES('p', 300, 400), ('p', 100, 200), ('p', 100, 150), ('p', 50, 60), "
           "('p', 500, 450), ('q', 100, 900)");
  EXPECT_EQ(history.planGaps("p", Date(60)),
            (std::vector<DateInterval>{{Date(100), Date(150)}, {Date(100), Date(200)}, {Date(300), Date(400)},
                                       {Date(500), Date(500)}}));
}

TEST_F(PlanHistoryTest, PruningUsesTheLocalDayOfTheCutoff) {
  const Calendar berlin = *Calendar::make("Europe/Berlin");
  // This moment is also the boundary for rows that carry a time: a correction or a gap's end one
  // second earlier goes, and one exactly on it stays.
  const Date march1 = *berlin.midnight(2025, 3, 1);
  history.addPlanBytes("p", "2025-02-28", 1, 1);
  history.addPlanBytes("p", "2025-03-01", 2, 2);
  history.markPlanAlerts("p", "2025-02-01", {PlanAlertKind::percent50});
  history.markPlanAlerts("p", "2025-03-01", {PlanAlertKind::percent50});
  history.addCorrection("p", PlanCorrection(march1 - 1, 1, 1, "2025-02-01"), {}, "2025-02-01");
  history.addCorrection("p", PlanCorrection(march1, 2, 2, "2025-03-01"), {}, "2025-03-01");
  RawConnection raw(path());
  raw.exec("INSERT INTO plan_gaps VALUES('p', 0, " + std::to_string(march1.seconds - 1) + "), ('p', 0, " +
           std::to_string(march1.seconds) + ")");
  // Cycle and cursor are both far older than the cutoff but must survive. They hold current state,
  // and without the cursor the next dish read would have nothing to compare with.
  history.setPlanCycle("p", PlanCycleRecord(PlanCycle(Date(0), Date(1)), "1970-01-01", "UTC"), std::nullopt);
  history.commitDishRead("p", {}, {}, DishCursor("d", 1, Date(0)), std::nullopt);

  // 1 March 00:00 in Berlin is still 28 February in UTC: the key must come from Berlin.
  history.prunePlanHistory(march1, berlin);
  // The text 0000 sorts before every day key used here, so this sums whatever is left: just the 1
  // March row.
  EXPECT_EQ(history.planTotals("p", "0000", std::nullopt), (PlanTotals{2, 2}));
  EXPECT_TRUE(history.firedPlanAlerts("p", "2025-02-01").empty());
  EXPECT_EQ(history.firedPlanAlerts("p", "2025-03-01").size(), 1u);
  EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM plan_corrections"), "1");
  EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM plan_gaps"), "1");
  EXPECT_TRUE(history.planCycle("p").has_value());
  EXPECT_TRUE(history.dishCursor("d").has_value());
}

// Each inner scope closes its connection before the next one opens the file, so the new layout is
// seen from disk. The old row also has a negative count of -3, which reads as 0.
TEST(PlanHistoryMigrationTest, CorrectionsTableWithoutCycleStartGainsItAndOldRowsReadAbsent) {
  TempFolder folder;
  const auto path = folder.file("old.sqlite");
  {
    RawConnection raw(path);
    raw.exec("CREATE TABLE plan_corrections(plan_id TEXT NOT NULL, at REAL NOT NULL, used_bytes INTEGER NOT "
             "NULL, counted_bytes INTEGER NOT NULL)");
    raw.exec("INSERT INTO plan_corrections VALUES('p', 10, 40, -3)");
    raw.exec("CREATE TABLE plan_days(plan_id TEXT NOT NULL, day TEXT NOT NULL, mac_bytes INTEGER NOT NULL, "
             "total_bytes INTEGER NOT NULL, PRIMARY KEY(plan_id, day))");
    raw.exec("INSERT INTO plan_days VALUES('p', '2025-01-01', 1, 2)");
  }
  {
    UsageStore store(path);
    PlanHistory history(store);
    EXPECT_EQ(history.latestCorrection("p"), PlanCorrection(Date(10), 40, 0, std::nullopt));
    EXPECT_EQ(history.planTotals("p", "2025-01-01", std::nullopt), (PlanTotals{1, 2}));
    history.addCorrection("p", PlanCorrection(Date(20), 1, 1, "2025-01-01"), {}, "2025-01-01");
    EXPECT_EQ(history.latestCorrection("p")->cycleStart, std::optional<std::string>("2025-01-01"));
    EXPECT_EQ(history.dishCursor("any"), std::nullopt);  // the missing tables were created
  }
  // Opening the file a second time must accept the upgraded table and keep the row added after the
  // upgrade.
  UsageStore reopened(path);
  EXPECT_EQ(PlanHistory(reopened).latestCorrection("p")->usedBytes, 1u);
}

}  // namespace
}  // namespace vantry

namespace vantry {
namespace {

// Each round, both threads offer the same 60 bytes against the same expected cursor through
// connections of their own. Exactly one may win, so 20 rounds give 1200 bytes; counting both would
// give up to 2400.
TEST(PlanHistoryRaceTest, TwoStoresCommittingTheSameDishSpanCountItOnce) {
  testing::TempFolder folder;
  const auto path = folder.file("shared.sqlite");
  UsageStore first(path);
  UsageStore second(path);
  for (int round = 0; round < 20; ++round) {
    // This must be read before either thread starts, so that both begin with the same view. In the
    // first round it is absent.
    const std::optional<DishCursor> expected = PlanHistory(first).dishCursor("dish");
    const DishCursor next("dish", static_cast<std::uint64_t>(round + 1) * 60, Date(round * 60.0));
    std::atomic<int> committed{0};
    auto commit = [&](UsageStore& store) {
      // The loser has to get false and not an exception, because one that escapes a std::thread
      // ends the process.
      if (PlanHistory(store).commitDishRead("p", {{"2025-03-14", 60}}, {}, next, expected)) committed += 1;
    };
    std::thread a(commit, std::ref(first));
    std::thread b(commit, std::ref(second));
    a.join();
    b.join();
    EXPECT_EQ(committed.load(), 1) << "round " << round;
  }
  EXPECT_EQ(PlanHistory(first).planTotals("p", "2025-03-14", std::nullopt).totalBytes, 20u * 60);
}

}  // namespace
}  // namespace vantry

namespace vantry {
namespace {

// Per-application days live in a table of their own, made only once something is counted,
// so a database that never held one keeps exactly its tables.
TEST_F(PlanHistoryTest, PerApplicationDaysAreMadeOnFirstUseSummedOverTheCycleAndPruned) {
  RawConnection raw(path());
  const auto tables = [&] { return raw.scalar("SELECT COUNT(*) FROM sqlite_master WHERE name = 'plan_app_days'"); };
  // Reading, adding an empty set and pruning must each cope with the table being absent, and none
  // of them may create it.
  EXPECT_TRUE(history.planAppTotals("p", "2025-03-14", "2025-04-14").empty());
  history.addPlanAppBytes("p", "2025-03-14", {});
  history.prunePlanHistory(Date(0), Calendar::utc());
  EXPECT_EQ(tables(), "0");

  history.addPlanAppBytes("p", "2025-03-13", {{"proc:a", 1000}});
  // An application with 0 bytes does not appear in the totals.
  history.addPlanAppBytes("p", "2025-03-14", {{"proc:a", 5}, {"proc:b", 7}, {"proc:zero", 0}});
  history.addPlanAppBytes("p", "2025-04-13", {{"proc:a", 10}});
  history.addPlanAppBytes("p", "2025-04-14", {{"proc:a", 2000}});
  history.addPlanAppBytes("other", "2025-03-20", {{"proc:a", 3000}});
  EXPECT_EQ(tables(), "1");
  // Only 14 March and 13 April are in range, so proc:a has 5 + 10 = 15. The 1000, 2000 and 3000
  // belong to neighbouring days or another plan and are large enough to stand out if they leaked
  // in.
  EXPECT_EQ(history.planAppTotals("p", "2025-03-14", "2025-04-14"),
            (std::map<std::string, std::uint64_t>{{"proc:a", 15}, {"proc:b", 7}}));

  const Calendar utc = Calendar::utc();
  // The cutoff day itself is kept, so the 2000 bytes of 14 April are all that remains for this
  // plan.
  history.prunePlanHistory(*utc.midnight(2025, 4, 14), utc);
  EXPECT_EQ(history.planAppTotals("p", "2025-01-01", "2026-01-01"), (std::map<std::string, std::uint64_t>{{"proc:a", 2000}}));
}

}  // namespace
}  // namespace vantry
