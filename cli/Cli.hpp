// The `vantry` command line: parses the arguments, runs one subcommand and turns every
// failure into a message and an exit status (0 done, 1 failed, 2 bad input). Call from
// the main thread.
#pragma once

#include <ostream>

namespace vantry {

int runCommandLine(int argc, char** argv, std::ostream& out, std::ostream& err);

}  // namespace vantry
