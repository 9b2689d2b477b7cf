// The user's configuration: a rule per application, the limited-session, slowing and
// alert settings, and the data plans; with its JSON form and the edit operations the
// application uses. Plain values: copy freely; callers serialise edits of one instance.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/AppChoice.hpp"
#include "config/NetworkMarks.hpp"
#include "config/UnitStep.hpp"
#include "plans/DataPlan.hpp"

namespace vantry {

// Why a JSON value could not be read as a configuration value.
struct ConfigReadError {
  std::string description;
  friend bool operator==(const ConfigReadError&, const ConfigReadError&) = default;
};

// The outcome of reading one value from JSON: the value, or why it is unreadable.
template <class T>
using ConfigRead = std::variant<T, ConfigReadError>;

// What happens to an application during a limited session.
enum class LimitAction { allow, none, quit, pause, custom, block };

// Every action, in chooser order.
inline constexpr std::array<LimitAction, 6> allLimitActions = {
    LimitAction::allow, LimitAction::none,   LimitAction::quit,
    LimitAction::pause, LimitAction::custom, LimitAction::block};

// "allow", "none", "quit", "pause", "custom" or "block".
std::string_view jsonText(LimitAction action);
// The action with that JSON text; absent for any other text.
std::optional<LimitAction> limitActionFromJsonText(std::string_view text);

// A custom step: a shell command line or a systemd user unit to start or stop. The kinds
// `shortcut` and `keyboardMaestro` name automation tools this system does not have: they
// are still read and written unchanged, so older files keep their rules, but never run.
struct Step {
  enum class Kind { shell, shortcut, keyboardMaestro, unit };

  Kind kind = Kind::shell;
  std::string value;  // command line, shortcut name, macro name/UUID, or "start:NAME"/"stop:NAME"

  static Step shell(std::string command) { return {Kind::shell, std::move(command)}; }
  static Step shortcut(std::string name) { return {Kind::shortcut, std::move(name)}; }
  static Step keyboardMaestro(std::string macro) { return {Kind::keyboardMaestro, std::move(macro)}; }
  static Step unit(const UnitStep& unit) { return {Kind::unit, unit.text()}; }

  // "shell", "shortcut", "keyboardMaestro" or "unit".
  static std::string_view typeText(Kind kind);

  // Why this step cannot run here, as a sentence for the user; absent when it can.
  std::optional<std::string> whyNotRunnable() const;

  // {"type": type text, "value": text}.
  nlohmann::json toJson() const;
  // Both keys required; an unknown type reads as "Unknown step type <type>".
  static ConfigRead<Step> fromJson(const nlohmann::json& json);

  friend bool operator==(const Step&, const Step&) = default;
};

// How one application is treated in a limited session.
struct AppRule {
  LimitAction action = LimitAction::none;
  bool relaunchOnLeave = true;
  std::optional<Step> enterStep;
  std::optional<Step> leaveStep;
  std::optional<std::uint64_t> dailyCapBytes;  // never 0: 0 is stored as absent
  // What the application may use in one cycle of the current network's data plan, counted
  // on that plan's network, before its action applies; never 0.
  std::optional<std::uint64_t> cycleCapBytes;
  // The application's own slowing figures; absent means the global setting. Never 0.
  // `slowBytesPerSecond` is its download rate, and its upload rate too while neither it
  // nor the global setting has an upload rate.
  std::optional<std::uint64_t> slowBytesPerSecond;
  std::optional<std::uint64_t> slowBurstBytes;
  std::optional<std::uint64_t> slowUploadBytesPerSecond;

  // The default rule: action none, relaunch on leave, no steps, no allowance.
  AppRule() = default;
  // Memberwise; a dailyCapBytes of 0 becomes absent.
  AppRule(LimitAction action, bool relaunchOnLeave, std::optional<Step> enterStep,
          std::optional<Step> leaveStep, std::optional<std::uint64_t> dailyCapBytes);

  // dailyCapBytes when the action can stop the application (quit, pause, custom).
  std::optional<std::uint64_t> allowanceInForce() const;
  // The filter's choice: allow for allow, block for block, slow for every other action.
  AppChoice choice() const;
  // True for the actions that stop the application: quit, pause and custom.
  static bool canStop(LimitAction action);

