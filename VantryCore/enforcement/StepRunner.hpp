// Runs a custom step as a child process with a time limit: a zsh login shell, the
// shortcuts runner or an AppleScript line for Keyboard Maestro. Standard output is thrown
// away and up to 64 KiB of standard error is kept for the failure message. Several runs
// may proceed at once from any threads.
#pragma once

#include <string>
#include <vector>

#include "enforcement/StepRunning.hpp"

namespace vantry {

class StepRunner final : public StepRunning {
 public:
  struct Command {
    std::string executable;
    std::vector<std::string> arguments;
    friend bool operator==(const Command&, const Command&) = default;
  };

  // `timeout` in seconds; a step still running after it fails and is sent SIGTERM.
  explicit StepRunner(double timeout) : timeout_(timeout) {}

  double timeout() const { return timeout_; }

  // The executable and arguments that run the step.
  static Command command(const Step& step);
  // "timed out after <max(1, round(timeout))>s".
  static std::string timeoutMessage(double timeout);

  StepOutcome run(const Step& step) override;

 private:
  double timeout_;
};

}  // namespace vantry
