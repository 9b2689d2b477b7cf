/*
 * Walks a captured frame from the cooked header through IPv4 or IPv6 to the TCP or UDP header,
 * checking the captured length before each read. The cooked header decides direction, the IP
 * header gives addresses, and the ports are filled in last. The result points into the caller's
 * buffer, so it must not outlive the frame.
 */
#include "platform/capture/CapturedFrame.hpp"

#include <cstring>

namespace vantry::usage {
namespace {

constexpr int kLinuxSll = 113;   // DLT_LINUX_SLL
constexpr int kLinuxSll2 = 276;  // DLT_LINUX_SLL2
constexpr std::uint16_t kPacketHost = 0, kPacketBroadcast = 1, kPacketMulticast = 2,
                        kPacketOutgoing = 4;

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

}  // namespace

std::optional<CapturedFrame> parseCapturedFrame(int linkType, const std::uint8_t* frame,
                                                std::size_t length, int loopbackIndex) {
  std::size_t header;
  std::uint16_t packetType;
  std::uint16_t protocol;
  std::optional<std::uint32_t> interfaceIndex;
  if (linkType == kLinuxSll && length >= 16) {
    header = 16;
    packetType = be16(frame);
    protocol = be16(frame + 14);
  } else if (linkType == kLinuxSll2 && length >= 20) {
    header = 20;
    protocol = be16(frame);
    interfaceIndex = std::uint32_t(frame[4]) << 24 | std::uint32_t(frame[5]) << 16 |
                     std::uint32_t(frame[6]) << 8 | frame[7];
    packetType = frame[10];
  } else {
    return std::nullopt;
  }
  CapturedFrame result;
  if (packetType == kPacketOutgoing) {
    result.sentHere = true;
  } else if (packetType == kPacketHost || packetType == kPacketBroadcast ||
             packetType == kPacketMulticast) {
    result.receivedHere = true;
    // Version 1 frames leave interfaceIndex empty, which never equals a number, so they are not
    // marked as sent here.
    result.sentHere = loopbackIndex > 0 && interfaceIndex == std::uint32_t(loopbackIndex);
  } else {
    return std::nullopt;  // another host's traffic seen in promiscuous mode
  }
  const std::uint8_t* ip = frame + header;
  std::size_t ipLength = length - header;

  std::size_t offset;
  std::uint8_t next;
  if (protocol == 0x0800) {
    if (ipLength < 20 || (ip[0] >> 4) != 4) return std::nullopt;
    // The low four bits count 4-byte words: 0x45 gives 20 bytes, 0x46 gives 24 with options.
    offset = std::size_t(ip[0] & 0x0f) * 4;
    if (offset < 20) return std::nullopt;
    // The mask drops the flag bits, so a first fragment (0x2000) passes; later ones carry no
    // transport header.
    if ((be16(ip + 6) & 0x1fff) != 0) return std::nullopt;  // not the first fragment
    next = ip[9];
    std::uint32_t from, to;
    std::memcpy(&from, ip + 12, 4);
    std::memcpy(&to, ip + 16, 4);
    result.source = Endpoint::ipv4(from, 0);
    result.target = Endpoint::ipv4(to, 0);
  } else if (protocol == 0x86dd) {
    if (ipLength < 40 || (ip[0] >> 4) != 6) return std::nullopt;
    next = ip[6];
    offset = 40;
    // Skip the extension headers that may come before the transport header.
    while (next != CapturedFrame::kTcp && next != CapturedFrame::kUdp) {
      if (ipLength < offset + 8) return std::nullopt;
      if (next == 0 || next == 43 || next == 60) {
        std::uint8_t following = ip[offset];
        // The length byte counts 8-byte units beyond the first: 0 skips 8 bytes, 1 skips 16. Each
        // pass advances at least 8, so the length check above ends the loop.
        offset += (std::size_t(ip[offset + 1]) + 1) * 8;
        next = following;
      } else if (next == 44) {
        // The fragment offset is in the top 13 bits: 0x0001 (first, more to come) passes, 0x0008
        // does not.
        if ((be16(ip + offset + 2) & 0xfff8) != 0) return std::nullopt;
        next = ip[offset];
        offset += 8;
      } else {
        return std::nullopt;
      }
    }
    std::uint8_t from[16], to[16];
    std::memcpy(from, ip + 8, 16);
    std::memcpy(to, ip + 24, 16);
    result.source = Endpoint::ipv6(from, 0);
    result.target = Endpoint::ipv6(to, 0);
  } else {
    return std::nullopt;
  }
  if (next != CapturedFrame::kTcp && next != CapturedFrame::kUdp) return std::nullopt;
  // Keeps the subtraction below from wrapping: IPv4 options can put offset at 60 when only 20
  // bytes were captured.
  if (ipLength < offset + 8) return std::nullopt;
  result.protocol = next;
  result.transport = ip + offset;
  result.transportLength = ipLength - offset;
  // TCP and UDP both begin with source port, then target port.
  result.source.port = be16(result.transport);
  result.target.port = be16(result.transport + 2);
  return result;
}

}  // namespace vantry::usage
