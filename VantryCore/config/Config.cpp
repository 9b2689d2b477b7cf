/*
 * Reads the configuration from JSON, writes it back, and looks up or edits the rules held in it.
 * Config::fromJson starts from the defaults and passes the keys through strict or lenient readers;
 * a rule goes on to AppRule::fromJson and its steps to Step::fromJson, and failures come back up
 * as ConfigReadError values. Zero caps and slowing figures are dropped on the way in, so later
 * code can take a present figure as a positive one. Reading and writing name their keys
 * separately, so a new setting needs a line in both.
 */
#include "config/Config.hpp"

#include <algorithm>

#include "config/JsonValues.hpp"
#include "config/LossyPlan.hpp"
#include "sampling/OwnIdentity.hpp"

namespace vantry {

namespace {

using JsonValues::member;

// Names the key but not where it sits; for a key inside a rule, Config::fromJson puts the rule's
// id in front.
ConfigReadError wrongKind(const char* key) {
  return ConfigReadError{std::string("Wrong kind of value for key ") + key};
}

// Reads a strict key: missing or null leaves `field` at its default; a value of the wrong
// kind makes the whole configuration unreadable.
template <class T, class Reader>
std::optional<ConfigReadError> readStrict(const nlohmann::json& json, const char* key,
                                          T& field, Reader reader) {
  const nlohmann::json* value = member(json, key);
  if (!value) return std::nullopt;
  auto read = reader(*value);
  if (!read) return wrongKind(key);
  // Assigned after the check, so a failed read leaves the default in place. An absent return value
  // means success, also for a missing key.
  field = *read;
  return std::nullopt;
}

// Reads a lenient key: a value of the wrong kind is treated as missing.
template <class T, class Reader>
void readLenient(const nlohmann::json& json, const char* key, T& field, Reader reader) {
  const nlohmann::json* value = member(json, key);
  if (!value) return;
  // A reader may also refuse a value of the right kind: the readers that turn 0 into nothing rely
  // on this to keep the default.
  if (auto read = reader(*value)) field = *read;
}

// One element that is not text rejects the whole list instead of being skipped; readLenient then
// keeps the field's default.
std::optional<std::vector<std::string>> textList(const nlohmann::json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> list;
  list.reserve(value.size());
  for (const auto& element : value) {
    if (!element.is_string()) return std::nullopt;
    list.push_back(element.get<std::string>());
  }
  return list;
}

// std::unique drops only neighbouring repeats, so the sort has to come first: {b, a, b} becomes
// {a, b, b}, then {a, b}.
void sortUnique(std::vector<std::string>& list) {
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

// Folds 0 into absent, so that "no figure" has a single form and rules that mean the same compare
// equal.
std::optional<std::uint64_t> nonZero(std::optional<std::uint64_t> value) {
  if (value && *value == 0) return std::nullopt;
  return value;
}

}  // namespace

namespace {

// Both levels start as explicit objects, because a default-made JSON value is null and an empty
// map would be written as null instead of {}.
nlohmann::json networkRulesJson(const std::map<std::string, std::map<std::string, AppRule>>& byNetwork) {
  nlohmann::json json = nlohmann::json::object();
  for (const auto& [network, rules] : byNetwork) {
    nlohmann::json ruleObject = nlohmann::json::object();
    for (const auto& [id, rule] : rules) ruleObject[id] = rule.toJson();
    json[network] = std::move(ruleObject);
  }
  return json;
}

// Lenient throughout: a network entry that is not an object, or a rule that cannot be
// read, is dropped without taking the rest with it.
std::map<std::string, std::map<std::string, AppRule>> readNetworkRules(const nlohmann::json& json) {
  std::map<std::string, std::map<std::string, AppRule>> byNetwork;
  if (!json.is_object()) return byNetwork;
  for (const auto& [network, rules] : json.items()) {
    // An empty name could not identify a network, so its rules are dropped whole.
    if (network.empty() || !rules.is_object()) continue;
    std::map<std::string, AppRule> read;
    for (const auto& [id, ruleJson] : rules.items()) {
      if (id.empty()) continue;
      auto rule = AppRule::fromJson(ruleJson);
      // Unlike the general rules in Config::fromJson, an unreadable rule here is passed over and
      // its error text is discarded.
      if (auto* found = std::get_if<AppRule>(&rule)) read.emplace(id, std::move(*found));
    }
    // A network left without a readable rule gets no entry, which matches ConfigEdits::removeRule
    // erasing a network along with its last rule.
    if (!read.empty()) byNetwork.emplace(network, std::move(read));
  }
  return byNetwork;
}

}  // namespace

std::string_view jsonText(LimitAction action) {
  switch (action) {
    case LimitAction::allow: return "allow";
    case LimitAction::none: return "none";
    case LimitAction::quit: return "quit";
    case LimitAction::pause: return "pause";
    case LimitAction::custom: return "custom";
    case LimitAction::block: return "block";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so compilers can
  // warn when a new action lacks its text.
  return "none";
}

// Searches through jsonText instead of keeping a second table, so the two directions agree. A new
// action must also join allLimitActions, or its own text will not be read back.
std::optional<LimitAction> limitActionFromJsonText(std::string_view text) {
  for (LimitAction action : allLimitActions) {
    if (jsonText(action) == text) return action;
  }
  return std::nullopt;
}

std::string_view Step::typeText(Kind kind) {
  switch (kind) {
    case Kind::shell: return "shell";
    case Kind::shortcut: return "shortcut";
    case Kind::keyboardMaestro: return "keyboardMaestro";
    case Kind::unit: return "unit";
  }
  return "shell";
}

// A unit step is parsed anew here because Step::fromJson accepts any text as its value; a bad unit
// text from the file is therefore reported at this point, not when the file is read.
std::optional<std::string> Step::whyNotRunnable() const {
  switch (kind) {
    case Kind::shell: return std::nullopt;
    case Kind::unit: {
      auto parsed = UnitStep::parse(value);
      if (auto* problem = std::get_if<std::string>(&parsed)) return *problem;
      return std::nullopt;
    }
    case Kind::shortcut:
    case Kind::keyboardMaestro: break;
  }
  // Shared by the two kinds that leave the switch with break; the message opens with the kind's
  // own text, for example "shortcut steps cannot run".
  return std::string(typeText(kind)) +
         " steps cannot run on this computer, which has no such automation tool; use a shell or unit step";
}

nlohmann::json Step::toJson() const {
  return {{"type", typeText(kind)}, {"value", value}};
}

// Checks the shape, both keys and then the kind, and stops at the first problem. The value's
// content is not examined, so a step that cannot run here still survives reading and writing.
ConfigRead<Step> Step::fromJson(const nlohmann::json& json) {
  if (!json.is_object()) return ConfigReadError{"The step is not an object"};
  const nlohmann::json* typeValue = member(json, "type");
  const nlohmann::json* textValue = member(json, "value");
  // A missing key and a value that is not text both end up as an absent type, so they share one
  // error.
  auto type = typeValue ? JsonValues::text(*typeValue) : std::nullopt;
  if (!type) return ConfigReadError{"Missing or unreadable key type"};
  auto value = textValue ? JsonValues::text(*textValue) : std::nullopt;
  if (!value) return ConfigReadError{"Missing or unreadable key value"};
  // This list must name every kind: one left out would be written by toJson but refused here as
  // unknown.
  for (Kind kind : {Kind::shell, Kind::shortcut, Kind::keyboardMaestro, Kind::unit}) {
    if (typeText(kind) == *type) return Step{kind, std::move(*value)};
  }
  return ConfigReadError{"Unknown step type " + *type};
}

// The parameters share the fields' names; inside the parentheses a name means the parameter. The
// cycle cap and the slowing figures are not taken here and start absent.
AppRule::AppRule(LimitAction action, bool relaunchOnLeave, std::optional<Step> enterStep,
                 std::optional<Step> leaveStep, std::optional<std::uint64_t> dailyCapBytes)
    : action(action),
      relaunchOnLeave(relaunchOnLeave),
      enterStep(std::move(enterStep)),
      leaveStep(std::move(leaveStep)),
      dailyCapBytes(nonZero(dailyCapBytes)) {}

// The one test for whether an allowance can take effect: allowanceInForce, setAllowance and
// ConfigEdits::applyRule all ask it, so a new stopping action belongs here.
bool AppRule::canStop(LimitAction action) {
  return action == LimitAction::quit || action == LimitAction::pause ||
         action == LimitAction::custom;
}

// A cap under another action is ignored but not erased: 500,000,000 bytes under `allow` gives
// absent here, and counts again once the action becomes `pause`.
std::optional<std::uint64_t> AppRule::allowanceInForce() const {
  return canStop(action) ? dailyCapBytes : std::nullopt;
}

AppChoice AppRule::choice() const {
  switch (action) {
    case LimitAction::allow: return AppChoice::allow;
    case LimitAction::block: return AppChoice::block;
    // Covers none, quit, pause and custom, so for the filter these equal an application without a
    // rule.
    default: return AppChoice::slow;
  }
}

nlohmann::json AppRule::toJson() const {
  // Absent figures and steps below are left out rather than written as null; fromJson reads a
  // missing key as absent, so a rule comes back equal.
  nlohmann::json json = {{"action", jsonText(action)}, {"relaunchOnLeave", relaunchOnLeave}};
  if (enterStep) json["enterStep"] = enterStep->toJson();
  if (leaveStep) json["leaveStep"] = leaveStep->toJson();
  if (dailyCapBytes) json["dailyCapBytes"] = *dailyCapBytes;
  if (cycleCapBytes) json["cycleCapBytes"] = *cycleCapBytes;
  if (slowBytesPerSecond) json["slowBytesPerSecond"] = *slowBytesPerSecond;
  if (slowBurstBytes) json["slowBurstBytes"] = *slowBurstBytes;
  if (slowUploadBytesPerSecond) json["slowUploadBytesPerSecond"] = *slowUploadBytesPerSecond;
  return json;
}

// Starts from the default rule and overwrites what can be read. Only two things fail the rule, a
// non-object and a non-boolean relaunchOnLeave; other bad values fall back to none or absent.
ConfigRead<AppRule> AppRule::fromJson(const nlohmann::json& json) {
  if (!json.is_object()) return ConfigReadError{"The rule is not an object"};
  AppRule rule;
  if (const nlohmann::json* value = member(json, "action"); value && value->is_string()) {
    // An unknown action text becomes `none`, the same result as a missing action, so one odd word
    // does not cost the rule its other fields.
    rule.action = limitActionFromJsonText(value->get_ref<const std::string&>())
                      .value_or(LimitAction::none);
  }
  if (const nlohmann::json* value = member(json, "relaunchOnLeave")) {
    if (!value->is_boolean()) return wrongKind("relaunchOnLeave");
    rule.relaunchOnLeave = value->get<bool>();
  }
  // Drops an unreadable step and its error, keeping the rule; the caller cannot tell this from a
  // rule that never had the step.
  auto step = [&](const char* key) -> std::optional<Step> {
    const nlohmann::json* value = member(json, key);
    if (!value) return std::nullopt;
    auto read = Step::fromJson(*value);
    if (auto* found = std::get_if<Step>(&read)) return std::move(*found);
    return std::nullopt;
  };
  rule.enterStep = step("enterStep");
  rule.leaveStep = step("leaveStep");
  // For this and the four figures below, 0 and a value that unsigned64 cannot read both leave the
  // field absent.
  if (const nlohmann::json* value = member(json, "dailyCapBytes")) {
    rule.dailyCapBytes = nonZero(JsonValues::unsigned64(*value));
  }
  if (const nlohmann::json* value = member(json, "cycleCapBytes")) {
    rule.cycleCapBytes = nonZero(JsonValues::unsigned64(*value));
  }
  if (const nlohmann::json* value = member(json, "slowBytesPerSecond")) {
    rule.slowBytesPerSecond = nonZero(JsonValues::unsigned64(*value));
  }
  if (const nlohmann::json* value = member(json, "slowBurstBytes")) {
    rule.slowBurstBytes = nonZero(JsonValues::unsigned64(*value));
  }
  if (const nlohmann::json* value = member(json, "slowUploadBytesPerSecond")) {
    rule.slowUploadBytesPerSecond = nonZero(JsonValues::unsigned64(*value));
  }
  return rule;
}

// Returns a copy, so a caller that edits it must store it back into `rules`. Looking up an unknown
// id adds no entry.
AppRule Config::rule(const std::string& appID) const {
  auto it = rules.find(appID);
  return it == rules.end() ? AppRule() : it->second;
}

Config Config::forNetwork(const std::vector<std::string>& names) const {
  // Works on a copy, so the general rules stay intact and can be laid under another network later.
  Config inForce = *this;
  // Least specific first, so that the most specific name's rule is the one left standing.
  for (auto name = names.rbegin(); name != names.rend(); ++name) {
    auto found = networkRules.find(*name);
    if (found == networkRules.end()) continue;
    // Replaces the whole rule, not single fields: a general rule with a 200 KB/s rate loses that
    // rate if the network's rule sets only `block`.
    for (const auto& [id, rule] : found->second) inForce.rules.insert_or_assign(id, rule);
  }
  return inForce;
}

// Builds the new rule aside and compares before storing, so that the return value reflects a real
// change in `rules`.
bool Config::setAllowance(std::optional<std::uint64_t> bytes, const std::string& appID,
                          const std::optional<std::string>& ownID) {
  if (appID.empty() || OwnIdentity::isOwn(appID, ownID)) return false;
  AppRule updated = rule(appID);
  const bool clearing = !bytes || *bytes == 0;
  if (clearing) {
    updated.dailyCapBytes.reset();
  } else {
    updated.dailyCapBytes = bytes;
    // An allowance under none, allow or block would never come into force, so the action moves to
    // pause; quit, pause and custom stay as chosen.
    if (!AppRule::canStop(updated.action)) updated.action = LimitAction::pause;
  }
  auto existing = rules.find(appID);
  // Setting the same cap again, or clearing one that is already absent, ends here as no change.
  if (existing != rules.end() && existing->second == updated) return false;
  // Without this, clearing the allowance of an application that has no rule would add a default
  // rule and report a change.
  if (clearing && existing == rules.end()) return false;
  rules.insert_or_assign(appID, std::move(updated));
  return true;
}

bool Config::addApp(const std::string& appID, const std::optional<std::string>& ownID) {
  if (appID.empty() || OwnIdentity::isOwn(appID, ownID)) return false;
  // try_emplace leaves an existing rule untouched, and its flag is true only when a rule was
  // inserted.
  return rules.try_emplace(appID).second;
}

void Config::ignoreAlerts(const std::string& appID) {
  ignoredAlertApps.push_back(appID);
  // Restores the order and uniqueness that the append may have broken; adding an id twice leaves
  // one entry.
  sortUnique(ignoredAlertApps);
}

void Config::unignoreAlerts(const std::string& appID) {
  // Removing elements cannot disturb a sorted list, so no new sort is needed.
  std::erase(ignoredAlertApps, appID);
}

nlohmann::json Config::toJson() const {
  nlohmann::json ruleObject = nlohmann::json::object();
  for (const auto& [id, rule] : rules) ruleObject[id] = rule.toJson();
  // An explicit array, so that having no plans is written as [] and not as null.
  nlohmann::json planArray = nlohmann::json::array();
  for (const auto& plan : plans) planArray.push_back(dataPlanJson(plan));
  // The library turns a braced list into an object when each element is a pair led by text, so
  // every entry here must keep the key-and-value form.
  nlohmann::json json = {
      {"rules", std::move(ruleObject)},
      {"hotspotTrigger", hotspotTrigger},
      {"alertBytes", alertBytes},
      {"alertWindowSeconds", alertWindowSeconds},
      {"launchAtLogin", launchAtLogin},
      {"showInDock", showInDock},
      {"alertDailyBytes", alertDailyBytes},
      {"alertFrontmostFactor", alertFrontmostFactor},
      {"alertEscalationFactor", alertEscalationFactor},
      {"ignoredAlertApps", ignoredAlertApps},
      {"heavyUseBytes", heavyUseBytes},
      {"plans", std::move(planArray)},
      {"slowEnabled", slowEnabled},
      {"slowBurstBytes", slowBurstBytes},
      {"slowBytesPerSecond", slowBytesPerSecond},
      {"networkMarks", networkMarks.toJson()},
      {"networkRules", networkRulesJson(networkRules)},
      {"recordDestinations", recordDestinations},
      {"destinationsPerHour", destinationsPerHour},
      {"resolveDestinations", resolveDestinations},
  };
  // Null while absent, so the file names every setting.
  json["slowUploadBytesPerSecond"] =
      slowUploadBytesPerSecond ? nlohmann::json(*slowUploadBytesPerSecond) : nlohmann::json();
  const auto optionalText = [](const std::optional<std::string>& text) {
    return text ? nlohmann::json(*text) : nlohmann::json();
  };
  json["metricsAddress"] = optionalText(metricsAddress);
  json["metricsTokenFile"] = optionalText(metricsTokenFile);
  json["metricsCertFile"] = optionalText(metricsCertFile);
  json["metricsKeyFile"] = optionalText(metricsKeyFile);
  return json;
}

// An error return hands back no partly read configuration: the caller gets either the whole value
// or the first error met.
ConfigRead<Config> Config::fromJson(const nlohmann::json& json) {
  if (!json.is_object()) return ConfigReadError{"The configuration is not an object"};
  // Holds the defaults of the struct, so a key that is missing below needs no handling of its own.
  Config config;

  if (const nlohmann::json* value = member(json, "rules")) {
    if (!value->is_object()) return wrongKind("rules");
    for (const auto& [id, ruleJson] : value->items()) {
      auto rule = AppRule::fromJson(ruleJson);
      if (auto* error = std::get_if<ConfigReadError>(&rule)) {
        // One unreadable general rule fails the whole configuration, for example with "Rule X:
        // Wrong kind of value for key relaunchOnLeave" for the id X.
        return ConfigReadError{"Rule " + id + ": " + error->description};
      }
      config.rules.emplace(id, std::get<AppRule>(std::move(rule)));
    }
  }
  // The four strict settings are read in turn, and the first of the wrong kind ends the reading.
  if (auto error = readStrict(json, "hotspotTrigger", config.hotspotTrigger, JsonValues::boolean)) return *error;
  if (auto error = readStrict(json, "alertBytes", config.alertBytes, JsonValues::unsigned64)) return *error;
  if (auto error = readStrict(json, "alertWindowSeconds", config.alertWindowSeconds, JsonValues::number)) return *error;
  if (auto error = readStrict(json, "launchAtLogin", config.launchAtLogin, JsonValues::boolean)) return *error;

  readLenient(json, "alertDailyBytes", config.alertDailyBytes, JsonValues::unsigned64);
  readLenient(json, "alertFrontmostFactor", config.alertFrontmostFactor, JsonValues::unsigned64);
  readLenient(json, "alertEscalationFactor", config.alertEscalationFactor, JsonValues::unsigned64);
  readLenient(json, "ignoredAlertApps", config.ignoredAlertApps, textList);
  readLenient(json, "heavyUseBytes", config.heavyUseBytes, JsonValues::unsigned64);
  readLenient(json, "slowEnabled", config.slowEnabled, JsonValues::boolean);
  readLenient(json, "showInDock", config.showInDock, JsonValues::boolean);
  // A slowed application needs some allowance and some rate: 0 means "not set".
  readLenient(json, "slowBurstBytes", config.slowBurstBytes,
              [](const nlohmann::json& v) { return nonZero(JsonValues::unsigned64(v)); });
  readLenient(json, "slowBytesPerSecond", config.slowBytesPerSecond,
              [](const nlohmann::json& v) { return nonZero(JsonValues::unsigned64(v)); });
  // Unlike the two figures above, 0 or an unreadable value means absent here, because this setting
  // has no default number to fall back to.
  if (const nlohmann::json* value = member(json, "slowUploadBytesPerSecond")) {
    config.slowUploadBytesPerSecond = nonZero(JsonValues::unsigned64(*value));
  }
  // Takes both a value that is not text and an empty text as absent, so code using these fields
  // need not test for "".
  const auto readText = [&](const char* key, std::optional<std::string>& field) {
    if (const nlohmann::json* value = member(json, key)) {
      field = JsonValues::text(*value);
      if (field && field->empty()) field.reset();
    }
  };
  readText("metricsAddress", config.metricsAddress);
  readText("metricsTokenFile", config.metricsTokenFile);
  readText("metricsCertFile", config.metricsCertFile);
  readText("metricsKeyFile", config.metricsKeyFile);
  readLenient(json, "recordDestinations", config.recordDestinations, JsonValues::boolean);
  // A count of 0 is refused like a wrong kind, so the default of 20 stays.
  readLenient(json, "destinationsPerHour", config.destinationsPerHour,
              [](const nlohmann::json& v) { return nonZero(JsonValues::unsigned64(v)); });
  readLenient(json, "resolveDestinations", config.resolveDestinations, JsonValues::boolean);
  if (const nlohmann::json* value = member(json, "plans")) config.plans = readPlanList(*value);
  if (const nlohmann::json* value = member(json, "networkMarks")) {
    config.networkMarks = NetworkMarks::fromJson(*value);
  }
  if (const nlohmann::json* value = member(json, "networkRules")) {
    config.networkRules = readNetworkRules(*value);
  }

  // A file may list ids out of order or twice; sorting here sets up the order that ignoreAlerts
  // keeps, and lets equal configurations compare equal.
  sortUnique(config.ignoredAlertApps);
  return config;
}

}  // namespace vantry
