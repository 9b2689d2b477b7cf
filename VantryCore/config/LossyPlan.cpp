/*
 * Converts data plans to and from JSON, containing damage to one plan at a time. The list reader
 * tries each element as a plan, which in turn reads its attachment; the first problem found ends
 * that element's reading with an error. The list reader drops the error and moves on, so one
 * unreadable plan does not cost the others.
 */
#include "config/LossyPlan.hpp"

#include <algorithm>

#include "config/JsonValues.hpp"

namespace vantry {

namespace {

using JsonValues::member;

// For the text and number keys, a missing key, a null and a value of the wrong kind all give this
// same message, since each arrives here as an absent value.
ConfigReadError missing(const char* key) {
  return ConfigReadError{std::string("Missing or unreadable key ") + key};
}

}  // namespace

nlohmann::json planAttachmentJson(const PlanAttachment& attachment) {
  return {{"type", attachment.isDish() ? "dish" : "wifi"}, {"value", attachment.value}};
}

ConfigRead<PlanAttachment> readPlanAttachment(const nlohmann::json& json) {
  if (!json.is_object()) return ConfigReadError{"The attachment is not an object"};
  const nlohmann::json* typeValue = member(json, "type");
  const nlohmann::json* textValue = member(json, "value");
  auto type = typeValue ? JsonValues::text(*typeValue) : std::nullopt;
  if (!type) return missing("type");
  auto value = textValue ? JsonValues::text(*textValue) : std::nullopt;
  if (!value) return missing("value");
  // The match is exact, so "Dish" falls through to the error.
  if (*type == "dish") return PlanAttachment::dish(std::move(*value));
  if (*type == "wifi") return PlanAttachment::wifi(std::move(*value));
  return ConfigReadError{"Unknown attachment type " + *type};
}

nlohmann::json dataPlanJson(const DataPlan& plan) {
  return {{"id", plan.id},
          {"name", plan.name},
          {"capGB", plan.capGB},
          {"resetDay", plan.resetDay},
          {"attachment", planAttachmentJson(plan.attachment)}};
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
  // A fraction or text leaves the day at 1. The clamp then brings 0 to 1 and 45 to 31, and must
  // come before the narrowing to int below.
  if (const nlohmann::json* day = member(json, "resetDay")) {
    resetDay = JsonValues::signed64(*day).value_or(1);
  }
  resetDay = std::clamp<std::int64_t>(resetDay, 1, 31);
  if (!attachmentValue) return missing("attachment");
  auto attachment = readPlanAttachment(*attachmentValue);
  // The attachment's own error is passed on unchanged, so a missing "type" inside it names "type",
  // not "attachment".
  if (auto* error = std::get_if<ConfigReadError>(&attachment)) return *error;
  return DataPlan(std::move(*id), std::move(*name), *capGB, static_cast<int>(resetDay),
                  std::get<PlanAttachment>(std::move(attachment)));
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
