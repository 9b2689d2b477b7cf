/*
 * Lists and matches the names a network goes by, reading the same four optional fields in both
 * functions.
 */
#include "restriction/NetworkIdentity.hpp"

#include <algorithm>

namespace vantry {

std::vector<std::string> NetworkIdentity::names() const {
  std::vector<std::string> names;
  for (const auto* name : {&connectionUUID, &connectionName, &wifiName, &interfaceName}) {
    if (!*name || (*name)->empty()) continue;
    // A connection and its Wi-Fi both called "Home" give one entry, at the connection name's
    // earlier place.
    if (std::find(names.begin(), names.end(), **name) == names.end()) names.push_back(**name);
  }
  return names;
}

bool NetworkIdentity::answersTo(std::string_view name) const {
  // A known field may hold empty text, which would otherwise match.
  if (name.empty()) return false;
  for (const auto* known : {&connectionUUID, &connectionName, &wifiName, &interfaceName}) {
    if (*known && **known == name) return true;
  }
  return false;
}

}  // namespace vantry
