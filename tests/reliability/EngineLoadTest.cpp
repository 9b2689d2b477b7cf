// The filter engine under load from 16 threads at once: new flows and data pieces through
// the provider, policy pushes through the control handler, and status reads, on real
// queues and a real clock. Nothing may crash or race, and every held flow is resumed
// exactly once: by its timer or by the policy change that released it.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/null_sink.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "Child.hpp"
#include "ControlHandler.hpp"
#include "FilterEngine.hpp"
#include "FilterProvider.hpp"
#include "FakeProcesses.hpp"
#include "platform/contentfilter/LinuxFlowDescriber.hpp"
#include "platform/system/SerialQueue.hpp"
#include "platform/system/Uptime.hpp"

namespace vantry {
namespace {

using namespace std::chrono_literals;

// Seconds of load: 10 in a plain build, fewer under the sanitizers, which run many times
// slower; VANTRY_LOAD_SECONDS overrides both.
double loadSeconds() {
  if (const char* text = std::getenv("VANTRY_LOAD_SECONDS")) return std::atof(text);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return 4;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  return 4;
#endif
#endif
  return 10;
}

constexpr int kApps = 12;

// Every process is a program of one of a dozen applications.
std::shared_ptr<testing::FakeProcesses> dozenApplications() {
  auto processes = std::make_shared<testing::FakeProcesses>();
  for (int pid = 100; pid < 500; ++pid) {
    processes->processes[pid] = {"/home/someone/apps/app" + std::to_string(pid % kApps), 1000};
  }
  return processes;
}

// Counts pauses answered and resumptions performed, per flow.
class CountingHost final : public FlowHost {
 public:
  bool startSystemExtensionMode(ProviderFactory) override { return true; }
  void resumeFlow(const std::shared_ptr<FilterFlow>& flow, const DataVerdict&) override {
    std::lock_guard lock(mutex_);
    ++resumed_[flow->identifier];
  }
  void paused(const FlowID& id) {
    std::lock_guard lock(mutex_);
    ++paused_[id];
  }
  // Flows resumed more often than paused, and flows still waiting.
  std::pair<int, int> mismatches() const {
    std::lock_guard lock(mutex_);
    int extra = 0, waiting = 0;
    for (const auto& [id, count] : resumed_) {
      auto it = paused_.find(id);
      if (it == paused_.end() || count > it->second) ++extra;
    }
    for (const auto& [id, count] : paused_) {
      auto it = resumed_.find(id);
      if (it == resumed_.end() || it->second < count) ++waiting;
    }
    return {extra, waiting};
  }
  std::size_t pauses() const {
    std::lock_guard lock(mutex_);
    return paused_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::map<FlowID, int> paused_;   // guarded by mutex_
  std::map<FlowID, int> resumed_;  // guarded by mutex_
};

FlowID flowID(std::uint64_t n) {
  FlowID id{};
  for (int i = 0; i < 8; ++i) id[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
  id[0] = 0x10;
  return id;
}

std::string policyJSON(std::mt19937& random) {
  FilterPolicy policy;
  policy.active = random() % 8 != 0;
  for (int app = 0; app < kApps; ++app) {
    const auto pick = random() % 4;
    if (pick == 0) policy.choices["proc:app" + std::to_string(app)] = AppChoice::block;
    if (pick == 1 || pick == 2) policy.choices["proc:app" + std::to_string(app)] = AppChoice::slow;
  }
  if (random() % 3 == 0) policy.frontAppID = "proc:app" + std::to_string(random() % kApps);
  policy.burstBytes = 20'000 + random() % 200'000;
  policy.slowBytesPerSecond = 5'000 + random() % 50'000;
  if (random() % 50 == 0) return "{\"active\": tru";  // now and then an unreadable push
  return policy.toJSON();
}

TEST(EngineLoad, SixteenThreadsOfFlowsDataPoliciesAndStatusReads) {
  SystemUptime uptime;
  AsioSerialQueue resumeQueue("com.harrowfen.vantry.filter.resume");
  FilterEngine engine(uptime, resumeQueue);
  auto processes = dozenApplications();
  LinuxFlowDescriber describer(processes);
  auto log = std::make_shared<spdlog::logger>("load", std::make_shared<spdlog::sinks::null_sink_mt>());
  log->set_level(spdlog::level::debug);  // the debug lines are formatted, then dropped
  CountingHost host;
  auto provider = std::make_shared<FilterProvider>(engine, describer, log);
  provider->attach(&host);
  auto summaries = std::make_shared<PolicySummaryLog>();

  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(loadSeconds());
  std::atomic<std::uint64_t> nextFlow{1};
  std::atomic<std::uint64_t> pieces{0}, pushes{0}, reads{0}, newFlows{0};
  std::atomic<bool> statusUnreadable{false};
  std::vector<std::thread> threads;
  // The load lasts its seconds and, on a machine too slow for that, until it has sent a
  // thousand pieces (two minutes more at most, an outer limit).
  const auto limit = end + std::chrono::seconds(120);
  auto loading = [&] {
    const auto now = std::chrono::steady_clock::now();
    return now < limit && (now < end || pieces.load() <= 1000);
  };

  for (int t = 0; t < 10; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(1000 + t);
      std::vector<std::uint8_t> bytes(65536, 0x5A);
      while (loading()) {
        auto flow = std::make_shared<FilterFlow>();
        flow->identifier = flowID(nextFlow++);
        const int pid = 100 + static_cast<int>(random() % 400);
        flow->origin = FlowOrigin{pid, 1000u, "0::/user.slice/user-1000.slice/session-2.scope\n",
                                  processes->executablePath(pid), 1};
        flow->isSocketFlow = true;
        const bool udp = random() % 4 == 0;
        flow->socketProtocol = udp ? IPPROTO_UDP : IPPROTO_TCP;
        flow->remoteFlowEndpoint = IPv4Endpoint{{93, 184, 216, 34}, static_cast<std::uint16_t>(udp ? 443 : 8443)};
        ++newFlows;
        const auto verdict = provider->handleNewFlow(flow);
        if (verdict.kind != NewFlowVerdict::Kind::filterData) continue;
        const int count = 1 + static_cast<int>(random() % 40);
        for (int i = 0; i < count; ++i) {
          const std::size_t size = random() % 5 == 0 ? 0 : random() % bytes.size();
          const std::span<const std::uint8_t> piece(bytes.data(), size);
          const auto answer = random() % 2 ? provider->handleInboundData(flow, 0, piece)
                                           : provider->handleOutboundData(flow, 0, piece);
          ++pieces;
          if (answer.kind == DataVerdict::Kind::pause) {
            host.paused(flow->identifier);
            break;  // a paused flow delivers nothing more until it is resumed
          }
          if (answer.kind != DataVerdict::Kind::passPeek) break;
        }
        if (random() % 3 == 0) {
          provider->handleInboundDataComplete(flow);
          provider->handleOutboundDataComplete(flow);
        }
      }
    });
  }
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(2000 + t);
      ControlHandler handler(engine, summaries, log);
      while (loading()) {
        handler.applyWithPolicy(policyJSON(random), [&](std::string status) {
          if (!std::holds_alternative<FilterStatus>(FilterStatus::fromJSON(status))) statusUnreadable = true;
        });
        ++pushes;
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
      }
    });
  }
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      while (loading()) {
        const auto status = engine.status();
        engine.withState([](FilterEngine::State& state) { return state.resumes.size(); });
        if (!std::holds_alternative<FilterStatus>(FilterStatus::fromJSON(status.toJSON()))) statusUnreadable = true;
        ++reads;
      }
    });
  }
  ASSERT_EQ(threads.size(), 16u);
  for (auto& thread : threads) thread.join();

  // An inactive policy releases every remaining hold; they resume 0.05 s later.
  ControlHandler(engine, summaries, log).applyWithPolicy(FilterPolicy::inactive().toJSON(), [](std::string) {});
  EXPECT_TRUE(testing::eventually([&] { return host.mismatches().second == 0; }, 60s));
  resumeQueue.stop();

  std::cout << "[ load     ] " << newFlows << " flows, " << pieces << " pieces, " << host.pauses() << " holds, "
            << pushes << " pushes, " << reads << " status reads\n";
  const auto [extra, waiting] = host.mismatches();
  EXPECT_EQ(extra, 0) << "flows resumed more often than held";
  EXPECT_EQ(waiting, 0) << "held flows never resumed";
  EXPECT_EQ(engine.withState([](FilterEngine::State& state) { return state.resumes.size(); }), 0u);
  EXPECT_FALSE(statusUnreadable);
  EXPECT_GT(host.pauses(), 0u) << "the load never held a flow";
  EXPECT_GT(pieces.load(), 1000u);
}

}  // namespace
}  // namespace vantry
