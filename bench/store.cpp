// Recording one sampling interval and reading a week's totals (hourly rows for the
// partial first day, the daily sums for the rest) on a database the size of
// 90 days of hourly rows for 500 applications.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "BenchFolder.hpp"
#include "ForeignWriter.hpp"
#include "store/UsageStore.hpp"

namespace {

using vantry::AppKey;
using vantry::Date;
using vantry::UsageDelta;
using vantry::UsageStore;

constexpr int kApps = 500;
constexpr int kDays = 90;
constexpr double kNow = 1'750'000'000;  // June 2025

std::string appID(int index) { return "com.bench.app" + std::to_string(index); }


BenchFolder& folder() {
  static BenchFolder instance;
  return instance;
}

enum class RowOrder { byHour, byApp };

// Fills usage with one row per app and hour for 90 days, written by SQLite itself. The
// store really fills hour by hour (every interval writes all active apps); rows written
// app by app sit closer together per app and show the other extreme.
void fillHistory(const std::filesystem::path& path, RowOrder order) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  const long long firstHour = static_cast<long long>(kNow / 3600 - kDays * 24) * 3600;
  const std::string sql =
      "BEGIN;"
      "WITH RECURSIVE apps(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM apps WHERE n < " +
      std::to_string(kApps - 1) +
      "), hours(h) AS (SELECT 0 UNION ALL SELECT h + 1 FROM hours WHERE h < " + std::to_string(kDays * 24 - 1) +
      ") INSERT INTO usage SELECT 'com.bench.app' || n, " + std::to_string(firstHour) +
      " + h * 3600, (n + h) % 2, 1000 + n, 10 + h FROM apps, hours ORDER BY " +
      (order == RowOrder::byHour ? "h, n" : "n, h") + ";"
      "INSERT INTO apps SELECT 'com.bench.app' || n, 'App ' || n, 0, NULL FROM "
      "(WITH RECURSIVE apps(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM apps WHERE n < " +
      std::to_string(kApps - 1) + ") SELECT n FROM apps);"
      "COMMIT;";
  sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

std::filesystem::path storePath(RowOrder order) {
  return folder().path / (order == RowOrder::byHour ? "by-hour.sqlite" : "by-app.sqlite");
}

std::unique_ptr<UsageStore> makeFullStore(RowOrder order) {
  const auto path = storePath(order);
  { UsageStore create(path); }
  fillHistory(path, order);
  return std::make_unique<UsageStore>(path);
}

UsageStore& fullStore(RowOrder order = RowOrder::byHour) {
  static std::unique_ptr<UsageStore> byHour = makeFullStore(RowOrder::byHour);
  if (order == RowOrder::byHour) return *byHour;
  static std::unique_ptr<UsageStore> byApp = makeFullStore(RowOrder::byApp);
  return *byApp;
}

std::vector<UsageDelta> block() {
  std::vector<UsageDelta> deltas;
  for (int i = 0; i < 200; ++i) {
    AppKey key;
    key.id = appID(i);
    key.displayName = "App " + std::to_string(i);
    key.path = "/Applications/App" + std::to_string(i) + ".app";
    deltas.push_back(UsageDelta{key, 4096u + i, 512u + i});
  }
  return deltas;
}

void BM_AddBlockOf200Deltas(benchmark::State& state) {
  UsageStore& store = fullStore();
  const auto deltas = block();
  double at = kNow;
  for (auto _ : state) {
    store.add(deltas, Date(at), false);
    at += 2;  // one sampling interval later, mostly the same hour
  }
  state.SetItemsProcessed(state.iterations() * 200);
}
BENCHMARK(BM_AddBlockOf200Deltas)->Unit(benchmark::kMillisecond);

// The same writes with the triggers that keep the daily sums dropped: what the sums cost
// each write, measured in the same run.
void BM_AddBlockOf200DeltasWithoutDailySums(benchmark::State& state) {
  static std::unique_ptr<UsageStore> store = [] {
    const auto path = folder().path / "no-daily-sums.sqlite";
    { UsageStore create(path); }
    fillHistory(path, RowOrder::byHour);
    auto opened = std::make_unique<UsageStore>(path);
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db,
                 "DROP TRIGGER usage_days_insert; DROP TRIGGER usage_days_delete; DROP TRIGGER usage_days_update; "
                 "DROP TRIGGER usage_days_move",
                 nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return opened;
  }();
  const auto deltas = block();
  double at = kNow;
  for (auto _ : state) {
    store->add(deltas, Date(at), false);
    at += 2;
  }
  state.SetItemsProcessed(state.iterations() * 200);
}
BENCHMARK(BM_AddBlockOf200DeltasWithoutDailySums)->Unit(benchmark::kMillisecond);

// The week's query itself: another connection writes before each run, so the store
// cannot answer from the totals it keeps.
void BM_TotalsForAWeek(benchmark::State& state) {
  const auto order = static_cast<RowOrder>(state.range(0));
  UsageStore& store = fullStore(order);
  vantry::ForeignWriter other(storePath(order));
  for (auto _ : state) {
    other.touchUntimed(state);
    auto totals = store.totals(Date(kNow - 7 * 86400));
    benchmark::DoNotOptimize(totals);
  }
}
BENCHMARK(BM_TotalsForAWeek)
    ->ArgName("rowsWrittenByApp")
    ->Arg(static_cast<int>(RowOrder::byHour))
    ->Arg(static_cast<int>(RowOrder::byApp))
    ->Unit(benchmark::kMillisecond);

void BM_RestrictedTotalsForAWeek(benchmark::State& state) {
  UsageStore& store = fullStore();
  vantry::ForeignWriter other(storePath(RowOrder::byHour));
  for (auto _ : state) {
    other.touchUntimed(state);
    auto totals = store.totals(Date(kNow - 7 * 86400), vantry::TrafficScope::restrictedOnly);
    benchmark::DoNotOptimize(totals);
  }
}
BENCHMARK(BM_RestrictedTotalsForAWeek)->Unit(benchmark::kMillisecond);

// What the companion does every interval: record a block, then ask for the same week
// again, which the store answers from the totals it keeps and its own writes.
void BM_AddBlockThenTotalsForAWeekAgain(benchmark::State& state) {
  UsageStore& store = fullStore();
  const auto deltas = block();
  double at = kNow;
  for (auto _ : state) {
    store.add(deltas, Date(at), false);
    auto totals = store.totals(Date(kNow - 7 * 86400));
    benchmark::DoNotOptimize(totals);
    at += 2;
  }
}
BENCHMARK(BM_AddBlockThenTotalsForAWeekAgain)->Unit(benchmark::kMillisecond);

}  // namespace
