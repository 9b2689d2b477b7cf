#include "enforcement/StepRunner.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "support/SystemError.hpp"
#include "support/Utf8.hpp"

namespace vantry {
namespace {

constexpr std::size_t kStderrCapture = 65'536;
constexpr std::size_t kMessageCharacters = 200;
// Longer limits are treated as this (about 31 years), which keeps the time arithmetic finite.
constexpr double kLongestTimeout = 1e9;

StepOutcome outcomeFrom(const ChildRun& run, const std::string& timedOut) {
  switch (run.ending) {
    case ChildRun::Ending::notStarted:
      return StepOutcome::failed("could not start: " + errorText(run.code));
    case ChildRun::Ending::timedOut:
      return StepOutcome::failed(timedOut);
    case ChildRun::Ending::signalled:
      return StepOutcome::failed("killed by signal " + std::to_string(run.code));
    case ChildRun::Ending::exited:
      break;
  }
  if (run.code == 0) return StepOutcome::succeeded();
  std::string text = utf8::prefixCharacters(utf8::trimWhitespace(utf8::sanitize(run.standardError)),
                                            kMessageCharacters);
  if (text.empty()) return StepOutcome::failed("exit " + std::to_string(run.code));
  return StepOutcome::failed("exit " + std::to_string(run.code) + ": " + text);
}

}  // namespace

StepRunner::StepRunner(double timeout, std::shared_ptr<ProcessRunner> runner)
    : timeout_(timeout), runner_(std::move(runner)) {}

StepRunner::~StepRunner() = default;

std::optional<StepRunner::Command> StepRunner::command(const Step& step) {
  if (step.whyNotRunnable()) return std::nullopt;
  switch (step.kind) {
    case Step::Kind::shell:
      return Command{"/bin/zsh", {"-lc", step.value}};
    case Step::Kind::unit: {
      const auto unit = std::get<UnitStep>(UnitStep::parse(step.value));
      // "--" ends systemctl's options, so even a name that slipped past the check could
      // only ever be read as a unit.
      return Command{"systemctl", {"--user", std::string(UnitStep::verbText(unit.verb)), "--", unit.unit}};
    }
    case Step::Kind::shortcut:
    case Step::Kind::keyboardMaestro: break;
  }
  return std::nullopt;
}

std::string StepRunner::timeoutMessage(double timeout) {
  // std::round rounds half away from zero.
  double seconds = std::clamp(std::round(timeout), 1.0, kLongestTimeout);
  if (std::isnan(seconds)) seconds = 1;
  return "timed out after " + std::to_string(static_cast<long long>(seconds)) + "s";
}

std::variant<StepRunner::Launch, StepOutcome> StepRunner::prepare(const Step& step) const {
  // A step this system cannot run is never started: its outcome says why.
  if (auto problem = step.whyNotRunnable()) return StepOutcome::failed(*problem);
  const auto found = command(step);
  if (!found) return StepOutcome::failed("could not start: no command for this step");
  // The time limit starts before the launch.
  const double limit = std::isnan(timeout_) ? 0.0 : std::clamp(timeout_, 0.0, kLongestTimeout);
  Launch launch;
  launch.deadline =
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(limit));
  // A bare name (systemctl) is looked up on PATH; a path is used as it stands.
  launch.argv.push_back(found->executable);
  launch.argv.insert(launch.argv.end(), found->arguments.begin(), found->arguments.end());
  return launch;
}

StepOutcome StepRunner::run(const Step& step) {
  auto prepared = prepare(step);
  if (auto* refused = std::get_if<StepOutcome>(&prepared)) return *refused;
  const Launch& launch = std::get<Launch>(prepared);
  return outcomeFrom(runner_->run(launch.argv, launch.deadline, kStderrCapture), timeoutMessage(timeout_));
}

void StepRunner::start(const Step& step, Finished onFinished) {
  auto prepared = prepare(step);
  if (auto* refused = std::get_if<StepOutcome>(&prepared)) {
    onFinished(*refused);
    return;
  }
  const Launch& launch = std::get<Launch>(prepared);
  runner_->start(launch.argv, launch.deadline, kStderrCapture,
                 [timedOut = timeoutMessage(timeout_), onFinished = std::move(onFinished)](const ChildRun& run) {
                   onFinished(outcomeFrom(run, timedOut));
                 });
}

}  // namespace vantry
