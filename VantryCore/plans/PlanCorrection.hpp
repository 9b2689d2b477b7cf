// The user's statement of what the provider says a plan has used, with the counted
// total at that moment. Plain value; use from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "support/Date.hpp"

namespace vantry {

struct PlanCorrection {
  Date at;                                // when the correction was made
  std::uint64_t usedBytes = 0;            // the provider's figure for the cycle
  std::uint64_t countedBytes = 0;         // the cycle's counted total at that moment
  std::optional<std::string> cycleStart;  // key of the cycle it belongs to; absent in old rows

  PlanCorrection() = default;
  PlanCorrection(Date at, std::uint64_t usedBytes, std::uint64_t countedBytes,
                 std::optional<std::string> cycleStart)
      : at(at), usedBytes(usedBytes), countedBytes(countedBytes), cycleStart(std::move(cycleStart)) {}

  friend bool operator==(const PlanCorrection&, const PlanCorrection&) = default;
};

}  // namespace vantry
