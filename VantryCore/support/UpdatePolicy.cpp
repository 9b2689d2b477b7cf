/*
 * Two stateless predicates that judge only their arguments: the caller supplies the environment,
 * the key and the network state.
 */
#include "support/UpdatePolicy.hpp"

namespace vantry::UpdatePolicy {

bool runsUpdater(const std::map<std::string, std::string>& environment,
                 const std::optional<std::string>& publicKey) {
  if (environment.contains("VANTRY_NO_UPDATES") || environment.contains("VANTRY_HOME")) return false;
  // Rejects an absent key before the next line dereferences it.
  if (!publicKey || publicKey->empty()) return false;
  if (publicKey->find("PLACEHOLDER") != std::string::npos) return false;
  return true;
}

bool allowsCheck(bool userInitiated, bool limited) { return userInitiated || !limited; }

}  // namespace vantry::UpdatePolicy
