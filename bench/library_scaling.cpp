// How the library's per-interval cost grows with the number of applications: one sample
// block through the whole pipeline, its store write on its own, and the week's totals, at
// 1, 100 and 1,000 applications, each on a store holding 90 days of hourly history for
// every application.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "IdleEnforcement.hpp"
#include "ForeignWriter.hpp"
#include "Pipeline.hpp"
#include "enforcement/RuleEngine.hpp"
#include "sampling/AppAttribution.hpp"
#include "store/UsageStore.hpp"

namespace vantry {
namespace {

constexpr int kProcessesPerApp = 2;
constexpr int kDays = 90;
constexpr int kFirstPid = 1000;

std::string bundlePath(int app) { return "/Applications/App" + std::to_string(app) + ".app"; }
std::string bundleID(int app) { return "com.example.app" + std::to_string(app); }

// Every pid from kFirstPid on belongs to an application bundle, two processes per app.
class TableSource final : public ProcessInfoSource {
 public:
  explicit TableSource(int apps) : apps_(apps) {}
  std::vector<std::int32_t> allPids() const override {
    std::vector<std::int32_t> pids;
    for (int pid = kFirstPid; pid < kFirstPid + apps_ * kProcessesPerApp; ++pid) pids.push_back(pid);
    return pids;
  }
  std::optional<std::string> executablePath(std::int32_t pid) const override {
    return bundlePath((pid - kFirstPid) % apps_) + "/Contents/MacOS/Proc" + std::to_string(pid);
  }
  std::optional<std::int32_t> responsiblePid(std::int32_t) const override { return std::nullopt; }
  std::optional<std::uint32_t> ownerUid(std::int32_t) const override { return 1000; }
  std::optional<BundleInfo> bundleInfo(const std::string& appPath) const override {
    const auto digits = appPath.substr(17, appPath.size() - 17 - 4);  // "/Applications/App<n>.app"
    return BundleInfo{bundleID(std::stoi(digits)), "App " + digits};
  }

 private:
  int apps_;
};

// One store file per application count, holding a row per app and hour (a third of the
// hours restricted) for the 90 days before `now`. SQLite writes the rows itself, in the
// hour-by-hour order the store really fills in. Removed when the program ends.
class Histories {
 public:
  Histories() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vantry-scaling-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
  }
  ~Histories() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  const Calendar calendar = *Calendar::make("Europe/Berlin");
  const Date now = *calendar.midnight(2026, 3, 10) + 12 * 3600.0;

  // The database for `apps` applications, filled on first use.
  std::filesystem::path forApps(int apps) {
    auto found = paths_.find(apps);
    if (found != paths_.end()) return found->second;
    const auto path = dir_ / ("apps-" + std::to_string(apps) + ".sqlite");
    { UsageStore create(path); }
    fill(path, apps);
    paths_.emplace(apps, path);
    return path;
  }

 private:
  void fill(const std::filesystem::path& path, int apps) const {
    const long long lastHour = static_cast<long long>(now.seconds / 3600) * 3600;
    const long long firstHour = lastHour - kDays * 24 * 3600;
    const std::string upTo = std::to_string(apps - 1);
    const std::string sql =
        "BEGIN;"
        "WITH RECURSIVE apps(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM apps WHERE n < " + upTo +
        "), hours(h) AS (SELECT 0 UNION ALL SELECT h + 1 FROM hours WHERE h < " + std::to_string(kDays * 24 - 1) +
        ") INSERT INTO usage SELECT 'com.example.app' || n, " + std::to_string(firstHour) +
        " + h * 3600, h % 3 = 0, 1000 + n, 2000 + h FROM apps, hours ORDER BY h, n;"
        "WITH RECURSIVE apps(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM apps WHERE n < " + upTo +
        ") INSERT INTO apps(app_id, name, is_system) SELECT 'com.example.app' || n, 'App ' || n, 0 FROM apps;"
        "COMMIT;";
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK ||
        sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "history fill failed: %s\n", sqlite3_errmsg(db));
      std::abort();
    }
    sqlite3_close(db);
  }

  std::filesystem::path dir_;
  std::map<int, std::filesystem::path> paths_;
};

