/*
 * Runs resolveCycle and computeUsage against a real SQLite file to check which billing cycle a
 * plan is in and what has been used in it. A cycle comes from the cache, else from the stored
 * record, else from a fresh calculation that is stored. The tests change the reset day or the time
 * zone between calls, and clear the cache to imitate a restart. A second raw connection locks,
 * deletes or breaks tables behind the store's back, which shows where an answer came from. Times
 * are built from local midnights, so expected bounds hold across clock changes.
 */
#include "plans/CycleResolution.hpp"

#include <gtest/gtest.h>

#include "plans/PlanDay.hpp"
#include "store/StoreTestSupport.hpp"

namespace vantry {
namespace {

using testing::RawConnection;
using testing::TempFolder;

constexpr std::uint64_t GB = 1'000'000'000;

class CycleResolutionTest : public ::testing::Test {
 protected:
  // The order of these members matters: path is made from folder, store opens path, and history is
  // built on store. Members are destroyed in reverse, so store outlives history.
  TempFolder folder;
  std::filesystem::path path = folder.file("usage.sqlite");
  UsageStore store{path};
  PlanHistory history{store};
  CycleCache cache;
  Calendar berlin = *Calendar::make("Europe/Berlin");
  Calendar newYork = *Calendar::make("America/New_York");

