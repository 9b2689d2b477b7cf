// Edits of a configuration value as every settings editor makes them (the command line,
// the dashboard, the D-Bus API): each checks what the user typed and changes the Config
// it is given, or refuses with the reason, ready to show, leaving the Config as it was.
// Pure functions; any thread. Loading and saving the file is the caller's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "config/Config.hpp"

namespace vantry {

// Why an edit's input is refused.
struct ConfigRefusal {
  std::string reason;
};

// One application's rule as the user typed it.
struct RuleRequest {
  std::string appID;
  std::string action;                        // a LimitAction JSON text
  std::optional<std::int64_t> allowanceMB;   // 0 clears the allowance
  std::optional<std::string> cycleAllowance; // per cycle of the current plan, "2GB"; "0" clears it
  bool noRelaunch = false;
  std::optional<std::string> enterStep;      // KIND:TEXT
  std::optional<std::string> leaveStep;      // KIND:TEXT
  std::optional<std::string> network;        // the rule applies only on this network
  std::optional<std::string> rate;           // the application's own slow (download) rate, "200KB/s"
  std::optional<std::string> uploadRate;     // its own upload rate, "100KB/s"
  std::optional<std::string> burst;          // the application's own burst, "20MB"
};

// A RuleRequest whose texts all read: what checkRule hands applyRule.
struct RuleChange {
  std::string appID;  // in the form the file keeps (invalid UTF-8 replaced)
  LimitAction action = LimitAction::none;
  std::optional<std::int64_t> allowanceMB;
  bool cycleAllowanceGiven = false;
  std::optional<std::uint64_t> cycleCapBytes;  // absent with cycleAllowanceGiven: cleared
  bool relaunchOnLeave = true;
  std::optional<Step> enterStep, leaveStep;
  std::optional<std::string> network;
  // Given: the application's own figure; a given absent one ("same") takes it away.
  std::optional<std::optional<std::uint64_t>> rate, uploadRate, burst;
};

struct RuleEdited {
  AppRule rule;                // the rule as saved
  bool actionChanged = false;  // an allowance made the action pause
};

namespace ConfigEdits {

// "shell:COMMAND" or "unit:start|stop:NAME" as a step, or why not.
std::variant<Step, ConfigRefusal> parseStep(std::string_view text);

// The request's texts read and checked before any file is looked at. `ownAppID` is the
// id this program runs under, which is never limited.
std::variant<RuleChange, ConfigRefusal> checkRule(const RuleRequest& request, std::string_view ownAppID);
// Sets the rule (for its network alone when it names one).
RuleEdited applyRule(Config& config, const RuleChange& change, std::string_view ownAppID);

// Removes the general rule, or the rule for `network` alone; the reason when there is none.
std::optional<ConfigRefusal> removeRule(Config& config, const std::string& appID, const std::optional<std::string>& network);

// Forgets NAME's mark; the reason when it has none.
std::optional<ConfigRefusal> forgetNetwork(Config& config, const std::string& name);

}  // namespace ConfigEdits

}  // namespace vantry
