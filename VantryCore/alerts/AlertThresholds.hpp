// The thresholds that raise usage alerts, taken from the user's configuration.
// A plain value; use from any thread.
#pragma once

#include <cstdint>

namespace vantry {

struct Config;

struct AlertThresholds {
  std::uint64_t burstBytes = 0;        // bytes within the window; 0 turns burst alerts off
  double windowSeconds = 0;            // sliding window; <= 0 turns burst alerts off
  std::uint64_t dailyBytes = 0;        // bytes in a day; 0 turns daily alerts off
  std::uint64_t frontmostFactor = 1;   // at least 1: applied while the app is in front
  std::uint64_t escalationFactor = 2;  // at least 2: applied once per alert already raised

  // Memberwise; a frontmost factor of 0 becomes 1, an escalation factor below 2 becomes 2.
  AlertThresholds(std::uint64_t burstBytes, double windowSeconds, std::uint64_t dailyBytes,
                  std::uint64_t frontmostFactor, std::uint64_t escalationFactor);
  // From alertBytes, alertWindowSeconds, alertDailyBytes, alertFrontmostFactor and
  // alertEscalationFactor, with the same clamping.
  explicit AlertThresholds(const Config& config);

  friend bool operator==(const AlertThresholds&, const AlertThresholds&) = default;
};

}  // namespace vantry