  // The hours are elapsed time since midnight, not a clock reading, so on a day when the clocks
  // change the two can differ by an hour. The date must exist in the calendar, as the result of
  // midnight is dereferenced unchecked.
  Date local(const Calendar& calendar, int y, int m, int d, double hours = 0) {
    return *calendar.midnight(y, m, d) + hours * 3600;
  }
  DataPlan plan(int resetDay, double capGB = 80, PlanAttachment attachment = PlanAttachment::wifi("Home")) {
    return DataPlan("plan", "Plan", capGB, resetDay, std::move(attachment));
  }
  // The record most tests start from: 14 March to 14 April in Berlin, which is 13 March 23:00 UTC
  // to 13 April 22:00 UTC because summer time begins in between.
  void storeMarchCycle() {
    history.setPlanCycle("plan",
                       PlanCycleRecord(PlanCycle(local(berlin, 2025, 3, 14), local(berlin, 2025, 4, 14)), "2025-03-14",
                                       "Europe/Berlin"),
                       std::nullopt);
  }
};

// A record holds no end key or reset day, so both are worked out while it is checked. Against
// reset day 20 the strict check refuses a cycle that starts on the 14th; the loose one accepts it
// but reports reset day 0. An unknown time zone fails even the loose check, since no calendar can
// be made for it.
TEST_F(CycleResolutionTest, StrictRecordMustStartOnAResetOfThePlansResetDay) {
  const PlanCycleRecord record(PlanCycle(local(berlin, 2025, 3, 14), local(berlin, 2025, 4, 14)), "2025-03-14",
                               "Europe/Berlin");
  const auto strict = cycleStateFromRecord(record, 14, CycleCheck::strict);
  ASSERT_TRUE(strict);
  EXPECT_EQ(strict->resetDay, 14);
  EXPECT_EQ(strict->endKey, "2025-04-14");
  EXPECT_EQ(strict->calendar.identifier(), "Europe/Berlin");
  EXPECT_EQ(cycleStateFromRecord(record, 20, CycleCheck::strict), std::nullopt);
  EXPECT_EQ(cycleStateFromRecord(record, 20, CycleCheck::loose)->resetDay, 0);
  PlanCycleRecord unknownZone = record;
  unknownZone.timeZoneID = "Mars/Olympus";
  EXPECT_EQ(cycleStateFromRecord(unknownZone, 14, CycleCheck::loose), std::nullopt);
}

TEST_F(CycleResolutionTest, StoredCycleIsUsedWithoutWritingAndThenServedFromTheCache) {
  storeMarchCycle();
  RawConnection other(path);
  other.exec("BEGIN IMMEDIATE");  // any write would now wait and fail
  const Date now = local(berlin, 2025, 3, 18, 12);
  const CycleState state = resolveCycle(history, cache, plan(14), now, newYork);
  other.exec("ROLLBACK");
  EXPECT_EQ(state.key, "2025-03-14");
  EXPECT_EQ(state.calendar.identifier(), "Europe/Berlin");  // the zone it was computed in

  // With the row gone, a read of the store would find nothing and lead to a fresh New York cycle
  // being stored. An equal state and a table that stays empty show that the cache answered.
  other.exec("DELETE FROM plan_cycles");
  EXPECT_EQ(resolveCycle(history, cache, plan(14), now + 3600, newYork), state);
  EXPECT_EQ(history.planCycle("plan"), std::nullopt);
}

// With neither cache nor record, the fresh cycle has to end up in both, and the record must name
// the zone it was worked out in.
TEST_F(CycleResolutionTest, NoRecordStoresTheFreshCycleInThePlanCalendar) {
  const Date now = local(berlin, 2025, 3, 18, 12);
  const CycleState state = resolveCycle(history, cache, plan(14), now, berlin);
  EXPECT_EQ(state.cycle, PlanCycle(local(berlin, 2025, 3, 14), local(berlin, 2025, 4, 14)));
  EXPECT_EQ(history.planCycle("plan"), PlanCycleRecord(state.cycle, "2025-03-14", "Europe/Berlin"));
  EXPECT_EQ(cache.at("plan"), state);
}

TEST_F(CycleResolutionTest, ResetDayChangeCarriesTheCorrectedFigureIntoTheNewCycle) {
  storeMarchCycle();
  // Four days of 3 GB make 12 GB in the old cycle. The 1 GB of 25 February lies before it but
  // inside the new cycle from 20 February, which therefore counts 13 GB.
  for (const char* day : {"2025-03-14", "2025-03-15", "2025-03-16", "2025-03-17"}) {
    history.addPlanBytes("plan", day, 0, 3 * GB);
  }
  history.addPlanBytes("plan", "2025-02-25", 0, 1 * GB);
  history.addCorrection("plan", PlanCorrection(local(berlin, 2025, 3, 16, 9), 40 * GB, 10 * GB, "2025-03-14"), {},
                      "2025-03-14");

  const Date now = local(berlin, 2025, 3, 18, 12);
  const CycleState state = resolveCycle(history, cache, plan(20), now, berlin);
  EXPECT_EQ(state.cycle, PlanCycle(local(berlin, 2025, 2, 20), local(berlin, 2025, 3, 20)));
  EXPECT_EQ(state.key, "2025-02-20");
  EXPECT_EQ(state.resetDay, 20);
  // The old cycle's figure (40 GB given + 2 GB counted since) with the new cycle's count.
  EXPECT_EQ(history.latestCorrection("plan"), PlanCorrection(now, 42 * GB, 13 * GB, "2025-02-20"));
  // 42 GB of the 80 GB allowance is 52.5 %, so the 50 % alert is marked as fired in the new cycle
  // together with the carried correction.
  EXPECT_EQ(history.firedPlanAlerts("plan", "2025-02-20"), (std::set<PlanAlertKind>{PlanAlertKind::percent50}));
  EXPECT_EQ(history.planCycle("plan"), PlanCycleRecord(state.cycle, "2025-02-20", "Europe/Berlin"));

  // The carried correction must leave the visible figure unchanged: 42 GB given plus 13 GB counted
  // less the 13 GB already counted at that moment is still 42 GB.
  const ComputedUsage usage = computeUsage(history, cache, plan(20), now, false, berlin);
  EXPECT_EQ(usage.usage.usedBytes, 42 * GB);
  EXPECT_EQ(usage.cycleKey, "2025-02-20");
}

// With nothing to carry, neither a correction nor an alert mark may appear under the new cycle's
// key.
TEST_F(CycleResolutionTest, ResetDayChangeWithoutACorrectionSimplyStoresTheNewCycle) {
  storeMarchCycle();
  const Date now = local(berlin, 2025, 3, 18, 12);
  const CycleState state = resolveCycle(history, cache, plan(20), now, berlin);
  EXPECT_EQ(state.key, "2025-02-20");
  EXPECT_EQ(history.latestCorrection("plan"), std::nullopt);
  EXPECT_TRUE(history.firedPlanAlerts("plan", "2025-02-20").empty());
}

TEST_F(CycleResolutionTest, TimeZoneChangeMidCycleLeavesNoGapAndNoOverlap) {
  storeMarchCycle();
  const Date berlinEnd = local(berlin, 2025, 4, 14);  // 13 April 22:00 UTC
  // While the stored cycle lasts it keeps its own calendar.
  EXPECT_EQ(resolveCycle(history, cache, plan(14), berlinEnd - 60, newYork).cycle.end, berlinEnd);

  // Half an hour later it is still 13 April in New York, whose own cycle would reach back
  // to 14 March: the next cycle starts exactly at the stored end instead.
  const CycleState next = resolveCycle(history, cache, plan(14), berlinEnd + 1800, newYork);
  EXPECT_EQ(next.cycle.start, berlinEnd);
  EXPECT_EQ(next.cycle.end, local(newYork, 2025, 5, 14));
  EXPECT_EQ(next.key, "2025-04-14");
  EXPECT_EQ(next.endKey, "2025-05-14");
  EXPECT_EQ(next.calendar.identifier(), "America/New_York");
  // In New York this moment is 18:30 on 13 April, a day before the cycle's first key, so the day
  // is clamped forward to 14 April. Otherwise its bytes would be filed under a day outside the
  // cycle.
  EXPECT_EQ(clampedDayKey(berlinEnd + 1800, next), "2025-04-14");

  // And the cycle after that follows on from New York's reset.
  cache.clear();
  const CycleState after = resolveCycle(history, cache, plan(14), local(newYork, 2025, 5, 14, 1), newYork);
  EXPECT_EQ(after.cycle.start, next.cycle.end);
}

TEST_F(CycleResolutionTest, TimeZoneChangeEastwardsStartsTheNextCycleAtTheStoredEnd) {
  history.setPlanCycle("plan",
                     PlanCycleRecord(PlanCycle(local(newYork, 2025, 3, 14), local(newYork, 2025, 4, 14)),
                                     "2025-03-14", "America/New_York"),
                     std::nullopt);
  const Date newYorkEnd = local(newYork, 2025, 4, 14);
  // The stored end is 06:00 on 14 April in Berlin. Berlin's own cycle would have begun at
  // midnight, six hours earlier, and would overlap the stored one.
  const CycleState next = resolveCycle(history, cache, plan(14), newYorkEnd + 3600, berlin);
  EXPECT_EQ(next.cycle, PlanCycle(newYorkEnd, local(berlin, 2025, 5, 14)));
  EXPECT_EQ(next.key, "2025-04-14");
}

// After a change of time zone the cycle carried to the old end is stored; a restart (an
// empty cache) must take that record as it is, in both directions of the change, so the
// correction the user made in it keeps counting and nothing is written.
TEST_F(CycleResolutionTest, CycleCarriedOverAZoneChangeIsKeptAfterARestart) {
  struct Case {
    const char* name;
    Calendar before, after;
  } cases[] = {{"westwards", berlin, newYork}, {"eastwards", newYork, berlin}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases share one database and one plan ID, so the first case's rows and cached state
    // must go before the second begins.
    RawConnection(path).exec("DELETE FROM plan_cycles; DELETE FROM plan_corrections; DELETE FROM plan_days");
    cache.clear();
    const Date oldEnd = local(c.before, 2025, 4, 14);
    history.setPlanCycle("plan",
                       PlanCycleRecord(PlanCycle(local(c.before, 2025, 3, 14), oldEnd), "2025-03-14",
                                       c.before.identifier()),
                       std::nullopt);
    const CycleState carried = resolveCycle(history, cache, plan(14), oldEnd + 1800, c.after);
    // The carried start is not a midnight in the new zone: it is 18:00 on 13 April in New York, or
    // 06:00 on 14 April in Berlin. A check that insists on a local reset would refuse this record
    // after the restart.
    ASSERT_EQ(carried.cycle, PlanCycle(oldEnd, local(c.after, 2025, 5, 14)));
    history.addCorrection("plan", PlanCorrection(oldEnd + 3600, 5 * GB, 0, carried.key), {}, carried.key);
    history.addPlanBytes("plan", "2025-04-20", 0, 1 * GB);

    cache.clear();  // the companion starts again
    const Date later = local(c.after, 2025, 4, 21);
    const ComputedUsage usage = computeUsage(history, cache, plan(14), later, true, c.after);
    EXPECT_EQ(usage.usage.cycle, carried.cycle) << "no gap and no overlap with the old cycle";
    EXPECT_EQ(usage.cycleKey, carried.key);
    // 5 GB given, with 0 counted at that moment, plus the 1 GB counted on 20 April.
    EXPECT_EQ(usage.usage.usedBytes, 6 * GB) << "the correction stopped counting";
    EXPECT_EQ(history.planCycle("plan"), PlanCycleRecord(carried.cycle, carried.key, c.after.identifier()));

    // The next cycle follows on from the carried one's end.
    const CycleState next = resolveCycle(history, cache, plan(14), local(c.after, 2025, 5, 14, 1), c.after);
    EXPECT_EQ(next.cycle.start, carried.cycle.end);
  }
}

// A failed read must not be taken for a missing record, which would lead to a fresh cycle being
// cached and stored. The error reaches the caller and the cache stays empty.
TEST_F(CycleResolutionTest, StoreFailureReadingTheRecordPassesThroughAndLeavesTheCache) {
  RawConnection raw(path);
  raw.exec("DROP TABLE plan_cycles");
  try {
    resolveCycle(history, cache, plan(14), local(berlin, 2025, 3, 18), berlin);
    FAIL();
  } catch (const UsageStoreError& error) {
    EXPECT_EQ(error.description(), "UsageStore SQLite error 1: no such table: plan_cycles");
  }
  EXPECT_TRUE(cache.empty());
}

TEST_F(CycleResolutionTest, UsageSumsTheCycleAndSeparatesOtherDevicesOnADish) {
  storeMarchCycle();
  const DataPlan dishPlan = plan(14, 100, PlanAttachment::dish("dish-1"));
  history.addPlanBytes("plan", "2025-03-13", 5, 500);  // previous cycle
  history.addPlanBytes("plan", "2025-03-14", 10, 100);
  history.addPlanBytes("plan", "2025-03-18", 20, 50);
  history.addPlanBytes("plan", "2025-04-14", 7, 700);  // next cycle
  RawConnection raw(path);
  const double start = local(berlin, 2025, 3, 14).seconds;
  const double end = local(berlin, 2025, 4, 14).seconds;
  // Four gaps test the bounds: one ends before the cycle, one straddles its start, one lies inside
  // and one begins exactly at its end. The middle two are expected, and the straddling one comes
  // back whole, not cut to the cycle.
  raw.exec("INSERT INTO plan_gaps VALUES('plan', " + std::to_string(start - 100) + ", " + std::to_string(start - 50) +
           "), ('plan', " + std::to_string(start - 100) + ", " + std::to_string(start + 50) + "), ('plan', " +
           std::to_string(start + 1000) + ", " + std::to_string(start + 2000) + "), ('plan', " +
           std::to_string(end) + ", " + std::to_string(end + 10) + ")");

  const Date now = local(berlin, 2025, 3, 18, 12);
  const ComputedUsage computed = computeUsage(history, cache, dishPlan, now, true, berlin);
  const PlanUsage& usage = computed.usage;
  EXPECT_EQ(computed.cycleKey, "2025-03-14");
  // Only 14 and 18 March fall in the cycle: 100 + 50 bytes in total and 10 + 20 from the Mac,
  // which leaves 120 for other devices.
  EXPECT_EQ(usage.usedBytes, 150u);
  EXPECT_EQ(usage.macBytes, 30u);
  EXPECT_EQ(usage.otherBytes, 120u);
  EXPECT_EQ(usage.todayBytes, 50u);
  EXPECT_EQ(usage.daysUntilReset, 27);
  EXPECT_TRUE(usage.isCurrent);
  EXPECT_EQ(usage.gaps, (std::vector<DateInterval>{{Date(start - 100), Date(start + 50)},
                                                   {Date(start + 1000), Date(start + 2000)}}));

  // The same rows on a Wi-Fi plan report no other devices, although total and Mac bytes still
  // differ by 120.
  const ComputedUsage wifi = computeUsage(history, cache, plan(14), now, false, berlin);
  EXPECT_EQ(wifi.usage.otherBytes, 0u);
}

}  // namespace
}  // namespace vantry
