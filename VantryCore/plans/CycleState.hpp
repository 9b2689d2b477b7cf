// A plan's resolved billing cycle with its day keys and the calendar it was computed
// in, and the arithmetic that uses it. Plain values and pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "plans/PlanCorrection.hpp"
#include "plans/PlanCycle.hpp"
#include "support/Calendar.hpp"

namespace vantry {

struct CycleState {
  PlanCycle cycle;
  std::string key;     // day key of cycle.start
  std::string endKey;  // day key of cycle.end
  Calendar calendar = Calendar::utc();  // the plan calendar the cycle was computed in
  int resetDay = 0;    // reset day it was computed for; 0 when rebuilt from a stored record

  friend bool operator==(const CycleState&, const CycleState&) = default;
};

// The plan's used figure for the state's cycle: `total` unless the correction belongs to
// this cycle, then the provider's figure plus what was counted since (saturating).
std::uint64_t correctedUsedBytes(std::uint64_t total, const std::optional<PlanCorrection>& correction,
                                 const CycleState& state);

// The cycle day that bytes recorded at `now` belong to; never a day outside the cycle.
std::string clampedDayKey(Date now, const CycleState& state);

}  // namespace vantry
