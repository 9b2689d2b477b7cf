// Whether the user lets the program post notifications, as last read from the system.
// A plain value; use from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vantry {

enum class NotificationState { unknown, notAsked, allowed, off };

// "unknown", "notAsked", "allowed" or "off".
std::string_view rawValue(NotificationState state);
// The state for a raw value; absent for any other text.
std::optional<NotificationState> notificationStateFromRawValue(std::string_view raw);
// The state for the system's authorization status number: 0 notAsked, 1 off,
// 2-4 allowed, anything else unknown.
NotificationState notificationStateFromAuthorizationStatus(std::int64_t status);

}  // namespace vantry
