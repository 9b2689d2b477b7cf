// The filter policy the companion pushes to the filter extension, and the status the
// filter answers with; both are plain values with a strict JSON form. Safe to use from
// any thread (values only, no shared state).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/AppChoice.hpp"

namespace vantry {

// Maps keyed by text; `std::less<>` lets callers look up with a string_view.
using AppChoices = std::map<std::string, AppChoice, std::less<>>;
using AppIDsByPath = std::map<std::string, std::string, std::less<>>;

// One application's own slowing figures; an absent figure means the policy's global one.
// `slowBytesPerSecond` is the download rate, and the rate of both directions together
// while no upload rate applies to the application.
struct AppRate {
  std::optional<std::uint64_t> burstBytes;
  std::optional<std::uint64_t> slowBytesPerSecond;
  std::optional<std::uint64_t> uploadBytesPerSecond;
  bool operator==(const AppRate&) const = default;
};
using AppRates = std::map<std::string, AppRate, std::less<>>;

// Why a JSON payload could not be read; `message` names the first fault found.
struct JsonReadError {
  std::string message;
  bool operator==(const JsonReadError&) const = default;
};

struct FilterPolicy {
  bool active = false;
  AppChoices choices;
  AppIDsByPath idsByPath;   // app id overrides by bundle or executable path
  std::optional<std::string> frontAppID;  // never slowed
  std::uint64_t burstBytes = 50'000'000;
  // The download rate; also the upload rate, one bucket for both directions, for an
  // application no upload rate applies to (a policy from a companion that knows none).
  std::uint64_t slowBytesPerSecond = 15'000;
  AppRates rates;  // per-application figures that differ from the global ones
  // The upload rate of every slowed application without one of its own; absent: uploads
  // share the download bucket.
  std::optional<std::uint64_t> uploadBytesPerSecond;

  // The burst and rate `appID` is slowed with: its own figures where it has them.
  std::uint64_t burstFor(std::string_view appID) const;
  std::uint64_t rateFor(std::string_view appID) const;
  // The application's upload rate: its own, else the global one; absent when its uploads
  // share its download bucket.
  std::optional<std::uint64_t> uploadRateFor(std::string_view appID) const;

  // Does nothing: inactive, no choices or overrides, no front app, default bucket.
  static FilterPolicy inactive() { return FilterPolicy{}; }

  bool operator==(const FilterPolicy&) const = default;

  // True iff there was an old policy and `active`, `choices`, `frontAppID`, `burstBytes`,
  // `slowBytesPerSecond`, `uploadBytesPerSecond` or `rates` differ; a change of `idsByPath` alone releases nothing.
  static bool releasesHolds(const std::optional<FilterPolicy>& from, const FilterPolicy& to);
  static bool releasesHolds(const FilterPolicy& from, const FilterPolicy& to);

  // Reads the JSON object strictly: a missing required key, a value of the wrong type, a
  // number that is not an unsigned 64-bit integer or an unknown choice makes the whole
  // policy unreadable. "frontAppID" may be missing or null. Unknown keys are ignored.
  // "rates" and "uploadBytesPerSecond" may be missing (a policy from an older companion);
  // inside "rates" an application's missing figure means the global one. Every present
  // figure of either must be an unsigned integer above 0.
  static std::variant<FilterPolicy, JsonReadError> fromJSON(std::string_view text);
  // The JSON object; "frontAppID" and "uploadBytesPerSecond" are left out when absent,
  // "rates" when empty. A filter that knows no upload rate ignores both upload keys and
  // slows both directions with the single rate.
  std::string toJSON() const;
};

struct FilterStatus {
  std::vector<std::string> slowed;   // slowed within the last 15 s, ascending
  std::vector<std::string> blocked;  // refused or dropped within the last 5 s, ascending

  static FilterStatus empty() { return FilterStatus{}; }

  bool operator==(const FilterStatus&) const = default;

  // Both keys are required and must be lists of texts.
  static std::variant<FilterStatus, JsonReadError> fromJSON(std::string_view text);
  std::string toJSON() const;
};

}  // namespace vantry
