// What the settings say about the slow-and-block extension's installation, and which
// of its buttons they offer. Pure functions; use from any thread.
#pragma once

#include <string>

#include "filter/FilterNames.hpp"

namespace vantry::Presentation {

// "Not turned on.", the approval hint, "On." (or the restart notice when the extension
// does not answer), or "Could not turn on: <message>".
std::string filterStateText(const FilterInstallState& state, bool unreachable);
// True for notInstalled and failed.
bool showsSlowTurnOn(const FilterInstallState& state);
// True for every state but notInstalled.
bool showsSlowRemove(const FilterInstallState& state);

}  // namespace vantry::Presentation
