// Feeds an arbitrary byte stream, cut into arbitrary pieces, to the control channel's
// frame reader, and every complete request (a method frame and an argument frame) to the
// control handler. The reader must agree with a plain reading of the stream, refuse an
// oversized frame before buffering it, and hold at most one incomplete frame; the handler
// must answer every request with a readable status.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/null_sink.h>

#include "ControlHandler.hpp"
#include "platform/control/FilterControl.hpp"
#include "FilterEngine.hpp"
#include "platform/control/Framing.hpp"
#include "platform/system/Uptime.hpp"

namespace {

using vantry::Framing::headerBytes;
using vantry::Framing::maxFrameBytes;

// Resumptions are never due within one input; dropping them keeps runs independent.
class DroppingQueue final : public vantry::SerialQueue {
 public:
  void schedule(double, std::function<void()>) override {}
};

std::uint32_t headerAt(std::string_view bytes) {
  return (std::uint32_t{static_cast<std::uint8_t>(bytes[0])} << 24) |
         (std::uint32_t{static_cast<std::uint8_t>(bytes[1])} << 16) |
         (std::uint32_t{static_cast<std::uint8_t>(bytes[2])} << 8) | std::uint32_t{static_cast<std::uint8_t>(bytes[3])};
}

struct PlainReading {
  std::vector<std::string> frames;
  bool tooLarge = false;
};

PlainReading readPlainly(std::string_view stream) {
  PlainReading reading;
  while (stream.size() >= headerBytes) {
    const std::uint32_t length = headerAt(stream);
    if (length > maxFrameBytes) {
      reading.tooLarge = true;
      break;
    }
    if (stream.size() - headerBytes < length) break;
    reading.frames.emplace_back(stream.substr(headerBytes, length));
    stream.remove_prefix(headerBytes + length);
  }
  return reading;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte chooses how the stream is cut: pieces of 1 to 256 bytes, varying.
  const unsigned cut = data[0];
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  const PlainReading expected = readPlainly(stream);

  vantry::Framing::Reader reader;
  std::vector<std::string> frames;
  std::size_t at = 0;
  for (unsigned piece = 0; at < stream.size(); ++piece) {
    const std::size_t length = std::min<std::size_t>(stream.size() - at, 1 + ((cut * (piece + 1)) % 256));
    const auto state = reader.feed(stream.substr(at, length));
    at += length;
    if (state == vantry::Framing::Reader::State::tooLarge) break;
    while (auto frame = reader.next()) frames.push_back(std::move(*frame));
    // What stays buffered is at most one incomplete frame.
    if (reader.bufferedBytes() >= headerBytes + maxFrameBytes) std::abort();
  }
  if (reader.tooLarge() != expected.tooLarge) std::abort();
  if (!reader.tooLarge()) {
    while (auto frame = reader.next()) frames.push_back(std::move(*frame));
    if (frames != expected.frames) std::abort();
  } else {
    // Frames before the oversized one may be taken or dropped, never invented or altered.
    if (frames.size() > expected.frames.size()) std::abort();
    for (std::size_t i = 0; i < frames.size(); ++i) {
      if (frames[i] != expected.frames[i]) std::abort();
    }
  }

  // Every frame read goes back out as the same bytes.
  for (const auto& frame : frames) {
    vantry::Framing::Reader again;
    again.feed(vantry::Framing::frame(frame));
    const auto back = again.next();
    if (!back || *back != frame) std::abort();
  }

  static vantry::ManualUptime uptime;
  static DroppingQueue queue;
  static auto log = std::make_shared<spdlog::logger>("fuzz", std::make_shared<spdlog::sinks::null_sink_mt>());
  vantry::FilterEngine engine(uptime, queue);
  vantry::ControlHandler handler(engine, std::make_shared<vantry::PolicySummaryLog>(), log);
  for (std::size_t i = 0; i + 1 < frames.size(); i += 2) {
    if (frames[i] != vantry::FilterControl::applyMethod) continue;  // the connection would close
    int replies = 0;
    handler.applyWithPolicy(frames[i + 1], [&](std::string status) {
      ++replies;
      if (!std::holds_alternative<vantry::FilterStatus>(vantry::FilterStatus::fromJSON(status))) std::abort();
    });
    if (replies != 1) std::abort();
    uptime.advance(1);
  }
  return 0;
}
