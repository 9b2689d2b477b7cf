// Cost of the filter's hot path: one data piece through the flow table, and one new flow,
// with 1,000 applications and 100,000 watched flows.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "filter/FilterFlows.hpp"

namespace vantry {
namespace {

constexpr int kApps = 1000;
constexpr int kFlows = 100'000;

FlowID flowID(std::uint32_t n) {
  // Spread like random UUIDs, so the hash sees realistic keys.
  std::mt19937_64 mix(n);
  FlowID id{};
  for (std::size_t i = 0; i < id.size(); i += 8) {
    std::uint64_t word = mix();
    std::memcpy(id.data() + i, &word, 8);
  }
  return id;
}

std::string appName(int n) { return "com.example.app" + std::to_string(n); }
std::string bundlePath(int n) { return "/Applications/Example App " + std::to_string(n) + ".app"; }

enum class Identities { fixed, reworked };

// A table with a fresh policy naming a third of the applications as slowed (the rest are
// unlisted and metered the same way), a burst large enough that pieces pass, and
// kFlows watched flows spread over kApps applications.
struct Table {
  FilterFlows flows;
  std::vector<FlowID> ids;
  std::vector<std::uint32_t> order;  // a shuffled visiting order over the flows
  std::vector<FlowID> visits;        // ids[order[i]], read in sequence so that fetching
                                     // the next identifier costs the loop nothing

  explicit Table(Identities identities) {
    FilterPolicy policy;
    policy.active = true;
    policy.burstBytes = 1ull << 62;
    for (int app = 0; app < kApps; app += 3) policy.choices[appName(app)] = AppChoice::slow;
    if (identities == Identities::reworked) {
      for (int app = 0; app < kApps; ++app) policy.idsByPath[bundlePath(app)] = appName(app);
    }
    flows.setPolicy(policy, 1);
    for (std::uint32_t n = 0; n < kFlows; ++n) {
      int app = static_cast<int>(n % kApps);
      FlowFacts facts;
      facts.appID = appName(app);
      std::optional<FlowIdentity> identity;
      if (identities == Identities::reworked) {
        identity = FlowIdentity{bundlePath(app) + "/Contents/MacOS/Example", std::nullopt};
      }
      ids.push_back(flowID(n));
      flows.newFlow(ids.back(), facts, identity, 1);
    }
    order.resize(kFlows);
    for (std::uint32_t n = 0; n < kFlows; ++n) order[n] = n;
    std::shuffle(order.begin(), order.end(), std::mt19937(7));
    for (auto n : order) visits.push_back(ids[n]);
  }
};

// Pieces visit `activeFlows` of the table's flows in turn: all 100,000 in shuffled order
// (every piece is on a flow whose slot has left the cache: the worst case), or a working
// set of simultaneously busy flows, as real traffic arrives.
void dataPieces(benchmark::State& state, Identities identities, std::size_t activeFlows) {
  Table table(identities);
  table.visits.resize(std::min(activeFlows, table.visits.size()));
  std::size_t next = 0;
  double now = 2;
  for (auto _ : state) {
    const FlowID& id = table.visits[next];
    next = next + 1 == table.visits.size() ? 0 : next + 1;
    now += 1e-6;
    auto verdict = table.flows.data(id, 16'384, true, false, now);
    benchmark::DoNotOptimize(verdict);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_FilterFlowsData(benchmark::State& state) {
  dataPieces(state, Identities::fixed, static_cast<std::size_t>(state.range(0)));
}
void BM_FilterFlowsDataReworkedIdentity(benchmark::State& state) {
  dataPieces(state, Identities::reworked, static_cast<std::size_t>(state.range(0)));
}

void newFlows(benchmark::State& state, Identities identities) {
  Table table(identities);
  std::vector<FlowFacts> facts(kApps);
  std::vector<std::optional<FlowIdentity>> identity(kApps);
  for (int app = 0; app < kApps; ++app) {
    facts[app].appID = appName(app);
    if (identities == Identities::reworked) {
      identity[app] = FlowIdentity{bundlePath(app) + "/Contents/MacOS/Example", std::nullopt};
    }
  }
  std::size_t next = 0;
  double now = 2;
  for (auto _ : state) {
    // Re-opening an existing identifier replaces its record, so the table stays at kFlows.
    std::uint32_t n = table.order[next];
    next = next + 1 == table.order.size() ? 0 : next + 1;
    now += 1e-6;
    auto decision = table.flows.newFlow(table.ids[n], facts[n % kApps], identity[n % kApps], now);
    benchmark::DoNotOptimize(decision);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_FilterFlowsNewFlow(benchmark::State& state) { newFlows(state, Identities::fixed); }
void BM_FilterFlowsNewFlowReworkedIdentity(benchmark::State& state) {
  newFlows(state, Identities::reworked);
}

// Argument: how many of the 100,000 watched flows carry the pieces.
BENCHMARK(BM_FilterFlowsData)->Arg(kFlows)->Arg(256);
BENCHMARK(BM_FilterFlowsDataReworkedIdentity)->Arg(kFlows)->Arg(256);
BENCHMARK(BM_FilterFlowsNewFlow);
BENCHMARK(BM_FilterFlowsNewFlowReworkedIdentity);

}  // namespace
}  // namespace vantry
