/*
 * Feeds timed traffic samples to an alert tracker and checks when a burst or a daily alert comes
 * back, and with which threshold. The time, the day total and the calendar are passed in with each
 * sample, so results do not depend on the machine's clock. The tracker remembers recent samples,
 * an escalation level and the last daily threshold per app, so the order of samples within a test
 * matters. An alert of either kind raises the level, which multiplies both later thresholds. Where
 * a case needs untouched state, the test builds another tracker.
 */
#include "alerts/AlertTracker.hpp"

#include <gtest/gtest.h>

#include "config/Config.hpp"
#include "support/Saturating.hpp"

namespace vantry {

// googletest finds this through argument-dependent lookup, so it stands outside the unnamed
// namespace. Failed comparisons then show the alert's fields instead of raw bytes.
void PrintTo(const UsageAlert& alert, std::ostream* os) {
  *os << "{" << alert.appID << ", " << rawValue(alert.kind) << ", " << alert.thresholdBytes << ", "
      << alert.windowSeconds << "}";
}

namespace {

constexpr std::uint64_t kMB = 1'000'000;
constexpr std::uint64_t kGB = 1'000'000'000;

// A burst is 200 MB within 600 s and a heavy day is 1 GB. The last two arguments are the frontmost
// factor and the escalation factor. FactorsAreClamped checks that a default Config gives the same
// values.
AlertThresholds defaults() { return AlertThresholds(200 * kMB, 600, kGB, 5, 5); }

// 2026-06-10 12:00:00 UTC.
constexpr Date kNoon(1781092800);

class AlertTrackerTest : public ::testing::Test {
 protected:
  // bytes is the traffic of this one sample and gap the seconds it covers. today is the app's day
  // total and is not added up from bytes, so a test can pass 0 bytes and drive the daily check
  // alone.
  std::optional<UsageAlert> feed(std::uint64_t bytes, std::uint64_t today, Date at, double gap = 10,
                                 bool frontmost = false, const std::string& app = "com.example.app") {
    return tracker.record(app, bytes, today, at, gap, frontmost, thresholds, calendar);
  }

  AlertTracker tracker;
  AlertThresholds thresholds = defaults();
  Calendar calendar = Calendar::utc();
};

TEST_F(AlertTrackerTest, WorkedExampleEscalatesAfterEachAlert) {
  // 250 MB spread over a few samples inside ten minutes raises the first burst alert.
  EXPECT_EQ(feed(100 * kMB, 100 * kMB, kNoon), std::nullopt);
  // 100 + 90 = 190 MB, still under 200. The next 60 MB bring the window to 250 and raise the
  // alert.
  EXPECT_EQ(feed(90 * kMB, 190 * kMB, kNoon + 100), std::nullopt);
  auto first = feed(60 * kMB, 250 * kMB, kNoon + 200);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (UsageAlert{"com.example.app", AlertKind::burst, 200 * kMB, 600}));
  EXPECT_EQ(tracker.levels().at("com.example.app"), 1);
  // The alert drops the samples that led to it, so the next burst counts from zero. Were the 250
  // MB kept, the 999 MB below would already pass 1 GB.
  EXPECT_FALSE(tracker.samples().contains("com.example.app"));

  // Level 1: the next burst needs 1 GB within the window, the next daily alert 5 GB.
  EXPECT_EQ(feed(999 * kMB, 1249 * kMB, kNoon + 300), std::nullopt);
  auto second = feed(1 * kMB, 1250 * kMB, kNoon + 301);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->thresholdBytes, kGB);

  // Level 2: factors of 25; a day total of 5 GB is no longer enough, 25 GB is.
  EXPECT_EQ(feed(0, 5 * kGB, kNoon + 400), std::nullopt);
  // 1 GB * 5 * 5 = 25 GB. The samples carry 0 bytes, so no burst can come first.
  auto daily = feed(0, 25 * kGB, kNoon + 500);
  ASSERT_TRUE(daily);
  EXPECT_EQ(*daily, (UsageAlert{"com.example.app", AlertKind::daily, 25 * kGB, 0}));
  EXPECT_EQ(tracker.dailyFired().at("com.example.app"), 25 * kGB);
}

TEST_F(AlertTrackerTest, AppsEscalateIndependently) {
  ASSERT_TRUE(feed(250 * kMB, 250 * kMB, kNoon, 10, false, "a"));
  auto other = feed(250 * kMB, 250 * kMB, kNoon + 1, 10, false, "b");
  // App b still alerts at 200 MB although a has just moved to level 1, where 1 GB would be needed.
  ASSERT_TRUE(other);
  EXPECT_EQ(other->thresholdBytes, 200 * kMB);
}

TEST_F(AlertTrackerTest, FrontmostAppNeedsFiveTimesMore) {
  EXPECT_EQ(feed(250 * kMB, 250 * kMB, kNoon, 10, true), std::nullopt);
  // The frontmost factor makes the burst threshold 200 MB * 5 = 1 GB. The quiet first sample stays
  // in the window, so 250 + 750 MB reach it exactly.
  auto alert = feed(750 * kMB, kGB, kNoon + 10, 10, true);
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->kind, AlertKind::burst);
  EXPECT_EQ(alert->thresholdBytes, kGB);
}

