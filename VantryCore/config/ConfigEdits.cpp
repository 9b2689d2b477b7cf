/*
 * Carries out rule edits in two stages: checkRule turns the request's text into a RuleChange or a
 * refusal without touching a configuration, and applyRule then writes that change into the Config
 * it is given. applyRule has no way to refuse, so it depends on checkRule having run first.
 * removeRule and forgetNetwork do both at once and return a refusal when there was nothing to
 * remove.
 */
#include "config/ConfigEdits.hpp"

#include "config/ByteQuantity.hpp"
#include "config/UnitStep.hpp"
#include "sampling/AppIDs.hpp"
#include "sampling/OwnIdentity.hpp"
#include "support/Utf8.hpp"

namespace vantry::ConfigEdits {

std::variant<Step, ConfigRefusal> parseStep(std::string_view text) {
  // Only the first colon splits the text, so a command may hold colons, and "unit:start:NAME"
  // gives kind "unit" with value "start:NAME".
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon + 1 >= text.size()) {
    return ConfigRefusal{"a step is shell:COMMAND, unit:start:NAME or unit:stop:NAME: " + std::string(text)};
  }
  const std::string kind(text.substr(0, colon));
  std::string value(text.substr(colon + 1));
  if (kind == "shell") return Step::shell(std::move(value));
  if (kind == "unit") {
    auto parsed = UnitStep::parse(value);
    if (auto* problem = std::get_if<std::string>(&parsed)) return ConfigRefusal{*problem};
    // The step is rebuilt from the parsed unit, so its stored text is what UnitStep::text() gives,
    // not the typed text.
    return Step::unit(std::get<UnitStep>(parsed));
  }
  // Kinds an older file may hold that cannot run here are refused with the reason.
  if (kind == "shortcut") return ConfigRefusal{*Step::shortcut(value).whyNotRunnable()};
  // The dereference is sound because whyNotRunnable gives a reason for these two kinds whatever
  // their value.
  if (kind == "keyboardMaestro") return ConfigRefusal{*Step::keyboardMaestro(value).whyNotRunnable()};
  return ConfigRefusal{"unknown step kind \"" + kind + "\" (use shell or unit)"};
}

std::variant<RuleChange, ConfigRefusal> checkRule(const RuleRequest& request, std::string_view ownAppID) {
  RuleChange change;
  // The configuration file is written with every invalid UTF-8 sequence replaced, so an id
  // given with such bytes is looked up, and kept, in the form the file holds.
  change.appID = utf8::sanitize(request.appID);
  const auto action = limitActionFromJsonText(request.action);
  if (!action) {
    return ConfigRefusal{"unknown action \"" + request.action + "\" (use allow, none, quit, pause, custom or block)"};
  }
  change.action = *action;
  // This check and the next use the sanitized id, since that is the form the rule will be stored
  // under.
  if (auto problem = AppIDs::whyUnusable(change.appID)) return ConfigRefusal{*problem};
  if (OwnIdentity::isOwn(change.appID, std::string(ownAppID))) {
    return ConfigRefusal{change.appID + " is Vantry itself and is never limited"};
  }
  // applyRule casts the amount to an unsigned type, so a negative one has to be stopped here. 0
  // passes and later clears the allowance.
  if (request.allowanceMB && *request.allowanceMB < 0) return ConfigRefusal{"the allowance cannot be negative"};
  change.allowanceMB = request.allowanceMB;
  // Pairs each request text with its target field, so both steps are parsed alike; a step not
  // given stays absent, and applyRule then keeps the rule's present one.
  for (auto [given, step] : {std::pair{&request.enterStep, &change.enterStep}, std::pair{&request.leaveStep, &change.leaveStep}}) {
    if (!*given) continue;
    auto parsed = parseStep(**given);
    if (auto* refusal = std::get_if<ConfigRefusal>(&parsed)) return *refusal;
    *step = std::get<Step>(std::move(parsed));
  }
  // "same" takes the application's own figure away, so the global setting applies again.
  const auto same = [](const std::optional<std::string>& text) { return text && utf8::trimWhitespace(*text) == "same"; };
  // Fills a two-level optional: outer absent means the figure was not mentioned, inner absent
  // means remove it, and a number means set it.
  const auto figure = [&](const std::optional<std::string>& text, auto read, const std::string& refusal,
                          std::optional<std::optional<std::uint64_t>>& into) -> std::optional<ConfigRefusal> {
    if (!text) return std::nullopt;
    if (same(text)) {
      // The inner type is spelled out because assigning std::nullopt would empty the outer level,
      // and "same" would then read as not mentioned.
      into = std::optional<std::uint64_t>();
      return std::nullopt;
    }
    const auto value = read(*text);
    if (!value) return ConfigRefusal{refusal + *text};
    into = value;
    return std::nullopt;
  };
  if (auto refused = figure(request.rate, ByteQuantity::bytesPerSecond,
                            "a rate is a number with KB/s, MB/s or GB/s, for example 200KB/s, or same: ", change.rate)) {
    return *refused;
  }
  if (auto refused = figure(request.uploadRate, ByteQuantity::bytesPerSecond,
                            "an upload rate is a number with KB/s, MB/s or GB/s, for example 100KB/s, or same: ",
                            change.uploadRate)) {
    return *refused;
  }
  if (auto refused = figure(request.burst, ByteQuantity::bytes,
                            "a burst is a number with KB, MB or GB, for example 20MB, or same: ", change.burst)) {
    return *refused;
  }
  if (request.cycleAllowance) {
    // This flag tells "0", which removes the cap, from a request that did not mention it;
    // cycleCapBytes is absent in both cases.
    change.cycleAllowanceGiven = true;
    // "0" is tested first because ByteQuantity::bytes refuses zero; "2GB" goes on to give
    // 2,000,000,000.
    if (utf8::trimWhitespace(*request.cycleAllowance) != "0" &&
        !(change.cycleCapBytes = ByteQuantity::bytes(*request.cycleAllowance))) {
      return ConfigRefusal{"a cycle allowance is a number with KB, MB or GB, for example 2GB (0 removes it): " +
                           *request.cycleAllowance};
    }
  }
  if (request.network && utf8::trimWhitespace(*request.network).empty()) {
    return ConfigRefusal{"the network name is empty"};
  }
  change.network = request.network;
  change.relaunchOnLeave = !request.noRelaunch;
  return change;
}

