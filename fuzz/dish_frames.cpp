// Fuzzes the dish client's reply handling: the gRPC-web frame search and the status and
// history decoding either succeed or raise DishError, and a decoded history is counted
// by the accumulator without failing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "dish/DishAccumulator.hpp"
#include "dish/DishError.hpp"
#include "dish/StarlinkDish.hpp"
#include "support/Calendar.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> reply(data, size);
  try {
    (void)vantry::StarlinkDish::replyMessage(reply);
  } catch (const vantry::DishError&) {
  }
  try {
    const vantry::DishStatus status = vantry::StarlinkDish::decodeStatus(reply);
    if (status.id.empty()) std::abort();
  } catch (const vantry::DishError&) {
  }
  try {
    const vantry::DishHistory history = vantry::StarlinkDish::decodeHistory(reply);
    if (history.downlinkBps.size() != 900 || history.uplinkBps.size() != 900) std::abort();
    // Count from a cursor some way behind (or ahead of) the dish's counter.
    static const vantry::Calendar calendar = *vantry::Calendar::make("Europe/Berlin");
    const std::uint64_t behind = size > 0 ? data[size - 1] * 37u : 0;
    const vantry::Date now(1'750'000'000.0 + static_cast<double>(size));
    const vantry::DishCursor cursor("dish", history.current - behind, now - static_cast<double>(behind % 200));
    const auto result = vantry::DishAccumulator::advance(cursor, "dish", history, now, calendar);
    if (result.samples < 0 || result.samples > 900 || result.gaps.size() > 1) std::abort();
    if (result.downBytes > 900ull * 1'250'000'000ull || result.upBytes > 900ull * 1'250'000'000ull) std::abort();
  } catch (const vantry::DishError&) {
  }
  return 0;
}
