// Runs a short-lived helper program (systemctl --user) and collects what it prints.
// Stateless; any thread. The child never outlives the call.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/system/Spawn.hpp"  // findProgram

namespace vantry {

struct CommandResult {
  int exitStatus = -1;  // the exit status, or -1 when it died of a signal or timed out
  std::string output;   // standard output (at most 1 MB is kept)
};

// Runs `arguments` (program path or name first, looked up in PATH) with standard input and
// standard error on /dev/null. Returns absent when it cannot be started; a child still
// running after `timeoutSeconds` is killed and answers exit status -1.
std::optional<CommandResult> runCommand(const std::vector<std::string>& arguments,
                                        double timeoutSeconds);

}  // namespace vantry
