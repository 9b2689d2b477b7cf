/*
 * Writes and reads the JSON refusal that names the current holder; the "ownedBy" object is what
 * marks a reply as a refusal.
 */
#include "filter/PolicyHolder.hpp"

#include <nlohmann/json.hpp>

namespace vantry {

std::string PolicyHolder::refusalJSON() const {
  nlohmann::json object = {{"slowed", nlohmann::json::array()},
                           {"blocked", nlohmann::json::array()},
                           {"ownedBy", {{"uid", uid}, {"pid", pid}}}};
  return object.dump();
}

std::optional<PolicyHolder> PolicyHolder::fromRefusal(std::string_view replyJSON) {
  // With exceptions turned off, malformed text gives a discarded value, which is not an object and
  // so ends at the next check.
  auto object = nlohmann::json::parse(replyJSON, nullptr, false);
  if (!object.is_object()) return std::nullopt;
  auto owner = object.find("ownedBy");
  if (owner == object.end() || !owner->is_object()) return std::nullopt;
  auto uid = owner->find("uid");
  auto pid = owner->find("pid");
  if (uid == owner->end() || pid == owner->end() || !uid->is_number_unsigned() ||
      !pid->is_number_integer()) {
    return std::nullopt;
  }
  return PolicyHolder{uid->get<std::uint32_t>(), pid->get<std::int32_t>()};
}

}  // namespace vantry
