// The network commands: mark a network as always or never limited, forget the mark, and
// list the marks with the network the machine is on. Each loads the configuration, edits
// it and saves it whole. Run on the command's one thread.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "config/NetworkMarks.hpp"
#include "platform/system/Paths.hpp"
#include "restriction/NetworkCondition.hpp"

namespace vantry {

// The current network's names joined for one line ("Wi-Fi Home, uuid 5e0c…, interface
// wlan0"), most familiar first; empty when it has none.
std::string describeNetwork(const NetworkIdentity& identity);

// Marks NAME (a Wi-Fi name, a connection's name or uuid, or an interface); raises
// UsageError for an empty name. A name not among `knownNames` (what this machine can
// detect) is marked all the same, with a warning that lists them.
int markNetwork(const Paths& paths, const std::string& name, NetworkMark mark,
                const std::vector<std::string>& knownNames, std::ostream& out, std::ostream& err);
// Marks NAME as above without looking at what is known (the dashboard marks the network
// it shows as current).
int markNetwork(const Paths& paths, const std::string& name, NetworkMark mark, std::ostream& out,
                std::ostream& err);
// Forgets NAME's mark; raises UsageError when it has none.
int forgetNetwork(const Paths& paths, const std::string& name, std::ostream& out, std::ostream& err);
// The current network's names and what decides it, then every marked network.
int listNetworks(const Paths& paths, const NetworkCondition& current, std::ostream& out, std::ostream& err);

}  // namespace vantry
