/*
 * Checks that billing cycles follow the local calendar rather than fixed 24-hour days.
 * PlanCycle::containing turns a moment, a reset day and a calendar into a start and an end, which
 * are compared with local midnights taken from the same calendar. The zones and dates include
 * clock changes, where a cycle is not a whole number of days long. Day counts and day keys are
 * checked against the same calendars.
 */
#include "plans/PlanCycle.hpp"

#include <gtest/gtest.h>

#include "plans/PlanDay.hpp"

namespace vantry {
namespace {

struct LocalTime {
  int year, month, day;
  double hours = 0;  // added to the local midnight; only used away from clock changes
};

// Hours are added as elapsed seconds, so 24 - 1.0 / 3600 means 86399 seconds after midnight. On a
// day with a clock change the result would not match the wall clock.
Date at(const Calendar& calendar, LocalTime time) {
  return calendar.midnight(time.year, time.month, time.day).value() + time.hours * 3600;
}

const char* kZones[] = {"UTC", "Europe/Berlin", "America/Santiago", "Pacific/Auckland"};

struct ContainingCase {
  const char* name;
  int resetDay;
  LocalTime date;
  LocalTime start;
  LocalTime end;
};

// The reset day is cut to the length of each month separately. Reset 31 gives 28 February and then
// 31 March again, so the next reset must be worked out from the wanted day and not from the
// shortened one. Days outside 1 to 31 go to the nearer limit.
const ContainingCase kContainingCases[] = {
    {"reset 31 in February falls on the 28th", 31, {2025, 2, 10, 0}, {2025, 1, 31}, {2025, 2, 28}},
    {"reset 31 from the 28th noon", 31, {2025, 2, 28, 12}, {2025, 2, 28}, {2025, 3, 31}},
    {"reset 31 in a leap February falls on the 29th", 31, {2024, 2, 10, 0}, {2024, 1, 31}, {2024, 2, 29}},
    {"reset 31 in April falls on the 30th", 31, {2025, 4, 30, 1}, {2025, 4, 30}, {2025, 5, 31}},
    {"the reset moment belongs to the new cycle", 15, {2025, 3, 15, 0}, {2025, 3, 15}, {2025, 4, 15}},
    {"one second before the reset", 15, {2025, 3, 14, 24 - 1.0 / 3600}, {2025, 2, 15}, {2025, 3, 15}},
    {"reset 1 on New Year", 1, {2025, 1, 1, 0}, {2025, 1, 1}, {2025, 2, 1}},
    {"reset 20 early in January reaches into December", 20, {2025, 1, 5, 9}, {2024, 12, 20}, {2025, 1, 20}},
    {"reset 0 acts as 1", 0, {2025, 6, 10, 3}, {2025, 6, 1}, {2025, 7, 1}},
    {"reset -3 acts as 1", -3, {2025, 6, 1, 0}, {2025, 6, 1}, {2025, 7, 1}},
    {"reset 45 acts as 31", 45, {2025, 6, 10, 3}, {2025, 5, 31}, {2025, 6, 30}},
};

TEST(PlanCycleTest, ContainingFollowsTheResetDayInEveryZone) {
  for (const char* zone : kZones) {
    const Calendar calendar = *Calendar::make(zone);
    for (const ContainingCase& c : kContainingCases) {
      SCOPED_TRACE(std::string(zone) + ": " + c.name);
      const PlanCycle cycle = PlanCycle::containing(at(calendar, c.date), c.resetDay, calendar);
      EXPECT_EQ(cycle, PlanCycle(at(calendar, c.start), at(calendar, c.end)));
      // The moment asked about must lie in the cycle returned, including when it is exactly the
      // start.
      EXPECT_TRUE(cycle.contains(at(calendar, c.date)));
    }
  }
}

TEST(PlanCycleTest, ResetOnAMidnightThatDoesNotExistStartsAfterTheGap) {
  // In Santiago the clocks went from 00:00 to 01:00 on 7 September 2025.
  const Calendar santiago = *Calendar::make("America/Santiago");
  // For a day without a 00:00 the calendar gives its first existing moment, here 01:00.
  const Date gapEnd = *santiago.midnight(2025, 9, 7);
  EXPECT_EQ(santiago.parts(gapEnd).hour, 1);

  const PlanCycle cycle = PlanCycle::containing(gapEnd + 3 * 86400, 7, santiago);
  EXPECT_EQ(cycle.start, gapEnd);
  EXPECT_EQ(cycle.end, *santiago.midnight(2025, 10, 7));
  EXPECT_EQ(cycle.end - cycle.start, 30 * 86400.0 - 3600);  // not a whole number of days

  // The last moment before the gap still belongs to the August cycle.
  const PlanCycle before = PlanCycle::containing(gapEnd - 1, 7, santiago);
  EXPECT_EQ(before, PlanCycle(*santiago.midnight(2025, 8, 7), gapEnd));
  EXPECT_EQ(PlanCycle::containing(gapEnd, 7, santiago), cycle);
  // This is 10:00 on 6 September. Only 14 hours remain, but the reset falls on the next local
  // date, so the answer is 1.
  EXPECT_EQ(before.daysUntilReset(gapEnd - 14 * 3600, santiago), 1);
  EXPECT_EQ(PlanDay::key(gapEnd - 1, santiago), "2025-09-06");
  EXPECT_EQ(PlanDay::key(gapEnd, santiago), "2025-09-07");
}

TEST(PlanCycleTest, CycleAcrossASummerTimeChangeIsAnHourShort) {
  const Calendar berlin = *Calendar::make("Europe/Berlin");
  const PlanCycle cycle = PlanCycle::containing(*berlin.midnight(2025, 3, 20), 15, berlin);
  EXPECT_EQ(cycle.end - cycle.start, 31 * 86400.0 - 3600);
  // The end is a real local midnight. Adding 31 times 24 hours to the start would land on 01:00.
  EXPECT_EQ(berlin.parts(cycle.end).hour, 0);
}

// The count is the difference between local dates, not elapsed time divided by 86400. One minute
// before midnight on 14 April still gives 1, and 08:00 on the reset day gives 0. In Berlin the
// full cycle is an hour short of 31 days, so dividing and truncating would give 30.
TEST(PlanCycleTest, DaysUntilResetCountsWholeLocalDaysAndGoesNegativeAfterTheEnd) {
  for (const char* zone : kZones) {
    SCOPED_TRACE(zone);
    const Calendar calendar = *Calendar::make(zone);
    const PlanCycle cycle(at(calendar, {2025, 3, 15}), at(calendar, {2025, 4, 15}));
    EXPECT_EQ(cycle.daysUntilReset(at(calendar, {2025, 4, 14, 23 + 59.0 / 60}), calendar), 1);
    EXPECT_EQ(cycle.daysUntilReset(at(calendar, {2025, 4, 1, 10}), calendar), 14);
    EXPECT_EQ(cycle.daysUntilReset(at(calendar, {2025, 4, 15, 8}), calendar), 0);
    EXPECT_EQ(cycle.daysUntilReset(at(calendar, {2025, 4, 16}), calendar), -1);
    EXPECT_EQ(cycle.daysUntilReset(at(calendar, {2025, 3, 15}), calendar), 31);
  }
}

TEST(PlanDayTest, KeysPadYearMonthAndDayAndFollowTheZone) {
  const Calendar utc = Calendar::utc();
  EXPECT_EQ(PlanDay::key(*utc.midnight(2025, 3, 5), utc), "2025-03-05");
  EXPECT_EQ(PlanDay::key(*utc.midnight(2025, 12, 31) + 86399, utc), "2025-12-31");
  // Padding the year to four digits keeps the text order of keys the same as their date order.
  EXPECT_EQ(PlanDay::key(*utc.midnight(987, 7, 4), utc), "0987-07-04");
  const Calendar tokyo = *Calendar::make("Asia/Tokyo");
  // 20:00 UTC on 5 March is already 05:00 on 6 March in Tokyo.
  EXPECT_EQ(PlanDay::key(*utc.midnight(2025, 3, 5) + 20 * 3600, tokyo), "2025-03-06");
  EXPECT_EQ(PlanDay::calendar(tokyo).identifier(), "Asia/Tokyo");
}

}  // namespace
}  // namespace vantry
