// Builds Protocol Buffers messages and gRPC-web replies byte by byte, for tests that
// play the dish. Header-only; plain values.
#pragma once

#include <bit>
#include <cstdint>
#include <string_view>
#include <vector>

#include "dish/ProtoReader.hpp"

namespace vantry::testing {

// Appends encoded fields to one buffer in call order. Nothing is sorted, merged or checked, so a
// test can repeat a number or leave a field out on purpose. The public builders return the object
// itself for chaining.
class Proto {
 public:
  Proto& varint(std::uint64_t number, std::uint64_t value) {
    tag(number, 0);
    raw(value);
    return *this;
  }
  // Wire type 2: tag, length as a varint, then the raw content. Strings, nested messages and
  // packed floats all go through here.
  Proto& bytes(std::uint64_t number, const ProtoBytes& value) {
    tag(number, 2);
    raw(value.size());
    bytes_.insert(bytes_.end(), value.begin(), value.end());
    return *this;
  }
  Proto& string(std::uint64_t number, std::string_view text) {
    return bytes(number, ProtoBytes(text.begin(), text.end()));
  }
  // Copies the nested bytes as they are now; fields added to the nested message later do not
  // appear in this one.
  Proto& message(std::uint64_t number, const Proto& nested) { return bytes(number, nested.bytes_); }
  Proto& fixed32(std::uint64_t number, float value) {
    tag(number, 5);
    // Copies the bit pattern instead of converting the number, so NaN, infinities and negative
    // values reach the wire intact.
    little(std::bit_cast<std::uint32_t>(value));
    return *this;
  }
  // Writes all values into one field, four little-endian bytes each. An empty vector still
  // produces a field, with length 0.
  Proto& packed(std::uint64_t number, const std::vector<float>& values) {
    ProtoBytes packed;
    for (float value : values) {
      const auto bits = std::bit_cast<std::uint32_t>(value);
      for (int i = 0; i < 4; ++i) packed.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
    }
    return bytes(number, packed);
  }

  const ProtoBytes& data() const { return bytes_; }

 private:
  // The field number sits above the three wire-type bits. For 1004 with type 2 this is 1004 * 8 +
  // 2 = 8034, which goes out as E2 3E.
  void tag(std::uint64_t number, int wireType) { raw(number << 3 | static_cast<std::uint64_t>(wireType)); }
  void raw(std::uint64_t value) {
    // Sends seven bits at a time, lowest first, with the top bit set while more follow. 150
    // becomes 96 01; zero skips the loop and still yields one byte.
    while (value >= 0x80) {
      bytes_.push_back(static_cast<std::uint8_t>(value | 0x80));
      value >>= 7;
    }
    bytes_.push_back(static_cast<std::uint8_t>(value));
  }
  void little(std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  }

  ProtoBytes bytes_;
};

// One gRPC-web frame: flag byte, big-endian length, payload.
inline ProtoBytes frame(std::uint8_t flags, const ProtoBytes& payload) {
  // Braces make a one-element vector holding the flag; parentheses would treat the flag as a size.
  ProtoBytes out{flags};
  const auto length = static_cast<std::uint32_t>(payload.size());
  // Highest byte first, unlike the little-endian numbers inside the message: a length of 258 gives
  // 00 00 01 02.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(length >> shift));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

inline ProtoBytes joined(std::initializer_list<ProtoBytes> parts) {
  ProtoBytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

inline ProtoBytes trailers(std::string_view text = "grpc-status: 0\r\n") {
  // Flag 0x80 marks a gRPC-web trailers frame, as opposed to 0x00 for uncompressed data.
  return frame(0x80, ProtoBytes(text.begin(), text.end()));
}

// A status reply: device info {1: id, 2: hardware, 3: software} inside field 2004.
inline ProtoBytes statusReply(std::string_view id, const Proto& extra = Proto()) {
  Proto info;
  info.string(1, id).string(2, "rev4_prod1").string(3, "2025.01.01.mr1");
  Proto status;
  status.message(1, info);
  ProtoBytes statusBytes = status.data();
  // The extra fields are appended after the info field at the same level, so they become fields of
  // the status and not of the device info.
  statusBytes.insert(statusBytes.end(), extra.data().begin(), extra.data().end());
  Proto response;
  response.bytes(2004, statusBytes);
  return joined({frame(0x00, response.data()), trailers()});
}

// A history reply with `current` and both rings packed into field 2006.
inline ProtoBytes historyReply(std::uint64_t current, const std::vector<float>& down,
                               const std::vector<float>& up) {
  // Ring lengths are not checked, which lets tests send replies of the wrong size.
  Proto history;
  history.varint(1, current).packed(1003, down).packed(1004, up);
  Proto response;
  response.message(2006, history);
  return joined({frame(0x00, response.data()), trailers()});
}

}  // namespace vantry::testing
