/*
 * Converts keys to JSON and back, and hashes them for unordered containers. The free functions let
 * the JSON library convert keys by itself and rely on the member functions; where fromJson answers
 * a bad key with an absent value, from_json throws.
 */
#include "sampling/AppKey.hpp"

namespace vantry {

namespace {

void combine(std::size_t& seed, std::size_t value) {
  // Mixing in shifted copies of the seed makes the order of the calls matter, so it has to stay
  // the same for every key.
  seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

}  // namespace

nlohmann::json AppKey::toJson() const {
  nlohmann::json json = {{"id", id}, {"displayName", displayName}, {"isSystem", isSystem}};
  if (path) json["path"] = *path;
  return json;
}

std::optional<AppKey> AppKey::fromJson(const nlohmann::json& json) {
  if (!json.is_object()) return std::nullopt;
  auto id = json.find("id");
  auto name = json.find("displayName");
  auto system = json.find("isSystem");
  if (id == json.end() || !id->is_string()) return std::nullopt;
  if (name == json.end() || !name->is_string()) return std::nullopt;
  if (system == json.end() || !system->is_boolean()) return std::nullopt;
  AppKey key{id->get<std::string>(), name->get<std::string>(), system->get<bool>(), std::nullopt};
  if (auto path = json.find("path"); path != json.end() && path->is_string()) {
    key.path = path->get<std::string>();
  }
  return key;
}

void to_json(nlohmann::json& json, const AppKey& key) { json = key.toJson(); }

void from_json(const nlohmann::json& json, AppKey& key) {
  auto read = AppKey::fromJson(json);
  if (!read) {
    throw nlohmann::json::type_error::create(302, "not a readable AppKey", &json);
  }
  // Reached only after a successful read, so `key` keeps its old value when the JSON is rejected.
  key = std::move(*read);
}

}  // namespace vantry

// `path` is left out because keys that differ only in it compare equal and so must hash alike.
std::size_t std::hash<vantry::AppKey>::operator()(const vantry::AppKey& key) const noexcept {
  std::size_t seed = std::hash<std::string>{}(key.id);
  vantry::combine(seed, std::hash<std::string>{}(key.displayName));
  vantry::combine(seed, std::hash<bool>{}(key.isSystem));
  return seed;
}
