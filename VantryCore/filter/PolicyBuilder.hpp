// Builds the filter policy the companion pushes to the filter from its configuration and
// the pipeline's rows, and tracks the front application. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config/Config.hpp"
#include "filter/FilterPolicy.hpp"
#include "restriction/AppRow.hpp"

namespace vantry {

// The policy for the current state: block and allow rules, applications the user allowed
// for the session, path overrides from the rows, the companion itself always allowed, and
// each rule's own burst and rate where they differ from the global settings.
// Active only while enforcing with slowing switched on.
FilterPolicy makeFilterPolicy(const Config& config, bool enforcing, const std::vector<AppRow>& rows,
                              const std::optional<std::string>& frontAppID,
                              const std::optional<std::string>& ownID,
                              const std::optional<std::string>& ownPath);

namespace FrontApp {

// The new front application after `activated` came to the front: system overlays (the
// notification centre, control centre, Spotlight, the dock, the menu-bar server) and the
// companion itself leave `current` in place; an absent activation clears it.
std::optional<std::string> next(const std::optional<std::string>& current,
                                const std::optional<std::string>& activated,
                                const std::optional<std::string>& ownID);

}  // namespace FrontApp

}  // namespace vantry
