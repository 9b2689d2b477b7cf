// Rate bands (powers of four above 1,000 bytes per second) and the memory that keeps a
// row's shown band from flickering while its rate jitters. Values and pure functions;
// use from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "restriction/AppRow.hpp"

namespace vantry::Presentation {

struct RateBandMemory {
  std::int64_t band = 0;  // the band shown
  std::int64_t away = 0;  // consecutive updates the live band has differed from it

  friend bool operator==(const RateBandMemory&, const RateBandMemory&) = default;
};

// 0 below 1,000 bytes per second (and for NaN); else floor(log2(rate / 1,000) / 2) + 1:
// band 1 is 1,000 up to 4,000, band 2 is 4,000 up to 16,000, and so on. An infinite rate
// gets the largest band.
std::int64_t rateBand(double rate);

// The new memory for `rows`: a row's shown band changes only after its live band has
// differed on `after` consecutive updates. Entries of apps not in `rows` are forgotten.
std::map<std::string, RateBandMemory> settledBands(const std::map<std::string, RateBandMemory>& memory,
                                                   const std::vector<AppRow>& rows, std::int64_t after);

}  // namespace vantry::Presentation
