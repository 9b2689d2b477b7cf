// What `vantry run` says when it starts: which of its parts work and which do not, and
// why, one line each, and on the first start the limits of the method. Pure texts from
// facts the companion gathers; used from its main thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "filter/FilterPolicy.hpp"
#include "restriction/NetworkCondition.hpp"

namespace vantry {

struct StartFacts {
  std::string usageTool;              // the usage tool's path
  // Where usage comes from when not from the tool: a recorded log's path, or "none".
  std::optional<std::string> otherSource;
  bool usageToolRuns = true;          // it exists and may be run
  std::string usageToolProblem;       // else why not: "is missing", "may not be run by ..."
  bool countsEveryone = true;         // run as root, or the tool carries its capabilities
  std::string filterSocket;           // where the filter is looked for
  bool filterAnswers = false;         // the first policy push was answered
  std::optional<std::string> filterHolder;  // the other companion the filter obeys, described
  bool asRoot = false;                // the companion itself runs as root
  std::string userName;               // the companion's user
  bool desktopNotifications = false;  // notices reach the desktop, not only the log
  bool networkManager = true;         // NetworkManager answers, so metered links are known
  NetworkCondition network;           // the current network as first seen
  // How the companion starts at login, as LoginStart::describe says; absent when this
  // run does not set it up (VANTRY_HOME keeps everything in one folder).
  std::optional<std::string> loginStart;
  bool sessionBus = false;            // a desktop session bus answered
  std::string desktopProblems;        // what of the tray icon and the D-Bus API is off, and why;
                                      // without a session bus, why none is used
};

namespace StartReport {

// One line per part: counting, slowing and blocking, pausing and quitting, networks,
// notices, the desktop, and starting at login when the facts tell it.
std::vector<std::string> lines(const StartFacts& facts);

// The limits of the method, told once on the first start.
std::vector<std::string> firstStartLines();

// Whether `tool` carries file capabilities (an extended attribute set by setcap).
bool hasFileCapabilities(const std::string& tool);

}  // namespace StartReport

}  // namespace vantry
