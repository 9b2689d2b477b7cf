// `vantry plan list`: every data plan with the state of its current cycle (used and cap,
// percent, days to reset, whether its network is the one in use), from the stored plan
// history without reading the dish. Runs on the command's one thread.
#pragma once

#include <ostream>

#include "platform/system/Paths.hpp"
#include "plans/PlanSnapshot.hpp"
#include "support/Calendar.hpp"

namespace vantry {

// Writes the plans of `snapshot` (in plan order) as lines for people or as one JSON
// object, with each plan's daily budget and, judged at `now`, whether it limits.
// `storeError` and the snapshot's own error are noted once.
void writePlanList(const PlanSnapshot& snapshot, const Calendar& calendar, Date now, bool json, std::ostream& out,
                   std::ostream& err);

// Loads the plans and their figures and prints them; status 0 unless the figures
// cannot be read at all.
int listPlansWithState(const Paths& paths, bool json, std::ostream& out, std::ostream& err);

}  // namespace vantry
