// A second connection to a store's database that commits a small change on demand. A
// store drops the totals it keeps once another connection has written, so a benchmark
// that touches it between runs times the totals query itself, not a kept answer.
#pragma once

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace vantry {

class ForeignWriter {
 public:
  explicit ForeignWriter(const std::filesystem::path& database) {
    if (sqlite3_open(database.c_str(), &db_) != SQLITE_OK) fail();
    sqlite3_busy_timeout(db_, 2000);
    run("CREATE TABLE IF NOT EXISTS bench_touches(n INTEGER)");
    run("INSERT INTO bench_touches VALUES(0)");
  }
  ~ForeignWriter() { sqlite3_close(db_); }
  ForeignWriter(const ForeignWriter&) = delete;
  ForeignWriter& operator=(const ForeignWriter&) = delete;

  // Commits the change with the benchmark's clock stopped.
  void touchUntimed(benchmark::State& state) {
    state.PauseTiming();
    run("UPDATE bench_touches SET n = n + 1");
    state.ResumeTiming();
  }

 private:
  void run(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail();
  }
  [[noreturn]] void fail() {
    std::fprintf(stderr, "benchmark database: %s\n", sqlite3_errmsg(db_));
    std::abort();
  }

  sqlite3* db_ = nullptr;
};

}  // namespace vantry
