/*
 * Folds the configuration, the rows and the companion's own identity into one policy value, and
 * decides which activations change the front application. The policy is filled from rules, then
 * rows, then the companion, and that order settles conflicts. Nothing is remembered between calls:
 * the previous front application comes in as an argument.
 */
#include "filter/PolicyBuilder.hpp"

#include <array>
#include <string_view>

#include "sampling/OwnIdentity.hpp"

namespace vantry {

namespace {

constexpr std::array<std::string_view, 6> kIgnoredActivations = {
    "com.apple.UserNotificationCenter", "com.apple.notificationcenterui", "com.apple.controlcenter",
    "com.apple.Spotlight",              "com.apple.dock",                 "com.apple.systemuiserver",
};

}  // namespace

FilterPolicy makeFilterPolicy(const Config& config, bool enforcing, const std::vector<AppRow>& rows,
                              const std::optional<std::string>& frontAppID,
                              const std::optional<std::string>& ownID,
                              const std::optional<std::string>& ownPath) {
  FilterPolicy policy;
  // Later steps overwrite earlier ones for the same application.
  for (const auto& [id, rule] : config.rules) {
    if (rule.action == LimitAction::allow) policy.choices[id] = AppChoice::allow;
    if (rule.action == LimitAction::block) policy.choices[id] = AppChoice::block;
    // Only figures that differ from the global ones travel, so the policy stays small.
    AppRate rate;
    // A rule that repeats the global figure leaves the field unset: with both at 1000 nothing is
    // stored, with 2000 against 1000 the 2000 is.
    if (rule.slowBurstBytes && *rule.slowBurstBytes != config.slowBurstBytes) rate.burstBytes = rule.slowBurstBytes;
    if (rule.slowBytesPerSecond && *rule.slowBytesPerSecond != config.slowBytesPerSecond) {
      rate.slowBytesPerSecond = rule.slowBytesPerSecond;
    }
    if (rule.slowUploadBytesPerSecond && rule.slowUploadBytesPerSecond != config.slowUploadBytesPerSecond) {
      rate.uploadBytesPerSecond = rule.slowUploadBytesPerSecond;
    }
    if (rate != AppRate{}) policy.rates[id] = rate;
  }
  for (const auto& row : rows) {
    // Turns a block from the rules into an allow; a row of another kind leaves the choice as it
    // was.
    if (row.status.kind == AppStatus::Kind::allowed) policy.choices[row.id] = AppChoice::allow;
    // When two rows share a path, the later one wins.
    if (row.path) policy.idsByPath[*row.path] = row.id;
  }
  // Runs after rules and rows, so a block rule naming the companion has no effect.
  for (const auto& id : OwnIdentity::ids(ownID)) policy.choices[id] = AppChoice::allow;
  // FlowRoot::appID looks up the root of a path, so an entry matches only if its key is the bundle
  // path, or the executable path outside a bundle.
  if (ownID && ownPath && !ownPath->empty()) policy.idsByPath[*ownPath] = *ownID;

  // Only this flag depends on enforcing; the choices, paths and rates are filled in either way.
  policy.active = enforcing && config.slowEnabled;
  policy.frontAppID = frontAppID;
  policy.burstBytes = config.slowBurstBytes;
  policy.slowBytesPerSecond = config.slowBytesPerSecond;
  policy.uploadBytesPerSecond = config.slowUploadBytesPerSecond;
  return policy;
}

namespace FrontApp {

std::optional<std::string> next(const std::optional<std::string>& current,
                                const std::optional<std::string>& activated,
                                const std::optional<std::string>& ownID) {
  // Must precede the comparisons below, which dereference `activated`.
  if (!activated) return std::nullopt;
  for (auto ignored : kIgnoredActivations) {
    if (*activated == ignored) return current;
  }
  if (ownID && *activated == *ownID) return current;
  return activated;
}

}  // namespace FrontApp

}  // namespace vantry
