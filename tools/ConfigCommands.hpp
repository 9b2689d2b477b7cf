// The configuration commands: list and edit rules, silence alerts, show the loaded
// configuration. Each loads the file, edits through the Config operations and saves it
// whole. Run on the command's one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "platform/system/Paths.hpp"
#include "config/Config.hpp"

namespace vantry {

struct RuleRequest {
  std::string appID;
  std::string action;                        // a LimitAction JSON text
  std::optional<std::int64_t> allowanceMB;   // 0 clears the allowance
  bool noRelaunch = false;
  std::optional<std::string> enterStep;      // KIND:TEXT
  std::optional<std::string> leaveStep;      // KIND:TEXT
  std::optional<std::string> network;        // the rule applies only on this network
  std::optional<std::string> rate;           // the application's own slow rate, "200KB/s"
  std::optional<std::string> burst;          // the application's own burst, "20MB"
};

// "shell:...", "shortcut:..." or "keyboardMaestro:..."; raises UsageError otherwise.
Step parseStep(const std::string& text);

// The application id the companion runs under on this machine.
std::string ownAppID();

int listRules(const Paths& paths, std::ostream& out, std::ostream& err);
int setRule(const Paths& paths, const RuleRequest& request, std::ostream& out, std::ostream& err);
// Removes the general rule, or with `network` the rule for that network only.
int removeRule(const Paths& paths, const std::string& appID, const std::optional<std::string>& network,
               std::ostream& out, std::ostream& err);
int ignoreAlerts(const Paths& paths, const std::string& appID, bool ignore, std::ostream& out,
                 std::ostream& err);
int showConfig(const Paths& paths, std::ostream& out, std::ostream& err);
// Prints one setting's value, or every setting with its value when `key` is absent.
int getSetting(const Paths& paths, const std::optional<std::string>& key, std::ostream& out, std::ostream& err);
// Checks and saves one setting; raises UsageError for an unknown key or a bad value.
int setSetting(const Paths& paths, const std::string& key, const std::string& value, std::ostream& out,
               std::ostream& err);

// Loads the configuration; tells `err` once when the file was damaged and set aside.
Config loadConfig(const Paths& paths, std::ostream& err);
// Saves the configuration; raises CommandFailure with the file error.
void saveConfig(const Paths& paths, const Config& config);

}  // namespace vantry
