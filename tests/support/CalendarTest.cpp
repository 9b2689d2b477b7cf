/*
 * Checks time zone arithmetic against fixed instants whose local reading is known. A test gets a
 * Calendar by its zone identifier, turns local days into instants with midnight(), moves them by
 * months or days, and reads the result back through parts(). Several dates sit next to clock
 * changes in Berlin and Sao Paulo, where a local day is not 24 hours long. The zones are looked up
 * by name, so the machine that runs the tests must know them.
 */
#include "support/Calendar.hpp"

#include <gtest/gtest.h>

namespace vantry {
namespace {

// Throws on an unknown zone, which GoogleTest reports as a failure of the calling test, instead of
// dereferencing an empty optional.
Calendar zone(const char* identifier) {
  auto calendar = Calendar::make(identifier);
  if (!calendar) throw std::runtime_error(std::string("no zone ") + identifier);
  return *calendar;
}

// 2025-03-05 12:34:56 UTC.
constexpr Date kMarch5 = Date(1741178096);

TEST(CalendarTest, BuildsFromKnownZonesOnlyAndReadsTheIdentifierBack) {
  EXPECT_EQ(zone("Europe/Berlin").identifier(), "Europe/Berlin");
  EXPECT_FALSE(Calendar::make("Mars/Olympus_Mons").has_value());
  EXPECT_FALSE(Calendar::make("").has_value());
  // Weekdays count from Sunday as 1: 1 January 1970 was a Thursday, hence 5.
  EXPECT_EQ(Calendar::utc().parts(Date(0)), (DateParts{1970, 1, 1, 0, 0, 0, 5}));
}

TEST(CalendarTest, PartsAreLocalWallClockFields) {
  const DateParts berlin = zone("Europe/Berlin").parts(kMarch5);
  EXPECT_EQ(berlin.year, 2025);
  EXPECT_EQ(berlin.month, 3);
  EXPECT_EQ(berlin.day, 5);
  EXPECT_EQ(berlin.hour, 13);  // UTC+1 in winter
  EXPECT_EQ(berlin.minute, 34);
  EXPECT_DOUBLE_EQ(berlin.second, 56);
  EXPECT_EQ(berlin.weekday, 4);  // a Wednesday
  // Half an hour after UTC midnight is still the previous day in New York.
  EXPECT_EQ(zone("America/New_York").parts(Date(1741132800 + 1800)).day, 4);
}

TEST(CalendarTest, MidnightThatDoesNotExistResolvesToTheFirstMomentAfterTheGap) {
  // Sao Paulo moved its clocks from 00:00 to 01:00 on 4 November 2018.
  const Calendar saoPaulo = zone("America/Sao_Paulo");
  const auto midnight = saoPaulo.midnight(2018, 11, 4);
  ASSERT_TRUE(midnight.has_value());
  EXPECT_EQ(midnight->seconds, 1541300400);  // 03:00 UTC = 01:00 local (UTC-2)
  EXPECT_EQ(saoPaulo.parts(*midnight).hour, 1);
  // Five hours after 01:00 is 06:00 local, and the start of that day is 01:00, not a 00:00 that
  // never was.
  EXPECT_EQ(saoPaulo.startOfDay(*midnight + 3600 * 5), *midnight);
  // A midnight that exists twice (clocks back from 00:00 to 23:00) takes the first one.
  const auto twice = saoPaulo.midnight(2019, 2, 16);
  ASSERT_TRUE(twice.has_value());
  EXPECT_EQ(twice->seconds, 1550282400);  // 02:00 UTC, still UTC-2
}

TEST(CalendarTest, ImpossibleDaysAreAbsent) {
  const Calendar utc = Calendar::utc();
  // 2025 is no leap year, so 29 February is refused instead of rolling over to 1 March.
  EXPECT_FALSE(utc.midnight(2025, 2, 29).has_value());
  EXPECT_FALSE(utc.midnight(2025, 13, 1).has_value());
  EXPECT_FALSE(utc.midnight(2025, 4, 31).has_value());
  EXPECT_FALSE(utc.midnight(2025, 1, 0).has_value());
  EXPECT_TRUE(utc.midnight(2024, 2, 29).has_value());
}

TEST(CalendarTest, MonthArithmeticClampsTheDayAndKeepsWallClockTime) {
  const Calendar berlin = zone("Europe/Berlin");
  const Date jan31 = *berlin.midnight(2025, 1, 31) + 10 * 3600;
  const DateParts feb = berlin.parts(*berlin.addingMonths(jan31, 1));
  EXPECT_EQ(std::make_tuple(feb.year, feb.month, feb.day, feb.hour), std::make_tuple(2025, 2, 28, 10));
  const DateParts leap = berlin.parts(*berlin.addingMonths(*berlin.midnight(2024, 3, 31), -1));
  EXPECT_EQ(std::make_tuple(leap.month, leap.day, leap.hour), std::make_tuple(2, 29, 0));
  // Going back 13 months crosses two year ends: 12 months lead to January 2024, one more to
  // December 2023.
  const DateParts back = berlin.parts(*berlin.addingMonths(*berlin.midnight(2025, 1, 15), -13));
  EXPECT_EQ(std::make_tuple(back.year, back.month, back.day), std::make_tuple(2023, 12, 15));
  // Across the spring change, 00:00 stays 00:00 local.
  const DateParts april = berlin.parts(*berlin.addingMonths(*berlin.midnight(2025, 3, 1), 1));
  EXPECT_EQ(std::make_tuple(april.month, april.day, april.hour), std::make_tuple(4, 1, 0));
}

TEST(CalendarTest, DaysInMonth) {
  EXPECT_EQ(Calendar::daysInMonth(2024, 2), 29);
  EXPECT_EQ(Calendar::daysInMonth(2025, 2), 28);
  // Century years are leap years only when 400 divides them, so 1900 has 28 days in February and
  // 2000 has 29.
  EXPECT_EQ(Calendar::daysInMonth(1900, 2), 28);
  EXPECT_EQ(Calendar::daysInMonth(2000, 2), 29);
  EXPECT_EQ(Calendar::daysInMonth(2025, 4), 30);
  EXPECT_EQ(Calendar::utc().daysInMonth(kMarch5), 31);
}

TEST(CalendarTest, WholeDaysCountWallClockDaysAcrossDaylightSaving) {
  const Calendar berlin = zone("Europe/Berlin");
  const Date march29 = *berlin.midnight(2025, 3, 29);
  const Date april1 = *berlin.midnight(2025, 4, 1);  // the 30 March change is in between
  // Only 71 hours lie between the two midnights. Dividing the seconds by 86400 would give 2, so
  // the count has to go by local dates.
  EXPECT_EQ(berlin.wholeDaysBetween(march29, april1), 3);
  EXPECT_EQ(berlin.wholeDaysBetween(april1, march29), -3);
  // One second before midnight the third day is not complete.
  EXPECT_EQ(berlin.wholeDaysBetween(march29, april1 - 1), 2);
  EXPECT_EQ(berlin.wholeDaysBetween(march29 + 3600, march29 + 23 * 3600), 0);
  const Date next = *berlin.addingDays(march29 + 12 * 3600, 1);  // the 23-hour day
  EXPECT_EQ(next - (march29 + 12 * 3600), 23 * 3600);
  EXPECT_EQ(berlin.parts(next).hour, 12);
}

}  // namespace
}  // namespace vantry
