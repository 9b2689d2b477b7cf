/*
 * Applies the shared FlowRoot rules to a flow's stored path and bundle id.
 */
#include "filter/FlowIdentity.hpp"

#include "filter/FlowRoot.hpp"

namespace vantry {

std::string FlowIdentity::appID(const AppIDsByPath& idsByPath) const {
  return FlowRoot::appID(executablePath, idsByPath, bundleID);
}

}  // namespace vantry
