#include "config/LossyPlan.hpp"

#include <algorithm>
#include <cmath>

#include "config/JsonValues.hpp"
#include "plans/PlanAlertKind.hpp"

namespace vantry {

namespace {

using JsonValues::member;

// For the text and number keys, a missing key, a null and a value of the wrong kind all give this
// same message, since each arrives here as an absent value.
ConfigReadError missing(const char* key) {
  return ConfigReadError{std::string("Missing or unreadable key ") + key};
}

}  // namespace

std::string_view attachmentTypeText(PlanAttachment::Kind kind) {
  switch (kind) {
    case PlanAttachment::Kind::dish: return "dish";
    case PlanAttachment::Kind::wifi: return "wifi";
    case PlanAttachment::Kind::connection: return "connection";
    case PlanAttachment::Kind::device: return "device";
  }
  return "wifi";
}

nlohmann::json planAttachmentJson(const PlanAttachment& attachment) {
  return {{"type", attachmentTypeText(attachment.kind)}, {"value", attachment.value}};
}

ConfigRead<PlanAttachment> readPlanAttachment(const nlohmann::json& json) {
  if (!json.is_object()) return ConfigReadError{"The attachment is not an object"};
  const nlohmann::json* typeValue = member(json, "type");
  const nlohmann::json* textValue = member(json, "value");
  auto type = typeValue ? JsonValues::text(*typeValue) : std::nullopt;
  if (!type) return missing("type");
  auto value = textValue ? JsonValues::text(*textValue) : std::nullopt;
  if (!value) return missing("value");
  if (*type == "dish") return PlanAttachment::dish(std::move(*value));
  if (*type == "wifi") return PlanAttachment::wifi(std::move(*value));
  if (*type == "connection") return PlanAttachment::connection(std::move(*value));
  if (*type == "device") {
    if (auto device = deviceTypeFromText(*value)) return PlanAttachment::device(*device);
    return ConfigReadError{"Unknown device type " + *value};
  }
  return ConfigReadError{"Unknown attachment type " + *type};
}

std::vector<int> cleanAlertPercents(std::vector<int> percents) {
  std::erase_if(percents, [](int percent) { return !PlanAlertKind::percent(percent); });
  std::sort(percents.begin(), percents.end());
  percents.erase(std::unique(percents.begin(), percents.end()), percents.end());
  return percents;
}

nlohmann::json dataPlanJson(const DataPlan& plan) {
  nlohmann::json json = {{"id", plan.id},
                         {"name", plan.name},
                         {"capGB", plan.capGB},
                         {"resetDay", plan.resetDay},
                         {"attachment", planAttachmentJson(plan.attachment)}};
  // Settings at their defaults are left out, so a plan that uses none of them is written
  // as it always was.
  if (plan.alertPercents != DataPlan::defaultAlertPercents()) json["alertPercents"] = plan.alertPercents;
  if (plan.limitAtPercent) json["limitAtPercent"] = *plan.limitAtPercent;
  if (plan.limitWhenAhead) json["limitWhenAhead"] = true;
  if (plan.limitLiftedUntil) json["limitLiftedUntil"] = plan.limitLiftedUntil->seconds;
  return json;
}

ConfigRead<DataPlan> readDataPlan(const nlohmann::json& json) {
  if (!json.is_object()) return ConfigReadError{"The plan is not an object"};
  const nlohmann::json* idValue = member(json, "id");
  const nlohmann::json* nameValue = member(json, "name");
  const nlohmann::json* capValue = member(json, "capGB");
  const nlohmann::json* attachmentValue = member(json, "attachment");
  auto id = idValue ? JsonValues::text(*idValue) : std::nullopt;
  if (!id) return missing("id");
  auto name = nameValue ? JsonValues::text(*nameValue) : std::nullopt;
  if (!name) return missing("name");
  auto capGB = capValue ? JsonValues::number(*capValue) : std::nullopt;
  if (!capGB) return missing("capGB");
  std::int64_t resetDay = 1;
  if (const nlohmann::json* day = member(json, "resetDay")) {
    resetDay = JsonValues::signed64(*day).value_or(1);
  }
  resetDay = std::clamp<std::int64_t>(resetDay, 1, 31);
  if (!attachmentValue) return missing("attachment");
  auto attachment = readPlanAttachment(*attachmentValue);
  if (auto* error = std::get_if<ConfigReadError>(&attachment)) return *error;
  DataPlan plan(std::move(*id), std::move(*name), *capGB, static_cast<int>(resetDay),
                std::get<PlanAttachment>(std::move(attachment)));
  if (const nlohmann::json* percents = member(json, "alertPercents"); percents && percents->is_array()) {
    std::vector<int> read;
    for (const auto& element : *percents) {
      if (auto percent = JsonValues::signed64(element); percent && *percent >= 1 && *percent <= 100) {
        read.push_back(static_cast<int>(*percent));
      }
    }
    plan.alertPercents = cleanAlertPercents(std::move(read));
  }
  if (const nlohmann::json* limit = member(json, "limitAtPercent")) {
    if (auto percent = JsonValues::signed64(*limit); percent && *percent >= 1 && *percent <= 100) {
      plan.limitAtPercent = static_cast<int>(*percent);
    }
  }
  if (const nlohmann::json* ahead = member(json, "limitWhenAhead")) {
    plan.limitWhenAhead = JsonValues::boolean(*ahead).value_or(false);
  }
  if (const nlohmann::json* lifted = member(json, "limitLiftedUntil")) {
    if (auto seconds = JsonValues::number(*lifted); seconds && std::isfinite(*seconds)) {
      plan.limitLiftedUntil = Date(*seconds);
    }
  }
  return plan;
}

LossyPlan LossyPlan::fromJson(const nlohmann::json& json) {
  auto read = readDataPlan(json);
  if (auto* plan = std::get_if<DataPlan>(&read)) return LossyPlan{std::move(*plan)};
  return LossyPlan{};
}

std::vector<DataPlan> readPlanList(const nlohmann::json& array) {
  std::vector<DataPlan> kept;
  if (!array.is_array()) return kept;
  for (const auto& element : array) {
    LossyPlan lossy = LossyPlan::fromJson(element);
    if (!lossy.plan) continue;
    const DataPlan& plan = *lossy.plan;
    // Only kept plans count: if the second plan repeats the first one's attachment it is dropped,
    // and a third that shares only the second's id is still kept.
    bool repeated = std::any_of(kept.begin(), kept.end(), [&](const DataPlan& earlier) {
      return earlier.id == plan.id || earlier.attachment == plan.attachment;
    });
    // The move comes after the comparison because `plan` refers to the object being moved from.
    if (!repeated) kept.push_back(std::move(*lossy.plan));
  }
  return kept;
}

}  // namespace vantry
