/*
 * Covers the value types beneath the plan code: how DataPlan turns an allowance into bytes, how
 * alert kinds are written as text and read back, and how a CycleState applies corrections and
 * limits day keys. No store is involved; each test builds its values by hand. The cycle tests run
 * once per time zone, because their bounds are local midnights.
 */
#include "plans/DataPlan.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "plans/CycleState.hpp"
#include "plans/PlanAlertKind.hpp"
#include "plans/PlanDay.hpp"
#include "support/Saturating.hpp"

namespace vantry {
namespace {

// One GB is 10^9 bytes and fractions of a byte are dropped. Infinity counts as no allowance, not
// as the largest one, while a finite 1e12 GB is capped. The 2^64 case matters because converting a
// double that large to a 64-bit integer is undefined in C++, so the limit has to be applied before
// the cast.
TEST(DataPlanTest, CapBytesAreDecimalTruncatedAndSaturating) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double capGB;
    std::uint64_t bytes;
  } cases[] = {
      {1.5, 1'500'000'000},
      {100, 100'000'000'000},
      {0, 0},
      {-2, 0},
      {inf, 0},
      {-inf, 0},
      {std::nan(""), 0},
      {1e12, kMaxBytes},
      {18446744073.709551616, kMaxBytes},  // exactly 2^64 bytes
      {1e-9, 1},
      {4.9e-324, 0},  // kept as an allowance, but less than one byte
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capGB);
    const DataPlan plan("id", "Plan", c.capGB, 1, PlanAttachment::wifi("Home"));
    EXPECT_EQ(plan.capBytes(), c.bytes);
  }
}

// A negative or NaN allowance becomes 0, but the smallest positive double is kept. A reset day of
// 45 is stored as it is, so code that uses resetDay cannot assume a day that exists in a month.
TEST(DataPlanTest, InitialiserKeepsOnlyRealAllowancesAndTheResetDayAsGiven) {
  EXPECT_EQ(DataPlan("a", "A", -1, 45, PlanAttachment::dish("d")).capGB, 0);
  EXPECT_EQ(DataPlan("a", "A", std::nan(""), 1, PlanAttachment::dish("d")).capGB, 0);
  EXPECT_EQ(DataPlan("a", "A", 4.9e-324, 1, PlanAttachment::dish("d")).capGB, 4.9e-324);
  EXPECT_EQ(DataPlan("a", "A", 1, 45, PlanAttachment::dish("d")).resetDay, 45);
  EXPECT_NE(PlanAttachment::dish("x"), PlanAttachment::wifi("x"));
  EXPECT_EQ(PlanAttachment::wifi("x"), PlanAttachment::wifi("x"));
}

TEST(PlanAlertKindTest, RawValuesRoundTripAndUnknownTextGivesNoKind) {
  for (PlanAlertKind kind : kAllPlanAlertKinds) EXPECT_EQ(planAlertKind(rawValue(kind)), kind);
  EXPECT_EQ(rawValue(PlanAlertKind::percent50), "50");
  EXPECT_EQ(rawValue(PlanAlertKind::pace), "pace");
  // A plan's own thresholds are stored under their percent, as the standard ones always were.
  const struct {
    const char* raw;
    std::optional<int> percent;
  } cases[] = {{"1", 1}, {"80", 80}, {"100", 100}, {"0", std::nullopt}, {"101", std::nullopt},
               {"050", std::nullopt}, {"+5", std::nullopt}, {"5x", std::nullopt}, {"", std::nullopt},
               {"Pace", std::nullopt}};
  // Text is accepted only in the exact form that would be written back, from 1 to 100 without
  // sign, leading zero or trailing characters. Otherwise one threshold could be stored under two
  // spellings.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    const auto kind = planAlertKind(c.raw);
    ASSERT_EQ(kind.has_value(), c.percent.has_value());
    if (kind) {
      EXPECT_EQ(kind->percentValue(), *c.percent);
    }
  }
  EXPECT_LT(*PlanAlertKind::percent(100), PlanAlertKind::pace) << "pace sorts after every percent";
}

