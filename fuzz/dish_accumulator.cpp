// Drives the dish accumulator with arbitrary cursors, counters, rings and read times and
// checks what must hold for every read: no more samples than the ring holds, at most one
// gap and never one that ends before it starts, day sums that add up to the totals, and
// a cursor that is either the previous one (nothing counted) or the fresh read.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "dish/DishAccumulator.hpp"
#include "support/Calendar.hpp"

namespace {

const vantry::Calendar& zone(std::size_t index) {
  static const std::vector<vantry::Calendar> zones = {
      vantry::Calendar::utc(), *vantry::Calendar::make("America/New_York"), *vantry::Calendar::make("Europe/Berlin"),
      *vantry::Calendar::make("Australia/Lord_Howe"), *vantry::Calendar::make("Pacific/Apia"),
      *vantry::Calendar::make("Asia/Kathmandu")};
  return zones[index % zones.size()];
}

float sample(FuzzedDataProvider& input) {
  switch (input.ConsumeIntegralInRange<int>(0, 5)) {
    case 0: return 0;
    case 1: return -1;
    case 2: return NAN;
    case 3: return INFINITY;
    case 4: return 3e10f;
    default: return input.ConsumeFloatingPointInRange<float>(0, 2e10f);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const vantry::Calendar& calendar = zone(input.ConsumeIntegral<std::uint8_t>());
  // Reads between 1970 and 2100, the previous one up to a day before or an hour after.
  const vantry::Date now(input.ConsumeFloatingPointInRange<double>(0, 4.1e9));
  const double readAgo = input.ConsumeFloatingPointInRange<double>(-3600, 86400);

  std::optional<vantry::DishCursor> cursor;
  if (input.ConsumeBool()) {
    const std::string dish = input.ConsumeBool() ? "dish" : "other";
    cursor = vantry::DishCursor(dish, input.ConsumeIntegral<std::uint64_t>(), now - readAgo);
  }
  vantry::DishHistory history;
  history.current = input.ConsumeBool() && cursor
                        ? cursor->counter + input.ConsumeIntegralInRange<std::uint64_t>(0, 3000)
                        : input.ConsumeIntegral<std::uint64_t>();
  const std::size_t ring = input.ConsumeBool() ? 900 : input.ConsumeIntegralInRange<std::size_t>(0, 1000);
  const std::size_t upRing = input.ConsumeIntegralInRange<int>(0, 9) == 0 ? ring + 1 : ring;
  const float down = sample(input);
  const float up = sample(input);
  history.downlinkBps.assign(ring, down);
  history.uplinkBps.assign(upRing, up);
  for (std::size_t i = 0; i < ring && input.remaining_bytes() > 0; i += 1 + input.ConsumeIntegral<std::uint8_t>())
    history.downlinkBps[i] = sample(input);

  const auto result = vantry::DishAccumulator::advance(cursor, "dish", history, now, calendar);

  if (result.samples < 0 || static_cast<std::uint64_t>(result.samples) > ring) std::abort();
  if (result.gaps.size() > 1) std::abort();
  for (const auto& gap : result.gaps)
    if (!(gap.start <= gap.end) || gap.end > now) std::abort();

  const vantry::DishCursor fresh("dish", history.current, now);
  if (result.samples > 0 && result.cursor != fresh) std::abort();
  if (result.cursor != fresh && !(cursor && result.cursor == *cursor)) std::abort();

  double days = 0;
  for (const auto& [day, bytes] : result.bytesByDay) {
    if (day.size() < 10) std::abort();
    days += static_cast<double>(bytes);
  }
  const double totals = static_cast<double>(result.downBytes) + static_cast<double>(result.upBytes);
  if (std::fabs(days - totals) > static_cast<double>(result.bytesByDay.size()) + 1) std::abort();
  // At most 1,000 one-second samples: two local days, three at the oddest zone changes.
  if (result.bytesByDay.size() > 3) std::abort();
  return 0;
}
