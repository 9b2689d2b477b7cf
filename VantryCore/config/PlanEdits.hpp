// The checks and edits of a data plan's fields as users type them (what it counts, when it
// limits and raises alerts, which plan a name picks out). Each refuses with the reason,
// ready to show, leaving the plan or configuration as it was. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "config/Config.hpp"
#include "config/ConfigEdits.hpp"
#include "plans/DataPlan.hpp"

namespace vantry {

// When a plan raises alerts and switches limits on, as the user typed it; absent fields
// leave the plan's setting as it is.
struct PlanLimitRequest {
  std::optional<std::string> limitAt;     // a percent 1...100, or "off"
  std::optional<std::string> whenAhead;   // "on" or "off"
  std::optional<std::string> alerts;      // percents split by commas ("50,75,90"), or "none"
};

namespace PlanEdits {

// What one of the attachment options counts; absent when none is given. More than one,
// or a device word that names no tethered device, is refused.
std::variant<std::optional<PlanAttachment>, ConfigRefusal> attachmentFrom(const std::optional<std::string>& wifi,
                                                                          const std::optional<std::string>& connection,
                                                                          const std::optional<std::string>& device,
                                                                          const std::optional<std::string>& dishID,
                                                                          bool wantsDish);

// Applies the limit and alert fields to `plan`; on a refusal `plan` is unchanged.
std::optional<ConfigRefusal> applyLimits(DataPlan& plan, const PlanLimitRequest& request);

// The one plan whose id or name is `planRef`; refused when none or several are.
std::variant<DataPlan*, ConfigRefusal> onePlan(Config& config, const std::string& planRef);

}  // namespace PlanEdits

}  // namespace vantry
