// The two decisions the library makes about the companion's software updater.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace vantry::UpdatePolicy {

// False when VANTRY_NO_UPDATES or VANTRY_HOME is set (any value), when the public key is
// absent or empty, or when it still contains "PLACEHOLDER"; true otherwise.
bool runsUpdater(const std::map<std::string, std::string>& environment,
                 const std::optional<std::string>& publicKey);

// An automatic check never runs on a limited network; one the user asked for always may.
bool allowsCheck(bool userInitiated, bool limited);

}  // namespace vantry::UpdatePolicy
