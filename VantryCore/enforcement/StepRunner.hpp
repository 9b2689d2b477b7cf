// Runs a custom step as a child process with a time limit: a zsh login shell, or
// `systemctl --user` (found on PATH) to start or stop a user unit. Steps of kinds this
// system cannot run are refused without starting anything. Standard output is thrown
// away and up to 64 KiB of standard error is kept for the failure message. Several runs
// may proceed at once from any threads; start() waits for none of them, and its outcome
// comes from the ProcessRunner's event loop. A step that outlives its time-out fails, and
// the ProcessRunner ends its process group and collects it later.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>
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
  void start(const Step& step, Finished onFinished) override;

 private:
  struct Launch {
    std::vector<std::string> argv;
    std::chrono::steady_clock::time_point deadline;
  };
  // How to launch the step now, or the outcome of a step that cannot start at all.
  std::variant<Launch, StepOutcome> prepare(const Step& step) const;

  double timeout_;
  std::shared_ptr<ProcessRunner> runner_;
};

}  // namespace vantry
