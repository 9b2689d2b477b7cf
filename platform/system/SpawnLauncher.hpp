// The platform's ProcessLauncher: starts read children with spawnProcess() on a plain
// pipe, in a process group of their own, with SIGTERM as their parent-death signal, and
// background children in a session of their own. Stateless; any thread.
#pragma once

#include "support/ProcessLauncher.hpp"

namespace vantry {

class SpawnLauncher final : public ProcessLauncher {
 public:
  std::unique_ptr<ChildProcess> launch(const std::vector<std::string>& argv) override;
  std::unique_ptr<BackgroundChild> startBackground(const std::vector<std::string>& argv) override;
};

}  // namespace vantry
