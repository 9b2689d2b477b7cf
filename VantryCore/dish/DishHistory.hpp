// The dish's throughput history: a ring of 900 one-second samples and the running
// counter of samples written. The sample with counter value k sits at index k mod 900.
// Plain value; use from any thread.
#pragma once

#include <cstdint>
#include <vector>

namespace vantry {

struct DishHistory {
  static constexpr std::size_t ringSize = 900;

  std::uint64_t current = 0;       // samples written so far
  std::vector<float> downlinkBps;  // download throughput per sample, bits per second
  std::vector<float> uplinkBps;    // upload throughput per sample, bits per second

  friend bool operator==(const DishHistory&, const DishHistory&) = default;
};

}  // namespace vantry
