// The `vantry` command line: parses the arguments, runs one subcommand and turns every
// failure into a message and an exit status (0 done, 1 failed, 2 bad input). Call from
// the main thread.
#pragma once

#include <functional>
#include <ostream>

namespace CLI {
class App;
}

namespace vantry {

int runCommandLine(int argc, char** argv, std::ostream& out, std::ostream& err);

// Calls `use` with the whole command tree as runCommandLine builds it, nothing parsed and
// nothing run: for the manual page, the completions and their tests.
void withCommandTree(const std::function<void(const CLI::App&)>& use);

}  // namespace vantry