Histories& histories() {
  static Histories shared;
  return shared;
}

// One block per 2-second interval, every process of every app reporting traffic, on a
// manual limited session with every tenth app blocked. Every block also refreshes the
// day and week totals, as each sample block does.
void BM_HandleSamples(benchmark::State& state) {
  const int apps = static_cast<int>(state.range(0));
  const auto path = histories().forApps(apps);
  const Calendar calendar = histories().calendar;
  const std::filesystem::path ledgerDir = path.parent_path() / ("ledger-" + std::to_string(apps));

  auto clock = std::make_shared<ManualClock>(histories().now);
  auto attribution = std::make_shared<AppAttribution>(std::make_shared<TableSource>(apps));
  auto store = std::make_shared<UsageStore>(path);
  auto control = std::make_shared<IdleControl>();
  auto ledger = std::make_shared<PauseLedger>(ledgerDir, control, getpid(), nullptr);
  auto engine = std::make_shared<RuleEngine>(control, ledger, std::make_shared<IdleSteps>(), 10, nullptr);
  Config config;
  for (int app = 0; app < apps; app += 10) config.rules[bundleID(app)] = AppRule(LimitAction::block, true, {}, {}, {});
  Pipeline pipeline(attribution, store, engine, config, clock, {}, std::nullopt, [calendar] { return calendar; });
  pipeline.setManual(true);

  std::vector<ProcessSample> block;
  for (int pid = kFirstPid; pid < kFirstPid + apps * kProcessesPerApp; ++pid) {
    block.push_back({pid, "Proc" + std::to_string(pid), 1500, 700});
  }
  for (auto _ : state) {
    clock->advance(2);
    auto snapshot = pipeline.handle(block);
    benchmark::DoNotOptimize(snapshot);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(block.size()));
  state.counters["apps"] = apps;
  pipeline.shutdown();
}

// The store's share of a block on its own: one delta per application, recorded in the
// current hour in one transaction.
void BM_RecordBlock(benchmark::State& state) {
  const int apps = static_cast<int>(state.range(0));
  UsageStore store(histories().forApps(apps));
  std::vector<UsageDelta> deltas;
  for (int app = 0; app < apps; ++app) {
    deltas.push_back({AppKey{bundleID(app), "App " + std::to_string(app), false, bundlePath(app)}, 3000, 1400});
  }
  for (auto _ : state) store.add(deltas, histories().now, true);
  state.counters["apps"] = apps;
}

// The store's week query on its own: bytes per app over the last 7 x 24 hours. Another
// connection writes before each run, so the rows are really summed each time.
void BM_WeekTotals(benchmark::State& state) {
  const int apps = static_cast<int>(state.range(0));
  UsageStore store(histories().forApps(apps));
  ForeignWriter other(histories().forApps(apps));
  const Date since = histories().now - 7 * 86400.0;
  for (auto _ : state) {
    other.touchUntimed(state);
    auto totals = store.totals(since);
    benchmark::DoNotOptimize(totals);
  }
  state.counters["apps"] = apps;
}

// Everything a totals refresh reads: today and the week, all and restricted, and the
// known applications, each query really run (as on a store that another program wrote to).
void BM_TotalsRefresh(benchmark::State& state) {
  const int apps = static_cast<int>(state.range(0));
  UsageStore store(histories().forApps(apps));
  ForeignWriter other(histories().forApps(apps));
  for (auto _ : state) {
    other.touchUntimed(state);
    benchmark::DoNotOptimize(Totals::compute(store, histories().now, histories().calendar));
  }
  state.counters["apps"] = apps;
}

BENCHMARK(BM_HandleSamples)
    ->ArgName("apps")->Arg(1)->Arg(100)->Arg(1000)
    ->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_RecordBlock)
    ->ArgName("apps")->Arg(1)->Arg(100)->Arg(1000)
    ->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_WeekTotals)
    ->ArgName("apps")->Arg(1)->Arg(100)->Arg(1000)
    ->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_TotalsRefresh)
    ->ArgName("apps")->Arg(1)->Arg(100)->Arg(1000)
    ->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
}  // namespace vantry