// Sends the largest possible sample with the daily alert off, so silence can come only from the
// burst settings. The last case is the control: the same sample with working burst settings does
// alert.
TEST_F(AlertTrackerTest, DisabledThresholdsNeverAlert) {
  struct Case {
    const char* name;
    AlertThresholds thresholds;
    bool burstOn;
  } cases[] = {
      {"burst bytes 0", AlertThresholds(0, 600, 0, 5, 5), false},
      {"window 0", AlertThresholds(200 * kMB, 0, 0, 5, 5), false},
      {"window negative", AlertThresholds(200 * kMB, -1, 0, 5, 5), false},
      {"daily only off", AlertThresholds(200 * kMB, 600, 0, 5, 5), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AlertTracker fresh;
    std::optional<UsageAlert> alert = fresh.record("a", kMaxBytes, kMaxBytes, kNoon, 10, false, c.thresholds, calendar);
    EXPECT_EQ(alert.has_value(), c.burstOn);
    // With bursts off the tracker must not store samples or levels either.
    if (!c.burstOn) {
      EXPECT_TRUE(fresh.samples().empty());
      EXPECT_TRUE(fresh.levels().empty());
    }
  }
}

TEST_F(AlertTrackerTest, LongSampleCountsOnlyThePartInsideTheWindow) {
  // 1,200 seconds of traffic against a 600-second window: half counts, rounded down.
  EXPECT_EQ(feed(399'999'999, 399'999'999, kNoon, 1200), std::nullopt);
  // 399,999,999 * 600 / 1200 = 199,999,999.5, kept as 199,999,999: one byte short of the
  // threshold. The 400 MB sample below halves to exactly 200 MB and alerts.
  EXPECT_EQ(tracker.samples().at("com.example.app").back().bytes, 199'999'999u);

  AlertTracker fresh;
  auto alert = fresh.record("a", 400 * kMB, 400 * kMB, kNoon, 1200, false, thresholds, calendar);
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->kind, AlertKind::burst);
}

TEST_F(AlertTrackerTest, SampleExactlyOneWindowOldHasLeftTheWindow) {
  feed(150 * kMB, 150 * kMB, kNoon);
  // The first sample is exactly 600 s old here and no longer counts, which leaves 50 MB. At 599.5
  // s, further down, 150 + 50 = 200 MB reaches the threshold.
  EXPECT_EQ(feed(50 * kMB, 200 * kMB, kNoon + 600), std::nullopt);
  ASSERT_EQ(tracker.samples().at("com.example.app").size(), 1u);
  // Just inside the window the old sample still counts.
  AlertTracker fresh;
  fresh.record("a", 150 * kMB, 150 * kMB, kNoon, 10, false, thresholds, calendar);
  EXPECT_TRUE(fresh.record("a", 50 * kMB, 200 * kMB, kNoon + 599.5, 10, false, thresholds, calendar));
}

TEST_F(AlertTrackerTest, ThresholdsAreReachedAtEquality) {
  auto burst = feed(200 * kMB, 200 * kMB, kNoon);
  ASSERT_TRUE(burst);
  EXPECT_EQ(burst->kind, AlertKind::burst);

  AlertTracker daily;
  // One byte of traffic rules out a burst, while the day total equals the 1 GB threshold. The same
  // total ten seconds later stays silent, as the alert is not repeated.
  auto alert = daily.record("a", 1, kGB, kNoon, 10, false, thresholds, calendar);
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->kind, AlertKind::daily);
  EXPECT_EQ(daily.record("a", 1, kGB, kNoon + 10, 10, false, thresholds, calendar), std::nullopt);
}

TEST_F(AlertTrackerTest, BurstAlertHidesTheDailyCheckUntilTheNextSample) {
  // This sample passes both limits, 200 MB for a burst and 1 GB for the day. One call answers one
  // alert at most, and the burst is checked first.
  auto burst = feed(300 * kMB, 6 * kGB, kNoon);
  ASSERT_TRUE(burst);
  EXPECT_EQ(burst->kind, AlertKind::burst);
  // The daily alert was put off, not marked as raised, so the next sample can still bring it.
  EXPECT_FALSE(tracker.dailyFired().contains("com.example.app"));
  // Next sample: daily check at level 1, so 5 GB.
  auto daily = feed(0, 6 * kGB, kNoon + 10);
  ASSERT_TRUE(daily);
  EXPECT_EQ(*daily, (UsageAlert{"com.example.app", AlertKind::daily, 5 * kGB, 0}));
}

