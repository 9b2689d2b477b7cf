// Something the rule engine did that the user interface may want to tell the user. A
// small tagged value, equatable; only the fields of its case are meaningful.
#pragma once

#include <string>

#include "config/Config.hpp"

namespace vantry {

struct EngineEvent {
  enum class Kind {
    limited,            // appID, action: the application's action took effect
    quitRefused,        // appID: the application did not quit
    customFailed,       // appID, message: the enter step failed or is missing
    customLeaveFailed,  // appID, message: the leave step failed
  };

  Kind kind = Kind::limited;
  std::string appID;
  LimitAction action = LimitAction::none;  // only for limited
  std::string message;                     // only for customFailed and customLeaveFailed

  static EngineEvent limited(std::string appID, LimitAction action) {
    return {Kind::limited, std::move(appID), action, {}};
  }
  static EngineEvent quitRefused(std::string appID) {
    return {Kind::quitRefused, std::move(appID), LimitAction::none, {}};
  }
  static EngineEvent customFailed(std::string appID, std::string message) {
    return {Kind::customFailed, std::move(appID), LimitAction::none, std::move(message)};
  }
  static EngineEvent customLeaveFailed(std::string appID, std::string message) {
    return {Kind::customLeaveFailed, std::move(appID), LimitAction::none, std::move(message)};
  }

  friend bool operator==(const EngineEvent&, const EngineEvent&) = default;
};

}  // namespace vantry
