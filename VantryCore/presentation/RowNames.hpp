// How an application is named in the list and where it is said to come from.
// Pure functions; use from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "restriction/AppRow.hpp"

namespace vantry::Presentation {

// The row's name; for a system row with its origin in brackets, or " (system)" when the
// origin is unknown or the system's own folders; for an application " (Flatpak)" or
// " (snap)" when it is one.
std::string displayName(const AppRow& row);

// The name and the origin in brackets when the display name carries one; otherwise the
// display name and no origin.
std::pair<std::string, std::optional<std::string>> nameParts(const AppRow& row);

// Where an executable or application comes from ("Flatpak", "snap", "system" for the
// system's own folders, the enclosing app or vendor folder, or the folder holding it);
// absent without a path or when nothing fits.
std::optional<std::string> originLabel(const std::optional<std::string>& path, bool isSystem);

// The row's path with `home` written as "~"; absent without a path.
std::optional<std::string> locationHelp(const AppRow& row, std::string_view home);

// The name of an app on the ignored list: the row's display name, else the id without a
// leading "proc:".
std::string ignoredAppName(const std::string& id, const std::optional<AppRow>& row);

// A name for a bare app id: "proc:" removed, an app bundle path shortened to its name.
std::string displayNameForID(std::string_view id);

}  // namespace vantry::Presentation
