// The platform's ProcessRunner: runs short children with spawnProcess(), each the leader
// of a process group of its own, watched on an Asio event loop. start() holds no thread
// while its child runs: the child's exit (its pidfd), its pipes and its deadline are
// events on `loop`. A child that outlives its deadline answers timedOut at once; its group
// is sent SIGTERM, and SIGKILL once the child has ended or after `killGrace`, whichever
// comes first, and the child is reaped on the loop. Destroying the runner leaves the
// children it started to the loop; a child still running when the loop itself goes is
// left running.
#pragma once

#include <chrono>

#include <asio/io_context.hpp>

#include "support/ProcessLauncher.hpp"

namespace vantry {

class SpawnRunner final : public ProcessRunner {
 public:
  static constexpr std::chrono::steady_clock::duration kKillGrace = std::chrono::seconds(5);

  // `loop` must outlive the runner; run()'s children that outlive their deadline are
  // collected whenever it runs, and start()'s whole runs happen on it.
  explicit SpawnRunner(asio::io_context& loop, std::chrono::steady_clock::duration killGrace = kKillGrace);
  ~SpawnRunner() override;
  SpawnRunner(const SpawnRunner&) = delete;
  SpawnRunner& operator=(const SpawnRunner&) = delete;

  // Waits on the calling thread; on the loop's own thread it holds up the loop meanwhile
  // (for start-up work before the loop runs).
  ChildRun run(const std::vector<std::string>& argv, std::chrono::steady_clock::time_point deadline,
               std::size_t standardErrorLimit) override;
  // `onEnded` runs on `loop`, on a strand of the child's own.
  void start(const std::vector<std::string>& argv, std::chrono::steady_clock::time_point deadline,
             std::size_t standardErrorLimit, Ended onEnded) override;

 private:
  class Watch;
  asio::io_context& loop_;
  const std::chrono::steady_clock::duration killGrace_;
};

}  // namespace vantry
