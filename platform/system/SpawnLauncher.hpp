// The platform's ProcessLauncher: starts children with spawnProcess() on a plain pipe, in
// a process group of their own, with SIGTERM as their parent-death signal. Stateless; any
// thread.
#pragma once

#include "support/ProcessLauncher.hpp"

namespace vantry {

class SpawnLauncher final : public ProcessLauncher {
 public:
  std::unique_ptr<ChildProcess> launch(const std::vector<std::string>& argv) override;
};

}  // namespace vantry
