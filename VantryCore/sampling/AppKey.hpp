// The identity of one application (a bundle, or a bare process keyed "proc:<name>").
// A plain value: safe to copy and share between threads.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace vantry {

struct AppKey {
  std::string id;           // bundle identifier, or "proc:" + process name
  std::string displayName;  // name shown to the user
  bool isSystem = false;    // true for "proc:" keys
  std::optional<std::string> path;  // bundle folder or executable path; not part of identity

  // Keys are equal when id, displayName and isSystem are; `path` is ignored.
  bool operator==(const AppKey& other) const {
    return id == other.id && displayName == other.displayName && isSystem == other.isSystem;
  }

  // {"id", "displayName", "isSystem", "path"}; "path" is omitted when absent.
  nlohmann::json toJson() const;
  // Absent when "id", "displayName" or "isSystem" is missing or of the wrong kind;
  // a missing, null or non-text "path" reads as absent.
  static std::optional<AppKey> fromJson(const nlohmann::json& json);
};

// nlohmann::json conversions; from_json throws nlohmann::json::exception on a bad key.
void to_json(nlohmann::json& json, const AppKey& key);
void from_json(const nlohmann::json& json, AppKey& key);

}  // namespace vantry

// Hashes id, displayName and isSystem in that order (path takes no part).
template <>
struct std::hash<vantry::AppKey> {
  std::size_t operator()(const vantry::AppKey& key) const noexcept;
};
