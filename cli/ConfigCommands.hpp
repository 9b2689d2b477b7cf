// The configuration commands: list and edit rules, silence alerts, show the loaded
// configuration. Each edit loads the file, edits through the Config operations and saves
// it whole; the edits are run through ConfigurationService, which turns what they raise
// into the answer and exit status and passes the saved configuration on.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "platform/system/LoginStart.hpp"
#include "platform/system/Paths.hpp"
#include "config/Config.hpp"
#include "config/ConfigEdits.hpp"
#include "config/ConfigFile.hpp"
#include "support/Date.hpp"

namespace vantry {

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
// launchAtLogin also enables or disables starting at login through `loginStart` (when
// given) and says how; status 1 when that could not be done.
int setSetting(const Paths& paths, const std::string& key, const std::string& value,
               const std::function<LoginStartState(bool)>& loginStart, std::ostream& out, std::ostream& err);

// Reads the configuration and never changes the file: the defaults when there is none.
// Raises CommandFailure saying where the file is damaged (FILE:LINE:COLUMN) when it does
// not read, or that it may not be read; every command, reading or changing, then stops.
Config loadConfig(const Paths& paths, std::ostream& err);
// The companion's start: as ConfigFile::load, setting a damaged file aside under a dated
// name. Raises CommandFailure for a file it may not read, which is never moved.
ConfigLoad loadConfigForCompanion(const Paths& paths, Date now);
// Saves the configuration; raises CommandFailure with the file error, or when a damaged
// file stands at the path (it is never written over).
void saveConfig(const Paths& paths, const Config& config);
// `vantry config repair`: sets a damaged file aside under a dated name (the defaults are
// then in use); changes nothing when the file reads.
int repairConfig(const Paths& paths, Date now, std::ostream& out, std::ostream& err);

}  // namespace vantry
