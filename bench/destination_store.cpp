// Recording one sampling interval's destinations: 1,000 applications with 20 destinations
// each, every one of them busy in every interval (the worst case: each interval adds to
// all 20,000 rows of the hour), and a usual interval of 20 busy applications with 5
// destinations each on the same full hour. The time is the store's work per interval.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "BenchFolder.hpp"
#include "store/DestinationHistory.hpp"
#include "store/UsageStore.hpp"

namespace {

using vantry::Date;
using vantry::DestinationDelta;
using vantry::DestinationHistory;
using vantry::UsageStore;

constexpr int kApps = 1000;
constexpr int kHosts = 20;
constexpr double kNow = 1'750'000'000;


std::vector<DestinationDelta> deltas(int apps, int hosts) {
  std::vector<DestinationDelta> list;
  for (int app = 0; app < apps; ++app) {
    for (int host = 0; host < hosts; ++host) {
      list.push_back({"com.bench.app" + std::to_string(app), "host" + std::to_string(host) + ".example.test",
                      1500, 200});
    }
  }
  return list;
}

void sample(benchmark::State& state, int apps, int hosts) {
  BenchFolder folder;
  UsageStore store(folder.path / "usage.sqlite");
  DestinationHistory history(store);
  // The hour is full before timing starts.
  history.add(deltas(kApps, kHosts), Date(kNow), false);
  history.flush();
  const auto interval = deltas(apps, hosts);
  for (auto _ : state) history.add(interval, Date(kNow), false);
  state.counters["waiting"] = static_cast<double>(history.waiting());
  state.counters["rows"] = static_cast<double>(interval.size());
}

void BM_EveryDestinationOfAThousandApps(benchmark::State& state) { sample(state, kApps, kHosts); }
void BM_UsualInterval(benchmark::State& state) { sample(state, 20, 5); }

BENCHMARK(BM_EveryDestinationOfAThousandApps)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UsualInterval)->Unit(benchmark::kMillisecond);

}  // namespace