// Edits a copy whose `rules` are either the general ones or one network's, so that addApp, rule
// and setAllowance serve both cases; the result is copied back at the end.
RuleEdited applyRule(Config& config, const RuleChange& change, std::string_view ownAppID) {
  const std::string own(ownAppID);
  // A rule for one network is kept apart from the general rules and edited the same way.
  Config scoped = config;
  if (change.network) scoped.rules = config.networkRules[*change.network];
  // Adds the default rule for a new application and leaves an existing one as it is, so its
  // unmentioned steps and figures survive.
  scoped.addApp(change.appID, own);
  AppRule rule = scoped.rule(change.appID);
  rule.action = change.action;
  rule.relaunchOnLeave = change.relaunchOnLeave;
  // The action and relaunch flag are overwritten every time, but steps and figures only when
  // given.
  if (change.enterStep) rule.enterStep = change.enterStep;
  if (change.leaveStep) rule.leaveStep = change.leaveStep;
  // The value inside may itself be absent, which clears the application's rate so the global one
  // applies.
  if (change.rate) rule.slowBytesPerSecond = *change.rate;
  if (change.uploadRate) rule.slowUploadBytesPerSecond = *change.uploadRate;
  if (change.burst) rule.slowBurstBytes = *change.burst;
  // Has to be stored before the allowance is set, because setAllowance starts from the rule in
  // `scoped.rules`.
  scoped.rules[change.appID] = rule;
  RuleEdited edited;
  if (change.allowanceMB) {
    std::optional<std::uint64_t> bytes;
    // Megabytes are decimal: 500 becomes 500,000,000 bytes. With 0, `bytes` stays absent and
    // setAllowance clears the cap.
    if (*change.allowanceMB > 0) bytes = static_cast<std::uint64_t>(*change.allowanceMB) * 1'000'000;
    // Taken after the requested action is stored, so actionChanged reports a switch forced by the
    // allowance, such as none to pause, not the user's own change.
    const LimitAction before = scoped.rules[change.appID].action;
    scoped.setAllowance(bytes, change.appID, own);
    edited.actionChanged = scoped.rules[change.appID].action != before;
  }
  if (change.cycleAllowanceGiven) {
    AppRule& withCycle = scoped.rules[change.appID];
    withCycle.cycleCapBytes = change.cycleCapBytes;
    // As with the daily allowance: only an action that stops the application has one.
    if (change.cycleCapBytes && !AppRule::canStop(withCycle.action)) {
      withCycle.action = LimitAction::pause;
      edited.actionChanged = true;
    }
  }
  if (change.network) {
    config.networkRules[*change.network] = scoped.rules;
  } else {
    config.rules = scoped.rules;
  }
  // Read after both allowances, so the caller sees the action as it finally stands.
  edited.rule = scoped.rules[change.appID];
  return edited;
}

std::optional<ConfigRefusal> removeRule(Config& config, const std::string& appID, const std::optional<std::string>& network) {
  if (!network) {
    if (config.rules.erase(appID) == 0) return ConfigRefusal{"there is no rule for " + appID};
    return std::nullopt;
  }
  auto rules = config.networkRules.find(*network);
  // Uses find rather than [], so asking about an unknown network does not create an empty entry
  // for it.
  if (rules == config.networkRules.end() || rules->second.erase(appID) == 0) {
    return ConfigRefusal{"there is no rule for " + appID + " on " + *network};
  }
  // Keeps networks without rules out of the map, as reading the file does.
  if (rules->second.empty()) config.networkRules.erase(rules);
  return std::nullopt;
}

// Removes only the mark; rules stored under that name in networkRules stay.
std::optional<ConfigRefusal> forgetNetwork(Config& config, const std::string& name) {
  if (!config.networkMarks.forget(name)) return ConfigRefusal{"the network " + name + " is not marked"};
  return std::nullopt;
}

}  // namespace vantry::ConfigEdits
