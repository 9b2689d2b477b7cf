// Cost of one data callback through the extension's provider: engine lock, flow table,
// verdict and tally, for TCP pieces of watched flows, with 1,000 applications and
// 100,000 watched flows.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <random>
#include <vector>

#include "FilterProvider.hpp"
#include "platform/contentfilter/LinuxFlowDescriber.hpp"

namespace vantry {
namespace {

constexpr int kApps = 1000;
constexpr int kFlows = 100'000;

// Every process runs one of the applications' programs as a user in a login session.
class AppPrograms final : public ProcessInfoSource {
 public:
  std::vector<std::int32_t> allPids() const override { return {}; }
  std::optional<std::string> executablePath(std::int32_t pid) const override {
    return "/opt/apps/app" + std::to_string(pid % kApps);
  }
  std::optional<std::int32_t> responsiblePid(std::int32_t) const override { return std::nullopt; }
  std::optional<std::uint32_t> ownerUid(std::int32_t) const override { return 1000; }
  std::optional<BundleInfo> bundleInfo(const std::string&) const override { return std::nullopt; }
  bool isSystemService(std::int32_t) const override { return false; }
};

// Drops the work it is given, so nothing scheduled through it runs during the timed loop.
class NoQueue final : public SerialQueue {
 public:
  void schedule(double, std::function<void()>) override {}
};

class FixedUptime final : public UptimeClock {
 public:
  double now() const override { return 1000; }
};

void BM_ProviderTcpPiece(benchmark::State& state) {
  FixedUptime uptime;
  NoQueue queue;
  FilterEngine engine(uptime, queue);
  auto programs = std::make_shared<AppPrograms>();
  LinuxFlowDescriber describer(programs);
  auto log = std::make_shared<spdlog::logger>("bench");  // no sinks: debug lines cost nothing
  log->set_level(spdlog::level::info);
  auto provider = std::make_shared<FilterProvider>(engine, describer, log);

  FilterPolicy policy;
  policy.active = true;
  policy.burstBytes = 1ull << 62;
  for (int app = 0; app < kApps; app += 3) {
    policy.choices["proc:app" + std::to_string(app)] = AppChoice::slow;
  }
  engine.apply(policy);

  std::vector<std::shared_ptr<FilterFlow>> flows;
  std::mt19937_64 random(3);
  for (int n = 0; n < kFlows; ++n) {
    auto flow = std::make_shared<FilterFlow>();
    for (std::size_t i = 0; i < 16; i += 8) {
      std::uint64_t word = random();
      std::memcpy(flow->identifier.data() + i, &word, 8);
    }
    flow->origin = FlowOrigin{n + 1, 1000u, "0::/user.slice/user-1000.slice/session-2.scope\n",
                              programs->executablePath(n + 1), 1};
    flow->isSocketFlow = true;
    flow->socketProtocol = IPPROTO_TCP;
    flow->remoteFlowEndpoint = IPv4Endpoint{{93, 184, 216, 34}, 443};
    provider->handleNewFlow(flow);
    flows.push_back(std::move(flow));
  }
  std::shuffle(flows.begin(), flows.end(), std::mt19937(7));
  flows.resize(static_cast<std::size_t>(state.range(0)));

  std::vector<std::uint8_t> piece(16'384);
  std::size_t next = 0;
  for (auto _ : state) {
    auto verdict = provider->handleOutboundData(flows[next], 0, piece);
    benchmark::DoNotOptimize(verdict);
    next = next + 1 == flows.size() ? 0 : next + 1;
  }
  state.SetItemsProcessed(state.iterations());
}

// Argument: how many of the watched flows carry the pieces.
BENCHMARK(BM_ProviderTcpPiece)->Arg(kFlows)->Arg(256);

}  // namespace
}  // namespace vantry
