// A row's status light and the per-row controls the list offers (allow buttons, limit
// picker, heavy-use marker). Values and pure functions; use from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "enforcement/AppStatus.hpp"
#include "restriction/AppRow.hpp"

namespace vantry::Presentation {

enum class RowIndicator { idle, limited, allowed, attention };

RowIndicator indicator(const AppStatus& status);
// "Not limited", "Limited now", "Allowed for this session" or "Needs attention".
std::string_view indicatorHelp(RowIndicator indicator);

// True while the app is being limited in some way the user can lift for the session.
bool showsAllowButton(const AppStatus& status);
// True only for `allowed`.
bool showsRevokeAllowButton(const AppStatus& status);

std::string allowTitle(const AppRow& row);
std::string allowHelp(const AppRow& row);
std::string revokeAllowTitle(const AppRow& row);
std::string revokeAllowHelp(const AppRow& row);

// False for system rows and for this program's own ids.
bool showsLimitPicker(const AppRow& row, const std::optional<std::string>& ownID);
// True when an app without a limit used at least `thresholdBytes` this week on
// unlimited networks; never for a threshold of 0, system rows or this program.
bool showsHeavyUseMarker(const AppRow& row, std::uint64_t thresholdBytes,
                         const std::optional<std::string>& ownID);
std::string heavyUseHelp(const AppRow& row);

}  // namespace vantry::Presentation
