// `vantry dish status|history`: reads the satellite dish once and prints what it answered.
// Runs on the command's one thread; each read is bounded by the transport's time-outs.
#pragma once

#include <optional>
#include <ostream>
#include <string>

#include "dish/DishEndpoint.hpp"

namespace vantry {

// "HOST:PORT", "[IPv6]:PORT" or a bare host (the standard port); raises UsageError.
DishEndpoint parseDishAddress(const std::string& text);

int dishStatus(const std::optional<std::string>& address, bool json, std::ostream& out, std::ostream& err);
int dishHistory(const std::optional<std::string>& address, bool json, std::ostream& out, std::ostream& err);

}  // namespace vantry
