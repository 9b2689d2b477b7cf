// Runs one custom step to its end. The rule engine and the custom record depend only on
// this interface. Implementations must allow several runs at once from any threads.
#pragma once

#include "config/Config.hpp"
#include "enforcement/StepOutcome.hpp"

namespace vantry {

class StepRunning {
 public:
  virtual ~StepRunning() = default;
  // Blocks until the step has finished, failed to start or timed out; never throws.
  virtual StepOutcome run(const Step& step) = 0;
};

}  // namespace vantry
