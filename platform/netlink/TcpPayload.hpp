// The payload bytes a TCP socket has moved, from the kernel's tcp_info counters. Those
// counters follow sequence numbers, in which the SYN and the FIN each take one: a closed
// connection reads one byte more received (the peer's FIN) and up to two more
// acknowledged (our SYN and FIN) than the program sent and read. Pure.
#pragma once

#include <linux/tcp.h>

#include <cstddef>
#include <cstdint>

namespace vantry::usage {

struct TcpPayload {
  std::uint64_t received = 0;  // payload bytes received in order
  std::uint64_t acked = 0;     // payload bytes sent and acknowledged by the peer

  bool operator==(const TcpPayload&) const = default;
};

enum class PeerFin { notReceived, received };

// The payload counted by `info` (of which the kernel filled `infoLength` bytes; older
// kernels fill fewer and the fields they lack read as zero). `fin` says whether the
// peer's FIN has been received, which tcp_info itself does not tell.
TcpPayload tcpPayload(const tcp_info& info, std::size_t infoLength, PeerFin fin);

// Whether a full socket in kernel TCP state `state` has received its peer's FIN: true for
// CLOSE_WAIT, LAST_ACK and CLOSING. A closed socket (CLOSE) cannot tell.
PeerFin peerFinByState(std::uint8_t state);

}  // namespace vantry::usage
