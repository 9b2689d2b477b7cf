/*
 * Turns payloads into length-prefixed frames and cuts a received byte stream back into them. Fed
 * bytes collect in one buffer whose start is always a frame boundary, since frames are removed
 * whole from the front. An oversized length puts the reader in a lasting failed state that yields
 * no more frames.
 */
#include "platform/control/Framing.hpp"

namespace vantry::Framing {
namespace {

std::uint32_t headerAt(std::string_view bytes) {
  // Each byte goes through an unsigned type first, as a negative `char` would otherwise spread its
  // sign over the higher bits. Bytes 0, 0, 1, 2 give 258.
  return (static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[0])) << 24) |
         (static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[2])) << 8) |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[3]));
}

}  // namespace

std::string frame(std::string_view payload) {
  auto n = static_cast<std::uint32_t>(payload.size());
  std::string out;
  out.reserve(headerBytes + payload.size());
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  out.append(payload);
  return out;
}

std::uint32_t lengthOf(const std::uint8_t (&header)[headerBytes]) {
  return headerAt(std::string_view(reinterpret_cast<const char*>(header), headerBytes));
}

Reader::State Reader::state() const {
  if (tooLarge_) return State::tooLarge;
  if (buffer_.size() < headerBytes) return State::needMore;
  std::uint32_t length = headerAt(buffer_);
  return buffer_.size() - headerBytes >= length ? State::frameReady : State::needMore;
}

Reader::State Reader::feed(std::string_view bytes) {
  if (tooLarge_) return State::tooLarge;
  buffer_.append(bytes);
  // Check every announced length up front, so an oversized frame is refused before
  // its body is buffered.
  std::size_t at = 0;
  // Walks from header to header: with payloads of 3 and 5 bytes, `at` goes 0, 7, 16.
  while (buffer_.size() - at >= headerBytes) {
    std::uint32_t length = headerAt(std::string_view(buffer_).substr(at));
    if (length > maxFrameBytes) {
      tooLarge_ = true;
      // Complete frames still waiting ahead of the oversized one are dropped as well.
      buffer_.clear();
      return State::tooLarge;
    }
    if (buffer_.size() - at - headerBytes < length) break;
    at += headerBytes + length;
  }
  return state();
}

std::optional<std::string> Reader::next() {
  if (state() != State::frameReady) return std::nullopt;
  std::uint32_t length = headerAt(buffer_);
  std::string payload = buffer_.substr(headerBytes, length);
  buffer_.erase(0, headerBytes + length);
  return payload;
}

}  // namespace vantry::Framing
