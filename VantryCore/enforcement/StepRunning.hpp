// Runs one custom step to its end. The rule engine and the custom record depend only on
// this interface. Implementations must allow several runs at once from any threads.
#pragma once

#include <functional>

#include "config/Config.hpp"
#include "enforcement/StepOutcome.hpp"

namespace vantry {

class StepRunning {
 public:
  using Finished = std::function<void(const StepOutcome&)>;

  virtual ~StepRunning() = default;
  // Blocks until the step has finished, failed to start or timed out; never throws.
  virtual StepOutcome run(const Step& step) = 0;
  // Starts the step and calls `onFinished` once with its outcome, from any thread and
  // possibly before returning; never throws. By default the step runs to its end here.
  virtual void start(const Step& step, Finished onFinished) { onFinished(run(step)); }
};

}  // namespace vantry
