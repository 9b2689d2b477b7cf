// The control channel's wire form: every frame is a 4-byte big-endian length followed by
// that many bytes, at most 1 MiB. A request is two frames (the method name, then its
// argument); a reply is one frame. Pure functions and a small incremental reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantry::Framing {

constexpr std::size_t headerBytes = 4;
constexpr std::size_t maxFrameBytes = 1 << 20;

// The frame carrying `payload` (which must not exceed maxFrameBytes).
std::string frame(std::string_view payload);
// The payload length announced by a 4-byte header.
std::uint32_t lengthOf(const std::uint8_t (&header)[headerBytes]);

// Splits a byte stream into frames. Not thread-safe.
class Reader {
 public:
  enum class State { needMore, frameReady, tooLarge };
  // Appends bytes; the state after them.
  State feed(std::string_view bytes);
  // Takes the oldest complete frame; absent when none is complete.
  std::optional<std::string> next();
  bool tooLarge() const { return tooLarge_; }
  std::size_t bufferedBytes() const { return buffer_.size(); }

 private:
  State state() const;
  std::string buffer_;
  bool tooLarge_ = false;
};

}  // namespace vantry::Framing
