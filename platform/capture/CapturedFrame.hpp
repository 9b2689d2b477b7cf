// The addressing of one frame from a Linux cooked capture ("any" interface, v1 or v2):
// which transport, which ends, and whether this host sent and/or received it. Pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/netlink/Endpoint.hpp"

namespace vantry::usage {

struct CapturedFrame {
  static constexpr std::uint8_t kTcp = 6;
  static constexpr std::uint8_t kUdp = 17;

  std::uint8_t protocol = 0;  // kTcp or kUdp
  Endpoint source;
  Endpoint target;
  bool sentHere = false;      // the source is a socket of this host
  bool receivedHere = false;  // the target is a socket of this host
  const std::uint8_t* transport = nullptr;  // the TCP or UDP header (at least 8 bytes)
  std::size_t transportLength = 0;          // captured bytes from `transport` on
};

// The TCP or UDP frame in `frame`; absent for other protocols, for frames neither to nor
// from this host, for later fragments, and for truncated headers. Capture shows a
// loopback frame only as it arrives, so one arriving on interface `loopbackIndex` (known
// in v2 frames only) was also sent here.
std::optional<CapturedFrame> parseCapturedFrame(int linkType, const std::uint8_t* frame,
                                                std::size_t length, int loopbackIndex);

}  // namespace vantry::usage
