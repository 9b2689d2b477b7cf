// How far a dish's throughput history has been counted: the dish's sample counter at
// the last read and when that read happened. Plain value; use from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "support/Date.hpp"

namespace vantry {

struct DishCursor {
  std::string dishID;
  std::uint64_t counter = 0;  // samples below this counter are counted
  Date readAt;

  DishCursor() = default;
  DishCursor(std::string dishID, std::uint64_t counter, Date readAt)
      : dishID(std::move(dishID)), counter(counter), readAt(readAt) {}

  friend bool operator==(const DishCursor&, const DishCursor&) = default;
};

}  // namespace vantry
