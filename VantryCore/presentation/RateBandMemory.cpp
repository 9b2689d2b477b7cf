/*
 * Groups byte rates into coarse bands and advances each row's remembered band by one update; the
 * returned map serves as the memory for the next one.
 */
#include "presentation/RateBandMemory.hpp"

#include <cmath>
#include <limits>

namespace vantry::Presentation {

std::int64_t rateBand(double rate) {
  if (!(rate >= 1000)) return 0;
  // Casting an infinite value to an integer is undefined, so infinity is answered before the
  // logarithm.
  if (std::isinf(rate)) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(std::floor(std::log2(rate / 1000) / 2)) + 1;
}

std::map<std::string, RateBandMemory> settledBands(const std::map<std::string, RateBandMemory>& memory,
                                                   const std::vector<AppRow>& rows, std::int64_t after) {
  std::map<std::string, RateBandMemory> result;
  for (const AppRow& row : rows) {
    const std::int64_t live = rateBand(row.rate);
    auto old = memory.find(row.id);
    RateBandMemory next{live, 0};
    // With `after` 3, a differing live band counts away 1, then 2, and the third update adopts it.
    if (old != memory.end() && old->second.band != live && old->second.away + 1 < after) {
      next = {old->second.band, old->second.away + 1};
    }
    result[row.id] = next;
  }
  return result;
}

}  // namespace vantry::Presentation
