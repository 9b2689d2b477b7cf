#include "platform/netlink/TcpPayload.hpp"

#include <algorithm>

namespace vantry::usage {
namespace {

constexpr std::uint8_t kCloseWait = 8, kLastAck = 9, kClosing = 11;

}  // namespace

TcpPayload tcpPayload(const tcp_info& info, std::size_t infoLength, PeerFin fin) {
  TcpPayload payload;
  payload.received = info.tcpi_bytes_received;
  if (fin == PeerFin::received && payload.received > 0) --payload.received;
  payload.acked = info.tcpi_bytes_acked;
  // Payload sent once (retransmissions taken out) bounds what can have been acknowledged
  // of it: the SYN and FIN add sequence but no payload. While data is in flight the
  // acknowledged count may still hold the SYN's byte; it is exact once all is acked,
  // and it never falls, so the one byte only moves to a later interval.
  const std::size_t needed = offsetof(tcp_info, tcpi_bytes_retrans) + sizeof info.tcpi_bytes_retrans;
  if (infoLength >= needed && info.tcpi_bytes_sent >= info.tcpi_bytes_retrans) {
    payload.acked = std::min<std::uint64_t>(payload.acked, info.tcpi_bytes_sent - info.tcpi_bytes_retrans);
  }
  return payload;
}

PeerFin peerFinByState(std::uint8_t state) {
  return state == kCloseWait || state == kLastAck || state == kClosing ? PeerFin::received
                                                                       : PeerFin::notReceived;
}

}  // namespace vantry::usage
