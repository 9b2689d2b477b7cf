// The JSON forms of data plans and their attachments, and LossyPlan, the element reader
// of the configuration's "plans" list that skips unreadable plans. Pure; any thread.
#pragma once

#include <optional>

#include <nlohmann/json.hpp>

#include "config/Config.hpp"
#include "plans/DataPlan.hpp"

namespace vantry {

// "dish", "wifi", "connection" or "device".
std::string_view attachmentTypeText(PlanAttachment::Kind kind);
// {"type": type text, "value": text}; a device attachment's value is its device type text.
nlohmann::json planAttachmentJson(const PlanAttachment& attachment);
// Both keys required; another type reads as "Unknown attachment type <type>", a device
// value that names no device type as "Unknown device type <value>".
ConfigRead<PlanAttachment> readPlanAttachment(const nlohmann::json& json);

// {"id", "name", "capGB", "resetDay", "attachment"}, all written; "alertPercents",
// "limitAtPercent", "limitWhenAhead" and "limitLiftedUntil" only when not at their defaults.
nlohmann::json dataPlanJson(const DataPlan& plan);
// "id", "name", "capGB" and "attachment" required; a missing or unreadable "resetDay" is
// 1; "resetDay" is limited to 1...31; a "capGB" not above zero is 0. The alert and limit
// settings are lenient: a missing or wrong one takes its default, percents outside 1...100
// are dropped and the list is sorted without repeats.
ConfigRead<DataPlan> readDataPlan(const nlohmann::json& json);

// One element of "plans": a readable plan, or nothing.
struct LossyPlan {
  std::optional<DataPlan> plan;

  static LossyPlan fromJson(const nlohmann::json& json);
};

// The readable plans of a "plans" array in order, without a plan whose id or attachment
// an earlier kept plan already has.
std::vector<DataPlan> readPlanList(const nlohmann::json& array);

// The percents that can raise an alert (1...100), ascending, without repeats.
std::vector<int> cleanAlertPercents(std::vector<int> percents);

}  // namespace vantry
