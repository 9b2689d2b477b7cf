// The dish as the plan tracker sees it: two blocking reads. Implementations may be
// called from any thread, concurrently; they hold no shared state of their own.
#pragma once

#include "dish/DishError.hpp"
#include "dish/DishHistory.hpp"
#include "dish/DishStatus.hpp"

namespace vantry {

class DishReading {
 public:
  virtual ~DishReading() = default;
  // Raises DishError, or DishCancelled when the read was cancelled.
  virtual DishStatus readStatus() = 0;
  // Raises DishError, or DishCancelled when the read was cancelled.
  virtual DishHistory readHistory() = 0;
};

}  // namespace vantry
