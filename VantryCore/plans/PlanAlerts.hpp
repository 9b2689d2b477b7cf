// The plan alert rule: which percent thresholds a used figure has reached, and which
// single alert to show now and which kinds to record as fired. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <set>

#include "plans/PlanAlertKind.hpp"
#include "plans/PlanCycle.hpp"
#include "support/Date.hpp"

namespace vantry {

// The outcome of one evaluation: at most one alert to notify, and every kind to mark as
// fired for the cycle (it may hold kinds that are not notified).
struct PlanAlertDecision {
  std::optional<PlanAlertKind> notify;
  std::set<PlanAlertKind> mark;

  friend bool operator==(const PlanAlertDecision&, const PlanAlertDecision&) = default;
};

namespace PlanAlerts {

// The 50, 75 and 90 % kinds that usedBytes reaches of capBytes (exact products); empty
// when capBytes is 0.
std::set<PlanAlertKind> crossedPercents(std::uint64_t usedBytes, std::uint64_t capBytes);

// Newly crossed percents first (notifying the highest); otherwise the pace alert once the
// cycle is 48 hours old and its projection exceeds the cap. Nothing for a cap of 0.
PlanAlertDecision evaluate(std::uint64_t usedBytes, std::uint64_t capBytes, const PlanCycle& cycle, Date now,
                           const std::set<PlanAlertKind>& fired);

}  // namespace PlanAlerts
}  // namespace vantry
