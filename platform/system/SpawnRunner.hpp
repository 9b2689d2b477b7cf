// The platform's ProcessRunner: runs short children with spawnProcess(). Children that
// outlive their deadline are sent SIGTERM, then drained and reaped on a thread of the
// runner's own, which destruction stops without waiting for them (they are left running).
#pragma once

#include <memory>

#include "support/ProcessLauncher.hpp"

namespace vantry {

class SpawnRunner final : public ProcessRunner {
 public:
  SpawnRunner();
  ~SpawnRunner() override;
  SpawnRunner(const SpawnRunner&) = delete;
  SpawnRunner& operator=(const SpawnRunner&) = delete;

  ChildRun run(const std::vector<std::string>& argv, std::chrono::steady_clock::time_point deadline,
               std::size_t standardErrorLimit) override;

 private:
  class Lingering;
  std::unique_ptr<Lingering> lingering_;  // children that outlived their deadline
};

}  // namespace vantry
