// The one way the settings editors change the configuration: `vantry`'s commands, the
// dashboard and the companion's D-Bus API all edit through it. Each edit checks its input, saves the file
// whole (atomically, never over a damaged file) and answers a value: what the command
// prints, the exit status it returns, and the configuration as saved. After a save that
// changed the configuration, the `saved` hook runs so a running companion applies it at
// once. Any thread; each edit reads, changes and writes the file whole, so a caller whose
// edits may overlap (the dashboard's listener threads) runs them one at a time.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cli/ConfigCommands.hpp"
#include "cli/PlanCommands.hpp"
#include "config/Config.hpp"
#include "config/NetworkMarks.hpp"
#include "platform/system/LoginStart.hpp"
#include "platform/system/Paths.hpp"

namespace vantry {

struct ConfigEditResult {
  int exitCode = 0;          // as `vantry` exits: 0 done, 1 the work failed, 2 the input was wrong
  std::string output;        // what the command prints on standard output
  std::string diagnostics;   // its warnings and errors, each line with the program's prefix
  std::optional<Config> saved;  // the configuration as the file now holds it, when the edit changed it

  bool ok() const { return exitCode == 0; }
  // Writes the texts where the command writes them; returns the exit status.
  int print(std::ostream& out, std::ostream& err) const;
  // The diagnostics as one message without the program's prefix on each line (for a page
  // or a D-Bus error); a fixed text when there are none.
  std::string words() const;
};

class ConfigurationService {
 public:
  // What turning start at login on or off does; absent: the setting is only saved.
  using LoginStarter = std::function<LoginStartState(bool)>;
  // Called with the configuration after each edit that changed it, on the editing thread.
  using SavedHook = std::function<void(const Config&)>;

  explicit ConfigurationService(Paths paths, LoginStarter loginStart = {}, SavedHook saved = {});

  // `config set KEY VALUE`; launchAtLogin also sets up starting at login and says how
  // (status 1 when that could not be done).
  ConfigEditResult setSetting(const std::string& key, const std::string& value);
  // The settings editor's change: `edit` changes the loaded configuration, raising
  // UsageError for a field it refuses. Answers "Settings saved." and, when launchAtLogin
  // changed, how starting at login now stands (status 1 when it could not be done).
  ConfigEditResult editSettings(const std::function<void(Config&)>& edit);
  ConfigEditResult setRule(const RuleRequest& request);
  ConfigEditResult removeRule(const std::string& appID, const std::optional<std::string>& network);
  ConfigEditResult ignoreAlerts(const std::string& appID, bool ignore);
  ConfigEditResult addPlan(const PlanAddRequest& request);
  ConfigEditResult editPlan(const PlanEditRequest& request);
  ConfigEditResult allowPlan(const std::string& plan, bool lift);
  ConfigEditResult correctPlan(const std::string& plan, const std::string& usedText);
  ConfigEditResult removePlan(const std::string& plan);
  // With `knownNames`, a name this machine cannot detect is marked with a warning.
  ConfigEditResult markNetwork(const std::string& name, NetworkMark mark,
                               const std::optional<std::vector<std::string>>& knownNames = std::nullopt);
  ConfigEditResult forgetNetwork(const std::string& name);

 private:
  ConfigEditResult run(const std::function<int(std::ostream&, std::ostream&)>& edit);

  const Paths paths_;
  const LoginStarter loginStart_;
  const SavedHook saved_;
};

}  // namespace vantry
