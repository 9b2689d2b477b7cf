/*
 * Turns the raw bytes of one IP packet into addresses, ports, TCP flags and payload bounds. The
 * version nibble picks parseIPv4 or parseIPv6, which check the lengths, copy the addresses and
 * work out where the transport header starts and the packet ends; parseTransport then fills in the
 * rest. Lengths are checked before the reads that rely on them, and a failed check gives nullopt,
 * so callers never see half-filled headers.
 */
#include "platform/contentfilter/PacketHeaders.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

namespace vantry {
namespace {

// Network byte order: bytes 0x01 0xBB give 443. There is no bounds check, so callers must have
// made sure that `at + 1` lies in the packet.
std::uint16_t read16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

// Fills ports, flags and payload from the transport header at `offset`; `end` is where
// the IP packet ends (the IP length field may be shorter than what was captured).
bool parseTransport(std::span<const std::uint8_t> packet, std::size_t offset, std::size_t end,
                    PacketHeaders& headers) {
  if (headers.protocol == IPPROTO_TCP) {
    if (end < offset + 20) return false;
    // The upper four bits count 32-bit words: 0x80 gives 8 * 4 = 32 bytes, 12 of them options.
    std::size_t headerLength = static_cast<std::size_t>(packet[offset + 12] >> 4) * 4;
    if (headerLength < 20 || end < offset + headerLength) return false;
    headers.sequence = static_cast<std::uint32_t>(read16(packet, offset + 4)) << 16 |
                       read16(packet, offset + 6);
    std::uint8_t flags = packet[offset + 13];
    headers.fin = (flags & 0x01) != 0;
    headers.syn = (flags & 0x02) != 0;
    headers.rst = (flags & 0x04) != 0;
    headers.ack = (flags & 0x10) != 0;
    offset += headerLength;
    headers.sourcePort = read16(packet, offset - headerLength);
    headers.destinationPort = read16(packet, offset - headerLength + 2);
  } else if (headers.protocol == IPPROTO_UDP) {
    if (end < offset + 8) return false;
    headers.sourcePort = read16(packet, offset);
    headers.destinationPort = read16(packet, offset + 2);
    offset += 8;
  } else {
    return false;
  }
  headers.payloadOffset = offset;
  // Measured to the IP end, so bytes captured beyond it are not payload; 0 for a bare
  // acknowledgement.
  headers.payloadLength = end - offset;
  return true;
}

std::optional<PacketHeaders> parseIPv4(std::span<const std::uint8_t> packet) {
  if (packet.size() < 20) return std::nullopt;
  std::size_t headerLength = static_cast<std::size_t>(packet[0] & 0x0F) * 4;
  std::size_t totalLength = read16(packet, 2);
  // A segmentation offload packet larger than the field can say (a device allowing
  // more than 64 KiB) carries a length of 0: the packet's own length counts.
  if (totalLength == 0 && packet.size() > 0xFFFF) totalLength = packet.size();
  if (headerLength < 20 || totalLength < headerLength || packet.size() < totalLength) {
    return std::nullopt;
  }
  // Only the first fragment carries the transport header.
  if ((read16(packet, 6) & 0x1FFF) != 0) return std::nullopt;
  PacketHeaders headers;
  headers.family = AF_INET;
  headers.protocol = packet[9];
  std::copy_n(packet.begin() + 12, 4, headers.source.begin());
  std::copy_n(packet.begin() + 16, 4, headers.destination.begin());
  if (!parseTransport(packet, headerLength, totalLength, headers)) return std::nullopt;
  return headers;
}

std::optional<PacketHeaders> parseIPv6(std::span<const std::uint8_t> packet) {
  if (packet.size() < 40) return std::nullopt;
  // The field leaves out the fixed 40-byte header: a value of 60 puts the end at 100.
  std::size_t end = 40 + static_cast<std::size_t>(read16(packet, 4));
  if (end == 40 && packet.size() > 40 + 0xFFFF) end = packet.size();  // as for IPv4
  if (packet.size() < end) return std::nullopt;
  PacketHeaders headers;
  headers.family = AF_INET6;
  std::copy_n(packet.begin() + 8, 16, headers.source.begin());
  std::copy_n(packet.begin() + 24, 16, headers.destination.begin());
  std::uint8_t next = packet[6];
  std::size_t offset = 40;
  // Each extension header names the type of the next one. Every pass moves at least 8 bytes
  // forward, so the loop ends at a transport header or past `end`.
  for (;;) {
    if (next == IPPROTO_HOPOPTS || next == IPPROTO_ROUTING || next == IPPROTO_DSTOPTS) {
      if (end < offset + 8) return std::nullopt;
      next = packet[offset];
      // The length byte counts 8-byte units after the first: 0 means 8 bytes, 2 means 24.
      offset += (static_cast<std::size_t>(packet[offset + 1]) + 1) * 8;
    } else if (next == IPPROTO_FRAGMENT) {
      if (end < offset + 8) return std::nullopt;
      // The upper 13 bits are the fragment offset; masking the low three lets a first fragment
      // with more to follow (0x0001) through.
      if ((read16(packet, offset + 2) & 0xFFF8) != 0) return std::nullopt;
      next = packet[offset];
      offset += 8;
    } else {
      break;
    }
    if (offset > end) return std::nullopt;
  }
  headers.protocol = next;
  if (!parseTransport(packet, offset, end, headers)) return std::nullopt;
  return headers;
}

}  // namespace

std::optional<PacketHeaders> PacketHeaders::parse(std::span<const std::uint8_t> packet) {
  if (packet.empty()) return std::nullopt;
  switch (packet[0] >> 4) {
    case 4:
      return parseIPv4(packet);
    case 6:
      return parseIPv6(packet);
    default:
      return std::nullopt;
  }
}

}  // namespace vantry
