/*
 * Maps an app's status to a light and to the buttons its row offers, and words the texts that go
 * with them. The light and the allow button are decided by separate switches over the same status
 * kinds, so a change to one kind has to be considered in both. The limit picker and the heavy-use
 * marker depend on the row itself and leave out system rows and this program's own row.
 */
#include "presentation/RowIndicator.hpp"

#include "sampling/OwnIdentity.hpp"
#include "support/Format.hpp"
#include "support/Saturating.hpp"

namespace vantry::Presentation {

using Kind = AppStatus::Kind;

RowIndicator indicator(const AppStatus& status) {
  // There is no default case, so a compiler can warn when a new kind is not handled; the return
  // after the switch covers values outside the enumeration.
  switch (status.kind) {
    case Kind::customFailed:
    case Kind::customLeaveFailed:
    case Kind::quitRefused:
    case Kind::partiallyLimited: return RowIndicator::attention;
    case Kind::unlimited: return RowIndicator::idle;
    case Kind::quit:
    case Kind::paused:
    case Kind::customActive: return RowIndicator::limited;
    case Kind::allowed: return RowIndicator::allowed;
  }
  return RowIndicator::idle;
}

std::string_view indicatorHelp(RowIndicator indicator) {
  switch (indicator) {
    case RowIndicator::idle: return "Not limited";
    case RowIndicator::limited: return "Limited now";
    case RowIndicator::allowed: return "Allowed for this session";
    case RowIndicator::attention: return "Needs attention";
  }
  return "Not limited";
}

bool showsAllowButton(const AppStatus& status) {
  switch (status.kind) {
    // This kind and `partiallyLimited` show the attention light and still offer the button, while
    // `customFailed` and `quitRefused` show the light without it.
    case Kind::customLeaveFailed:
    case Kind::quit:
    case Kind::paused:
    case Kind::customActive:
    case Kind::partiallyLimited: return true;
    case Kind::customFailed:
    case Kind::unlimited:
    case Kind::allowed:
    case Kind::quitRefused: return false;
  }
  return false;
}

bool showsRevokeAllowButton(const AppStatus& status) { return status.kind == Kind::allowed; }

std::string allowTitle(const AppRow& row) { return "Allow " + row.name; }

std::string allowHelp(const AppRow& row) {
  return "Stop limiting " + row.name + " until this limited session ends.";
}

std::string revokeAllowTitle(const AppRow& row) { return "Limit " + row.name + " again"; }

std::string revokeAllowHelp(const AppRow& row) {
  return "Apply " + row.name + "'s limit again for this session.";
}

bool showsLimitPicker(const AppRow& row, const std::optional<std::string>& ownID) {
  return !row.isSystem && !OwnIdentity::isOwn(row.id, ownID);
}

bool showsHeavyUseMarker(const AppRow& row, std::uint64_t thresholdBytes,
                         const std::optional<std::string>& ownID) {
  // Any unsigned figure is at least 0, so a threshold of 0 has to be turned away here or it would
  // mark every remaining row. An action of `allow` also rules the marker out, because only `none`
  // passes.
  if (thresholdBytes == 0 || row.isSystem || OwnIdentity::isOwn(row.id, ownID) ||
      row.action != LimitAction::none) {
    return false;
  }
  return saturatingSubtract(row.week, row.weekRestricted) >= thresholdBytes;
}

std::string heavyUseHelp(const AppRow& row) {
  // This is the same difference the marker compares with its threshold. "No limit." is for a row
  // that has an explicit rule.
  return "Used " + Format::bytes(saturatingSubtract(row.week, row.weekRestricted)) +
         " this week on unlimited networks. " + (row.hasRule ? "No limit." : "No rule.");
}

}  // namespace vantry::Presentation
