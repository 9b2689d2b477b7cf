/*
 * Pins down how data plan figures, tracking gaps, corrections, dish lookups and typed gigabytes
 * become the wording and the decisions shown to the user. Many tests walk a table of cases, with
 * SCOPED_TRACE naming the row that fails, and compare whole sentences, so a change of wording has
 * to be made here too. The current time and the days left are passed in as arguments, so no result
 * hangs on the machine's clock. The menu line test changes one PlanSnapshot step by step, and its
 * later expectations rest on the fields set earlier. A gigabyte is 1,000,000,000 bytes throughout.
 */
#include <gtest/gtest.h>

#include "presentation/DishLookOutcome.hpp"
#include "presentation/PlanTexts.hpp"
#include "support/Saturating.hpp"

namespace vantry::Presentation {
namespace {

using Text = std::optional<std::string>;

// The used figure keeps one decimal, while the cap shows one only when it is not whole: 100 but
// 150.5. Zero and negative days both read as "today", so a reset date already passed never yields
// a negative count. A cap of 0 is still printed here.
TEST(PlanLineTest, FiguresAndResetPhrase) {
  struct Case {
    std::uint64_t used, cap;
    int days;
    const char* figures;
  } cases[] = {
      {12'345'678'901, 100'000'000'000, 12, "12.3 of 100 GB, resets in 12 days"},
      {12'345'678'901, 150'500'000'000, 12, "12.3 of 150.5 GB, resets in 12 days"},
      {0, 100'000'000'000, 1, "0.0 of 100 GB, resets tomorrow"},
      {0, 100'000'000'000, 0, "0.0 of 100 GB, resets today"},
      {0, 100'000'000'000, -3, "0.0 of 100 GB, resets today"},
      {1'050'000'000, 0, 2, "1.1 of 0 GB, resets in 2 days"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.figures);
    EXPECT_EQ(planFigures(c.used, c.cap, c.days), c.figures);
    // The full line is the bare figures behind the plan's name and a colon, so both functions have
    // to agree on every row.
    EXPECT_EQ(planLine("Home", c.used, c.cap, c.days), std::string("Home: ") + c.figures);
  }
}

TEST(PlanLineTest, AlertsSplitAndLabels) {
  struct Case {
    PlanAlertKind kind;
    const char* text;
  } cases[] = {
      {PlanAlertKind::pace, "At this pace, Home will use its 100 GB before it resets in 12 days."},
      {PlanAlertKind::percent50, "Home is at 50%: 50.0 of 100 GB, resets in 12 days."},
      {PlanAlertKind::percent75, "Home is at 75%: 50.0 of 100 GB, resets in 12 days."},
      {PlanAlertKind::percent90, "Home is at 90%: 50.0 of 100 GB, resets in 12 days."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The percentage in the text comes from the alert kind and is not worked out from the figures:
    // 50 of 100 GB still reads "at 75%" when the kind is percent75.
    EXPECT_EQ(planAlertText("Home", c.kind, 50'000'000'000, 100'000'000'000, 12), c.text);
  }
  // The 9 GB of other devices is passed in but left out for a Wi-Fi plan; the dish plan below
  // reports it. 1.25 is an exact tie and rounds to the even digit, giving 1.2, whereas 1.26 gives
  // 1.3.
  EXPECT_EQ(planSplit(1'250'000'000, 9'000'000'000, PlanAttachment::wifi("Cafe")),
            "This computer: 1.2 GB. Other devices are not counted on this plan.");
  EXPECT_EQ(planSplit(1'260'000'000, 9'000'000'000, PlanAttachment::dish("ut01")),
            "This computer: 1.3 GB. Other devices: 9.0 GB.");
  EXPECT_EQ(planAttachmentLabel(PlanAttachment::dish("ut01")), "Starlink dish ut01");
  EXPECT_EQ(planAttachmentLabel(PlanAttachment::wifi("Cafe")), "Wi-Fi network Cafe");
  EXPECT_EQ(dishFound("ut01"), "Found Starlink dish ut01.");
  EXPECT_EQ(deletePlanMessage("Home"),
            "Stop tracking Home? Its saved history is kept, but it no longer counts or alerts.");
}

// Only the part of a gap inside the cycle counts. In the clipped row the first gap keeps 1 of its
// 2 hours and the second keeps the 2 hours before the cycle's end, so the sum is 3 h. A gap with
// no length inside the cycle adds neither to the count nor to the time, and with no gap left there
// is no summary at all.
TEST(GapSummaryTest, ClippedToTheCycle) {
  const Date start(1'780'000'000);
  const PlanCycle cycle(start, start + 30 * 86400.0);
  struct Case {
    const char* name;
    std::vector<DateInterval> gaps;
    Text summary;
  } cases[] = {
      {"one gap of 90 minutes", {{start + 3600, start + 3600 + 5400}}, "1 gap this cycle, 1 h 30 min not counted."},
      {"wholly outside", {{start - 7200, start - 3600}}, std::nullopt},
      {"20 seconds counts as a minute", {{start + 10, start + 30}}, "1 gap this cycle, 1 min not counted."},
      {"clipped at both ends, whole hours",
       {{start - 3600, start + 3600}, {cycle.end - 7200, cycle.end + 999}},
       "2 gaps this cycle, 3 h not counted."},
      {"zero length skipped", {{start + 50, start + 50}, {start + 60, start + 60 + 59 * 60}},
       "1 gap this cycle, 59 min not counted."},
      {"none", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(gapSummary(c.gaps, cycle), c.summary);
  }
}

TEST(LastCorrectedTest, CalendarDaysInTheCallersZone) {
  auto tokyo = Calendar::make("Asia/Tokyo");
  // Stops the test when the zone cannot be loaded, because the calendar is dereferenced below.
  ASSERT_TRUE(tokyo);
  // 2026-06-10 23:50 and 2026-06-11 00:05 in Tokyo (UTC+9).
  const Date lateYesterday(1781103000);
  // Only 15 minutes later, yet past midnight in Tokyo; in UTC the two moments are 14:50 and 15:05
  // of the same day. That is why the same pair reads "yesterday" with one calendar and "today"
  // with the other.
  const Date justAfterMidnight = lateYesterday + 900;
  auto correction = [](Date at) { return PlanCorrection(at, 1, 1, std::nullopt); };
  EXPECT_EQ(lastCorrected(std::nullopt, justAfterMidnight, *tokyo), "Never corrected");
  EXPECT_EQ(lastCorrected(correction(lateYesterday), justAfterMidnight, *tokyo), "Corrected yesterday");
  EXPECT_EQ(lastCorrected(correction(lateYesterday), justAfterMidnight, Calendar::utc()), "Corrected today");
  // Calendar days are counted, not spans of 24 hours: from 7 June 23:50 to 11 June 00:05 is little
  // more than three days, but four dates apart.
  EXPECT_EQ(lastCorrected(correction(lateYesterday - 3 * 86400.0), justAfterMidnight, *tokyo),
            "Corrected 4 days ago");
  // A correction stamped a minute ahead of now must not produce a negative number of days.
  EXPECT_EQ(lastCorrected(correction(justAfterMidnight + 60), justAfterMidnight, *tokyo), "Corrected today");
}

TEST(DishTest, LookOutcomeAndUnreachable) {
  // Against home, cellular differs only in the third flag and offline only in the first, so a
  // changed result can be put down to that one flag.
  const NetworkCondition home{true, false, false, {}}, cellular{true, false, true, {}}, offline{false, false, false, {}};
  EXPECT_EQ(dishLookOutcome(true, home, "ut01"), DishLookOutcome::found("ut01"));
  EXPECT_EQ(dishLookOutcome(false, home, std::nullopt), DishLookOutcome::notLooked());
  EXPECT_EQ(dishLookOutcome(true, home, std::nullopt), DishLookOutcome::noneFound());
  // An unknown network condition does not count as an obstacle to looking, so an empty result
  // means none was found. The unreachable notice below treats the unknown condition the other way
  // and stays hidden.
  EXPECT_EQ(dishLookOutcome(true, std::nullopt, std::nullopt), DishLookOutcome::noneFound());
  EXPECT_EQ(dishLookOutcome(true, cellular, std::nullopt), DishLookOutcome::cannotLook());
  EXPECT_EQ(dishLookOutcome(true, offline, std::nullopt), DishLookOutcome::cannotLook());

  const Date now(1'780'000'000);
  const Date since = now - 86400;
  const std::optional<std::string> error = "timed out";
  // The limit is 20 minutes and must be exceeded: 19 minutes and exactly 1200 seconds stay quiet,
  // 21 minutes shows the notice.
  EXPECT_FALSE(showsDishUnreachable(true, error, home, now - 19 * 60, since, now));
  EXPECT_TRUE(showsDishUnreachable(true, error, home, now - 21 * 60, since, now));
  EXPECT_FALSE(showsDishUnreachable(true, error, home, now - 1200, since, now));
  // Without a last time in the fourth argument, the wait is measured from the fifth: a day ago
  // shows the notice, a minute ago does not yet.
  EXPECT_TRUE(showsDishUnreachable(true, error, home, std::nullopt, since, now));
  EXPECT_FALSE(showsDishUnreachable(true, error, home, std::nullopt, now - 60, now));
  // From here each call takes away one condition from the case that shows the notice: the leading
  // flag, the error, the known network, and a network that is not cellular.
  EXPECT_FALSE(showsDishUnreachable(false, error, home, std::nullopt, since, now));
  EXPECT_FALSE(showsDishUnreachable(true, std::nullopt, home, std::nullopt, since, now));
  EXPECT_FALSE(showsDishUnreachable(true, error, std::nullopt, std::nullopt, since, now));
  EXPECT_FALSE(showsDishUnreachable(true, error, cellular, std::nullopt, since, now));
}

// Comma and point both serve as the decimal mark, and only one may appear. "1,000" and "1.000"
// could mean one or a thousand and are refused, while "1,0000" is read as 1. Outer white space is
// dropped, inner space is refused, and large amounts stop at 1,000,000 GB even when the digits
// would overflow 64 bits.
TEST(GigabyteTextTest, ParsingTypedGigabytes) {
  struct Case {
    const char* text;
    // Empty means the text was refused, which differs from 0: a typed "0" is a valid amount.
    std::optional<std::uint64_t> bytes;
  } cases[] = {
      {"100", 100'000'000'000},
      {"1,5", 1'500'000'000},
      {"1.5", 1'500'000'000},
      {" 12.25\n", 12'250'000'000},
      {"0", 0},
      {"0.1", 100'000'000},
      {"1.", 1'000'000'000},
      {".5", 500'000'000},
      {"1,0000", 1'000'000'000},
      {"2000000", 1'000'000'000'000'000},
      {"99999999999999999999999999999", 1'000'000'000'000'000},
      {"1,000", std::nullopt},
      {"1.000", std::nullopt},
      {"1.5.0", std::nullopt},
      {"1,5.0", std::nullopt},
      {"-3", std::nullopt},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {".", std::nullopt},
      {"1e3", std::nullopt},
      {"1 000", std::nullopt},
      {"\xd9\xa3", std::nullopt},  // ARABIC-INDIC DIGIT THREE is not an ASCII digit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(gbTextToBytes(c.text), c.bytes);
    // Readiness must follow the parser exactly, so that no text is accepted by one and refused by
    // the other.
    EXPECT_EQ(correctionReady(c.text), c.bytes.has_value());
  }
  // One byte above the tie is enough to round up to 1.3.
  EXPECT_EQ(bytesToGBText(1'250'000'001), "1.3");
  // Output stops at the same 1,000,000 GB as typed input.
  EXPECT_EQ(bytesToGBText(std::numeric_limits<std::uint64_t>::max()), "1000000.0");
  EXPECT_DOUBLE_EQ(gigabytes(2'500'000'000), 2.5);
  EXPECT_EQ(clampedResetDay(0), 1);
  EXPECT_EQ(clampedResetDay(15), 15);
  EXPECT_EQ(clampedResetDay(40), 31);
}

// One blocker is reported at a time. The first row has a blank name, an unreadable cap and no
// attachment, and only the name is mentioned. Connections clash only when both kind and name
// match, including letter case: a dish called "Cafe" and a Wi-Fi network "cafe" are both free.
TEST(PlanEditorTest, BlockersInOrder) {
  const std::vector<DataPlan> plans = {DataPlan("p1", "Home", 100, 1, PlanAttachment::wifi("Cafe")),
                                       DataPlan("p2", "Dish", 100, 1, PlanAttachment::dish("ut01"))};
  struct Case {
    const char* name;
    const char* capText;
    std::optional<PlanAttachment> attachment;
    bool wantsDish;
    std::optional<std::string> blocker;
  } cases[] = {
      {" \t", "abc", std::nullopt, false, "Give the plan a name."},
      {"New", "1,000", PlanAttachment::wifi("Other"), false, "Type the monthly cap in GB, for example 100."},
      {"New", "100", std::nullopt, true, "Press Look for a dish first."},
      {"New", "100", PlanAttachment::wifi(""), false, "Type the Wi-Fi name."},
      {"New", "100", PlanAttachment::wifi("Cafe"), false, "Another plan already uses this connection."},
      {"New", "100", PlanAttachment::dish("Cafe"), true, std::nullopt},
      {"New", "100", PlanAttachment::wifi("cafe"), false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "/" + c.capText);
    EXPECT_EQ(addPlanBlocker(c.name, c.capText, c.attachment, c.wantsDish, plans), c.blocker);
  }
  EXPECT_TRUE(attachmentIsInUse(PlanAttachment::dish("ut01"), plans, std::nullopt));
  // The last argument names a plan to leave out of the search, so a plan does not clash with its
  // own connection. Leaving out p1 instead still finds p2.
  EXPECT_FALSE(attachmentIsInUse(PlanAttachment::dish("ut01"), plans, "p2"));
  EXPECT_TRUE(attachmentIsInUse(PlanAttachment::dish("ut01"), plans, "p1"));
  EXPECT_TRUE(planDraftIsValid(" Home ", PlanAttachment::wifi("x")));
  EXPECT_FALSE(planDraftIsValid("Home", PlanAttachment::wifi("")));
  EXPECT_FALSE(planDraftIsValid("Home", std::nullopt));
  EXPECT_FALSE(planDraftIsValid("\n", PlanAttachment::wifi("x")));
}

}  // namespace
}  // namespace vantry::Presentation

namespace vantry::Presentation {
namespace {

// Builds usage marked as current; fields not set here keep their defaults. The days come before
// today's bytes, unlike in the daily budget test's own helper.
PlanUsage usage(const DataPlan& plan, std::uint64_t used, int days, std::uint64_t today = 0) {
  PlanUsage u;
  u.plan = plan;
  u.usedBytes = used;
  u.daysUntilReset = days;
  u.todayBytes = today;
  u.isCurrent = true;
  return u;
}

class PlanSnapshotTextTest : public ::testing::Test {
 protected:
  DataPlan wifi{"w", "Cafe plan", 100, 1, PlanAttachment::wifi("Cafe")};
  DataPlan dish{"d", "Roof", 150.5, 1, PlanAttachment::dish("ut01")};
  DataPlan uncapped{"u", "Free", 0, 1, PlanAttachment::wifi("Free")};
  // Holds copies of the three plans, so it must stay declared after them: members are initialised
  // in order of declaration.
  std::vector<DataPlan> plans{wifi, dish, uncapped};
};

TEST_F(PlanSnapshotTextTest, MenuLineAndUnavailableFigures) {
  PlanSnapshot snapshot;
  // Having plans is not enough for a menu line; the snapshot must have a current plan or a failure
  // to report.
  EXPECT_EQ(menuPlanLine(plans, snapshot), std::nullopt);

  snapshot.current = usage(dish, 12'345'678'901, 3);
  EXPECT_EQ(menuPlanLine(plans, snapshot), Text("Roof: 12.3 of 150.5 GB, resets in 3 days"));

  // No current plan, the store failed, and the Wi-Fi plan in use has no figures.
  snapshot = PlanSnapshot();
  snapshot.wifiName = "Cafe";
  snapshot.storeError = "database is locked";
  EXPECT_EQ(menuPlanLine(plans, snapshot), Text("Plan figures are unavailable right now."));
  EXPECT_TRUE(planFiguresAreUnavailable("w", snapshot));
  // Figures for the Wi-Fi plan are now present, so the store error no longer matters for it, while
  // the dish plan still has none.
  snapshot.plans = {usage(wifi, 1, 1)};
  EXPECT_EQ(menuPlanLine(plans, snapshot), std::nullopt);
  EXPECT_FALSE(planFiguresAreUnavailable("w", snapshot));
  EXPECT_TRUE(planFiguresAreUnavailable("d", snapshot));

  // A visible dish outranks the Wi-Fi name.
  snapshot.visibleDishID = "ut01";
  EXPECT_EQ(menuPlanLine(plans, snapshot), Text("Plan figures are unavailable right now."));
  // Missing figures count as unavailable only together with a store error; without one the menu
  // line is simply absent.
  snapshot.storeError.reset();
  EXPECT_EQ(menuPlanLine(plans, snapshot), std::nullopt);
  EXPECT_FALSE(planFiguresAreUnavailable("d", snapshot));
}

TEST_F(PlanSnapshotTextTest, FractionOfTheCap) {
  PlanSnapshot snapshot;
  EXPECT_EQ(planFraction(snapshot), std::nullopt);
  snapshot.current = usage(wifi, 25'000'000'000, 3);
  EXPECT_DOUBLE_EQ(*planFraction(snapshot), 0.25);
  // 250 of 100 GB would be 2.5, but the fraction stops at 1.
  snapshot.current = usage(wifi, 250'000'000'000, 3);
  EXPECT_EQ(planFraction(snapshot), 1.0);
  snapshot.current = usage(uncapped, 1, 3);
  EXPECT_EQ(planFraction(snapshot), std::nullopt);
  // The cap is above zero in gigabytes but only a tenth of a byte, so the check for "no cap" has
  // to be made on the bytes, or the division would be by zero.
  DataPlan tiny("t", "Tiny", 1e-10, 1, PlanAttachment::wifi("x"));  // comes to 0 bytes
  snapshot.current = usage(tiny, 1, 3);
  EXPECT_EQ(planFraction(snapshot), std::nullopt);
}

TEST_F(PlanSnapshotTextTest, TodayOnTheConnection) {
  AppRow a, b;
  a.today = 300'000'000;
  a.todayRestricted = 100'000'000;
  // Added to the first row, both sums would pass the largest value. Subtracting row by row would
  // give 200,000,001 bytes; the expected 0 shows that the totals are summed first.
  b.today = kMaxBytes;
  b.todayRestricted = kMaxBytes - 1;
  PlanSnapshot none;
  EXPECT_EQ(todayOnConnection({a}, true, none),
            (TodayOnConnection{"Today: 100 MB", "This computer's use on limited networks today."}));
  EXPECT_EQ(todayOnConnection({a}, false, none),
            (TodayOnConnection{"Today: 200 MB", "This computer's use on unlimited networks today."}));
  // Both sums stop at the largest value; the difference is then 0.
  EXPECT_EQ(todayOnConnection({a, b}, false, none).text, "Today: 0 MB");

  PlanSnapshot onWifi;
  // With a current plan the plan's own figure for today replaces the sums over the app rows, and
  // the flag for limited networks no longer chooses the text.
  onWifi.current = usage(wifi, 0, 3, 2'500'000'000);
  EXPECT_EQ(todayOnConnection({a}, true, onWifi),
            (TodayOnConnection{"Today: 2.5 GB", "This computer's use on Cafe plan today."}));
  PlanSnapshot onDish;
  onDish.current = usage(dish, 0, 3, 42'000'000);
  EXPECT_EQ(todayOnConnection({a}, false, onDish),
            (TodayOnConnection{"Today: 42 MB",
                               "Everything Roof carried today, all devices, since Vantry started counting it."}));
}

}  // namespace
}  // namespace vantry::Presentation

namespace vantry::Presentation {
namespace {

// What a day may use for the rest of the cycle: today's own use is given back to it, so
// the budget does not shrink through the day as it is spent.
TEST(DailyBudgetTest, TheCapLeftBeforeTodaySharedOverTheDaysLeft) {
  constexpr std::uint64_t GB = 1'000'000'000;
  // Hides the helper of the same name above, and takes today's bytes before the days left.
  const auto usage = [](double capGB, std::uint64_t used, std::uint64_t today, int daysLeft) {
    PlanUsage u;
    u.plan = DataPlan("p", "Home", capGB, 1, PlanAttachment::wifi("w"));
    u.usedBytes = used;
    u.todayBytes = today;
    u.daysUntilReset = daysLeft;
    return u;
  };
  const struct {
    const char* name;
    PlanUsage usage;
    // Empty means the plan has no cap, while 0 means the cap is already used up.
    std::optional<std::uint64_t> budget;
  } cases[] = {
      {"start of a cycle", usage(30, 0, 0, 30), 1 * GB},
      {"spent today counts as today's", usage(30, 12 * GB, 2 * GB, 20), 1 * GB},
      {"last day", usage(30, 29 * GB, 0, 1), 1 * GB},
      {"cap used up", usage(30, 31 * GB, 1 * GB, 5), 0},
      {"no cap", usage(0, 5, 0, 5), std::nullopt},
      {"a day left is at least one", usage(10, 0, 0, 0), 10 * GB},
      {"a corrected figure below today's bytes", usage(10, 1 * GB, 3 * GB, 2), 5 * GB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The budget is the cap less what was used before today, divided by the days left: (30 - (12 -
    // 2)) / 20 gives 1 GB. Where today's bytes exceed the corrected total, use before today counts
    // as 0, so 10 GB over 2 days gives 5. Zero days left divides by one.
    EXPECT_EQ(dailyBudgetBytes(c.usage), c.budget);
  }
}

TEST(PlanLimitTextTest, NamesThePlanOnceAndSaysWhatLimitsIt) {
  // The word "plan" is added only when the name does not already end in it, as "Mobile Plan" below
  // does. The percentage appears for the atPercent cause alone.
  EXPECT_EQ(planLimitText({"p", "Home", PlanLimit::Cause::atPercent, 90}), "Home plan is at 90 %");
  EXPECT_EQ(planLimitText({"p", "Mobile Plan", PlanLimit::Cause::ahead, 0}), "Mobile Plan is on course to pass its cap");
  EXPECT_EQ(planAttachmentLabel(PlanAttachment::device(NetworkDeviceType::usbEthernet)), "Any USB-tethered phone");
  EXPECT_EQ(planAttachmentLabel(PlanAttachment::connection("Van modem")), "Connection Van modem");
}

}  // namespace
}  // namespace vantry::Presentation
