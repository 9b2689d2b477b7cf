/*
 * Builds the alert limits from plain numbers or a configuration; both routes pass one constructor,
 * so its minimums hold either way.
 */
#include "alerts/AlertThresholds.hpp"

#include <algorithm>

#include "config/Config.hpp"

namespace vantry {

// A frontmost factor of 0 would make thresholds 0; an escalation factor of 1 would never raise
// them.
AlertThresholds::AlertThresholds(std::uint64_t burstBytes, double windowSeconds, std::uint64_t dailyBytes,
                                 std::uint64_t frontmostFactor, std::uint64_t escalationFactor)
    : burstBytes(burstBytes),
      windowSeconds(windowSeconds),
      dailyBytes(dailyBytes),
      frontmostFactor(std::max<std::uint64_t>(frontmostFactor, 1)),
      escalationFactor(std::max<std::uint64_t>(escalationFactor, 2)) {}

AlertThresholds::AlertThresholds(const Config& config)
    : AlertThresholds(config.alertBytes, config.alertWindowSeconds, config.alertDailyBytes,
                      config.alertFrontmostFactor, config.alertEscalationFactor) {}

}  // namespace vantry
