// Process control and steps that succeed without touching any process, so benchmarks of
// the pipeline measure the library's own work.
#pragma once

#include <string>

#include "enforcement/ProcessControl.hpp"
#include "enforcement/StepRunning.hpp"

namespace vantry {

class IdleControl final : public ProcessControl {
 public:
  SignalResult stop(pid_t) override { return SignalResult::ok; }
  SignalResult resume(pid_t) override { return SignalResult::ok; }
  bool requestQuit(const std::string&) override { return true; }
  bool isRunning(const std::string&) override { return true; }
  void launch(const std::string&) override {}
};

class IdleSteps final : public StepRunning {
 public:
  StepOutcome run(const Step&) override { return StepOutcome::succeeded(); }
};

}  // namespace vantry
