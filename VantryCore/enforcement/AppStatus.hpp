// What the rule engine is doing to one application, as rows and notices show it. A small
// tagged value; equality compares the case and the message.
#pragma once

#include <string>

namespace vantry {

struct AppStatus {
  enum class Kind {
    customFailed,       // the custom enter step failed or is missing (message)
    customLeaveFailed,  // the last leave step failed (message); derived, never stored
    unlimited,          // nothing is being done to the application
    quit,               // a quit was confirmed: its processes are gone
    paused,             // all its processes are stopped
    customActive,       // its enter step succeeded
    allowed,            // the user allowed it for this session
    quitRefused,        // it did not quit (request refused or grace expired)
    partiallyLimited,   // the action took effect only in part
  };

  Kind kind = Kind::unlimited;
  std::string message;  // only for customFailed and customLeaveFailed; empty otherwise

  static AppStatus customFailed(std::string message) { return {Kind::customFailed, std::move(message)}; }
  static AppStatus customLeaveFailed(std::string message) {
    return {Kind::customLeaveFailed, std::move(message)};
  }
  static AppStatus unlimited() { return {Kind::unlimited, {}}; }
  static AppStatus quit() { return {Kind::quit, {}}; }
  static AppStatus paused() { return {Kind::paused, {}}; }
  static AppStatus customActive() { return {Kind::customActive, {}}; }
  static AppStatus allowed() { return {Kind::allowed, {}}; }
  static AppStatus quitRefused() { return {Kind::quitRefused, {}}; }
  static AppStatus partiallyLimited() { return {Kind::partiallyLimited, {}}; }

  friend bool operator==(const AppStatus&, const AppStatus&) = default;
};

}  // namespace vantry
