// `vantry run`: the long-lived companion. It wires the library together on this machine
// (store, attribution, rule engine with Linux process control, pipeline, usage source,
// network facts, notifications, filter policy) and runs one main loop until SIGINT,
// SIGTERM or `q`. Call it from the program's main thread only.
#pragma once

#include <optional>
#include <ostream>
#include <string>

#include "Paths.hpp"

namespace vantry {

struct RunOptions {
  bool limitsOn = false;            // start with limits switched on by hand
  bool json = false;                // one JSON object per snapshot even on a terminal
  std::string source = "tool";      // "tool", "none" or a recorded usage-tool log
  int intervalSeconds = 2;          // sampling interval, whole seconds as the usage tool takes it
  double quitGraceSeconds = 10;     // how long a quit may take before it counts as refused
  std::optional<std::string> usageTool;  // the usage tool's path (default: next to vantry)
  std::optional<std::string> dishAddress;  // where the dish answers (default: its standard address)
  bool dashboard = true;            // serve the local web dashboard
  int dashboardPort = 0;            // its port on 127.0.0.1; 0 picks a free one
};

// Runs until told to stop; exit status 0 after a clean shutdown, 1 when the files are
// held by another instance or cannot be opened.
int runCompanion(const Paths& paths, const RunOptions& options, std::ostream& out, std::ostream& err);

}  // namespace vantry
