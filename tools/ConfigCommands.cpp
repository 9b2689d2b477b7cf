/*
 * Implements the commands that read and edit the configuration file. Each one loads the whole
 * configuration through loadConfig, and those that edit change it in memory and write it back
 * through saveConfig. Bad arguments raise UsageError, and a failed save raises CommandFailure.
 * Results go to one stream and warnings to another, so a damaged file is reported without mixing
 * into the output.
 */
#include "ConfigCommands.hpp"

#include <unistd.h>

#include <filesystem>

#include "CommandError.hpp"
#include "config/ConfigFile.hpp"
#include "presentation/Messages.hpp"
#include "sampling/OwnIdentity.hpp"

namespace vantry {

namespace {

std::string stepText(const Step& step) {
  return std::string(Step::typeText(step.kind)) + ":" + step.value;
}

}  // namespace

// Takes the file name of the running executable, so /usr/bin/vantry gives "proc:vantry"; the same
// id stands in when the link cannot be read.
std::string ownAppID() {
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  return "proc:" + (error ? std::string("vantry") : self.filename().string());
}

Step parseStep(const std::string& text) {
  const auto colon = text.find(':');
  // Only the first colon splits, so "shell:echo a:b" keeps "echo a:b" as its text. "shell:" is
  // refused, as its colon at 5 leaves nothing from position 6 on.
  if (colon == std::string::npos || colon + 1 >= text.size()) {
    throw UsageError("a step is KIND:TEXT with KIND shell, shortcut or keyboardMaestro: " + text);
  }
  const std::string kind = text.substr(0, colon);
  std::string value = text.substr(colon + 1);
  if (kind == "shell") return Step::shell(std::move(value));
  if (kind == "shortcut") return Step::shortcut(std::move(value));
  if (kind == "keyboardMaestro") return Step::keyboardMaestro(std::move(value));
  throw UsageError("unknown step kind \"" + kind + "\" (use shell, shortcut or keyboardMaestro)");
}

Config loadConfig(const Paths& paths, std::ostream& err) {
  ConfigFile file(paths.configFile);
  ConfigLoad load = file.load();
  // Both branches go on with the defaults; they differ in whether the damaged file was moved
  // aside, which decides where the user will find it.
  if (load.recoveredFromCorruption && !load.backupFailure) {
    err << "vantry: the configuration file " << paths.configFile.string()
        << " could not be read; it was moved to " << file.backupURL().string()
        << " and the defaults are in use\n";
  } else if (load.recoveredFromCorruption) {
    err << "vantry: the configuration file " << paths.configFile.string()
        << " could not be read, and moving it to " << file.backupURL().string() << " failed ("
        << *load.backupFailure << "); it stays where it is, the defaults are in use and no change is saved"
        << " over it\n";
  }
  // A member of a local is not moved by a plain return, so without std::move the configuration
  // would be copied.
  return std::move(load.config);
}

void saveConfig(const Paths& paths, const Config& config) {
  // Turns whatever standard exception the save raises into the one failure type callers of the
  // commands expect.
  try {
    ConfigFile(paths.configFile).save(config);
  } catch (const std::exception& error) {
    throw CommandFailure(std::string("could not save the configuration: ") + error.what());
  }
}

int listRules(const Paths& paths, std::ostream& out, std::ostream& err) {
  const Config config = loadConfig(paths, err);
  if (config.rules.empty()) {
    out << "No rules. Every application is slowed when heavy on limited networks.\n";
    return kExitOK;
  }
  for (const auto& [id, rule] : config.rules) {
    out << id << "  " << Presentation::limitMenuLabel(rule);
    // The relaunch note appears only for actions that can stop an application; for the others the
    // flag has no bearing.
    if (AppRule::canStop(rule.action) && !rule.relaunchOnLeave) out << "  no relaunch";
    if (rule.enterStep) out << "  enter " << stepText(*rule.enterStep);
    if (rule.leaveStep) out << "  leave " << stepText(*rule.leaveStep);
    out << "\n";
  }
  if (!config.ignoredAlertApps.empty()) {
    out << "Alerts ignored for:";
    for (const auto& id : config.ignoredAlertApps) out << " " << id;
    out << "\n";
  }
  return kExitOK;
}

// Checks the whole request, steps included, before the file is loaded, so a usage error found
// there changes nothing. The rule is then placed in the configuration before the allowance is set,
// since setAllowance works on the configuration and not on the local copy.
int setRule(const Paths& paths, const RuleRequest& request, std::ostream& out, std::ostream& err) {
  const auto action = limitActionFromJsonText(request.action);
  if (!action) {
    throw UsageError("unknown action \"" + request.action +
                     "\" (use allow, none, quit, pause, custom or block)");
  }
  if (request.appID.empty()) throw UsageError("the application id is empty");
  const std::string own = ownAppID();
  if (OwnIdentity::isOwn(request.appID, own)) {
    throw UsageError(request.appID + " is Vantry itself and is never limited");
  }
  if (request.allowanceMB && *request.allowanceMB < 0) throw UsageError("the allowance cannot be negative");
  std::optional<Step> enter, leave;
  if (request.enterStep) enter = parseStep(*request.enterStep);
  if (request.leaveStep) leave = parseStep(*request.leaveStep);

  Config config = loadConfig(paths, err);
  config.addApp(request.appID, own);
  AppRule rule = config.rule(request.appID);
  rule.action = *action;
  // Rewritten on every call: leaving the option out turns relaunching back on. The steps below
  // differ, as an omitted step keeps the one already stored.
  rule.relaunchOnLeave = !request.noRelaunch;
  if (request.enterStep) rule.enterStep = enter;
  if (request.leaveStep) rule.leaveStep = leave;
  config.rules[request.appID] = rule;
  if (request.allowanceMB) {
    std::optional<std::uint64_t> bytes;
    // Megabytes are decimal, so 5 becomes 5000000 bytes. Zero leaves bytes empty, which clears the
    // allowance, while an absent allowance skips this block and keeps the stored one.
    if (*request.allowanceMB > 0) bytes = static_cast<std::uint64_t>(*request.allowanceMB) * 1'000'000;
    // Kept because setAllowance may replace an action that cannot stop the application, and the
    // user is told when it does.
    const LimitAction before = config.rules[request.appID].action;
    config.setAllowance(bytes, request.appID, own);
    if (config.rules[request.appID].action != before) {
      err << "vantry: an allowance needs an action that can stop the application; the action is now pause\n";
    }
  }
  saveConfig(paths, config);
  // Read back from the configuration, not from the local rule, so the printed label includes any
  // change made by setAllowance.
  const AppRule& saved = config.rules[request.appID];
  out << request.appID << ": " << Presentation::limitMenuLabel(saved) << "\n";
  return kExitOK;
}

int removeRule(const Paths& paths, const std::string& appID, std::ostream& out, std::ostream& err) {
  Config config = loadConfig(paths, err);
  // An unknown id ends here, before the save, so the file is not rewritten.
  if (config.rules.erase(appID) == 0) throw UsageError("there is no rule for " + appID);
  saveConfig(paths, config);
  out << appID << ": rule removed\n";
  return kExitOK;
}

int ignoreAlerts(const Paths& paths, const std::string& appID, bool ignore, std::ostream& out,
                 std::ostream& err) {
  if (appID.empty()) throw UsageError("the application id is empty");
  Config config = loadConfig(paths, err);
  if (ignore) {
    config.ignoreAlerts(appID);
    out << "Usage alerts about " << appID << " are ignored.\n";
  } else {
    config.unignoreAlerts(appID);
    out << "Usage alerts about " << appID << " are shown again.\n";
  }
  saveConfig(paths, config);
  return kExitOK;
}

int showConfig(const Paths& paths, std::ostream& out, std::ostream& err) {
  const Config config = loadConfig(paths, err);
  // Prints the configuration as loaded, so a damaged file shows the defaults in use and not its
  // own text.
  out << config.toJson().dump(2) << "\n";
  return kExitOK;
}

}  // namespace vantry
