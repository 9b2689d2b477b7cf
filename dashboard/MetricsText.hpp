// The companion's figures in the Prometheus text exposition format: per-application byte
// counters, plan gauges, the limits state and reason, the filter and counting health.
// Values and pure functions; any thread. SampleCounters is not synchronised: its owner
// guards it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "dashboard/UsageHistory.hpp"
#include "plans/PlanUsage.hpp"
#include "restriction/PipelineSnapshot.hpp"
#include "restriction/RestrictionReason.hpp"

namespace vantry {

// Each application's bytes since the companion started, from the sample blocks it
// handled. Counters only ever grow: history that ages out of the store takes nothing away.
class SampleCounters {
 public:
  // Adds one block; an application keeps the name it was first counted under.
  void add(const std::vector<SampleAppBytes>& apps, bool limited);
  // Every application counted so far, by id ascending.
  std::vector<AppHistoryTotal> totals() const;

 private:
  std::map<std::string, AppHistoryTotal> apps_;
};

struct MetricsInputs {
  std::vector<AppHistoryTotal> apps;  // bytes since the companion started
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
