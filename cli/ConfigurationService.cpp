/*
 * Runs each configuration edit as a function that prints and returns a status, and turns the
 * outcome into one value. The editing methods wrap their work in a lambda and hand it to run,
 * which reads the file, calls the lambda with two string streams, turns a raised error into words
 * and a status, and reads the file again. The difference between the two readings, not the exit
 * status, decides whether the answer carries a saved configuration and the hook is called. Nothing
 * here locks, so overlapping runs could report each other's changes.
 */
#include "cli/ConfigurationService.hpp"

#include <sstream>

#include "cli/CommandError.hpp"
#include "cli/NetworkCommands.hpp"

namespace vantry {

int ConfigEditResult::print(std::ostream& out, std::ostream& err) const {
  out << output;
  err << diagnostics;
  return exitCode;
}

// Takes the eight characters of the prefix only from lines that begin with it, and puts newlines
// between lines but not after the last: "vantry: a" and "vantry: b" become "a" and "b" on two
// lines.
std::string ConfigEditResult::words() const {
  std::string words;
  std::istringstream lines(diagnostics);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("vantry: ")) line.erase(0, 8);
    words += (words.empty() ? "" : "\n") + line;
  }
  return words.empty() ? std::string("the change was not made") : words;
}

ConfigurationService::ConfigurationService(Paths paths, LoginStarter loginStart, SavedHook saved)
    : paths_(std::move(paths)), loginStart_(std::move(loginStart)), saved_(std::move(saved)) {}

namespace {

// The configuration the file holds now; absent when it does not read.
std::optional<Config> fileConfig(const Paths& paths) {
  std::ostringstream ignored;
  try {
    return loadConfig(paths, ignored);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

ConfigEditResult ConfigurationService::run(const std::function<int(std::ostream&, std::ostream&)>& edit) {
  ConfigEditResult result;
  // Has to be read before the edit writes the file. With no file this holds the defaults, so an
  // edit that saves exactly the defaults counts as no change.
  const std::optional<Config> before = fileConfig(paths_);
  std::ostringstream out, err;
  // The same statuses and words as the command line's entry gives a raised error.
  try {
    result.exitCode = edit(out, err);
  } catch (const UsageError& error) {
    err << "vantry: " << error.what() << "\n";
    result.exitCode = kExitUsage;
  } catch (const std::exception& error) {
    err << "vantry: " << error.what() << "\n";
    result.exitCode = kExitFailure;
  }
  result.output = out.str();
  result.diagnostics = err.str();
  // A failed edit may still have saved (start at login could not be set up after the
  // setting was written): whatever the file now holds differently is passed on.
  if (auto after = fileConfig(paths_); after && after != before) {
    result.saved = std::move(after);
    // Outside the try block: what the hook raises reaches the caller instead of becoming an exit
    // status.
    if (saved_) saved_(*result.saved);
  }
  return result;
}

ConfigEditResult ConfigurationService::setSetting(const std::string& key, const std::string& value) {
  return run([&](std::ostream& out, std::ostream& err) {
    // The vantry:: is needed: inside the class the bare name finds this member, not the free
    // function. The same holds for the methods below.
    return vantry::setSetting(paths_, key, value, loginStart_, out, err);
  });
}

ConfigEditResult ConfigurationService::editSettings(const std::function<void(Config&)>& edit) {
  return run([&](std::ostream& out, std::ostream& err) {
    Config config = loadConfig(paths_, err);
    // Kept now because `edit` changes the configuration in place, and the old value is needed to
    // see whether starting at login has to be touched.
    const bool launchAtLogin = config.launchAtLogin;
    edit(config);
    saveConfig(paths_, config);
    out << "Settings saved.";
    if (config.launchAtLogin == launchAtLogin || !loginStart_) return kExitOK;
    // Runs only after the save, so a refused field or a failed save leaves starting at login as it
    // was.
    const LoginStartState state = loginStart_(config.launchAtLogin);
    out << " Start at login: " << LoginStart::describe(state) << ".";
    // Judged by the state reached: with true wanted and enabled still false, the answer is status
    // 1 and "could not be turned on", while the file keeps true.
    if (state.enabled == config.launchAtLogin) return kExitOK;
    err << "vantry: the settings were saved, but starting at login could not be turned "
        << (config.launchAtLogin ? "on" : "off") << ": " << LoginStart::describe(state) << "\n";
    return kExitFailure;
  });
}

ConfigEditResult ConfigurationService::setRule(const RuleRequest& request) {
  return run([&](std::ostream& out, std::ostream& err) { return vantry::setRule(paths_, request, out, err); });
}

ConfigEditResult ConfigurationService::removeRule(const std::string& appID, const std::optional<std::string>& network) {
  return run([&](std::ostream& out, std::ostream& err) { return vantry::removeRule(paths_, appID, network, out, err); });
}

ConfigEditResult ConfigurationService::ignoreAlerts(const std::string& appID, bool ignore) {
  return run([&](std::ostream& out, std::ostream& err) { return vantry::ignoreAlerts(paths_, appID, ignore, out, err); });
}

ConfigEditResult ConfigurationService::addPlan(const PlanAddRequest& request) {
  return run([&](std::ostream& out, std::ostream& err) { return vantry::addPlan(paths_, request, out, err); });
}

ConfigEditResult ConfigurationService::editPlan(const PlanEditRequest& request) {
  return run([&](std::ostream& out, std::ostream& err) { return vantry::editPlan(paths_, request, out, err); });
}

ConfigEditResult ConfigurationService::allowPlan(const std::string& plan, bool lift) {
  return run([&](std::ostream& out, std::ostream& err) { return vantry::allowPlan(paths_, plan, lift, out, err); });
}

ConfigEditResult ConfigurationService::correctPlan(const std::string& plan, const std::string& usedText) {
  return run([&](std::ostream& out, std::ostream& err) { return vantry::correctPlan(paths_, plan, usedText, out, err); });
}

ConfigEditResult ConfigurationService::removePlan(const std::string& plan) {
  return run([&](std::ostream& out, std::ostream& err) { return vantry::removePlan(paths_, plan, out, err); });
}

ConfigEditResult ConfigurationService::markNetwork(const std::string& name, NetworkMark mark,
                                                   const std::optional<std::vector<std::string>>& knownNames) {
  return run([&](std::ostream& out, std::ostream& err) {
    // Only an absent list picks the overload without names; an empty list is still passed on as
    // the known names.
    return knownNames ? vantry::markNetwork(paths_, name, mark, *knownNames, out, err)
                      : vantry::markNetwork(paths_, name, mark, out, err);
  });
}

ConfigEditResult ConfigurationService::forgetNetwork(const std::string& name) {
  return run([&](std::ostream& out, std::ostream& err) { return vantry::forgetNetwork(paths_, name, out, err); });
}

}  // namespace vantry
