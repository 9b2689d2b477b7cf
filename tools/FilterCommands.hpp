// `vantry filter status|push`: talks to the running filter over its control channel.
// Runs on the command's one thread.
#pragma once

#include <optional>
#include <ostream>
#include <string>

#include "platform/system/Paths.hpp"

namespace vantry {

// Pushes the policy the configuration gives outside a limited session (nothing is then
// slowed) and prints the filter's answer.
int filterStatus(std::ostream& out, std::ostream& err);
// Pushes the policy from `file` (JSON), or the one built from the configuration.
int filterPush(const Paths& paths, const std::optional<std::string>& file, std::ostream& out, std::ostream& err);

}  // namespace vantry
