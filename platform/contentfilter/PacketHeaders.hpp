// The headers of one IP packet as the netfilter queue hands it over: family, transport
// protocol, both ends and where the transport payload lies. Pure parsing of bytes; any
// thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace vantry {

struct PacketHeaders {
  int family = 0;    // AF_INET or AF_INET6
  int protocol = 0;  // IPPROTO_TCP or IPPROTO_UDP
  // Addresses in network byte order; an IPv4 address fills the first 4 bytes.
  std::array<std::uint8_t, 16> source{};
  std::array<std::uint8_t, 16> destination{};
  std::uint16_t sourcePort = 0;  // host byte order
  std::uint16_t destinationPort = 0;
  std::size_t payloadOffset = 0;  // start of the TCP or UDP payload in the packet
  std::size_t payloadLength = 0;
  std::uint32_t sequence = 0;  // TCP sequence number of the first payload byte; 0 for UDP
  bool syn = false;  // TCP flags; all false for UDP
  bool ack = false;
  bool fin = false;
  bool rst = false;

  // The headers of a TCP or UDP packet over IPv4 or IPv6 (IPv6 extension headers are
  // skipped); absent for other protocols, non-first fragments and truncated packets.
  // A packet over 64 KiB whose length field is 0 is as long as `packet`.
  static std::optional<PacketHeaders> parse(std::span<const std::uint8_t> packet);

  std::span<const std::uint8_t> payload(std::span<const std::uint8_t> packet) const {
    return packet.subspan(payloadOffset, payloadLength);
  }
};

}  // namespace vantry
