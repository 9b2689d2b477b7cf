// Resolving a plan's current billing cycle against its stored cycle record, and
// computing its figures in that cycle. Called by the plan tracker on its own serialized
// executor, which owns the cache; the store guards itself. Store failures propagate as
// UsageStoreError.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "plans/CycleState.hpp"
#include "plans/DataPlan.hpp"
#include "plans/PlanHistory.hpp"
#include "plans/PlanUsage.hpp"
#include "support/Calendar.hpp"

namespace vantry {

// Resolved cycles by plan id.
using CycleCache = std::map<std::string, CycleState>;

enum class CycleCheck {
  strict,  // the stored cycle must begin on a reset of the given reset day
  loose,   // taken as stored; the state's resetDay is 0
};

// The state a stored record describes; absent for an unknown time zone or, when strict,
// a cycle that does not begin (within a second) on a reset of `resetDay`.
std::optional<CycleState> cycleStateFromRecord(const PlanCycleRecord& record, int resetDay, CycleCheck check);

// The plan's cycle at `now`: from the cache, else the stored record when it still holds,
// else a fresh cycle in the plan calendar of `zoneOf`'s zone, stored as the new record.
// A fresh cycle carries a corrected figure across a reset-day change and follows a
// stored cycle without gap or overlap. The cache is unchanged when a read fails first.
CycleState resolveCycle(PlanHistory& history, CycleCache& cache, const DataPlan& plan, Date now,
                        const Calendar& zoneOf);

struct ComputedUsage {
  PlanUsage usage;
  std::string cycleKey;  // the key the cycle's alerts are stored under
};

// The plan's figures in its current cycle.
ComputedUsage computeUsage(PlanHistory& history, CycleCache& cache, const DataPlan& plan, Date now, bool isCurrent,
                           const Calendar& zoneOf);

}  // namespace vantry
