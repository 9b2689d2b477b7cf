// Cost of the filter's hot path: one data piece through the flow table, and one new flow,
// with 1,000 applications and 100,000 or 1,000,000 watched flows. Each flow has the
// record the host keeps for it (a FilterFlow with its origin and remote end, on the
// heap as the host allocates it), and a piece starts from that record, as a piece does in
// the filter: the record is read for the flow's identifier, then the table is asked.
//
// BM_MemoryMiss measures, in the same run, one dependent read from memory that misses
// every cache (a pointer chase over 1 GiB), so that a piece's time can be read as a number
// of memory misses on this machine.
#include <benchmark/benchmark.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "filter/FilterFlows.hpp"
#include "platform/contentfilter/ContentFilter.hpp"

namespace vantry {
namespace {

constexpr int kApps = 1000;
constexpr int kFlows = 100'000;
constexpr int kManyFlows = 1'000'000;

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
// `count` watched flows spread over kApps applications, each with the host's record.
struct Table {
  FilterFlows flows;
  std::vector<FlowID> ids;
  std::vector<std::uint32_t> order;  // a shuffled visiting order over the flows
  std::vector<std::shared_ptr<FilterFlow>> visits;  // the host's records in that order

  explicit Table(Identities identities, int count = kFlows) {
    FilterPolicy policy;
    policy.active = true;
    policy.burstBytes = 1ull << 62;
    for (int app = 0; app < kApps; app += 3) policy.choices[appName(app)] = AppChoice::slow;
    if (identities == Identities::reworked) {
      for (int app = 0; app < kApps; ++app) policy.idsByPath[bundlePath(app)] = appName(app);
    }
    flows.setPolicy(policy, 1);
    std::vector<std::shared_ptr<FilterFlow>> records;
    for (std::uint32_t n = 0; n < static_cast<std::uint32_t>(count); ++n) {
      int app = static_cast<int>(n % kApps);
      FlowFacts facts;
      facts.appID = appName(app);
      std::optional<FlowIdentity> identity;
      if (identities == Identities::reworked) {
        identity = FlowIdentity{bundlePath(app) + "/Contents/MacOS/Example", std::nullopt};
      }
      ids.push_back(flowID(n));
      auto record = std::make_shared<FilterFlow>();
      record->identifier = ids.back();
      record->origin = FlowOrigin{static_cast<std::int32_t>(n + 1), 1000u, {}, bundlePath(app), 1};
      record->isSocketFlow = true;
      record->socketProtocol = IPPROTO_TCP;
      record->remoteFlowEndpoint = IPv4Endpoint{{93, 184, 216, 34}, 443};
      records.push_back(std::move(record));
      flows.newFlow(ids.back(), facts, identity, 1);
    }
    order.resize(ids.size());
    std::iota(order.begin(), order.end(), 0u);
    std::shuffle(order.begin(), order.end(), std::mt19937(7));
    for (auto n : order) visits.push_back(records[n]);
  }
};

// Pieces visit `activeFlows` of the table's flows in turn: all of them in shuffled order
// (every piece is on a flow whose record and slot have left the cache: the worst case),
// or a working set of simultaneously busy flows, as real traffic arrives.
void dataPieces(benchmark::State& state, Identities identities, int flows, std::size_t activeFlows) {
  Table table(identities, flows);
  table.visits.resize(std::min(activeFlows, table.visits.size()));
  std::size_t next = 0;
  double now = 2;
  for (auto _ : state) {
    const FilterFlow& record = *table.visits[next];
    next = next + 1 == table.visits.size() ? 0 : next + 1;
    now += 1e-6;
    auto verdict = table.flows.data(record.identifier, 16'384, true, false, now);
    benchmark::DoNotOptimize(verdict);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["flows"] = flows;
}

// Arguments: watched flows, and how many of them carry the pieces.
void BM_FilterFlowsData(benchmark::State& state) {
  dataPieces(state, Identities::fixed, static_cast<int>(state.range(0)), static_cast<std::size_t>(state.range(1)));
}
void BM_FilterFlowsDataReworkedIdentity(benchmark::State& state) {
  dataPieces(state, Identities::reworked, static_cast<int>(state.range(0)),
             static_cast<std::size_t>(state.range(1)));
}

// One read from memory that no cache holds: each 64-byte line of a 1 GiB buffer points to
// the next in one random cycle, so every read waits for the one before.
void BM_MemoryMiss(benchmark::State& state) {
  constexpr std::size_t kLineWords = 64 / sizeof(std::size_t);
  const std::size_t lines = (std::size_t{1} << 30) / 64;
  std::vector<std::size_t> memory(lines * kLineWords);
  std::vector<std::size_t> cycle(lines);
  std::iota(cycle.begin(), cycle.end(), std::size_t{0});
  std::shuffle(cycle.begin(), cycle.end(), std::mt19937_64(11));
  for (std::size_t i = 0; i < lines; ++i) memory[cycle[i] * kLineWords] = cycle[(i + 1) % lines] * kLineWords;
  std::size_t at = cycle[0] * kLineWords;
  for (auto _ : state) {
    at = memory[at];
    benchmark::DoNotOptimize(at);
  }
  state.SetItemsProcessed(state.iterations());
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

BENCHMARK(BM_MemoryMiss);
BENCHMARK(BM_FilterFlowsData)
    ->ArgNames({"flows", "busy"})
    ->Args({kFlows, kFlows})
    ->Args({kFlows, 256})
    ->Args({kManyFlows, kManyFlows})
    ->Args({kManyFlows, 256});
BENCHMARK(BM_FilterFlowsDataReworkedIdentity)->ArgNames({"flows", "busy"})->Args({kFlows, kFlows})->Args({kFlows, 256});
BENCHMARK(BM_FilterFlowsNewFlow);
BENCHMARK(BM_FilterFlowsNewFlowReworkedIdentity);

}  // namespace
}  // namespace vantry
