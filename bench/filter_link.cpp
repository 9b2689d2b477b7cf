// Cost of one policy push from the companion's link to the filter's control service, over
// the kept connection against a new connection per push (what a one-shot client pays),
// with a policy of 100 applications' choices. CPU is the whole process's: the link's thread and
// the service's as well as the caller's.
#include <benchmark/benchmark.h>

#include "BenchFolder.hpp"
#include "ControlService.hpp"
#include "cli/FilterLink.hpp"
#include "platform/control/ControlClient.hpp"
#include "platform/system/Uptime.hpp"

namespace vantry {
namespace {

class AdmitAll final : public PeerRequirement {
 public:
  bool admits(const PeerCredentials&) const override { return true; }
};

FilterPolicy hundredApps() {
  FilterPolicy policy;
  policy.active = true;
  for (int app = 0; app < 100; ++app) {
    policy.choices["proc:app" + std::to_string(app)] = app % 2 == 0 ? AppChoice::slow : AppChoice::block;
  }
  return policy;
}

struct Service {
  SystemUptime uptime;
  AsioSerialQueue resumeQueue{"bench.resume"};
  FilterEngine engine{uptime, resumeQueue};
  BenchFolder folder;
  std::unique_ptr<ControlService> service;
  Service() {
    ControlService::Options options;
    options.socketFolder = folder.path / "socket";
    options.version = "1";
    options.requirement = std::make_shared<AdmitAll>();
    auto log = std::make_shared<spdlog::logger>("bench");  // no sinks
    service = std::make_unique<ControlService>(engine, options, log);
    if (service->start().get()) std::abort();
  }
  ~Service() {
    service.reset();
    resumeQueue.stop();
  }
};

void BM_PushOverTheKeptConnection(benchmark::State& state) {
  Service filter;
  FilterLink link(filter.service->socketPath());
  const FilterPolicy policy = hundredApps();
  for (auto _ : state) {
    if (!link.apply(policy)) state.SkipWithError("no answer");
  }
  state.counters["connections"] = static_cast<double>(link.connectionsOpened());
}
BENCHMARK(BM_PushOverTheKeptConnection)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime()->UseRealTime();

void BM_PushOverANewConnectionEachTime(benchmark::State& state) {
  Service filter;
  ControlClient client(filter.service->socketPath(), 2);
  const FilterPolicy policy = hundredApps();
  for (auto _ : state) {
    if (!std::holds_alternative<FilterStatus>(client.push(policy))) state.SkipWithError("no answer");
  }
}
BENCHMARK(BM_PushOverANewConnectionEachTime)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace
}  // namespace vantry