  // "action" and "relaunchOnLeave" always; the steps, "dailyCapBytes", "cycleCapBytes",
  // "slowBytesPerSecond", "slowBurstBytes" and "slowUploadBytesPerSecond" when present.
  nlohmann::json toJson() const;
  // Lenient except that a non-boolean "relaunchOnLeave" (or a non-object) is unreadable.
  static ConfigRead<AppRule> fromJson(const nlohmann::json& json);

  friend bool operator==(const AppRule&, const AppRule&) = default;
};

struct Config {
  std::map<std::string, AppRule> rules;
  bool hotspotTrigger = true;
  std::uint64_t alertBytes = 200'000'000;
  double alertWindowSeconds = 600;
  bool launchAtLogin = true;
  bool showInDock = false;
  std::uint64_t alertDailyBytes = 1'000'000'000;
  std::uint64_t alertFrontmostFactor = 5;
  std::uint64_t alertEscalationFactor = 5;
  std::vector<std::string> ignoredAlertApps;  // sorted ascending, no repeats
  std::uint64_t heavyUseBytes = 1'000'000'000;
  std::vector<DataPlan> plans;  // in the user's order
  bool slowEnabled = true;
  std::uint64_t slowBurstBytes = 50'000'000;
  std::uint64_t slowBytesPerSecond = 15'000;
  // The upload rate of each slowed application; absent: uploads and downloads share
  // `slowBytesPerSecond`. Written as null while absent; never 0.
  std::optional<std::uint64_t> slowUploadBytesPerSecond;
  // The metrics endpoint for a Prometheus elsewhere: the address it also listens on
  // ("HOST:PORT"), the file holding its bearer token and the certificate and key files
  // of its TLS. Absent address: /metrics on the loopback dashboard alone. Each is written
  // as null while absent; an empty text reads as absent.
  std::optional<std::string> metricsAddress;
  std::optional<std::string> metricsTokenFile;
  std::optional<std::string> metricsCertFile;
  std::optional<std::string> metricsKeyFile;
  NetworkMarks networkMarks;
  // Each application's traffic is kept by destination too; turning it off removes what was
  // kept.
  bool recordDestinations = true;
  // Destinations kept per application and hour; the rest are summed as "other".
  std::uint64_t destinationsPerHour = 20;
  // Addresses that no DNS answer or hello named are looked up by reverse DNS; read when
  // the companion starts its usage tool.
  bool resolveDestinations = false;
  // Rules that apply only on one network, by the network's name, then by app id.
  std::map<std::string, std::map<std::string, AppRule>> networkRules;

  // The application's rule, or the default rule when it has none.
  AppRule rule(const std::string& appID) const;
  // This configuration with the rules of the network going by `names` (most specific
  // first) laid over the general ones; a more specific name wins over a less specific one.
  Config forNetwork(const std::vector<std::string>& names) const;

  // Sets (bytes present and above 0) or clears the application's daily allowance; setting
  // one turns an action that cannot stop the application into pause. Refuses an empty id
  // and our own ids. Returns true iff `rules` changed.
  bool setAllowance(std::optional<std::uint64_t> bytes, const std::string& appID,
                    const std::optional<std::string>& ownID);
  // Gives the application the default rule. Returns true iff a rule was added (false for
  // an empty id, our own ids, or an application that already has a rule).
  bool addApp(const std::string& appID, const std::optional<std::string>& ownID);
  // Adds the id to ignoredAlertApps, keeping it sorted and free of repeats.
  void ignoreAlerts(const std::string& appID);
  // Removes every occurrence of the id; the rest keep their order.
  void unignoreAlerts(const std::string& appID);

  // All twenty-five keys.
  nlohmann::json toJson() const;
  // Strict for "rules", "hotspotTrigger", "alertBytes", "alertWindowSeconds" and
  // "launchAtLogin" (a wrong kind makes the whole configuration unreadable); every other
  // key falls back to its default, and lists are cleaned. A damaged network mark, network
  // rule list or network rule is dropped alone.
  static ConfigRead<Config> fromJson(const nlohmann::json& json);

  friend bool operator==(const Config&, const Config&) = default;
};

}  // namespace vantry
