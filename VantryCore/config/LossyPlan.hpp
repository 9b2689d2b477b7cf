// The JSON forms of data plans and their attachments, and LossyPlan, the element reader
// of the configuration's "plans" list that skips unreadable plans. Pure; any thread.
#pragma once

#include <optional>

#include <nlohmann/json.hpp>

#include "config/Config.hpp"
#include "plans/DataPlan.hpp"

namespace vantry {

// {"type": "dish" or "wifi", "value": text}.
nlohmann::json planAttachmentJson(const PlanAttachment& attachment);
// Both keys required; another type reads as "Unknown attachment type <type>".
ConfigRead<PlanAttachment> readPlanAttachment(const nlohmann::json& json);

// {"id", "name", "capGB", "resetDay", "attachment"}, all written.
nlohmann::json dataPlanJson(const DataPlan& plan);
// "id", "name", "capGB" and "attachment" required; a missing or unreadable "resetDay" is
// 1; "resetDay" is limited to 1...31; a "capGB" not above zero is 0.
ConfigRead<DataPlan> readDataPlan(const nlohmann::json& json);

// One element of "plans": a readable plan, or nothing.
struct LossyPlan {
  std::optional<DataPlan> plan;

  static LossyPlan fromJson(const nlohmann::json& json);
};

// The readable plans of a "plans" array in order, without a plan whose id or attachment
// an earlier kept plan already has.
std::vector<DataPlan> readPlanList(const nlohmann::json& array);

}  // namespace vantry
