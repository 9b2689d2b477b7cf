// Cost of naming a new flow's process when it was seen before: with the kernel's process
// events (one read of the event socket, then the kept entry) and without them (the
// process's start time, executable and /proc owner checked on every flow). Needs root
// for the events; without it only the stamp run is measured.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <system_error>

#include "platform/contentfilter/ProcessOrigins.hpp"
#include "platform/process/SystemProcessInfoSource.hpp"

namespace vantry {
namespace {

void BM_KnownProcessWithEvents(benchmark::State& state) {
  std::optional<ProcessEvents> events;
  try {
    events.emplace(std::initializer_list<ProcessEventKind>{ProcessEventKind::exec, ProcessEventKind::uid,
                                                           ProcessEventKind::gid, ProcessEventKind::exit});
  } catch (const std::system_error& error) {
    state.SkipWithError(error.what());
    return;
  }
  ProcessOrigins origins(std::make_shared<SystemProcessInfoSource>(), "/proc", std::move(events));
  const auto self = static_cast<std::int32_t>(::getpid());
  for (auto _ : state) benchmark::DoNotOptimize(origins.originOf(self));
  state.counters["reads"] = static_cast<double>(origins.processReads());
}
BENCHMARK(BM_KnownProcessWithEvents);

void BM_KnownProcessWithStamps(benchmark::State& state) {
  ProcessOrigins origins(std::make_shared<SystemProcessInfoSource>(), "/proc", std::nullopt);
  const auto self = static_cast<std::int32_t>(::getpid());
  for (auto _ : state) benchmark::DoNotOptimize(origins.originOf(self));
  state.counters["reads"] = static_cast<double>(origins.processReads());
}
BENCHMARK(BM_KnownProcessWithStamps);

}  // namespace
}  // namespace vantry
