// The dashboard's history answers on a database holding 90 days of usage for 1,000
// applications (each active six hours a day, a quarter of it on limited networks): the
// 90-day answer in total with every application's sums, one application's 90 days, and
// today's hours; each includes rereading the growing hours and writing the JSON text.
// Also the live view the companion builds for the page on every sample.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "dashboard/Dashboard.hpp"
#include "dashboard/UsageHistory.hpp"
#include "store/UsageStore.hpp"

namespace {

using vantry::AppKey;
using vantry::Calendar;
using vantry::Date;
using vantry::UsageDelta;
using vantry::UsageHistory;
using vantry::UsageStore;

constexpr int kApps = 1000;
constexpr int kDays = 90;
constexpr int kActiveHours = 6;
constexpr double kNow = 1'750'000'000;  // June 2025

std::string appID(int index) { return "com.bench.app" + std::to_string(index); }

struct Database {
  std::filesystem::path folder;
  std::filesystem::path file;
  Database() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vantry-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    folder = pattern;
    file = folder / "usage.sqlite";
    UsageStore store(file);
    const double firstHour = kNow - kDays * 86400.0;
    for (int hour = 0; hour < kDays * 24; ++hour) {
      std::vector<UsageDelta> deltas;
      for (int app = 0; app < kApps; ++app) {
        // Each application is active in its own six hours of the day.
        if ((hour + app) % 24 >= kActiveHours) continue;
        deltas.push_back({AppKey{appID(app), "App " + std::to_string(app), false, std::nullopt},
                          static_cast<std::uint64_t>(1000 + app * 7 + hour), static_cast<std::uint64_t>(100 + hour)});
      }
      store.add(deltas, Date(firstHour + hour * 3600.0), hour % 4 == 0);
    }
  }
  ~Database() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
};

Database& database() {
  static Database shared;
  return shared;
}

UsageHistory& warmHistory() {
  static UsageHistory history(database().file, Calendar::utc());
  static bool warmed = (history.daily(Date(kNow), kDays, std::nullopt), true);
  (void)warmed;
  return history;
}

void BM_HistoryAllApps90Days(benchmark::State& state) {
  UsageHistory& history = warmHistory();
  for (auto _ : state) {
    benchmark::DoNotOptimize(history.daily(Date(kNow), kDays, std::nullopt).dump());
  }
}
BENCHMARK(BM_HistoryAllApps90Days)->Unit(benchmark::kMillisecond);

void BM_HistoryOneApp90Days(benchmark::State& state) {
  UsageHistory& history = warmHistory();
  for (auto _ : state) {
    benchmark::DoNotOptimize(history.daily(Date(kNow), kDays, appID(500)).dump());
  }
}
BENCHMARK(BM_HistoryOneApp90Days)->Unit(benchmark::kMillisecond);

void BM_HistoryTodayByHour(benchmark::State& state) {
  UsageHistory& history = warmHistory();
  for (auto _ : state) {
    benchmark::DoNotOptimize(history.hourly(Date(kNow), Date(kNow), std::nullopt).dump());
    benchmark::DoNotOptimize(history.hourly(Date(kNow), Date(kNow), appID(500)).dump());
  }
}
BENCHMARK(BM_HistoryTodayByHour)->Unit(benchmark::kMillisecond);

// The first answer after the companion starts reads the whole table once.
void BM_HistoryFirstAnswer(benchmark::State& state) {
  database();
  for (auto _ : state) {
    UsageHistory history(database().file, Calendar::utc());
    benchmark::DoNotOptimize(history.daily(Date(kNow), kDays, std::nullopt).dump());
  }
}
BENCHMARK(BM_HistoryFirstAnswer)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

namespace {

// What the companion's loop pays per sample for the dashboard (keeping a copy of the
// snapshot of 200 rows), and what one page's poll costs the listener (building the view).
void BM_LiveViewPublish(benchmark::State& state) {
  std::string pattern = (std::filesystem::temp_directory_path() / "vantry-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  const std::filesystem::path folder = pattern;
  vantry::Paths paths;
  paths.database = folder / "usage.sqlite";
  paths.configFile = folder / "config.json";
  vantry::Dashboard dashboard(paths, 0, Calendar::utc());
  vantry::PipelineSnapshot snapshot;
  for (int i = 0; i < 200; ++i) {
    vantry::AppRow row;
    row.id = appID(i);
    row.name = "App " + std::to_string(i);
    row.rate = 1000.0 * i;
    row.today = 1'000'000ULL * i;
    row.week = 7'000'000ULL * i;
    snapshot.rows.push_back(row);
  }
  vantry::ViewContext context;
  context.planLines = {"Home: 12.3 of 100 GB, resets in 12 days"};
  const std::optional<vantry::PlanSnapshot> plans;
  const vantry::Config config;
  for (auto _ : state) {
    dashboard.publish({snapshot, context, plans, config}, Date(kNow));
  }
  state.counters["pollMs"] = [&] {
    const auto start = std::chrono::steady_clock::now();
    constexpr int kPolls = 50;
    for (int i = 0; i < kPolls; ++i) benchmark::DoNotOptimize(dashboard.live().dump());
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / kPolls;
  }();
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}
BENCHMARK(BM_LiveViewPublish)->Unit(benchmark::kMillisecond);

}  // namespace
