// `vantry report --daily 90` and `--monthly` on 90 days of hourly rows for 1,000
// applications, answered from the store's daily sums, beside the same reports on a copy
// of the file without them (the hourly rows alone, as a file from before the sums reads
// until a writer opens it), and the cost of laying the sums out when such a file is
// first opened for writing.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "cli/UsageReport.hpp"
#include "store/UsageStore.hpp"
#include "support/Calendar.hpp"

namespace {

using vantry::Calendar;
using vantry::Date;

constexpr int kApps = 1000;
constexpr int kDays = 90;

const Calendar& berlin() {
  static const Calendar zone = Calendar::make("Europe/Berlin").value();
  return zone;
}

Date now() { return berlin().midnight(2025, 6, 20).value() + 15.5 * 3600; }

void exec(sqlite3* db, const std::string& sql) {
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "report benchmark: %s\n", sqlite3_errmsg(db));
    std::abort();
  }
}

void withFile(const std::filesystem::path& path, const std::string& sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) std::abort();
  exec(db, sql);
  sqlite3_close(db);
}

// The two databases, removed when the program ends: `summed` with its daily sums laid
// out, `hourly` the same rows without them.
struct Databases {
  std::filesystem::path folder;
  std::filesystem::path summed;
  std::filesystem::path hourly;

  Databases() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vantry-bench-report-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    folder = pattern;
    summed = folder / "summed.sqlite";
    hourly = folder / "hourly.sqlite";
    { vantry::UsageStore create(hourly, berlin()); }
    const long long lastHour = static_cast<long long>(now().seconds / 3600) * 3600;
    const long long firstHour = lastHour - (kDays * 24 - 1) * 3600LL;
    // Written hour by hour, as the companion writes; every third hour limited.
    withFile(hourly,
             "DROP TRIGGER usage_days_insert; DROP TRIGGER usage_days_delete; DROP TRIGGER usage_days_update; "
             "DROP TRIGGER usage_days_move; DROP TABLE usage_days; DROP TABLE usage_day_spans; "
             "DROP TABLE usage_day_zone; BEGIN;"
             "WITH RECURSIVE apps(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM apps WHERE n < " +
                 std::to_string(kApps - 1) +
                 "), hours(h) AS (SELECT 0 UNION ALL SELECT h + 1 FROM hours WHERE h < " +
                 std::to_string(kDays * 24 - 1) + ") INSERT INTO usage SELECT 'com.example.app' || n, " +
                 std::to_string(firstHour) +
                 " + h * 3600, h % 3 = 0, 100000 + n * 7 + h, 20000 + h FROM apps, hours ORDER BY h, n;"
                 "WITH RECURSIVE apps(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM apps WHERE n < " +
                 std::to_string(kApps - 1) +
                 ") INSERT INTO apps(app_id, name, is_system) SELECT 'com.example.app' || n, 'App ' || n, 0 FROM apps;"
                 "COMMIT; PRAGMA wal_checkpoint(TRUNCATE);");
    std::filesystem::copy_file(hourly, summed);
    { vantry::UsageStore open(summed, berlin()); }  // lays out the daily sums
  }
  ~Databases() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
};

Databases& databases() {
  static Databases shared;
  return shared;
}

enum class Sums { daily, hourlyOnly };

void runReport(benchmark::State& state, vantry::ReportPeriod period) {
  const auto sums = static_cast<Sums>(state.range(0));
  vantry::Paths paths;
  paths.database = sums == Sums::daily ? databases().summed : databases().hourly;
  paths.configFile = databases().folder / "no-config.json";
  vantry::ReportRequest request;
  request.period = period;
  request.days = kDays;
  for (auto _ : state) {
    std::ostringstream out, err;
    vantry::runReport(paths, request, now(), berlin(), out, err);
    benchmark::DoNotOptimize(out);
  }
}

void BM_ReportDaily90Days1000Apps(benchmark::State& state) { runReport(state, vantry::ReportPeriod::daily); }
BENCHMARK(BM_ReportDaily90Days1000Apps)
    ->ArgName("hourlyRowsOnly")
    ->Arg(static_cast<int>(Sums::daily))
    ->Arg(static_cast<int>(Sums::hourlyOnly))
    ->Unit(benchmark::kMillisecond);

void BM_ReportMonthly90Days1000Apps(benchmark::State& state) { runReport(state, vantry::ReportPeriod::monthly); }
BENCHMARK(BM_ReportMonthly90Days1000Apps)
    ->ArgName("hourlyRowsOnly")
    ->Arg(static_cast<int>(Sums::daily))
    ->Arg(static_cast<int>(Sums::hourlyOnly))
    ->Unit(benchmark::kMillisecond);

// The first read-write open of a file without daily sums: they are laid out and summed.
void BM_DailySumsLaidOutOnFirstOpen(benchmark::State& state) {
  const auto copy = databases().folder / "first-open.sqlite";
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(copy);
    std::filesystem::copy_file(databases().hourly, copy);
    state.ResumeTiming();
    vantry::UsageStore open(copy, berlin());
  }
}
BENCHMARK(BM_DailySumsLaidOutOnFirstOpen)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
