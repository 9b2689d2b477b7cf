/*
 * Translates the notification state to and from text, and from the system's status number. Reading
 * text back compares against rawValue, so each spelling exists once, but a new state must join
 * both the switch and the search list.
 */
#include "alerts/NotificationState.hpp"

namespace vantry {

std::string_view rawValue(NotificationState state) {
  switch (state) {
    case NotificationState::unknown: return "unknown";
    case NotificationState::notAsked: return "notAsked";
    case NotificationState::allowed: return "allowed";
    case NotificationState::off: return "off";
  }
  return "unknown";
}

std::optional<NotificationState> notificationStateFromRawValue(std::string_view raw) {
  for (NotificationState state : {NotificationState::unknown, NotificationState::notAsked,
                                  NotificationState::allowed, NotificationState::off}) {
    if (raw == rawValue(state)) return state;
  }
  return std::nullopt;
}

NotificationState notificationStateFromAuthorizationStatus(std::int64_t status) {
  switch (status) {
    case 0: return NotificationState::notAsked;
    case 1: return NotificationState::off;
    case 2:
    case 3:
    case 4: return NotificationState::allowed;
    // NotificationDelivery neither posts nor asks in this state, so an unrecognised number stays
    // silent.
    default: return NotificationState::unknown;
  }
}

}  // namespace vantry
