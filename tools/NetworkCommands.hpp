// The network commands: mark a network as always or never limited, forget the mark, and
// list the marks with the network the machine is on. Each loads the configuration, edits
// it and saves it whole. Run on the command's one thread.
#pragma once

#include <ostream>
#include <string>

#include "config/NetworkMarks.hpp"
#include "platform/system/Paths.hpp"
#include "restriction/NetworkCondition.hpp"

namespace vantry {

// Marks NAME (a Wi-Fi name, or a connection's name or uuid); raises UsageError for an
// empty name.
int markNetwork(const Paths& paths, const std::string& name, NetworkMark mark, std::ostream& out,
                std::ostream& err);
// Forgets NAME's mark; raises UsageError when it has none.
int forgetNetwork(const Paths& paths, const std::string& name, std::ostream& out, std::ostream& err);
// The current network's names and what decides it, then every marked network.
int listNetworks(const Paths& paths, const NetworkCondition& current, std::ostream& out, std::ostream& err);

}  // namespace vantry
