/*
 * Keeps a map from network name to mark, with edits that report whether they changed it, and
 * converts it to and from JSON. Both directions go through the two text functions, so a new
 * enumerator needs a line in each.
 */
#include "config/NetworkMarks.hpp"

namespace vantry {

std::string_view jsonText(NetworkMark mark) {
  switch (mark) {
    case NetworkMark::limited: return "limited";
    case NetworkMark::unlimited: return "unlimited";
  }
  return "limited";
}

std::optional<NetworkMark> networkMarkFromJsonText(std::string_view text) {
  if (text == "limited") return NetworkMark::limited;
  if (text == "unlimited") return NetworkMark::unlimited;
  return std::nullopt;
}

bool NetworkMarks::mark(const std::string& name, NetworkMark mark) {
  if (name.empty()) return false;
  // try_emplace leaves an existing entry alone, so repeating the same mark can be told from
  // changing it.
  auto [it, added] = marks.try_emplace(name, mark);
  if (added) return true;
  if (it->second == mark) return false;
  it->second = mark;
  return true;
}

bool NetworkMarks::forget(const std::string& name) { return marks.erase(name) > 0; }

std::optional<NetworkMark> NetworkMarks::markFor(const std::vector<std::string>& names) const {
  // The order of `names` decides, not that of the map: with {"b", "a"} and both marked, the mark
  // of "b" is returned.
  for (const auto& name : names) {
    if (auto it = marks.find(name); it != marks.end()) return it->second;
  }
  return std::nullopt;
}

nlohmann::json NetworkMarks::toJson() const {
  // Starting from an object makes an empty map come out as {} and not null.
  nlohmann::json json = nlohmann::json::object();
  for (const auto& [name, mark] : marks) json[name] = jsonText(mark);
  return json;
}

NetworkMarks NetworkMarks::fromJson(const nlohmann::json& json) {
  NetworkMarks read;
  if (!json.is_object()) return read;
  for (const auto& [name, value] : json.items()) {
    if (name.empty() || !value.is_string()) continue;
    if (auto mark = networkMarkFromJsonText(value.get_ref<const std::string&>())) {
      read.marks.emplace(name, *mark);
    }
  }
  return read;
}

}  // namespace vantry
