/*
 * Checks how the rise of a dish's sample counter since the last read becomes bytes per local day,
 * totals, a sample count and gaps. A read passes the previous cursor, the dish id, the ring of
 * recent samples, the time and a calendar to DishAccumulator::advance, and the returned cursor is
 * the input for the next read. The expectations treat one sample as one second of bits per second,
 * stamp the newest with the read time, and find counter value v in slot v % 900.
 */
#include "dish/DishAccumulator.hpp"

#include <cmath>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dish/Printers.hpp"
#include "plans/PlanDay.hpp"

namespace vantry {
namespace {

const std::string kDish = "ut01000000-00000000-0012ab34";

Calendar newYork() { return *Calendar::make("America/New_York"); }

// Noon local time on 15 June 2025 in New York.
Date noon() { return *newYork().midnight(2025, 6, 15) + 12 * 3600; }

// All slots hold the same rate, so sums depend on how many samples are counted but not on which;
// numberedRing covers that second question.
DishHistory ring(std::uint64_t current, float down, float up) {
  return DishHistory{current, std::vector<float>(900, down), std::vector<float>(900, up)};
}

// The expected result of a read that adds nothing: no bytes, samples or gaps, just the cursor to
// continue from.
DishReadResult emptyResult(DishCursor cursor) {
  DishReadResult result;
  result.cursor = std::move(cursor);
  return result;
}

// Two outcomes are told apart here. A new or different dish starts from the present counter and
// time without counting what its ring already holds. An unchanged counter or an unusable ring
// returns the old cursor untouched, including its read time, so a later read still measures from
// the last real progress.
TEST(DishAccumulatorTest, ReadsThatCountNothing) {
  const Date now = noon();
  const DishCursor earlier(kDish, 5000, now - 60);
  struct Case {
    const char* name;
    std::optional<DishCursor> cursor;
    DishHistory history;
    DishReadResult expected;
  };
  const std::vector<Case> cases = {
      {"first read of a dish fixes the baseline", std::nullopt, ring(5000, 8e6f, 0),
       emptyResult(DishCursor(kDish, 5000, now))},
      {"another dish's cursor starts a new baseline", DishCursor("other-dish", 10, now - 60), ring(5000, 8e6f, 0),
       emptyResult(DishCursor(kDish, 5000, now))},
      {"an unchanged counter keeps the old cursor and its read time", earlier, ring(5000, 8e6f, 0),
       emptyResult(earlier)},
      {"an empty ring keeps the old cursor", earlier, DishHistory{5060, {}, {}}, emptyResult(earlier)},
      {"rings of different lengths keep the old cursor", earlier,
       DishHistory{5060, std::vector<float>(900, 1), std::vector<float>(899, 1)}, emptyResult(earlier)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DishAccumulator::advance(c.cursor, kDish, c.history, now, newYork()), c.expected);
  }
}

TEST(DishAccumulatorTest, CountsTheNewSamplesOfOneMinute) {
  const Date now = noon();
  // The counter rises by 60, and 8,000,000 bits per second are 1,000,000 bytes per sample, which
  // gives 60,000,000 bytes.
  const auto result =
      DishAccumulator::advance(DishCursor(kDish, 5000, now - 60), kDish, ring(5060, 8e6f, 0), now, newYork());
  DishReadResult expected;
  expected.bytesByDay = {{"2025-06-15", 60'000'000}};
  expected.downBytes = 60'000'000;
  expected.upBytes = 0;
  expected.samples = 60;
  expected.cursor = DishCursor(kDish, 5060, now);
  EXPECT_EQ(result, expected);
}

TEST(DishAccumulatorTest, GapsForSilenceOverflowAndRestart) {
  const Date now = noon();
  struct Case {
    const char* name;
    std::uint64_t previous;
    double readSecondsAgo;
    std::uint64_t current;
    std::int64_t samples;
    std::vector<DateInterval> gaps;
  };
  // A gap ends where the counted samples begin, at now minus their number. 30 seconds more than
  // the samples explain are tolerated, 40 are not. On overflow the start is the earlier of the
  // last read and now minus the counter's rise: 2,000 samples cannot fit into 500 seconds, so it
  // moves back to now - 2000. A counter below the previous one means a restart and adds a gap, of
  // zero length when the samples reach back beyond the last read.
  const std::vector<Case> cases = {
      {"60 samples in 90 s is within the slack", 5000, 90, 5060, 60, {}},
      {"60 samples in 100 s is a silence", 5000, 100, 5060, 60, {{now - 100, now - 60}}},
      {"overflow: 2,000 samples, only 900 kept", 5000, 2000, 7000, 900, {{now - 2000, now - 900}}},
      {"overflow with a read later than the first kept sample", 5000, 500, 7000, 900, {{now - 2000, now - 900}}},
      {"restart after the previous read", 5000, 300, 120, 120, {{now - 300, now - 120}}},
      {"restart whose first sample predates the previous read", 5000, 60, 120, 120, {{now - 120, now - 120}}},
      {"restart counting from 0 again with nothing new", 5000, 60, 0, 0, {{now - 60, now}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = DishAccumulator::advance(DishCursor(kDish, c.previous, now - c.readSecondsAgo), kDish,
                                                 ring(c.current, 8000, 8000), now, newYork());
    EXPECT_EQ(result.samples, c.samples);
    EXPECT_EQ(result.gaps, c.gaps);
    // 8,000 bits per second are 1,000 bytes per sample, so bytes follow directly from the sample
    // count.
    EXPECT_EQ(result.downBytes, static_cast<std::uint64_t>(c.samples) * 1000);
    EXPECT_EQ(result.upBytes, static_cast<std::uint64_t>(c.samples) * 1000);
    // The cursor moves on in all these rows, even for the restart at 0 that brought no samples.
    EXPECT_EQ(result.cursor, DishCursor(kDish, c.current, now));
  }
}

TEST(DishAccumulatorTest, SamplesAroundLocalMidnightSplitBetweenDays) {
  // 60 samples, the newest at 00:00:29 local time: 30 before midnight, 30 after. The
  // sample stamped 23:59:59 belongs to the earlier day.
  const Calendar calendar = newYork();
  const Date midnight = *calendar.midnight(2025, 6, 16);
  // The newest sample is stamped with now, so ages 0 to 29 fall on 16 June, the last exactly at
  // midnight, and ages 30 to 59 on 15 June.
  const Date now = midnight + 29;
  const auto result =
      DishAccumulator::advance(DishCursor(kDish, 100, now - 60), kDish, ring(160, 8000, 0), now, calendar);
  EXPECT_EQ(result.bytesByDay, (std::map<std::string, std::uint64_t>{{"2025-06-15", 30'000}, {"2025-06-16", 30'000}}));

  // The same moment is still 15 June in Los Angeles: the calendar decides the day.
  const auto west = DishAccumulator::advance(DishCursor(kDish, 100, now - 60), kDish, ring(160, 8000, 0), now,
                                             *Calendar::make("America/Los_Angeles"));
  EXPECT_EQ(west.bytesByDay, (std::map<std::string, std::uint64_t>{{"2025-06-15", 60'000}}));

  // One second earlier, the newest sample is 00:00:28: 31 samples fall before midnight.
  const auto earlier = DishAccumulator::advance(DishCursor(kDish, 100, now - 61), kDish, ring(160, 8000, 0), now - 1,
                                                calendar);
  EXPECT_EQ(earlier.bytesByDay.at("2025-06-15"), 31'000u);
}

// A ring whose every slot holds a different value: slot s carries s + 1 bytes down and
// 2 (s + 1) bytes up per sample, so a read of the wrong slots shows in the sums.
DishHistory numberedRing(std::uint64_t current) {
  DishHistory history = ring(current, 0, 0);
  for (std::size_t slot = 0; slot < 900; ++slot) {
    // Multiplying by 8 makes the conversion from bits come out at whole bytes. The largest value,
    // 16 * 900 = 14,400, is exact in a float, so the sums can be compared for equality.
    history.downlinkBps[slot] = 8.0f * static_cast<float>(slot + 1);
    history.uplinkBps[slot] = 16.0f * static_cast<float>(slot + 1);
  }
  return history;
}

// Gives the downward bytes that numberedRing carries in these slots; the upward bytes are twice as
// many.
std::uint64_t slotSum(const std::vector<std::size_t>& slots) {
  std::uint64_t sum = 0;
  for (std::size_t slot : slots) sum += slot + 1;
  return sum;
}

TEST(DishAccumulatorTest, CountsTheRingSlotsOfTheNewCounterValues) {
  const Date now = noon();
  struct Case {
    const char* name;
    std::uint64_t previous, current;
    std::vector<std::size_t> slots;  // the slots of counter values previous ... current - 1
  } cases[] = {
      {"values 990 to 999 sit in slots 90 to 99", 990, 1000, {90, 91, 92, 93, 94, 95, 96, 97, 98, 99}},
      {"the ring wraps from its last slot to its first", 895, 905, {895, 896, 897, 898, 899, 0, 1, 2, 3, 4}},
      {"a single new value", 1799, 1800, {899}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One second per new value keeps the elapsed time in step with the samples, so no silence
    // comes into play.
    const double seconds = static_cast<double>(c.current - c.previous);
    const auto result =
        DishAccumulator::advance(DishCursor(kDish, c.previous, now - seconds), kDish, numberedRing(c.current), now,
                                 newYork());
    EXPECT_EQ(result.downBytes, slotSum(c.slots));
    EXPECT_EQ(result.upBytes, 2 * slotSum(c.slots));
    EXPECT_EQ(result.samples, static_cast<std::int64_t>(c.slots.size()));
  }
}

// Reads one after the other, each continuing from the cursor the last one returned, count
// every sample exactly once: together they equal one read of the whole stretch.
TEST(DishAccumulatorTest, SuccessiveReadsCountEachSampleOnce) {
  const Date start = noon();
  std::optional<DishCursor> cursor = DishCursor(kDish, 880, start);
  std::uint64_t down = 0, up = 0;
  std::int64_t samples = 0;
  // The steps of 10, 9, 1, 17 and 13 add up to 50. They stop just before the wrap at 899, take
  // slot 899 alone, and then continue from slot 0.
  for (std::uint64_t counter : {890u, 899u, 900u, 917u, 930u}) {
    SCOPED_TRACE(counter);
    const Date now = start + static_cast<double>(counter - 880);
    const auto result = DishAccumulator::advance(cursor, kDish, numberedRing(counter), now, newYork());
    EXPECT_TRUE(result.gaps.empty());
    down += result.downBytes;
    up += result.upBytes;
    samples += result.samples;
    cursor = result.cursor;
  }
  std::vector<std::size_t> slots;
  // Values 880 to 899 map to the last twenty slots and 900 to 929 to the first thirty.
  for (std::uint64_t value = 880; value < 930; ++value) slots.push_back(value % 900);
  EXPECT_EQ(samples, 50);
  EXPECT_EQ(down, slotSum(slots));
  EXPECT_EQ(up, 2 * slotSum(slots));
}

TEST(DishAccumulatorTest, ClampsAndZeroesSampleValuesAndRoundsSums) {
  const Date now = noon();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    float down;
    std::uint64_t bytesPerSample;
  };
  // The cap of 10,000,000,000 bits is 1,250,000,000 bytes per sample. Infinity counts as 0 and not
  // as the cap, so the check for finite values has to come before the limit is applied.
  const std::vector<Case> cases = {
      {"20 Gbit/s is capped at 10 Gbit/s", 2e10f, 1'250'000'000},
      {"negative counts nothing", -1, 0},
      {"NaN counts nothing", nan, 0},
      {"infinity counts nothing", inf, 0},
      {"zero counts nothing", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = DishAccumulator::advance(DishCursor(kDish, 0, now - 4), kDish, ring(4, c.down, 0), now,
                                                 newYork());
    EXPECT_EQ(result.downBytes, 4 * c.bytesPerSample);
  }

  // Four samples of 1 bit/s are 0.5 bytes: halves round away from zero.
  const auto half = DishAccumulator::advance(DishCursor(kDish, 0, now - 4), kDish, ring(4, 1, 1), now, newYork());
  // Rounding applies to the sum: each sample is 0.125 bytes and would vanish if it were rounded by
  // itself.
  EXPECT_EQ(half.downBytes, 1u);
  EXPECT_EQ(half.upBytes, 1u);
  // The day holds both directions, 0.5 + 0.5 = 1 byte. Adding the two rounded totals would give 2,
  // so the day's sum is rounded separately.
  EXPECT_EQ(half.bytesByDay.at("2025-06-15"), 1u);

  // The largest possible read: a full ring at the cap both ways.
  const auto full = DishAccumulator::advance(DishCursor(kDish, 0, now - 900), kDish, ring(900, 2e10f, 2e10f), now,
                                             newYork());
  // 900 samples of 1,250,000,000 bytes in two directions make 2,250,000,000,000, far beyond 32
  // bits.
  EXPECT_EQ(full.bytesByDay.at("2025-06-15"), 2'250'000'000'000u);
}

TEST(DishAccumulatorTest, DayKeysMatchEachSamplesOwnDayAcrossOddMidnights) {
  // Full rings whose 900 samples straddle midnights that daylight saving or a calendar
  // jump makes odd: every sample must land on the day its own moment names.
  struct Case {
    const char* zone;
    int year, month, day;  // the local day whose start the ring straddles
  };
  const std::vector<Case> cases = {
      {"America/Sao_Paulo", 2018, 11, 4},  // midnight skipped: 00:00 became 01:00
      {"America/Sao_Paulo", 2019, 2, 17},  // midnight reached twice: 00:00 went back to 23:00
      {"Pacific/Apia", 2011, 12, 31},      // 30 December 2011 never happened there
      {"Asia/Beirut", 2023, 3, 26},
      {"America/New_York", 2025, 6, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.month) + "/" + std::to_string(c.day));
    const Calendar calendar = *Calendar::make(c.zone);
    const Date boundary = *calendar.midnight(c.year, c.month, c.day);
    // The offsets place the ring wholly before the boundary, across it, with its newest sample
    // exactly on it, and after it. 449 leaves 450 samples on either side. 3600 and 4049 test the
    // moment one hour later, where a clock change could make a day seem to begin again: at 4049
    // the samples run from 3,150 to 4,049 seconds past the boundary.
    for (double offset : {-900.0, -450.0, -1.0, 0.0, 1.0, 449.0, 3600.0, 4049.0}) {
      const Date now = boundary + offset;
      // The counter rises by exactly one full ring in 900 seconds, and 8 bits per second are one
      // byte, so the bytes of a day equal its number of samples.
      const auto result =
          DishAccumulator::advance(DishCursor(kDish, 1000, now - 900), kDish, ring(1900, 8, 0), now, calendar);
      std::map<std::string, std::uint64_t> expected;
      // The expectation asks PlanDay::key for the day of each sample separately, which makes it
      // independent of however advance divides the ring into days.
      for (int age = 0; age < 900; ++age) expected[PlanDay::key(now - age, calendar)] += 1;
      EXPECT_EQ(result.bytesByDay, expected) << "offset " << offset;
    }
  }
}

}  // namespace
}  // namespace vantry
