// Turns the dish's throughput ring into bytes per calendar day, counting only the
// samples written since the previous cursor. A pure function; call from any thread.
#pragma once

#include <optional>
#include <string>

#include "dish/DishHistory.hpp"
#include "dish/DishReadResult.hpp"
#include "plans/DishCursor.hpp"
#include "support/Calendar.hpp"
#include "support/Date.hpp"

namespace vantry::DishAccumulator {

// The samples of `history` not yet counted by `cursor`, keyed by PlanDay in `calendar`,
// the newest sample taken as `now`. The first read of a dish (no cursor, or another
// dish's) counts nothing and only fixes the starting point. Never fails.
DishReadResult advance(const std::optional<DishCursor>& cursor, const std::string& dishID,
                       const DishHistory& history, Date now, const Calendar& calendar);

}  // namespace vantry::DishAccumulator
