/*
 * Carries out the subcommands that show, change and repair the configuration file. An editing
 * command loads the whole Config, changes it in memory, saves it and only then reports success, so
 * a refused edit leaves the file as it was. Loading stops at an unreadable or damaged file, which
 * keeps a later save from replacing the user's rules with defaults. Bad input is thrown as
 * UsageError and failed work as CommandFailure, while the returned integer is the exit status. No
 * state is kept between calls; each one works from the paths it is given.
 */
#include "cli/ConfigCommands.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <filesystem>

#include "cli/AppCommands.hpp"
#include "cli/CommandError.hpp"
#include "config/SettingKeys.hpp"
#include "config/ConfigFile.hpp"
#include "platform/system/LoginStart.hpp"
#include "presentation/Messages.hpp"
#include "support/SystemError.hpp"
#include "support/Format.hpp"
#include "support/Utf8.hpp"

namespace vantry {

namespace {

// KIND:TEXT as `vantry rule` takes it; a step kept from an older file that cannot run
// here says so.
std::string stepText(const Step& step) {
  // The mark is added for display only and is not part of the step's value.
  std::string text = std::string(Step::typeText(step.kind)) + ":" + step.value;
  if (step.whyNotRunnable()) text += " (cannot run here)";
  return text;
}

// Writes one line, with fields two spaces apart and left out when unset. The rates and the burst
// are tested for presence, not for size, so a stored zero would still be printed. "no relaunch"
// appears only for actions that can stop the application, since for others the flag has no
// bearing.
void printRule(std::ostream& out, const std::string& id, const AppRule& rule) {
  out << id << "  " << Presentation::limitMenuLabel(rule);
  if (AppRule::canStop(rule.action) && !rule.relaunchOnLeave) out << "  no relaunch";
  if (rule.enterStep) out << "  enter " << stepText(*rule.enterStep);
  if (rule.leaveStep) out << "  leave " << stepText(*rule.leaveStep);
  if (rule.slowBytesPerSecond) out << "  rate " << Format::rate(static_cast<double>(*rule.slowBytesPerSecond));
  if (rule.slowUploadBytesPerSecond) {
    out << "  upload " << Format::rate(static_cast<double>(*rule.slowUploadBytesPerSecond));
  }
  if (rule.slowBurstBytes) out << "  burst " << Format::bytes(*rule.slowBurstBytes);
  out << "\n";
}

// The configuration file is written with every invalid UTF-8 sequence replaced, so an id
// given with such bytes is looked up, and kept, in the form the file holds.
std::string savedFormOf(const std::string& appID) { return utf8::sanitize(appID); }

}  // namespace

// The id is "proc:" and the file name of the running executable: /usr/bin/vantry gives
// proc:vantry. When the link cannot be read the name falls back to vantry. setRule hands this id
// to both the check and the edit.
std::string ownAppID() {
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  return "proc:" + (error ? std::string("vantry") : self.filename().string());
}

namespace {

// A file that is there but may not be read is not damaged: it is never set aside, and
// going on with the defaults would save them over the user's rules with the next edit.
void requireReadable(const Paths& paths) {
  // Opening the file is the test, and the descriptor is closed at once. Only a refusal of
  // permission stops the command; a file that does not exist (ENOENT) passes and is left to
  // ConfigFile.
  if (const int fd = ::open(paths.configFile.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    ::close(fd);
  } else if (errno == EACCES || errno == EPERM) {
    throw CommandFailure("cannot read the configuration file " + paths.configFile.string() + ": " +
                         errorText(errno) + "; check its owner and permissions");
  }
}

// FILE:LINE:COLUMN: what is wrong, as compilers and editors write a place in a file.
std::string damagePlace(const std::filesystem::path& file, const ConfigDamage& damage) {
  std::string place = file.string();
  if (damage.line) place += ":" + std::to_string(*damage.line);
  if (damage.line && damage.column) place += ":" + std::to_string(*damage.column);
  return place + ": " + damage.description;
}

constexpr const char* kMendAdvice =
    "Mend the file (a running vantry run keeps the configuration in force until it reads), or run "
    "vantry config repair to set it aside and start from the defaults.";

}  // namespace

// Used by the commands that need a sound configuration: damage becomes a CommandFailure naming the
// place, and the file is not touched. The permission check has to come first, so that a refused
// read is reported as such and not judged as contents.
Config loadConfig(const Paths& paths, std::ostream&) {
  requireReadable(paths);
  auto checked = ConfigFile(paths.configFile).check();
  if (auto* damage = std::get_if<ConfigDamage>(&checked)) {
    throw CommandFailure("the configuration file is damaged, so nothing was read or changed:\n" +
                         damagePlace(paths.configFile, *damage) + "\n" + kMendAdvice);
  }
  return std::get<Config>(std::move(checked));
}

// Does not throw for damage itself, unlike loadConfig: the result of load is passed on whole, and
// the caller must look in it for what happened.
ConfigLoad loadConfigForCompanion(const Paths& paths, Date now) {
  requireReadable(paths);
  return ConfigFile(paths.configFile).load(now);
}

// Saving can meet damage even after a good load, because the file may have been changed in
// between. The handler for damage must stay ahead of the general one, as handlers are tried in
// order and the place in the file would otherwise be lost.
void saveConfig(const Paths& paths, const Config& config) {
  try {
    ConfigFile(paths.configFile).save(config);
  } catch (const ConfigFileDamaged& damaged) {
    throw CommandFailure("the change was not saved: the configuration file is damaged:\n" +
                         damagePlace(paths.configFile, damaged.damage()) + "\n" + kMendAdvice);
  } catch (const std::exception& error) {
    throw CommandFailure("the change was not saved: " + std::string(error.what()) +
                         "; check that you may write to " + paths.configFile.parent_path().string());
  }
}

int repairConfig(const Paths& paths, Date now, std::ostream& out, std::ostream&) {
  requireReadable(paths);
  ConfigFile file(paths.configFile);
  // Three outcomes follow: no value means there was no damage, a backupFailure means the damaged
  // file is still in place, and otherwise backup holds the new path and is read without a further
  // test.
  const auto repaired = file.setAsideIfDamaged(now);
  if (!repaired) {
    out << "The configuration file " << paths.configFile.string() << " reads well; nothing was changed.\n";
    return kExitOK;
  }
  const std::string place = damagePlace(paths.configFile, *repaired->damage);
  if (repaired->backupFailure) {
    throw CommandFailure("the damaged configuration file could not be set aside (" + *repaired->backupFailure +
                         "); it stays where it is:\n" + place);
  }
  out << "The configuration file was damaged:\n" << place << "\nIt was moved to " << repaired->backup->string()
      << "; the defaults are in use until you change a setting or a rule.\n";
  return kExitOK;
}

int listRules(const Paths& paths, std::ostream& out, std::ostream& err) {
  const Config config = loadConfig(paths, err);
  if (config.rules.empty() && config.networkRules.empty()) {
    out << "No rules. Every application is slowed when heavy on limited networks.\n";
    return kExitOK;
  }
  // General rules first, then one group per network whose rules win there.
  if (!config.networkRules.empty() && !config.rules.empty()) out << "On every limited network:\n";
  // The heading above is printed only when both kinds of rule exist; general rules on their own
  // need nothing to tell them apart.
  for (const auto& [id, rule] : config.rules) printRule(out, id, rule);
  for (const auto& [network, rules] : config.networkRules) {
    out << "On " << network << ":\n";
    for (const auto& [id, rule] : rules) printRule(out, id, rule);
  }
  if (!config.ignoredAlertApps.empty()) {
    out << "Alerts ignored for:";
    for (const auto& id : config.ignoredAlertApps) out << " " << id;
    out << "\n";
  }
  return kExitOK;
}

int setRule(const Paths& paths, const RuleRequest& request, std::ostream& out, std::ostream& err) {
  const std::string own = ownAppID();
  // The input is checked before the file is read: a wrong value is the user's to mend
  // even where the file is damaged.
  auto checked = ConfigEdits::checkRule(request, own);
  // The change is taken from `checked` by reference, so `checked` must outlive every use of it
  // down to the last line of output.
  if (auto* refusal = std::get_if<ConfigRefusal>(&checked)) throw UsageError(refusal->reason);
  const RuleChange& change = std::get<RuleChange>(checked);
  Config config = loadConfig(paths, err);
  const RuleEdited edited = ConfigEdits::applyRule(config, change, own);
  saveConfig(paths, config);
  // Comes after the save, so a warning about the id is given only for a rule that was kept, and it
  // does not alter the exit status.
  warnIfUnknown(paths, change.appID, err);
  if (edited.actionChanged) {
    err << "vantry: an allowance needs an action that can stop the application; the action is now pause\n";
  }
  out << change.appID << ": " << Presentation::limitMenuLabel(edited.rule) << "\n";
  return kExitOK;
}

int removeRule(const Paths& paths, const std::string& givenID, const std::optional<std::string>& network,
               std::ostream& out, std::ostream& err) {
  const std::string appID = savedFormOf(givenID);
  Config config = loadConfig(paths, err);
  // A refusal leaves before saveConfig. The id was put in its saved form first, since the raw
  // bytes would not match a key read back from the file.
  if (auto refusal = ConfigEdits::removeRule(config, appID, network)) throw UsageError(refusal->reason);
  saveConfig(paths, config);
  out << appID << ": rule removed";
  if (network) out << " on " << *network;
  out << "\n";
  return kExitOK;
}

int ignoreAlerts(const Paths& paths, const std::string& givenID, bool ignore, std::ostream& out,
                 std::ostream& err) {
  // Checked before loading, so an empty id is reported as bad input even when the file is damaged.
  if (givenID.empty()) throw UsageError("the application id is empty");
  const std::string appID = savedFormOf(givenID);
  Config config = loadConfig(paths, err);
  if (ignore) {
    config.ignoreAlerts(appID);
  } else {
    config.unignoreAlerts(appID);
  }
  saveConfig(paths, config);
  out << "Usage alerts about " << appID << (ignore ? " are ignored.\n" : " are shown again.\n");
  return kExitOK;
}

int showConfig(const Paths& paths, std::ostream& out, std::ostream& err) {
  const Config config = loadConfig(paths, err);
  out << config.toJson().dump(2) << "\n";
  return kExitOK;
}

namespace {

// Turns a typed key into its table entry. An unknown key is answered with the full list of names,
// joined by commas, so the user can correct it without opening the manual.
SettingKey knownSetting(const std::string& key) {
  if (auto setting = findSettingKey(key)) return *setting;
  std::string names;
  for (const auto& setting : settingKeys()) names += (names.empty() ? "" : ", ") + std::string(setting.key);
  throw UsageError("there is no setting \"" + key + "\"; the settings are " + names);
}

}  // namespace

// With a key only the bare value is printed, which suits scripts; without one, each setting gets a
// "key = value" line. The file is loaded before the key is looked up, so damage is reported ahead
// of an unknown key.
int getSetting(const Paths& paths, const std::optional<std::string>& key, std::ostream& out, std::ostream& err) {
  const Config config = loadConfig(paths, err);
  const nlohmann::json json = config.toJson();
  if (key) {
    const SettingKey setting = knownSetting(*key);
    out << settingText(setting.kind, settingValue(json, setting)) << "\n";
    return kExitOK;
  }
  for (const auto& setting : settingKeys()) {
    out << setting.key << " = " << settingText(setting.kind, settingValue(json, setting)) << "\n";
  }
  return kExitOK;
}

int setSetting(const Paths& paths, const std::string& key, const std::string& value,
               const std::function<LoginStartState(bool)>& loginStart, std::ostream& out, std::ostream& err) {
  const SettingKey setting = knownSetting(key);
  Config config = loadConfig(paths, err);
  // The result is either a changed Config or the reason for refusal, which is worded to follow the
  // key. `config` is not what gets saved; `changed` is.
  auto applied = applySetting(config, setting, value);
  if (auto* refusal = std::get_if<std::string>(&applied)) throw UsageError(key + " " + *refusal);
  const Config& changed = std::get<Config>(applied);
  saveConfig(paths, changed);
  // Prints the value as read back from the changed configuration, not the text the user typed.
  out << key << " = " << settingText(setting.kind, settingValue(changed.toJson(), setting)) << "\n";
  // An empty function skips this step. The setting is already saved by now, so when the system's
  // state does not match the wish, the exit status is 1 but the new value stays in the file.
  if (setting.key == "launchAtLogin" && loginStart) {
    const LoginStartState state = loginStart(changed.launchAtLogin);
    out << "Start at login: " << LoginStart::describe(state) << "\n";
    if (state.enabled != changed.launchAtLogin) return kExitFailure;
  }
  return kExitOK;
}

}  // namespace vantry
