// Runs a custom step as a child process with a time limit: a zsh login shell, or
// `systemctl --user` (found on PATH) to start or stop a user unit. Steps of kinds this
// system cannot run are refused without starting anything. Standard output is thrown
// away and up to 64 KiB of standard error is kept for the failure message. Several runs
// may proceed at once from any threads. A child that outlives its time-out is sent SIGTERM
// and collected by the ProcessRunner later.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "enforcement/StepRunning.hpp"
#include "support/ProcessLauncher.hpp"

namespace vantry {

class StepRunner final : public StepRunning {
 public:
  struct Command {
    std::string executable;
    std::vector<std::string> arguments;
    friend bool operator==(const Command&, const Command&) = default;
  };

  // `timeout` in seconds; a step still running after it fails and is sent SIGTERM.
  // Steps run through `runner`.
  StepRunner(double timeout, std::shared_ptr<ProcessRunner> runner);
  ~StepRunner() override;
  StepRunner(const StepRunner&) = delete;
  StepRunner& operator=(const StepRunner&) = delete;

  double timeout() const { return timeout_; }

  // The executable and arguments that run the step; absent when the step cannot run here
  // (`Step::whyNotRunnable` says why).
  static std::optional<Command> command(const Step& step);
  // "timed out after <max(1, round(timeout))>s".
  static std::string timeoutMessage(double timeout);

  StepOutcome run(const Step& step) override;

 private:
  double timeout_;
  std::shared_ptr<ProcessRunner> runner_;
};

}  // namespace vantry