TEST_F(AlertTrackerTest, OverflowingEscalationSaturates) {
  // The daily alert is off and the escalation factor is 2, so the first escalation, 2^63 * 2 =
  // 2^64, is one more than the type can hold. Wrapped round it would be 0.
  thresholds = AlertThresholds(std::uint64_t{1} << 63, 600, 0, 1, 2);
  ASSERT_TRUE(feed(std::uint64_t{1} << 63, 0, kNoon));
  // Level 1: 2^63 * 2 saturates; only a total of 2^64 - 1 reaches it.
  EXPECT_EQ(feed(kMaxBytes - 1, 0, kNoon + 1), std::nullopt);
  // The previous sample fell one byte short, and this one brings the window to exactly 2^64 - 1.
  auto alert = feed(1, 0, kNoon + 2);
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->thresholdBytes, kMaxBytes);
  // Further levels stay saturated, and saturating sums still reach them.
  EXPECT_EQ(feed(kMaxBytes, 0, kNoon + 3)->thresholdBytes, kMaxBytes);
  EXPECT_EQ(tracker.levels().at("com.example.app"), 3);
}

TEST_F(AlertTrackerTest, FactorsAreClamped) {
  // The frontmost factor is raised to at least 1 and the escalation factor to at least 2, so 0 and
  // 1 become 1 and 2. Larger factors are kept.
  AlertThresholds clamped(1, 2, 3, 0, 1);
  EXPECT_EQ(clamped, AlertThresholds(1, 2, 3, 1, 2));
  EXPECT_EQ(AlertThresholds(1, 2, 3, 7, 9).frontmostFactor, 7u);

  EXPECT_EQ(AlertThresholds(Config()), defaults());
  Config config;
  config.alertFrontmostFactor = 0;
  config.alertEscalationFactor = 1;
  // A daily limit of 0 is carried over as it is, since 0 switches the alert off. The two factors
  // are clamped on this path too.
  config.alertDailyBytes = 0;
  EXPECT_EQ(AlertThresholds(config), AlertThresholds(200 * kMB, 600, 0, 1, 2));
  EXPECT_EQ(AlertThresholds(1, 2, 3, 7, 9).escalationFactor, 9u);
}

TEST_F(AlertTrackerTest, ResetSessionKeepsTodaysDailyThreshold) {
  ASSERT_TRUE(feed(0, 1500 * kMB, kNoon));
  tracker.resetSession();
  EXPECT_TRUE(tracker.levels().empty());
  EXPECT_TRUE(tracker.samples().empty());
  // What is remembered is the threshold that was passed, 1 GB, not the day total of 1500 MB. It
  // outlives the reset, unlike levels and samples.
  EXPECT_EQ(tracker.dailyFired().at("com.example.app"), kGB);
  // Level is back to 0, but the daily alert already raised at 1 GB is not repeated.
  EXPECT_EQ(feed(0, 1600 * kMB, kNoon + 10), std::nullopt);
  // Burst levels did start over.
  auto burst = feed(200 * kMB, 1800 * kMB, kNoon + 20);
  ASSERT_TRUE(burst);
  EXPECT_EQ(burst->thresholdBytes, 200 * kMB);
}

TEST_F(AlertTrackerTest, NewLocalDayClearsEverything) {
  auto berlin = Calendar::make("Europe/Berlin");
  ASSERT_TRUE(berlin);
  // 2026-06-10 23:59 and 2026-06-11 00:01 in Berlin (UTC+2): one UTC day, two local days.
  Date lateEvening(1781128740);
  // 120 s after 23:59 is 00:01, a new day in Berlin but still the same day in UTC.
  Date pastMidnight = lateEvening + 120;

  for (bool local : {true, false}) {
    SCOPED_TRACE(local ? "Europe/Berlin" : "UTC");
    const Calendar& cal = local ? *berlin : calendar;
    AlertTracker t;
    ASSERT_TRUE(t.record("a", 250 * kMB, 250 * kMB, lateEvening - 60, 10, false, thresholds, cal));
    // The first alert put the app on level 1, where the daily threshold is 5 GB, so a day total of
    // 1 GB stays silent.
    ASSERT_TRUE(t.record("a", 0, kGB, lateEvening, 10, false, thresholds, cal) == std::nullopt);
    // In Berlin the new day has cleared the level, so 200 MB is enough again. In UTC level 1 still
    // stands and a burst needs 1 GB.
    auto alert = t.record("a", 200 * kMB, 200 * kMB, pastMidnight, 10, false, thresholds, cal);
    if (local) {
      ASSERT_TRUE(alert);
      EXPECT_EQ(alert->thresholdBytes, 200 * kMB);
      EXPECT_EQ(t.currentDay(), berlin->startOfDay(pastMidnight));
    } else {
      EXPECT_EQ(alert, std::nullopt);
      EXPECT_EQ(t.levels().at("a"), 1);
    }
  }
}

TEST(AlertKindTest, RawValuesRoundTrip) {
  for (AlertKind kind : {AlertKind::burst, AlertKind::daily}) {
    EXPECT_EQ(alertKindFromRawValue(rawValue(kind)), kind);
  }
  EXPECT_EQ(rawValue(AlertKind::daily), "daily");
  // The lookup is case-sensitive, and an unknown name gives no kind instead of a default.
  EXPECT_EQ(alertKindFromRawValue("Burst"), std::nullopt);
}

}  // namespace
}  // namespace vantry
