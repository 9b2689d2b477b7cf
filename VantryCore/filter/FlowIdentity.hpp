// The executable path and bundle identifier of a flow's source, kept with each watched
// flow so its app id can be worked out again under a newer policy. A plain value.
#pragma once

#include <optional>
#include <string>

#include "filter/FilterPolicy.hpp"

namespace vantry {

struct FlowIdentity {
  std::string executablePath;
  std::optional<std::string> bundleID;  // the platform's id for the source; wins over the path

  // FlowRoot::appID of the path with these overrides and the bundle id.
  std::string appID(const AppIDsByPath& idsByPath) const;

  bool operator==(const FlowIdentity&) const = default;
};

}  // namespace vantry
