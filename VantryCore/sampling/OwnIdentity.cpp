/*
 * Compares application identifiers exactly, case included, and lists those to match.
 */
#include "sampling/OwnIdentity.hpp"

namespace vantry::OwnIdentity {

bool isOwn(std::string_view appID, const std::optional<std::string>& ownID) {
  return appID == legacyID || (ownID && appID == *ownID);
}

std::vector<std::string> ids(const std::optional<std::string>& ownID) {
  std::vector<std::string> result;
  // An ownID that is absent or equals legacyID leaves just one entry.
  if (ownID && *ownID != legacyID) result.push_back(*ownID);
  result.emplace_back(legacyID);
  return result;
}

}  // namespace vantry::OwnIdentity
