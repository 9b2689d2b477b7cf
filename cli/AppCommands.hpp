// The applications the `vantry` command knows of: those the usage store has recorded and
// those running now, as the companion attributes them. Lists them, and tells when a rule
// names none of them. Run on the command's one thread.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "platform/system/Paths.hpp"
#include "sampling/AppKey.hpp"

namespace vantry {

// Every known application once, by id ascending; a running process's key wins over the
// stored one. A usage database that cannot be read raises CommandFailure.
std::vector<AppKey> knownApps(const Paths& paths);

// "bundle", "desktop", "flatpak" or "snap" for applications; "program" or "service" for
// bare processes.
std::string appKind(const AppKey& key);

// `vantry apps`: id, name and kind per line, or {"apps": [{"id", "name", "kind"}...]}.
int listApps(const Paths& paths, bool json, std::ostream& out, std::ostream& err);

// Tells `err` when `appID` names no known application, with the closest known ids. A
// database that cannot be read only leaves its applications out.
void warnIfUnknown(const Paths& paths, const std::string& appID, std::ostream& err);

}  // namespace vantry
