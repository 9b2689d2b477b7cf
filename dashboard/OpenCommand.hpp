// `vantry open`: prints the running companion's dashboard address with the access token,
// and where there is a desktop opens the companion's launcher page with xdg-open, so the
// token never stands on a command line. Runs on the command's one thread.
#pragma once

#include <optional>
#include <ostream>
#include <string>

#include "platform/system/Paths.hpp"

namespace vantry {

// The address with the token; absent when no companion serves a dashboard.
std::optional<std::string> dashboardURL(const Paths& paths);

// Raises CommandFailure when no companion serves a dashboard.
int openDashboard(const Paths& paths, const Environment& environment, std::ostream& out);

}  // namespace vantry
