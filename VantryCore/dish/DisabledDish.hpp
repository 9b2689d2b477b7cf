// The dish reader used while dish reading is turned off: every read fails at once with
// DishError::disabled(). Stateless; call from any thread.
#pragma once

#include "dish/DishReading.hpp"

namespace vantry {

class DisabledDish final : public DishReading {
 public:
  DisabledDish() = default;
  DishStatus readStatus() override { throw DishError::disabled(); }
  DishHistory readHistory() override { throw DishError::disabled(); }
};

}  // namespace vantry
