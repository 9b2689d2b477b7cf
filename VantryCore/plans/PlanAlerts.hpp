// The plan alert rule: which percent thresholds a used figure has reached, which single
// alert to show now and which kinds to record as fired; and whether the pace of a cycle
// would pass the cap before it ends. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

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

// Too little of the cycle has passed before this for a projection.
inline constexpr double kPaceMinimumAge = 172800;  // 48 hours

// The percent kinds of `percents` (50, 75 and 90 unless given) that usedBytes reaches of
// capBytes (exact products); empty when capBytes is 0. Percents outside 1...100 are ignored.
std::set<PlanAlertKind> crossedPercents(std::uint64_t usedBytes, std::uint64_t capBytes,
                                        const std::vector<int>& percents = {50, 75, 90});

// True iff the cycle is 48 hours old, usedBytes is below the cap and the projection of
// its pace to the cycle's end exceeds the cap.
bool paceExceeds(std::uint64_t usedBytes, std::uint64_t capBytes, const PlanCycle& cycle, Date now);

// Newly crossed percents first (notifying the highest); otherwise the pace alert once the
// cycle is 48 hours old and its projection exceeds the cap. Nothing for a cap of 0.
PlanAlertDecision evaluate(std::uint64_t usedBytes, std::uint64_t capBytes, const PlanCycle& cycle, Date now,
                           const std::set<PlanAlertKind>& fired, const std::vector<int>& percents = {50, 75, 90});

}  // namespace PlanAlerts
}  // namespace vantry
