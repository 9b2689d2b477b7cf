/*
 * Builds user-facing sentences and small display decisions from plain values, keeping no state
 * between calls. The text of an application row is layered: the overload with the filter status
 * asks the simpler one first, which combines statusText, capReachedLine and allowanceLine. canStop
 * decides for rows, menu labels and the cap editor alike which actions go with an allowance.
 * Amounts inside sentences come from Format::bytes, while menu labels use the rounder
 * allowanceLabel. Callers pass in what was already noticed, so remembering it between calls is up
 * to them.
 */
#include "presentation/Messages.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "presentation/PlanTexts.hpp"
#include "sampling/OwnIdentity.hpp"
#include "support/Format.hpp"

namespace vantry::Presentation {
namespace {

// The action as an allowance line names it: as the menu does, except for custom.
std::string_view allowanceActionLabel(LimitAction action) {
  // Used where the label stands inside a sentence, as in "today, then Custom pause", where
  // "Custom" alone would not say what happens.
  return action == LimitAction::custom ? "Custom pause" : actionLabel(action);
}

// Shared by allowanceLine, limitMenuLabel and showsCapEditor, so a new stopping action added here
// changes all three together.
bool canStop(LimitAction action) {
  return action == LimitAction::quit || action == LimitAction::pause || action == LimitAction::custom;
}

// " minutes" after a whole number above 1, "minute" for one minute or less (and for a
// window that is not a finite number).
std::string windowPhrase(double windowSeconds) {
  // Rounds to the nearest minute, halves upward: 90 seconds is 1.5 and becomes "2 minutes", 80
  // seconds becomes 1 and reads "minute".
  double minutes = std::round(windowSeconds / 60);
  // The negated comparison sends 0, negative and fractional results to the singular; the finite
  // test keeps infinity out of the format call.
  if (!std::isfinite(minutes) || !(minutes > 1)) return "minute";
  return fmt::format("{:.0f} minutes", minutes);
}

}  // namespace

std::string alertText(const std::string& name, const UsageAlert& alert) {
  const std::string amount = Format::bytes(alert.thresholdBytes);
  // A daily alert returns before the window is read, so windowSeconds matters for burst alerts
  // only.
  if (alert.kind == AlertKind::daily) return name + " has used " + amount + " today on limited networks.";
  return name + " has used " + amount + " in the last " + windowPhrase(alert.windowSeconds) +
         " on a limited network.";
}

std::vector<AlertAction> alertActions(bool isSystem) {
  if (isSystem) return {AlertAction::ignore};
  return {AlertAction::pause, AlertAction::quit, AlertAction::ignore};
}

bool alertIsIgnoreOnly(bool isSystem, const std::string& appID, const std::optional<std::string>& ownID) {
  // Without an ownID no application can match as this program, and only isSystem decides.
  return isSystem || (ownID && appID == *ownID);
}

std::vector<UsageAlert> alertsToPost(const std::vector<UsageAlert>& alerts) {
  std::vector<UsageAlert> result;
  // Maps each application to its index in result, so a later alert can find and overwrite the
  // earlier one without a search.
  std::map<std::string, size_t> position;
  for (const UsageAlert& alert : alerts) {
    // The size taken before the push is the index the new alert will get. If the application is
    // already known, try_emplace leaves its stored index alone.
    auto [at, inserted] = position.try_emplace(alert.appID, result.size());
    if (inserted) {
      result.push_back(alert);
    } else if (result[at->second].kind == AlertKind::burst && alert.kind == AlertKind::daily) {
      // Overwriting in place keeps the slot: burst A, burst B, daily A gives daily A, burst B. A
      // burst after a daily alert, or a second one of the same kind, is dropped.
      result[at->second] = alert;
    }
  }
  return result;
}

std::string unignoreTitle(const std::string& name) { return "Alert about " + name + " again"; }

std::string_view actionLabel(LimitAction action) {
  switch (action) {
    case LimitAction::allow: return "Allow";
    case LimitAction::none: return "Slow when heavy";
    case LimitAction::quit: return "Quit";
    case LimitAction::pause: return "Pause";
    case LimitAction::custom: return "Custom";
    case LimitAction::block: return "Block";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so compilers can
  // warn when a new action lacks a label.
  return "Slow when heavy";
}

// Only the two custom failures carry status.message into the text. An absent result lets
// rowStatusLine go on to the allowance line.
std::optional<std::string> statusText(const AppStatus& status) {
  using Kind = AppStatus::Kind;
  switch (status.kind) {
    case Kind::customFailed: return "Custom pause failed: " + status.message;
    case Kind::customLeaveFailed: return "May still be paused: " + status.message;
    case Kind::unlimited: return std::nullopt;
    case Kind::quit: return "Quit";
    case Kind::paused: return "Paused";
    case Kind::customActive: return "Custom pause active";
    case Kind::allowed: return "Allowed for this session";
    case Kind::quitRefused: return "Did not quit";
    case Kind::partiallyLimited: return "Cannot be fully limited";
  }
  return std::nullopt;
}

std::string capLine(std::uint64_t usedToday, std::uint64_t capBytes, LimitAction action) {
  return Format::bytes(usedToday) + " of " + Format::bytes(capBytes) + " today, then " +
         std::string(allowanceActionLabel(action));
}

std::string capReachedLine(std::uint64_t capBytes) {
  return "Reached its " + Format::bytes(capBytes) + " for today";
}

std::optional<std::string> allowanceLine(const AppRow& row) {
  // A row that already has a status shows that instead, and an action that does not stop the app
  // has nothing to announce after "then".
  if (!row.dailyCapBytes || row.status.kind != AppStatus::Kind::unlimited || !canStop(row.action)) {
    return std::nullopt;
  }
  return capLine(row.todayRestricted, *row.dailyCapBytes, row.action);
}

std::optional<std::string> rowStatusLine(const AppRow& row, bool atAllowance) {
  std::optional<std::string> status = statusText(row.status);
  // atAllowance alone is not enough, because the sentence needs the cap's amount; without a cap
  // the row falls through to its plain status.
  if (atAllowance && row.dailyCapBytes) {
    std::string reached = capReachedLine(*row.dailyCapBytes);
    if (!status) return reached;
    // Joins both facts with a middle dot, so a paused app at its allowance shows "Paused" first
    // and the reason after it.
    return *status + " \u00b7 " + reached;
  }
  if (status) return status;
  return allowanceLine(row);
}

std::optional<std::string> rowStatusLine(const AppRow& row, bool atAllowance, const FilterStatus& filter,
                                         std::uint64_t burstBytes) {
  // Status and allowance texts win over the filter's; the filter lines appear only on rows that
  // would otherwise be empty.
  if (auto line = rowStatusLine(row, atAllowance)) return line;
  auto contains = [&](const std::vector<std::string>& ids) {
    return std::find(ids.begin(), ids.end(), row.id) != ids.end();
  };
  // Blocked is tested before slowed, so an id present in both lists reads as blocked.
  if (contains(filter.blocked)) return std::string(blockedLine);
  if (contains(filter.slowed)) return slowedLine(burstBytes);
  return std::nullopt;
}

bool eventIsCoveredByAllowance(const EngineEvent& event, const std::set<std::string>& capNoticed) {
  // Other kinds of event are never covered, even for an application in capNoticed.
  return event.kind == EngineEvent::Kind::limited && capNoticed.contains(event.appID);
}

std::vector<std::string> ruleProblems(const Config& config) {
  std::vector<std::string> lines;
  auto check = [&lines](const std::string& appID, const AppRule& rule, const std::string& where) {
    // Steps may still be stored on a rule whose action is something else; they are not checked
    // then.
    if (rule.action != LimitAction::custom) return;
    // Pairs each step's name with a pointer to it, which avoids copying the steps. Enter comes
    // first, so a rule with two bad steps yields two lines in that order.
    for (const auto& [which, step] : {std::pair{"enter", &rule.enterStep}, std::pair{"leave", &rule.leaveStep}}) {
      // An absent step is no problem; only one that is present is asked whether it can run.
      if (!*step) continue;
      if (auto problem = (*step)->whyNotRunnable()) {
        lines.push_back("The custom rule for " + appID + where + " cannot run: its " + which + " step: " + *problem +
                        ".");
      }
    }
  };
  for (const auto& [appID, rule] : config.rules) check(appID, rule, "");
  for (const auto& [network, rules] : config.networkRules) {
    for (const auto& [appID, rule] : rules) check(appID, rule, " on " + network);
  }
  return lines;
}

std::string limitMenuLabel(const AppRule& rule) {
  std::string label(actionLabel(rule.action));
  if (canStop(rule.action) && rule.dailyCapBytes) label += " after " + allowanceLabel(*rule.dailyCapBytes);
  // The cycle cap joins with "or" when a daily cap precedes it: Pause with 500,000,000 a day and
  // 2,000,000,000 a cycle reads "Pause after 500 MB or 2 GB a cycle".
  if (canStop(rule.action) && rule.cycleCapBytes) {
    label += std::string(rule.dailyCapBytes ? " or " : " after ") + allowanceLabel(*rule.cycleCapBytes) + " a cycle";
  }
  return label;
}

std::string allowanceLabel(std::uint64_t bytes) {
  constexpr std::uint64_t kGB = 1'000'000'000;
  if (bytes >= kGB) {
    // Exact multiples go through integer division and show no decimal: 2,000,000,000 is "2 GB",
    // 1,500,000,000 is "1.5 GB".
    if (bytes % kGB == 0) return fmt::format("{} GB", bytes / kGB);
    return fmt::format("{:.1f} GB", static_cast<double>(bytes) / 1e9);
  }
  // Keeps a tiny allowance from reading as zero: 300,000 bytes rounds to 0 and is raised to "1
  // MB".
  double megabytes = std::max(1.0, std::round(static_cast<double>(bytes) / 1e6));
  return fmt::format("{:.0f} MB", megabytes);
}

bool allowanceIsCustom(const std::optional<std::uint64_t>& bytes) {
  // An absent allowance is not custom; a set one must equal a choice to the byte to count as
  // standard.
  return bytes && std::find(allowanceChoices.begin(), allowanceChoices.end(), *bytes) == allowanceChoices.end();
}

bool showsCapEditor(LimitAction action) { return canStop(action); }

std::string slowedLine(std::uint64_t burstBytes) {
  return "Slowed: it used its first " + Format::bytes(burstBytes) + ".";
}

std::string slowNotice(const std::string& name, std::uint64_t burstBytes) {
  return "Vantry slowed " + name + " on this limited network. It used " + Format::bytes(burstBytes) + ".";
}

std::vector<std::string> newSlowNotices(const std::vector<std::string>& slowed,
                                        const std::set<std::string>& alreadyNoticed,
                                        const std::optional<std::string>& ownID) {
  std::vector<std::string> result;
  // Holds views into the strings of slowed, which stay unchanged for the whole call, so no id is
  // copied here.
  std::set<std::string_view> taken;
  for (const std::string& id : slowed) {
    // The insert comes last and runs only for ids that passed the other tests; a failed insert
    // marks a repeat.
    if (OwnIdentity::isOwn(id, ownID) || alreadyNoticed.contains(id) || !taken.insert(id).second) continue;
    result.push_back(id);
  }
  return result;
}

bool blockIsAvailable(bool filterReady, bool slowEnabled) { return filterReady && slowEnabled; }

std::string header(bool enforcing, const std::optional<RestrictionReason>& reason,
                   const std::optional<PlanLimit>& planLimit) {
  // Both are required: limits without a reason, or a reason while not enforcing, read as
  // unrestricted. headerDetail applies the same test, so the two lines agree.
  if (!enforcing || !reason) return "Not restricted";
  switch (*reason) {
    case RestrictionReason::lowDataMode: return "Restricted: Low Data Mode on this network";
    case RestrictionReason::hotspot: return "Restricted: hotspot";
    case RestrictionReason::manual: return "Restricted: turned on by hand";
    case RestrictionReason::userMarked: return "Limited: you marked this network";
    case RestrictionReason::planLimit:
      // Falls back to a general sentence when the reason is a plan limit but no details were
      // passed.
      return planLimit ? "Limited: " + planLimitText(*planLimit) : "Limited: a data plan reached its limit";
  }
  return "Not restricted";
}

std::string headerDetail(bool enforcing, const std::optional<RestrictionReason>& reason,
                         const std::optional<PlanLimit>& planLimit) {
  if (!enforcing || !reason) return "This network isn't limited";
  switch (*reason) {
    case RestrictionReason::lowDataMode: return "Low Data Mode on this network";
    case RestrictionReason::hotspot: return "Personal hotspot";
    case RestrictionReason::manual: return "Turned on by hand";
    case RestrictionReason::userMarked: return "You marked this network as limited";
    case RestrictionReason::planLimit:
      return planLimit ? planLimitText(*planLimit) : "A data plan reached its limit";
  }
  return "This network isn't limited";
}

std::string_view headerTitle(bool enforcing) { return enforcing ? "Limits On" : "Limits Off"; }

std::string_view toggleTitle(bool enforcing) { return enforcing ? "Turn off" : "Turn on"; }

std::string notificationStatusLine(NotificationState state) {
  return "notifications: " + std::string(rawValue(state));
}

std::string_view notificationStatusLabel(NotificationState state) {
  switch (state) {
    case NotificationState::unknown: return "Unavailable";
    case NotificationState::notAsked: return "Not asked yet";
    case NotificationState::allowed: return "On";
    case NotificationState::off: return "Off";
  }
  return "Unavailable";
}

std::optional<std::string> notificationWarning(NotificationState state) {
  if (state != NotificationState::off) return std::nullopt;
  return "Notifications are off. Vantry can't alert you.";
}

bool showsOpenNotificationSettings(NotificationState state) { return state == NotificationState::off; }

bool testNotificationEnabled(NotificationState state) {
  // notAsked counts as enabled too, whereas off and unknown do not.
  return state == NotificationState::notAsked || state == NotificationState::allowed;
}

std::string notificationSettingsURL(const std::optional<std::string>& bundleID) {
  std::string url = "x-apple.systempreferences:com.apple.Notifications-Settings.extension";
  // An empty identifier is treated like an absent one, leaving the address without a query.
  if (bundleID && !bundleID->empty()) url += "?id=" + *bundleID;
  return url;
}

std::optional<std::string> errorLine(const std::vector<std::optional<std::string>>& messages,
                                     bool samplingStalled) {
  std::string line;
  auto add = [&](std::string_view part) {
    // The separator goes in only before a second or later part, so the line neither starts nor
    // ends with an added space.
    if (!line.empty()) line += ' ';
    line += part;
  };
  for (const auto& message : messages) {
    if (message && !message->empty()) add(*message);
  }
  if (samplingStalled) add("Usage sampling has stopped.");
  if (line.empty()) return std::nullopt;
  return line;
}

std::string unsavedUsageLine(const std::string& error, std::uint64_t unsavedBytes) {
  return "Usage is not being saved (" + error + "); " + Format::bytes(unsavedBytes) +
         " kept until it can be written.";
}

std::string damagedStoreNotice(const std::string& keptName, std::size_t waiting) {
  std::string text = "The usage database was damaged; it is kept as " + keptName +
                     " and counting goes on in a new one. `vantry store recover` copies back what can still be read.";
  // The count is added from 2 on; with 3 waiting the text ends in "3 damaged copies wait."
  if (waiting > 1) text += " " + std::to_string(waiting) + " damaged copies wait.";
  return text;
}

std::string leaveFailedNotice(const std::string& name, const std::string& message) {
  return name + " may still be paused. Its \"when limits end\" step failed: " + message;
}

bool stepDraftIsUnsaved(const std::optional<Step>& saved, const std::optional<Step>& draft) {
  // After these two tests both steps are present, which makes the dereferences below valid.
  if (!saved && !draft) return false;
  if (!saved || !draft) return true;
  return saved->kind != draft->kind || saved->value != draft->value;
}

std::string versionLine(const std::optional<std::string>& shortVersion, const std::optional<std::string>& build) {
  // A build number without a short version is not shown.
  if (!shortVersion) return "Development build";
  std::string line = "Version " + *shortVersion;
  if (build) line += " (" + *build + ")";
  return line;
}

}  // namespace vantry::Presentation
