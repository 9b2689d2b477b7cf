// The user-facing sentences about applications, limits, usage alerts, allowances, the
// session header, notifications and versions. Constants and pure functions; use from any
// thread. Byte amounts inside sentences are written by Format::bytes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "alerts/NotificationState.hpp"
#include "alerts/UsageAlert.hpp"
#include "config/Config.hpp"
#include "enforcement/AppStatus.hpp"
#include "enforcement/EngineEvent.hpp"
#include "filter/FilterPolicy.hpp"
#include "plans/PlanLimit.hpp"
#include "restriction/AppRow.hpp"
#include "restriction/RestrictionReason.hpp"

namespace vantry::Presentation {

// The buttons of a usage alert.
enum class AlertAction { pause, quit, ignore };

inline constexpr std::uint64_t defaultCapBytes = 500'000'000;
inline constexpr std::array<std::uint64_t, 3> allowanceChoices = {100'000'000, 500'000'000, 1'000'000'000};
// The order of the action menu.
inline constexpr std::array<LimitAction, 6> menuActions = {LimitAction::allow, LimitAction::none,
                                                           LimitAction::pause, LimitAction::quit,
                                                           LimitAction::custom, LimitAction::block};

// Allowances and actions.
inline constexpr std::string_view capToggleTitle = "Daily allowance on limited networks";
inline constexpr std::string_view capFieldLabel = "MB a day";
inline constexpr std::string_view capCaption =
    "The app runs normally until it has used this much today, then its limit applies until tomorrow.";
inline constexpr std::string_view capCheckNote = "Vantry checks every few seconds, so an app can go slightly over.";
// capCaption, a space, capCheckNote.
inline constexpr std::string_view capCaptionInSettings =
    "The app runs normally until it has used this much today, then its limit applies until tomorrow. "
    "Vantry checks every few seconds, so an app can go slightly over.";
inline constexpr std::string_view allowanceMenuTitle = "Daily allowance";
inline constexpr std::string_view allowanceNoneTitle = "No allowance";
inline constexpr std::string_view allowanceCustomTitle = "Custom\u2026";
inline constexpr std::string_view pauseActionTitle = "Pause";
inline constexpr std::string_view quitActionTitle = "Quit";
inline constexpr std::string_view allowActionTitle = "Allow";
inline constexpr std::string_view ignoreActionTitle = "Ignore";
inline constexpr std::string_view statusLabel = "Status";
inline constexpr std::string_view stepTestCaption = "Test runs the step now.";
inline constexpr std::string_view customStepsCaption = "Use steps that are safe to run more than once.";

// Usage-alert settings.
inline constexpr std::string_view alertSettingsTitle = "Usage alerts";
inline constexpr std::string_view burstLabel = "Alert at (MB)";
inline constexpr std::string_view windowLabel = "Within (minutes)";
inline constexpr std::string_view dailyLabel = "Or in one day (MB)";
inline constexpr std::string_view frontmostLabel = "App in front: times the amount";
inline constexpr std::string_view escalationLabel = "Next alert: times the amount";
inline constexpr std::string_view heavyUseLabel = "Mark apps using (MB a week on unlimited networks)";
inline constexpr std::string_view ignoredAppsTitle = "Ignored apps";
inline constexpr std::string_view noIgnoredApps = "No ignored apps. Use Ignore on an alert to add one.";

// Slowing and blocking.
inline constexpr std::string_view slowSectionTitle = "Slow and Block";
inline constexpr std::string_view slowTurnOnTitle = "Turn on\u2026";
inline constexpr std::string_view slowRemoveTitle = "Remove the extension";
inline constexpr std::string_view slowEnabledLabel = "Slow and block apps on limited networks";
inline constexpr std::string_view slowBurstLabel = "Full speed for the first (MB)";
inline constexpr std::string_view slowSpeedLabel = "Then slow to (KB/s)";
inline constexpr std::string_view slowUploadSpeedLabel = "Slow uploads to (KB/s, 0: as downloads)";
// The name under which the filter is listed in the system's settings.
inline constexpr std::string_view filterConfigurationName = "Vantry";
inline constexpr std::string_view filterUnreachableText =
    "On, but not working yet: restart the computer to finish updating. Until then nothing is slowed or blocked.";
inline constexpr std::string_view blockedLine = "Blocked on this limited network.";
inline constexpr std::string_view blockUnavailableHelp = "Turn on Slow and Block in Settings.";
inline constexpr std::string_view slowRemoveConfirmTitle = "Remove the Slow and Block extension?";
inline constexpr std::string_view slowRemoveConfirmMessage =
    "Vantry will stop slowing and blocking apps. You can turn it on again in Settings.";

// Notifications and updates.
inline constexpr std::string_view testNotificationTitle = "Send test notification";
inline constexpr std::string_view testNotificationBody = "This is a test notification from Vantry.";
inline constexpr std::string_view openNotificationSettingsTitle = "Open Settings";
inline constexpr std::string_view updatesTitle = "Updates";
inline constexpr std::string_view updatesAutomaticLabel = "Check for updates automatically";
inline constexpr std::string_view updatesCheckNowTitle = "Check Now\u2026";
inline constexpr std::string_view updatesUnavailable = "This build does not update itself.";
inline constexpr std::string_view updateCheckSkipped = "Vantry does not check for updates while limits are on.";

// --- Usage alerts ---

// "<name> has used <bytes> today on limited networks." for a daily alert; "... in the
// last <N minutes | minute> on a limited network." for a burst alert.
std::string alertText(const std::string& name, const UsageAlert& alert);
// [ignore] for a system application, [pause, quit, ignore] otherwise.
std::vector<AlertAction> alertActions(bool isSystem);
// True for a system application or for this program itself.
bool alertIsIgnoreOnly(bool isSystem, const std::string& appID, const std::optional<std::string>& ownID);
// One alert per application, in order of first appearance; a later daily alert takes the
// place of an earlier burst alert.
std::vector<UsageAlert> alertsToPost(const std::vector<UsageAlert>& alerts);
std::string unignoreTitle(const std::string& name);

// --- Actions, statuses and allowances ---

// "Allow", "Slow when heavy", "Quit", "Pause", "Custom" or "Block".
std::string_view actionLabel(LimitAction action);
// The status sentence; absent for `unlimited`.
std::optional<std::string> statusText(const AppStatus& status);
// "<used> of <cap> today, then <action>"; custom reads "Custom pause".
std::string capLine(std::uint64_t usedToday, std::uint64_t capBytes, LimitAction action);
std::string capReachedLine(std::uint64_t capBytes);
// The allowance line of an unlimited row with an allowance and a stopping action.
std::optional<std::string> allowanceLine(const AppRow& row);
// The status, joined with "Reached its ... for today" when `atAllowance`, else the
// allowance line; absent when there is nothing to say.
std::optional<std::string> rowStatusLine(const AppRow& row, bool atAllowance);
// As above, then the blocked or slowed line from the filter's status.
std::optional<std::string> rowStatusLine(const AppRow& row, bool atAllowance, const FilterStatus& filter,
                                         std::uint64_t burstBytes);
// True for a `limited` event of an app whose allowance notice already told the user.
bool eventIsCoveredByAllowance(const EngineEvent& event, const std::set<std::string>& capNoticed);
// The action label, with " after <allowance>" for stopping actions that have one.
std::string limitMenuLabel(const AppRule& rule);
// One line for each custom rule, general or for one network, whose enter or leave step
// cannot run on this system: "The custom rule for APP[ on NETWORK] cannot run: its enter
// step: <why>." In rule order, general rules first; empty when every step can run.
std::vector<std::string> ruleProblems(const Config& config);
// "2 GB", "1.5 GB" from 1 GB up; whole megabytes (at least 1) below.
std::string allowanceLabel(std::uint64_t bytes);
// True when an allowance is set and is not one of allowanceChoices.
bool allowanceIsCustom(const std::optional<std::uint64_t>& bytes);
// True for quit, pause and custom.
bool showsCapEditor(LimitAction action);

// --- Slowing and blocking ---

// "Slowed: it used its first <bytes>."
std::string slowedLine(std::uint64_t burstBytes);
std::string slowNotice(const std::string& name, std::uint64_t burstBytes);
// The ids of `slowed` in order, without this program's ids, ids already noticed and repeats.
std::vector<std::string> newSlowNotices(const std::vector<std::string>& slowed,
                                        const std::set<std::string>& alreadyNoticed,
                                        const std::optional<std::string>& ownID);
// True when the filter is ready and slowing is enabled.
bool blockIsAvailable(bool filterReady, bool slowEnabled);

// --- Session header ---

// The header line: "Not restricted", or what limits are on for; a plan's limit names the
// plan and its cause ("Limited: Home plan is at 90 %").
std::string header(bool enforcing, const std::optional<RestrictionReason>& reason,
                   const std::optional<PlanLimit>& planLimit = std::nullopt);
std::string headerDetail(bool enforcing, const std::optional<RestrictionReason>& reason,
                         const std::optional<PlanLimit>& planLimit = std::nullopt);
// "Limits On" or "Limits Off".
std::string_view headerTitle(bool enforcing);
// "Turn off" or "Turn on".
std::string_view toggleTitle(bool enforcing);

// --- Notifications ---

// "notifications: " followed by the state's raw value.
std::string notificationStatusLine(NotificationState state);
// "Unavailable", "Not asked yet", "On" or "Off".
std::string_view notificationStatusLabel(NotificationState state);
// The warning shown while notifications are off; absent otherwise.
std::optional<std::string> notificationWarning(NotificationState state);
bool showsOpenNotificationSettings(NotificationState state);
bool testNotificationEnabled(NotificationState state);
// The system settings address of the notification pane, for `bundleID` when given.
std::string notificationSettingsURL(const std::optional<std::string>& bundleID);

// --- Other texts ---

// The present, non-empty messages, then the stalled-sampling sentence, joined by spaces;
// absent when there is nothing.
std::optional<std::string> errorLine(const std::vector<std::optional<std::string>>& messages,
                                     bool samplingStalled);
// While recorded usage waits for the store: "Usage is not being saved (<error>); <bytes>
// kept until it can be written."
std::string unsavedUsageLine(const std::string& error, std::uint64_t unsavedBytes);
// While a damaged usage database that was set aside waits to be recovered: "The usage
// database was damaged; it is kept as <name> and counting goes on in a new one. `vantry
// store recover` copies back what can still be read.", with the count when several wait.
std::string damagedStoreNotice(const std::string& keptName, std::size_t waiting);
std::string leaveFailedNotice(const std::string& name, const std::string& message);
// True when exactly one is present or the two differ in kind or text.
bool stepDraftIsUnsaved(const std::optional<Step>& saved, const std::optional<Step>& draft);
// "Development build" without a short version; else "Version <short>" and " (<build>)".
std::string versionLine(const std::optional<std::string>& shortVersion, const std::optional<std::string>& build);

}  // namespace vantry::Presentation
