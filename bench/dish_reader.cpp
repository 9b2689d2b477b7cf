// The cost of one dish history read on the library's side: decoding the 900-sample
// reply and counting a full ring into day keys.
#include <benchmark/benchmark.h>

#include <bit>
#include <cstdint>
#include <vector>

#include "dish/DishAccumulator.hpp"
#include "dish/StarlinkDish.hpp"
#include "support/Calendar.hpp"

namespace {

using vantry::ProtoBytes;

// Appends the value seven bits at a time, lowest first, with the high bit set on each byte but the
// last: 300 becomes 0xAC 0x02. Zero still takes one byte.
void putVarint(ProtoBytes& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

// Writes a length-delimited field (wire type 2): the tag, the payload size in bytes, then the same
// float count times. Field 1003 with 900 samples gets tag 8026 and length 3600.
void putPacked(ProtoBytes& out, std::uint64_t number, float value, std::size_t count) {
  putVarint(out, number << 3 | 2);
  putVarint(out, count * 4);
  const auto bits = std::bit_cast<std::uint32_t>(value);
  // Shifting the bit pattern puts the low byte first on any host, as protobuf requires for floats.
  for (std::size_t i = 0; i < count; ++i)
    for (int b = 0; b < 4; ++b) out.push_back(static_cast<std::uint8_t>(bits >> (8 * b)));
}

ProtoBytes historyReply() {
  // A nested message is preceded by its length, so the inner one is built completely first.
  ProtoBytes history;
  putVarint(history, 1 << 3);
  putVarint(history, 123456);
  putPacked(history, 1003, 8e6f, 900);
  putPacked(history, 1004, 1e5f, 900);
  ProtoBytes message;
  putVarint(message, 2006 << 3 | 2);
  putVarint(message, history.size());
  message.insert(message.end(), history.begin(), history.end());
  // gRPC framing: a zero flag byte for no compression, then the message size in four big-endian
  // bytes, here 7216 as 00 00 1C 30.
  ProtoBytes reply{0x00};
  for (int shift = 24; shift >= 0; shift -= 8) reply.push_back(static_cast<std::uint8_t>(message.size() >> shift));
  reply.insert(reply.end(), message.begin(), message.end());
  return reply;
}

void BM_DecodeHistoryReply(benchmark::State& state) {
  const ProtoBytes reply = historyReply();
  for (auto _ : state) benchmark::DoNotOptimize(vantry::StarlinkDish::decodeHistory(reply));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply.size()));
}
BENCHMARK(BM_DecodeHistoryReply);

void BM_AdvanceFullRing(benchmark::State& state) {
  const auto calendar = *vantry::Calendar::make("America/New_York");
  const vantry::DishHistory history{100'900, std::vector<float>(900, 8e6f), std::vector<float>(900, 1e5f)};
  // The ring straddles local midnight, so two day keys are produced.
  const vantry::Date now = *calendar.midnight(2025, 6, 16) + 450;
  // The cursor's 100'000 is 900 below the history's 100'900, as many as the values in each vector.
  const vantry::DishCursor cursor("dish", 100'000, now - 900);
  for (auto _ : state) benchmark::DoNotOptimize(vantry::DishAccumulator::advance(cursor, "dish", history, now, calendar));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 900));
}
BENCHMARK(BM_AdvanceFullRing);

}  // namespace
