// What the plan tracker answers after every call: each plan's figures, which one is in
// use, the dish and Wi-Fi seen, failures as text, and the alerts to notify now.
// Plain value; use from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "plans/PlanAlert.hpp"
#include "plans/PlanLimit.hpp"
#include "plans/PlanUsage.hpp"
#include "support/Date.hpp"

namespace vantry {

struct PlanSnapshot {
  std::vector<PlanUsage> plans;          // every plan that could be shown, in plan order
  std::optional<PlanUsage> current;      // the first entry that is current
  std::optional<std::string> visibleDishID;  // the dish that answered within 15 minutes
  std::optional<std::string> wifiName;
  std::optional<std::string> dishError;  // description of the last dish failure
  std::optional<std::string> storeError; // first store failure of the call or of the last pass
  std::optional<Date> lastDishRead;
  std::optional<Date> nextAutomaticReadDue;  // poll again at this time
  std::vector<PlanAlert> alerts;         // to notify now
  std::optional<PlanLimit> limit;        // the current plan's limit while it holds
  // Each application's bytes on the current plan's network in its cycle, by app id.
  std::map<std::string, std::uint64_t> currentCycleAppBytes;

  friend bool operator==(const PlanSnapshot&, const PlanSnapshot&) = default;
};

}  // namespace vantry
