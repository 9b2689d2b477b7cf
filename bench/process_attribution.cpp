// What attributing every process of this machine costs: one runningApps() pass over the
// real process table, as the companion runs it every sampling interval, reading each
// process's executable, owner, control groups and Flatpak instance file.
#include <benchmark/benchmark.h>

#include <memory>

#include "sampling/AppAttribution.hpp"
#include "platform/process/SystemProcessInfoSource.hpp"

namespace {

void BM_RunningAppsOfThisMachine(benchmark::State& state) {
  vantry::AppAttribution attribution(std::make_shared<vantry::SystemProcessInfoSource>());
  std::size_t processes = 0;
  for (auto _ : state) {
    vantry::RunningApps running = attribution.runningApps();
    processes = 0;
    for (const auto& [id, pids] : running.pidsByApp) processes += pids.size();
    benchmark::DoNotOptimize(running);
  }
  state.counters["processes"] = static_cast<double>(processes);
}

}  // namespace

BENCHMARK(BM_RunningAppsOfThisMachine)->Unit(benchmark::kMillisecond);

namespace {

// The reads each pass did before processes were attributed to their units: the process
// list, executables and owners alone, for comparison.
void BM_PathsAndOwnersOfThisMachine(benchmark::State& state) {
  vantry::SystemProcessInfoSource source;
  for (auto _ : state) {
    for (std::int32_t pid : source.allPids()) {
      benchmark::DoNotOptimize(source.ownerUid(pid));
      benchmark::DoNotOptimize(source.executablePath(pid));
    }
  }
}

}  // namespace

BENCHMARK(BM_PathsAndOwnersOfThisMachine)->Unit(benchmark::kMillisecond);
