// Costs of the shared helpers that sit on per-sample paths: calendar fields of a moment,
// start of day, and byte formatting.
#include <benchmark/benchmark.h>

#include "support/Calendar.hpp"
#include "support/Format.hpp"

namespace {

void BM_CalendarParts(benchmark::State& state) {
  const auto calendar = *vantry::Calendar::make("Europe/Berlin");
  double t = 1741178096;
  for (auto _ : state) {
    benchmark::DoNotOptimize(calendar.parts(vantry::Date(t)));
    t += 37;
  }
}
BENCHMARK(BM_CalendarParts);

void BM_CalendarStartOfDay(benchmark::State& state) {
  const auto calendar = *vantry::Calendar::make("America/New_York");
  double t = 1741178096;
  for (auto _ : state) {
    benchmark::DoNotOptimize(calendar.startOfDay(vantry::Date(t)));
    t += 37;
  }
}
BENCHMARK(BM_CalendarStartOfDay);

void BM_FormatBytes(benchmark::State& state) {
  std::uint64_t n = 1'234'567'890;
  for (auto _ : state) {
    benchmark::DoNotOptimize(vantry::Format::bytes(n));
    n += 999'983;
  }
}
BENCHMARK(BM_FormatBytes);

}  // namespace
