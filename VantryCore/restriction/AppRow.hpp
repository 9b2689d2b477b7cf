// One application as a pipeline snapshot shows it, and the pure rules that build and
// order the rows. Values; use from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/Config.hpp"
#include "enforcement/AppStatus.hpp"
#include "restriction/Totals.hpp"

namespace vantry {

struct AppRow {
  std::string id;
  std::string name;           // display name
  bool isSystem = false;      // from the stored key
  double rate = 0;            // current bytes per second
  std::uint64_t today = 0;
  std::uint64_t week = 0;
  std::uint64_t todayRestricted = 0;
  std::uint64_t weekRestricted = 0;
  LimitAction action = LimitAction::none;  // the configured action on limited networks
  AppStatus status;                        // the rule engine's current status
  bool hasRule = false;                    // the configuration has an explicit rule
  std::optional<std::string> path;         // bundle or executable path from the stored key
  std::optional<std::uint64_t> dailyCapBytes;
  std::optional<std::uint64_t> cycleCapBytes;  // the rule's per-cycle allowance
  bool isRunning = false;                  // at least one of its processes is running

  friend bool operator==(const AppRow&, const AppRow&) = default;
};

// Display order: higher rate first, then higher `today`, then name, then id (both by
// code points).
bool rowPrecedes(const AppRow& a, const AppRow& b);

// What the rows are built from; references stay owned by the caller.
struct RowInputs {
  const Totals& totals;
  const Config& config;
  const std::map<std::string, AppStatus>& statuses;
  const std::map<std::string, double>& rates;               // empty while sampling stalls
  const std::map<std::string, std::vector<std::int32_t>>& running;  // pids per application
  const std::optional<std::string>& ownAppID;
  // Names applications the store does not know; absent when it cannot either.
  std::function<std::optional<std::string>(const std::string&)> resolveName;
};

// One row per application that moved data in the last week, has a rule or has an engine
// status, in display order.
std::vector<AppRow> buildRows(const RowInputs& inputs);

}  // namespace vantry
