/*
 * Pins down the wording and the small decisions behind what the user reads: alerts, status lines,
 * labels, headers, notices and rule problems, together with the conversions between stored units
 * and typed fields. Most tests are tables of an input and its exact expected result, run in a loop
 * with a trace that tells which row failed. The functions are called directly with plain values,
 * without an engine or a window, and SlowNoticeBook is the one object whose answers depend on
 * earlier calls. A deliberate change of wording therefore has to be made here too.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "presentation/Conversions.hpp"
#include "presentation/FilterTexts.hpp"
#include "presentation/Messages.hpp"
#include "presentation/SlowNoticeBook.hpp"

namespace vantry::Presentation {
namespace {

using Text = std::optional<std::string>;
using Ids = std::vector<std::string>;

UsageAlert burst(std::string app, double window = 600, std::uint64_t bytes = 200'000'000) {
  return {std::move(app), AlertKind::burst, bytes, window};
}
// The window is 0 because the daily sentence speaks of today and states no length of time.
UsageAlert daily(std::string app, std::uint64_t bytes = 1'000'000'000) {
  return {std::move(app), AlertKind::daily, bytes, 0};
}

TEST(AlertTextTest, DailyAndBurstWording) {
  // The window is rounded to whole minutes and is at least one: 89 s is 1.48 and reads as "the
  // last minute", 90 s is 1.5 and reads as "2 minutes", and 10 s is raised to one. NaN falls to
  // the same minimum instead of reaching the text.
  struct Case {
    UsageAlert alert;
    const char* text;
  } cases[] = {
      {daily("a"), "Mail has used 1.0 GB today on limited networks."},
      {burst("a", 600), "Mail has used 200 MB in the last 10 minutes on a limited network."},
      {burst("a", 60), "Mail has used 200 MB in the last minute on a limited network."},
      {burst("a", 89), "Mail has used 200 MB in the last minute on a limited network."},
      {burst("a", 90), "Mail has used 200 MB in the last 2 minutes on a limited network."},
      {burst("a", 10), "Mail has used 200 MB in the last minute on a limited network."},
      {burst("a", std::nan("")), "Mail has used 200 MB in the last minute on a limited network."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(alertText("Mail", c.alert), c.text);
  }
}

TEST(AlertTextTest, ActionsAndPosting) {
  EXPECT_EQ(alertActions(true), std::vector{AlertAction::ignore});
  EXPECT_EQ(alertActions(false), (std::vector{AlertAction::pause, AlertAction::quit, AlertAction::ignore}));
  // Either condition is enough: the flag, or an app id equal to the third argument. Without a
  // third argument no id can match, so the last case keeps its full set of actions.
  EXPECT_TRUE(alertIsIgnoreOnly(true, "a", std::nullopt));
  EXPECT_TRUE(alertIsIgnoreOnly(false, "me", "me"));
  EXPECT_FALSE(alertIsIgnoreOnly(false, "a", "me"));
  EXPECT_FALSE(alertIsIgnoreOnly(false, "a", std::nullopt));
  EXPECT_EQ(unignoreTitle("Mail"), "Alert about Mail again");

  // The result holds one alert for each app, at the place where that app first appeared. A daily
  // alert takes over the place of a burst, so burst a, burst b, daily a gives daily a, burst b.
  // Between two alerts of the same kind the first stays, which the byte counts 1 and 2 tell apart.
  struct Case {
    const char* name;
    std::vector<UsageAlert> in, out;
  } cases[] = {
      {"daily replaces earlier burst", {burst("a"), burst("b"), daily("a")}, {daily("a"), burst("b")}},
      {"daily first stays", {daily("a"), burst("a")}, {daily("a")}},
      {"first burst kept", {burst("a", 600, 1), burst("a", 600, 2)}, {burst("a", 600, 1)}},
      {"first daily wins", {burst("a"), daily("a", 1), daily("a", 2)}, {daily("a", 1)}},
      {"empty", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(alertsToPost(c.in), c.out);
  }
}

AppRow capRow(LimitAction action, AppStatus status, std::optional<std::uint64_t> cap, std::uint64_t used = 0) {
  AppRow r;
  r.id = "com.example.app";
  r.name = "App";
  r.action = action;
  r.status = std::move(status);
  r.dailyCapBytes = cap;
  r.todayRestricted = used;
  return r;
}

TEST(StatusLineTest, StatusAllowanceAndFilterLines) {
  FilterStatus filter;
  // The id slowed.app stands in both lists on purpose, to show which of the two lines wins.
  filter.slowed = {"slowed.app"};
  filter.blocked = {"blocked.app", "slowed.app"};
  // The line joins the status text and the allowance text with a dot, and leaves out whichever is
  // missing. With a cap of 1 GB and 250 MB used it shows progress and the action to come; at the
  // allowance it says the cap is reached. An allow rule shows no allowance even with a cap set,
  // and being at the allowance without a cap adds nothing.
  struct Case {
    const char* name;
    AppRow row;
    bool atAllowance;
    Text line;
  } cases[] = {
      {"paused at allowance", capRow(LimitAction::pause, AppStatus::paused(), 500'000'000), true,
       "Paused \u00b7 Reached its 500 MB for today"},
      {"unlimited at allowance", capRow(LimitAction::quit, AppStatus::unlimited(), 500'000'000), true,
       "Reached its 500 MB for today"},
      {"allowance line", capRow(LimitAction::pause, AppStatus::unlimited(), 1'000'000'000, 250'000'000), false,
       "250 MB of 1.0 GB today, then Pause"},
      {"custom allowance line", capRow(LimitAction::custom, AppStatus::unlimited(), 100'000'000), false,
       "0 MB of 100 MB today, then Custom pause"},
      {"no allowance for allow", capRow(LimitAction::allow, AppStatus::unlimited(), 100'000'000), false,
       std::nullopt},
      {"status only", capRow(LimitAction::quit, AppStatus::quitRefused(), std::nullopt), true, "Did not quit"},
      {"failed custom", capRow(LimitAction::custom, AppStatus::customFailed("exit 1"), std::nullopt), false,
       "Custom pause failed: exit 1"},
      {"nothing", capRow(LimitAction::none, AppStatus::unlimited(), std::nullopt), false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rowStatusLine(c.row, c.atAllowance), c.line);
    // The filter's lines only fill in when there is nothing else to say.
    if (c.line) {
      EXPECT_EQ(rowStatusLine(c.row, c.atAllowance, filter, 50'000'000), c.line);
    }
  }
  // With no action, status or cap the row has nothing of its own to say, so the filter's lists
  // decide. Blocked wins over slowed for an app in both, which is why slowed.app reads as slowed
  // only after the blocked list is cleared.
  AppRow quiet = capRow(LimitAction::none, AppStatus::unlimited(), std::nullopt);
  quiet.id = "blocked.app";
  EXPECT_EQ(rowStatusLine(quiet, false, filter, 50'000'000), Text("Blocked on this limited network."));
  quiet.id = "slowed.app";
  EXPECT_EQ(rowStatusLine(quiet, false, filter, 50'000'000), Text("Blocked on this limited network."));
  filter.blocked.clear();
  EXPECT_EQ(rowStatusLine(quiet, false, filter, 50'000'000), Text("Slowed: it used its first 50 MB."));
  quiet.id = "other";
  EXPECT_EQ(rowStatusLine(quiet, false, filter, 50'000'000), std::nullopt);
}

TEST(StatusTextTest, EveryStatus) {
  // Only the two custom failures carry a message into their text. An unlimited app has no text at
  // all, which lets the row line leave the status out.
  struct Case {
    AppStatus status;
    Text text;
  } cases[] = {{AppStatus::customFailed("m"), "Custom pause failed: m"},
               {AppStatus::customLeaveFailed("m"), "May still be paused: m"},
               {AppStatus::unlimited(), std::nullopt},
               {AppStatus::quit(), "Quit"},
               {AppStatus::paused(), "Paused"},
               {AppStatus::customActive(), "Custom pause active"},
               {AppStatus::allowed(), "Allowed for this session"},
               {AppStatus::quitRefused(), "Did not quit"},
               {AppStatus::partiallyLimited(), "Cannot be fully limited"}};
  for (const Case& c : cases) {
    // Traces the kind as a number, because the expected text may be absent.
    SCOPED_TRACE(static_cast<int>(c.status.kind));
    EXPECT_EQ(statusText(c.status), c.text);
  }
}

TEST(AllowanceLabelTest, LabelsAndMenu) {
  // The unit is chosen before rounding: 999'999'999 is below a gigabyte, so it becomes "1000 MB"
  // and not "1 GB". Gigabytes keep one decimal and drop a zero, so 1'449'999'999 gives "1.4 GB"
  // and 2'000'000'000 gives "2 GB". Anything under a megabyte, zero included, shows as "1 MB".
  struct Case {
    std::uint64_t bytes;
    const char* label;
  } cases[] = {{1'000'000'000, "1 GB"}, {1'500'000'000, "1.5 GB"}, {2'000'000'000, "2 GB"},
               {999'999'999, "1000 MB"}, {500'000'000, "500 MB"}, {1, "1 MB"},
               {0, "1 MB"}, {1'449'999'999, "1.4 GB"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(allowanceLabel(c.bytes), c.label);
  }
  // The two empty arguments are the enter and leave steps, which play no part in the menu label.
  auto rule = [](LimitAction action, std::optional<std::uint64_t> cap) {
    return AppRule(action, true, std::nullopt, std::nullopt, cap);
  };
  EXPECT_EQ(limitMenuLabel(rule(LimitAction::pause, 1'500'000'000)), "Pause after 1.5 GB");
  EXPECT_EQ(limitMenuLabel(rule(LimitAction::pause, 2'000'000'000)), "Pause after 2 GB");
  EXPECT_EQ(limitMenuLabel(rule(LimitAction::pause, std::nullopt)), "Pause");
  EXPECT_EQ(limitMenuLabel(rule(LimitAction::custom, 100'000'000)), "Custom after 100 MB");
  // These two actions do not wait for an allowance, so a cap left in the rule must not show up in
  // the label.
  EXPECT_EQ(limitMenuLabel(rule(LimitAction::none, 100'000'000)), "Slow when heavy");
  EXPECT_EQ(limitMenuLabel(rule(LimitAction::block, 100'000'000)), "Block");

  // No allowance and 500 MB both count as ordinary choices; 400 MB does not, so it is shown as
  // custom.
  EXPECT_FALSE(allowanceIsCustom(std::nullopt));
  EXPECT_FALSE(allowanceIsCustom(500'000'000));
  EXPECT_TRUE(allowanceIsCustom(400'000'000));
  // Walks the menu's own list, so an action added there is checked against canStop without a
  // change here.
  for (LimitAction a : menuActions) EXPECT_EQ(showsCapEditor(a), AppRule::canStop(a));
  // Usage amounts keep their decimal, "2.0 GB", while allowanceLabel turns the same number into "2
  // GB".
  EXPECT_EQ(capReachedLine(2'000'000'000), "Reached its 2.0 GB for today");
  // Covered means that a limited event names an app in the list. A refused quit is still reported
  // for a listed app, because the allowance line does not tell the user about it.
  EXPECT_TRUE(eventIsCoveredByAllowance(EngineEvent::limited("a", LimitAction::pause), {"a"}));
  EXPECT_FALSE(eventIsCoveredByAllowance(EngineEvent::limited("b", LimitAction::pause), {"a"}));
  EXPECT_FALSE(eventIsCoveredByAllowance(EngineEvent::quitRefused("a"), {"a"}));
}

// Every fixed text, word for word: a typo in any of them fails here.
TEST(FixedTextTest, EveryFixedTextReadsExactly) {
  // The name serves only the trace. Expected texts are written out in full rather than built from
  // other constants, since a shared typo would otherwise pass.
  struct Case {
    const char* name;
    std::string_view text;
    std::string_view expected;
  } cases[] = {
      {"capToggleTitle", capToggleTitle, "Daily allowance on limited networks"},
      {"capFieldLabel", capFieldLabel, "MB a day"},
      {"capCaption", capCaption, "The app runs normally until it has used this much today, then its limit applies until tomorrow."},
      {"capCheckNote", capCheckNote, "Vantry checks every few seconds, so an app can go slightly over."},
      {"capCaptionInSettings", capCaptionInSettings, "The app runs normally until it has used this much today, then its limit applies until tomorrow. Vantry checks every few seconds, so an app can go slightly over."},
      {"allowanceMenuTitle", allowanceMenuTitle, "Daily allowance"},
      {"allowanceNoneTitle", allowanceNoneTitle, "No allowance"},
      {"allowanceCustomTitle", allowanceCustomTitle, "Custom\xE2\x80\xA6"},
      {"pauseActionTitle", pauseActionTitle, "Pause"},
      {"quitActionTitle", quitActionTitle, "Quit"},
      {"allowActionTitle", allowActionTitle, "Allow"},
      {"ignoreActionTitle", ignoreActionTitle, "Ignore"},
      {"statusLabel", statusLabel, "Status"},
      {"stepTestCaption", stepTestCaption, "Test runs the step now."},
      {"customStepsCaption", customStepsCaption, "Use steps that are safe to run more than once."},
      {"alertSettingsTitle", alertSettingsTitle, "Usage alerts"},
      {"burstLabel", burstLabel, "Alert at (MB)"},
      {"windowLabel", windowLabel, "Within (minutes)"},
      {"dailyLabel", dailyLabel, "Or in one day (MB)"},
      {"frontmostLabel", frontmostLabel, "App in front: times the amount"},
      {"escalationLabel", escalationLabel, "Next alert: times the amount"},
      {"heavyUseLabel", heavyUseLabel, "Mark apps using (MB a week on unlimited networks)"},
      {"ignoredAppsTitle", ignoredAppsTitle, "Ignored apps"},
      {"noIgnoredApps", noIgnoredApps, "No ignored apps. Use Ignore on an alert to add one."},
      {"slowSectionTitle", slowSectionTitle, "Slow and Block"},
      {"slowTurnOnTitle", slowTurnOnTitle, "Turn on\xE2\x80\xA6"},
      {"slowRemoveTitle", slowRemoveTitle, "Remove the extension"},
      {"slowEnabledLabel", slowEnabledLabel, "Slow and block apps on limited networks"},
      {"slowBurstLabel", slowBurstLabel, "Full speed for the first (MB)"},
      {"slowSpeedLabel", slowSpeedLabel, "Then slow to (KB/s)"},
      {"filterConfigurationName", filterConfigurationName, "Vantry"},
      {"filterUnreachableText", filterUnreachableText, "On, but not working yet: restart the computer to finish updating. Until then nothing is slowed or blocked."},
      {"blockedLine", blockedLine, "Blocked on this limited network."},
      {"blockUnavailableHelp", blockUnavailableHelp, "Turn on Slow and Block in Settings."},
      {"slowRemoveConfirmTitle", slowRemoveConfirmTitle, "Remove the Slow and Block extension?"},
      {"slowRemoveConfirmMessage", slowRemoveConfirmMessage, "Vantry will stop slowing and blocking apps. You can turn it on again in Settings."},
      {"testNotificationTitle", testNotificationTitle, "Send test notification"},
      {"testNotificationBody", testNotificationBody, "This is a test notification from Vantry."},
      {"openNotificationSettingsTitle", openNotificationSettingsTitle, "Open Settings"},
      {"updatesTitle", updatesTitle, "Updates"},
      {"updatesAutomaticLabel", updatesAutomaticLabel, "Check for updates automatically"},
      {"updatesCheckNowTitle", updatesCheckNowTitle, "Check Now\xE2\x80\xA6"},
      {"updatesUnavailable", updatesUnavailable, "This build does not update itself."},
      {"updateCheckSkipped", updateCheckSkipped, "Vantry does not check for updates while limits are on."},
      {"actionLabel(allow)", actionLabel(LimitAction::allow), "Allow"},
      {"actionLabel(none)", actionLabel(LimitAction::none), "Slow when heavy"},
      {"actionLabel(quit)", actionLabel(LimitAction::quit), "Quit"},
      {"actionLabel(pause)", actionLabel(LimitAction::pause), "Pause"},
      {"actionLabel(custom)", actionLabel(LimitAction::custom), "Custom"},
      {"actionLabel(block)", actionLabel(LimitAction::block), "Block"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.text, c.expected);
  }
}

TEST(FixedTextTest, ComposedAndSpecialCharacters) {
  // The settings caption is a constant of its own, so a change to either part has to be repeated
  // in it, with one space between them.
  EXPECT_EQ(capCaptionInSettings, std::string(capCaption) + " " + std::string(capCheckNote));
  EXPECT_EQ(allowanceCustomTitle, "Custom\xE2\x80\xA6");
  EXPECT_EQ(updatesCheckNowTitle, "Check Now\xE2\x80\xA6");
  EXPECT_EQ(leaveFailedNotice("Mail", "exit 2"),
            "Mail may still be paused. Its \"when limits end\" step failed: exit 2");
  EXPECT_EQ(slowNotice("Mail", 50'000'000), "Vantry slowed Mail on this limited network. It used 50 MB.");
}

TEST(FilterTextTest, ByInstallState) {
  // The unreachable flag changes the text of the ready state only: a failure keeps its own message
  // even when the flag is set. The two buttons depend on the state alone, and a failed one shows
  // both, so the user can try again or remove it.
  struct Case {
    FilterInstallState state;
    bool unreachable;
    const char* text;
    bool turnOn, remove;
  } cases[] = {
      {FilterInstallState::notInstalled(), false, "Not turned on.", true, false},
      {FilterInstallState::waitingForApproval(), false,
       "Waiting for you: start the filter as root (systemctl enable --now vantry-filter.service).",
       false, true},
      {FilterInstallState::ready(), false, "On.", false, true},
      {FilterInstallState::ready(), true,
       "On, but not working yet: restart the computer to finish updating. Until then nothing is slowed or blocked.",
       false, true},
      {FilterInstallState::failed("denied"), true, "Could not turn on: denied", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(filterStateText(c.state, c.unreachable), c.text);
    EXPECT_EQ(showsSlowTurnOn(c.state), c.turnOn);
    EXPECT_EQ(showsSlowRemove(c.state), c.remove);
  }
}

TEST(HeaderTextTest, ByReason) {
  const PlanLimit atNinety{"p", "Home", PlanLimit::Cause::atPercent, 90};
  // The percentage is 0 because this cause is worded without a number.
  const PlanLimit ahead{"q", "Travel plan", PlanLimit::Cause::ahead, 0};
  // Limits that are not enforced, or that have no reason, read as not restricted whatever else is
  // given, even with a plan at 90 percent. The plan matters only for the planLimit reason; without
  // one the text falls back to a general sentence. The plan comes last and has a default, so the
  // other rows can leave it out.
  struct Case {
    bool enforcing;
    std::optional<RestrictionReason> reason;
    const char* header;
    const char* detail;
    std::optional<PlanLimit> plan = std::nullopt;
  } cases[] = {
      {false, RestrictionReason::manual, "Not restricted", "This network isn't limited"},
      {true, std::nullopt, "Not restricted", "This network isn't limited"},
      {true, RestrictionReason::lowDataMode, "Restricted: Low Data Mode on this network", "Low Data Mode on this network"},
      {true, RestrictionReason::hotspot, "Restricted: hotspot", "Personal hotspot"},
      {true, RestrictionReason::manual, "Restricted: turned on by hand", "Turned on by hand"},
      {true, RestrictionReason::userMarked, "Limited: you marked this network", "You marked this network as limited"},
      {true, RestrictionReason::planLimit, "Limited: Home plan is at 90 %", "Home plan is at 90 %", atNinety},
      {true, RestrictionReason::planLimit, "Limited: Travel plan is on course to pass its cap",
       "Travel plan is on course to pass its cap", ahead},
      {true, RestrictionReason::planLimit, "Limited: a data plan reached its limit", "A data plan reached its limit"},
      {false, RestrictionReason::planLimit, "Not restricted", "This network isn't limited", atNinety},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(header(c.enforcing, c.reason, c.plan), c.header);
    EXPECT_EQ(headerDetail(c.enforcing, c.reason, c.plan), c.detail);
  }
  // The header names the present state and the toggle names what pressing it does, so the same
  // flag gives opposite words.
  EXPECT_EQ(headerTitle(true), "Limits On");
  EXPECT_EQ(headerTitle(false), "Limits Off");
  EXPECT_EQ(toggleTitle(true), "Turn off");
  EXPECT_EQ(toggleTitle(false), "Turn on");
}

TEST(NotificationTextTest, ByState) {
  // Only off warns and leads to the settings. Unknown also disables the test button, but without a
  // warning, as nothing is known to be wrong. Before the user was asked, a test can still be sent.
  struct Case {
    NotificationState state;
    const char* line;
    const char* label;
    bool warns, opensSettings, test;
  } cases[] = {{NotificationState::unknown, "notifications: unknown", "Unavailable", false, false, false},
               {NotificationState::notAsked, "notifications: notAsked", "Not asked yet", false, false, true},
               {NotificationState::allowed, "notifications: allowed", "On", false, false, true},
               {NotificationState::off, "notifications: off", "Off", true, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(notificationStatusLine(c.state), c.line);
    EXPECT_EQ(notificationStatusLabel(c.state), c.label);
    EXPECT_EQ(notificationWarning(c.state).has_value(), c.warns);
    EXPECT_EQ(showsOpenNotificationSettings(c.state), c.opensSettings);
    EXPECT_EQ(testNotificationEnabled(c.state), c.test);
  }
  EXPECT_EQ(notificationWarning(NotificationState::off), Text("Notifications are off. Vantry can't alert you."));
  const std::string base = "x-apple.systempreferences:com.apple.Notifications-Settings.extension";
  // An empty id counts as a missing one, so the address does not end in an id parameter without a
  // value.
  EXPECT_EQ(notificationSettingsURL(std::nullopt), base);
  EXPECT_EQ(notificationSettingsURL(""), base);
  EXPECT_EQ(notificationSettingsURL("com.example.vantry"), base + "?id=com.example.vantry");
}

TEST(OtherTextTest, ErrorVersionAndStepDrafts) {
  // Absent and empty messages are skipped before the rest are joined with single spaces, so an
  // empty string leaves no stray gap. The note about sampling comes last and can stand alone; with
  // nothing to say the result is no line rather than an empty one.
  EXPECT_EQ(errorLine({}, false), std::nullopt);
  EXPECT_EQ(errorLine({std::nullopt, "", std::nullopt}, false), std::nullopt);
  EXPECT_EQ(errorLine({"Disk full.", std::nullopt, "Locked."}, true),
            Text("Disk full. Locked. Usage sampling has stopped."));
  EXPECT_EQ(errorLine({}, true), Text("Usage sampling has stopped."));

  // The version decides: without it the build number is not shown, while a version without a build
  // number simply drops the brackets.
  EXPECT_EQ(versionLine(std::nullopt, "42"), "Development build");
  EXPECT_EQ(versionLine("1.2", std::nullopt), "Version 1.2");
  EXPECT_EQ(versionLine("1.2", "42"), "Version 1.2 (42)");

  // Steps are compared by presence, kind and text. A shell step and a shortcut with the same text
  // "x" still differ, so changing only the kind counts as unsaved.
  struct Case {
    std::optional<Step> saved, draft;
    bool unsaved;
  } cases[] = {{std::nullopt, std::nullopt, false},
               {Step::shell("x"), std::nullopt, true},
               {std::nullopt, Step::shell("x"), true},
               {Step::shell("x"), Step::shortcut("x"), true},
               {Step::shell("x"), Step::shell("y"), true},
               {Step::shell("x"), Step::shell("x"), false}};
  for (const Case& c : cases) EXPECT_EQ(stepDraftIsUnsaved(c.saved, c.draft), c.unsaved);
}

TEST(SlowNoticeTest, EachAppOncePerSession) {
  // The book remembers who was announced in the current session. In session 7, a and b are new,
  // then only c is, as b was already told. A different session number starts afresh, so a is
  // returned again in session 8.
  SlowNoticeBook book;
  EXPECT_EQ(book.take(7, {"a", "b"}, std::nullopt), (Ids{"a", "b"}));
  EXPECT_EQ(book.take(7, {"b", "c"}, std::nullopt), (Ids{"c"}));
  EXPECT_EQ(book.take(8, {"a"}, std::nullopt), (Ids{"a"}));
  // No session empties the book completely, so it equals a new one. That is why the next call with
  // 8, a number already used, announces a once more.
  EXPECT_EQ(book.take(std::nullopt, {"a"}, std::nullopt), Ids{});
  EXPECT_EQ(book, SlowNoticeBook{});
  EXPECT_EQ(book.take(8, {"a"}, std::nullopt), (Ids{"a"}));

  // Five things happen at once here: the caller's own id "me" is dropped, so is the fixed id
  // com.local.vantry, so is "seen", a repeated x counts once, and the remaining ids keep their
  // order.
  EXPECT_EQ(newSlowNotices({"me", "x", "com.local.vantry", "x", "seen", "y"}, {"seen"}, "me"), (Ids{"x", "y"}));
  EXPECT_TRUE(blockIsAvailable(true, true));
  EXPECT_FALSE(blockIsAvailable(true, false));
  EXPECT_FALSE(blockIsAvailable(false, true));
}

TEST(ConversionsTest, TypedAndStoredUnits) {
  // Plain conversion cuts off the fraction, and it stops at 1'000'000'000 MB even for the largest
  // 64-bit value.
  EXPECT_EQ(bytesToMegabytes(1'999'999), 1);
  EXPECT_EQ(bytesToMegabytes(std::numeric_limits<std::uint64_t>::max()), 1'000'000'000);
  // In the field 0 stands for no cap, and it converts back to no cap. A cap of a single byte must
  // therefore show as 1: cut down to 0, it would be lost when the field is stored.
  EXPECT_EQ(capFieldMegabytes(std::nullopt), 0);
  EXPECT_EQ(capFieldMegabytes(1), 1);
  EXPECT_EQ(capFieldMegabytes(250'000'000), 250);
  EXPECT_EQ(capBytesFromMegabytes(0), std::nullopt);
  EXPECT_EQ(capBytesFromMegabytes(-1), std::nullopt);
  EXPECT_EQ(capBytesFromMegabytes(250), 250'000'000u);
  // The limit has to apply before the multiplication: the largest typed value times 1'000'000 does
  // not fit in 64 bits. 1'000'000'000 MB gives the 1'000'000'000'000'000 bytes expected.
  EXPECT_EQ(capBytesFromMegabytes(std::numeric_limits<std::int64_t>::max()), 1'000'000'000'000'000u);
  // The second argument is a minimum in megabytes, so 5 is raised to 10 and 50 stays. A negative
  // minimum does not let a negative amount through: the result is 0, not a huge unsigned number.
  EXPECT_EQ(megabytesToBytes(5, 10), 10'000'000u);
  EXPECT_EQ(megabytesToBytes(50, 10), 50'000'000u);
  EXPECT_EQ(megabytesToBytes(-5, -10), 0u);
  EXPECT_EQ(slowBurstMegabytes(50'000'000), 50);
  // Here the second argument is a fallback in bytes, not a minimum: it replaces a typed value that
  // is not positive, while 3 MB is kept although it is far below 50 MB. The speed field works the
  // same way with kilobytes of 1000 bytes.
  EXPECT_EQ(slowBurstBytesFromMegabytes(-5, 50'000'000), 50'000'000u);
  EXPECT_EQ(slowBurstBytesFromMegabytes(3, 50'000'000), 3'000'000u);
  EXPECT_EQ(slowSpeedKilobytes(15'999), 15);
  EXPECT_EQ(slowSpeedBytesFromKilobytes(0, 15'000), 15'000u);
  EXPECT_EQ(slowSpeedBytesFromKilobytes(20, 15'000), 20'000u);
  // Both factors are kept in a range. The escalation factor starts at 2, because multiplying by 1
  // would leave the next alert at the same amount.
  EXPECT_EQ(clampedFrontmostFactor(0), 1u);
  EXPECT_EQ(clampedFrontmostFactor(5000), 1000u);
  EXPECT_EQ(clampedEscalationFactor(1), 2u);
  EXPECT_EQ(clampedEscalationFactor(7), 7u);
  EXPECT_EQ(factorField(5000), 1000);
  // Minutes are held between 1 and 10'080, which is seven days: 20000 minutes become 10'080 times
  // 60, or 604'800 seconds.
  EXPECT_EQ(minutesToSeconds(0), 60.0);
  EXPECT_EQ(minutesToSeconds(20000), 604'800.0);

  // Rounds to the nearest minute, then applies the same range: 29 s rounds to 0 and is raised to
  // 1, and 90 s gives 2. NaN and infinity need an answer before any cast, since converting them to
  // an integer is undefined in C++.
  struct Case {
    double seconds;
    std::int64_t minutes;
  } cases[] = {{29, 1},         {31, 1},         {90, 2},  {10'000'000, 10'080}, {std::nan(""), 1},
               {-600, 1},       {std::numeric_limits<double>::infinity(), 10'080}, {600, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(secondsToMinutes(c.seconds), c.minutes);
  }
}

}  // namespace
}  // namespace vantry::Presentation

namespace vantry::Presentation {
namespace {

TEST(RuleProblemsTest, NamesEachCustomRuleWhoseStepsCannotRunHere) {
  Config config;
  config.rules["com.fine"] = AppRule(LimitAction::custom, true, Step::shell("in"),
                                     Step::unit({UnitStep::Verb::start, "backup.service"}), std::nullopt);
  // Both steps are of kinds that cannot run here, so this one rule yields two problems, the enter
  // step before the leave step.
  config.rules["com.old"] = AppRule(LimitAction::custom, true, Step::shortcut("Slow"),
                                    Step::keyboardMaestro("Fast"), std::nullopt);
  // Not custom: its steps never run, so they are not a problem to show.
  config.rules["com.paused"] = AppRule(LimitAction::pause, true, Step::shortcut("Slow"), std::nullopt, std::nullopt);
  // Built from a raw kind and text rather than with Step::unit, as a stored rule might hold it.
  // The part after the colon is the unit name, and "backup" lacks a type such as .service.
  config.networkRules["My Phone"]["com.unit"] =
      AppRule(LimitAction::custom, true, Step{Step::Kind::unit, "stop:backup"}, std::nullopt, std::nullopt);
  // General rules come before those of a network, and only the latter name their network. The list
  // is compared whole, so it also proves that com.fine and com.paused add nothing.
  EXPECT_EQ(ruleProblems(config),
            (Ids{"The custom rule for com.old cannot run: its enter step: shortcut steps cannot run on this "
                 "computer, which has no such automation tool; use a shell or unit step.",
                 "The custom rule for com.old cannot run: its leave step: keyboardMaestro steps cannot run on this "
                 "computer, which has no such automation tool; use a shell or unit step.",
                 "The custom rule for com.unit on My Phone cannot run: its enter step: \"backup\" is not a unit "
                 "name: give its full name with its type, for example backup.service."}));
  EXPECT_EQ(ruleProblems(Config{}), Ids{});
}

}  // namespace
}  // namespace vantry::Presentation
