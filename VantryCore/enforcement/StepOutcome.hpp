// The outcome of running one custom step: succeeded, or failed with a message for the
// user. A small tagged value, equatable.
#pragma once

#include <string>

namespace vantry {

struct StepOutcome {
  enum class Kind { failed, succeeded };

  Kind kind = Kind::succeeded;
  std::string message;  // only for failed

  static StepOutcome failed(std::string message) { return {Kind::failed, std::move(message)}; }
  static StepOutcome succeeded() { return {Kind::succeeded, {}}; }
  bool isSucceeded() const { return kind == Kind::succeeded; }

  friend bool operator==(const StepOutcome&, const StepOutcome&) = default;
};

}  // namespace vantry
