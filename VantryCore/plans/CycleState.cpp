#include "plans/CycleState.hpp"

#include <algorithm>

#include "plans/PlanDay.hpp"
#include "support/Saturating.hpp"

namespace vantry {

std::uint64_t correctedUsedBytes(std::uint64_t total, const std::optional<PlanCorrection>& correction,
                                 const CycleState& state) {
  if (!correction) return total;
  if (correction->cycleStart) {
    if (*correction->cycleStart != state.key) return total;
  } else if (!state.cycle.contains(correction->at)) {
    return total;
  }
  // The provider's figure is the new base; only bytes counted after it are added. A
  // count that fell below the figure at correction time never lowers it.
  if (correction->countedBytes < total) {
    return saturatingAdd(correction->usedBytes, total - correction->countedBytes);
  }
  return correction->usedBytes;
}

std::string clampedDayKey(Date now, const CycleState& state) {
  std::string key = PlanDay::key(now, state.calendar);
  if (key < state.key) return state.key;
  if (key >= state.endKey) return std::max(state.key, PlanDay::key(state.cycle.end - 1, state.calendar));
  return key;
}

}  // namespace vantry
