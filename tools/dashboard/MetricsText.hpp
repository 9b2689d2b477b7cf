// The companion's figures in the Prometheus text exposition format: per-application byte
// counters, plan gauges, the limits state and reason, the filter and counting health.
// Values and pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "dashboard/UsageHistory.hpp"
#include "plans/PlanUsage.hpp"
#include "restriction/RestrictionReason.hpp"

namespace vantry {

struct MetricsInputs {
  std::vector<AppHistoryTotal> apps;
  std::vector<PlanUsage> plans;
  bool enforcing = false;
  std::optional<RestrictionReason> reason;
  bool filterRunning = false;
  bool countingDegraded = false;  // sampling stalled or the store failed
};

// A label value with backslash, double quote and line feed escaped.
std::string escapedLabel(const std::string& value);

std::string metricsText(const MetricsInputs& inputs);

}  // namespace vantry
