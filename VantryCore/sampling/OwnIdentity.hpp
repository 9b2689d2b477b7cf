// Recognises the application identifiers this tool itself runs under, so that the
// user can never limit or block the limiter. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantry::OwnIdentity {

// The identifier of earlier builds, always treated as our own.
inline constexpr std::string_view legacyID = "com.local.vantry";

// True when `appID` is legacyID, or equals `ownID` when that is present.
bool isOwn(std::string_view appID, const std::optional<std::string>& ownID);

// `ownID` (when present) followed by legacyID, without repeats.
std::vector<std::string> ids(const std::optional<std::string>& ownID);

}  // namespace vantry::OwnIdentity