class CycleStateTest : public ::testing::TestWithParam<const char*> {
 protected:
  CycleState march() const {
    const Calendar calendar = *Calendar::make(GetParam());
    CycleState state;
    state.cycle = PlanCycle(*calendar.midnight(2025, 3, 14), *calendar.midnight(2025, 4, 14));
    state.key = "2025-03-14";
    state.endKey = "2025-04-14";
    state.calendar = calendar;
    state.resetDay = 14;
    return state;
  }
};

constexpr std::uint64_t GB = 1'000'000'000;

TEST_P(CycleStateTest, CorrectionIsTheNewBaseForItsOwnCycleOnly) {
  const CycleState state = march();
  const PlanCorrection correction(state.cycle.start + 86400, 40 * GB, 10 * GB, "2025-03-14");
  // The result is the given figure plus what was counted since: 40 + (12 - 10) = 42 GB. If the
  // count has dropped below the 10 GB noted at the time, as with 8 GB, nothing is subtracted and
  // 40 GB stands.
  EXPECT_EQ(correctedUsedBytes(12 * GB, correction, state), 42 * GB);
  EXPECT_EQ(correctedUsedBytes(8 * GB, correction, state), 40 * GB);
  EXPECT_EQ(correctedUsedBytes(12 * GB, std::nullopt, state), 12 * GB);

  CycleState next = state;
  next.key = "2025-04-14";
  EXPECT_EQ(correctedUsedBytes(12 * GB, correction, next), 12 * GB);

  // Old corrections without a cycle key apply when they were made inside the cycle.
  const PlanCorrection legacy(state.cycle.start + 86400, 40 * GB, 10 * GB, std::nullopt);
  EXPECT_EQ(correctedUsedBytes(12 * GB, legacy, state), 42 * GB);
  // The cycle's end is exclusive, so a correction made at that very moment belongs to the next
  // cycle.
  const PlanCorrection legacyOutside(state.cycle.end, 40 * GB, 10 * GB, std::nullopt);
  EXPECT_EQ(correctedUsedBytes(12 * GB, legacyOutside, state), 12 * GB);

  const PlanCorrection huge(state.cycle.start, kMaxBytes - 5, 0, "2025-03-14");
  EXPECT_EQ(correctedUsedBytes(100, huge, state), kMaxBytes);
}

TEST_P(CycleStateTest, ClampedDayKeyNeverLeavesTheCycle) {
  const CycleState state = march();
  const Calendar& calendar = state.calendar;
  EXPECT_EQ(clampedDayKey(*calendar.midnight(2025, 4, 13) + 23.5 * 3600, state), "2025-04-13");
  // The last valid day is the one before endKey, because endKey already names the first day of the
  // next cycle.
  EXPECT_EQ(clampedDayKey(*calendar.midnight(2025, 4, 15) + 3600, state), "2025-04-13");
  EXPECT_EQ(clampedDayKey(*calendar.midnight(2025, 3, 10), state), "2025-03-14");
  EXPECT_EQ(clampedDayKey(*calendar.midnight(2025, 3, 20) + 5, state), "2025-03-20");

  // A zero-length cycle (bounds shifted onto each other) still names its own day.
  CycleState empty = state;
  // Here the day before endKey would be 13 March, ahead of the cycle's own key, so the start has
  // to win.
  empty.cycle.end = empty.cycle.start;
  empty.endKey = empty.key;
  EXPECT_EQ(clampedDayKey(*calendar.midnight(2025, 5, 1), empty), "2025-03-14");
}

// Santiago's clocks go back within this cycle and Kolkata is half an hour off whole-hour offsets,
// so day arithmetic based on fixed UTC days would show up here.
INSTANTIATE_TEST_SUITE_P(Zones, CycleStateTest, ::testing::Values("UTC", "America/Santiago", "Asia/Kolkata"));

}  // namespace
}  // namespace vantry
