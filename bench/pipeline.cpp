// One sample block of 300 processes over 150 applications through the whole pipeline, on
// a store that already holds 90 days of hourly history for every application.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <map>

#include "ForeignWriter.hpp"
#include "IdleEnforcement.hpp"
#include "Pipeline.hpp"
#include "enforcement/RuleEngine.hpp"
#include "sampling/AppAttribution.hpp"
#include "store/UsageStore.hpp"

namespace vantry {
namespace {

// Times a block of samples through Pipeline::handle, then the store's write and its totals
// separately. The benchmarks open their own UsageStore on one shared database, which the first
// call of history() fills, so whatever an earlier benchmark or repetition writes there is still
// present for the next. TableSource invents the process table by arithmetic, and the clock is set
// by hand, so neither the machine's processes nor the real date shape the workload.
constexpr int kApps = 150;
constexpr int kProcesses = 300;

std::string bundlePath(int app) { return "/Applications/App" + std::to_string(app) + ".app"; }
std::string bundleID(int app) { return "com.example.app" + std::to_string(app); }

class TableSource final : public ProcessInfoSource {
 public:
  std::vector<std::int32_t> allPids() const override {
    std::vector<std::int32_t> pids;
    for (int pid = 1000; pid < 1000 + kProcesses; ++pid) pids.push_back(pid);
    return pids;
  }
  std::optional<std::string> executablePath(std::int32_t pid) const override {
    // Pids wrap around the applications, which gives each one two processes: 1001 and 1151 both
    // yield app 1.
    const int app = (pid - 1000) % kApps;
    return bundlePath(app) + "/Contents/MacOS/Proc" + std::to_string(pid);
  }
  std::optional<std::int32_t> responsiblePid(std::int32_t) const override { return std::nullopt; }
  std::optional<std::uint32_t> ownerUid(std::int32_t) const override { return 1000; }
  std::optional<BundleInfo> bundleInfo(const std::string& appPath) const override {
    // "/Applications/App<n>.app"
    const auto digits = appPath.substr(17, appPath.size() - 17 - 4);
    // Works only for paths built by bundlePath(): "/Applications/App42.app" has 23 characters, so
    // 23 - 17 - 4 = 2 are kept, "42". Without a number there, std::stoi throws.
    return BundleInfo{bundleID(std::stoi(digits)), "App " + digits};
  }
};

// A store file with 90 days of hourly rows for every application, made once per process.
struct History {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("vantry-bench-" + std::to_string(getpid()));
  Calendar calendar = *Calendar::make("Europe/Berlin");
  // Members are initialised in declaration order, so calendar must stay above start.
  Date start = *calendar.midnight(2026, 3, 10) + 12 * 3600.0;

  History() {
    // A directory left by an earlier process with the same pid would otherwise add its rows to
    // this history.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    UsageStore store(dir / "usage.sqlite");
    // Runs from 2160 hours before start to one hour before it, oldest first, leaving the hour of
    // start itself unfilled. Every third hour is restricted, 720 in all.
    for (int h = 90 * 24; h > 0; --h) store.add(hourOfTraffic(), start - h * 3600.0, h % 3 == 0);
  }
  ~History() { std::filesystem::remove_all(dir); }

  static std::vector<UsageDelta> hourOfTraffic() {
    std::vector<UsageDelta> hour;
    for (int app = 0; app < kApps; ++app) {
      hour.push_back({AppKey{bundleID(app), "App " + std::to_string(app), false, bundlePath(app)}, 1000, 2000});
    }
    return hour;
  }
};

// Each benchmark calls this before its timed loop, so the fill is never measured.
History& history() {
  static History shared;
  return shared;
}

void BM_HandleSamples(benchmark::State& state) {
  const auto& dir = history().dir;
  const Calendar calendar = history().calendar;
  const Date start = history().start;

  auto clock = std::make_shared<ManualClock>(start);
  auto attribution = std::make_shared<AppAttribution>(std::make_shared<TableSource>());
  auto store = std::make_shared<UsageStore>(dir / "usage.sqlite");
  auto control = std::make_shared<IdleControl>();
  auto ledger = std::make_shared<PauseLedger>(dir / "ledger", control, getpid(), nullptr);
  auto engine = std::make_shared<RuleEngine>(control, ledger, std::make_shared<IdleSteps>(), 10, nullptr);
  Config config;
  // Blocks apps 0, 10, up to 140: 15 of the 150.
  for (int app = 0; app < kApps; app += 10) {
    config.rules[bundleID(app)] = AppRule(LimitAction::block, true, {}, {}, {});
  }
  Pipeline pipeline(attribution, store, engine, config, clock, {}, std::nullopt,
                    [calendar] { return calendar; });
  pipeline.setManual(true);

  std::vector<ProcessSample> block;
  for (int pid = 1000; pid < 1000 + kProcesses; ++pid) {
    block.push_back({pid, "Proc" + std::to_string(pid), 1500, 700});
  }
  for (auto _ : state) {
    // Simulated time moves two seconds per block however long the block takes, so 1800 iterations
    // cross into the next hour.
    clock->advance(2);
    auto snapshot = pipeline.handle(block);
    benchmark::DoNotOptimize(snapshot);
  }
  // Items are process samples, not blocks: 10 iterations count as 3000.
  state.SetItemsProcessed(state.iterations() * kProcesses);
  pipeline.shutdown();
}
BENCHMARK(BM_HandleSamples)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// The two store steps of a block on their own: recording 150 deltas, and the totals.
// Inside handle(samples:) the totals are mostly answered from what the store keeps.
void BM_RecordBlock(benchmark::State& state) {
  UsageStore store(history().dir / "usage.sqlite");
  const auto deltas = History::hourOfTraffic();
  // The deltas are built once outside the loop and go to the same hour on each pass, so only add()
  // is timed.
  for (auto _ : state) store.add(deltas, history().start, true);
}
BENCHMARK(BM_RecordBlock)->Unit(benchmark::kMillisecond);

// The totals with every query really run: another connection writes before each run.
void BM_Totals(benchmark::State& state) {
  UsageStore store(history().dir / "usage.sqlite");
  ForeignWriter other(history().dir / "usage.sqlite");
  for (auto _ : state) {
    other.touchUntimed(state);
    benchmark::DoNotOptimize(Totals::compute(store, history().start, history().calendar));
  }
}
BENCHMARK(BM_Totals)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vantry
