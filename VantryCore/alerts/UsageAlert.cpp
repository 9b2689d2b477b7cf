/*
 * Converts alert kinds to text and back; the two functions spell the words separately, so a change
 * must be made in both.
 */
#include "alerts/UsageAlert.hpp"

namespace vantry {

std::string_view rawValue(AlertKind kind) {
  switch (kind) {
    case AlertKind::burst: return "burst";
    case AlertKind::daily: return "daily";
  }
  return "burst";
}

std::optional<AlertKind> alertKindFromRawValue(std::string_view raw) {
  if (raw == "burst") return AlertKind::burst;
  if (raw == "daily") return AlertKind::daily;
  return std::nullopt;
}

}  // namespace vantry
