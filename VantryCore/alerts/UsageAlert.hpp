// A usage alert: one app used many bytes in a short window (burst) or in one day
// (daily). Plain values; use from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantry {

enum class AlertKind { burst, daily };

// "burst" or "daily".
std::string_view rawValue(AlertKind kind);
// The kind for a raw value; absent for any other text.
std::optional<AlertKind> alertKindFromRawValue(std::string_view raw);

struct UsageAlert {
  std::string appID;
  AlertKind kind = AlertKind::burst;
  std::uint64_t thresholdBytes = 0;  // the threshold that was reached
  double windowSeconds = 0;          // the burst window; 0 for a daily alert

  friend bool operator==(const UsageAlert&, const UsageAlert&) = default;
};

}  // namespace vantry
