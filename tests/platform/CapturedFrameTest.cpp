/*
 * Builds network frames byte by byte and checks what the parsers read from them. A link header
 * from cooked comes first, then an IPv4 or IPv6 header, then the ports from transport. parseFrame
 * is expected to give UDP datagrams with their payload size and direction, while
 * parseCapturedFrame also gives TCP frames. Both take the index of the loopback interface, which
 * decides whether a packet counts as sent and received here.
 */
#include "platform/capture/CapturedFrame.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "EndpointOf.hpp"
#include "platform/capture/PacketCapture.hpp"

namespace vantry::usage {
namespace {

constexpr int kSll = 113, kSll2 = 276;
constexpr int kLoopback = 1, kEthernet = 2;
enum PacketType : std::uint8_t { host = 0, otherHost = 3, outgoing = 4 };

// Network order puts the high byte first: 0x86dd becomes 0x86, 0xdd.
void put16(std::vector<std::uint8_t>& bytes, std::uint16_t value) {
  bytes.push_back(value >> 8);
  bytes.push_back(value & 0xff);
}

// The two link headers differ in order and size. The first kind is 16 bytes long, with the
// protocol at the end and no interface index. The second is 20 bytes long, with the protocol first
// and the index in bytes 4 to 7.
std::vector<std::uint8_t> cooked(int linkType, PacketType type, std::uint16_t protocol,
                                 std::uint32_t interfaceIndex) {
  std::vector<std::uint8_t> frame;
  if (linkType == kSll) {
    put16(frame, type);
    put16(frame, 1);
    put16(frame, 6);
    // Six bytes are written so far. Growing to 14 fills the address field with zeros and puts the
    // protocol at byte 14.
    frame.resize(14);
    put16(frame, protocol);
  } else {
    put16(frame, protocol);
    put16(frame, 0);
    for (int shift : {24, 16, 8, 0}) frame.push_back((interfaceIndex >> shift) & 0xff);
    put16(frame, 1);
    frame.push_back(type);
    frame.push_back(6);
    frame.resize(20);
  }
  return frame;
}

// Writes the eight bytes of a UDP header and no payload, so a payload size can only come from the
// length field. That field includes the header: 108 means 100 bytes of data. For TCP the same
// eight bytes are the ports and a sequence number of zero.
void transport(std::vector<std::uint8_t>& frame, std::uint16_t from, std::uint16_t to,
               std::uint16_t udpLength) {
  put16(frame, from);
  put16(frame, to);
  put16(frame, udpLength);
  put16(frame, 0);
}

std::vector<std::uint8_t> ipv4Udp(int linkType, PacketType type, std::uint32_t interfaceIndex,
                                  std::uint16_t udpLength, std::uint16_t fragment = 0) {
  std::vector<std::uint8_t> frame = cooked(linkType, type, 0x0800, interfaceIndex);
  // 0x45 is version 4 with a header of five 32-bit words, 20 bytes, and 17 is UDP. Total length
  // and checksum stay zero.
  std::vector<std::uint8_t> ip = {0x45, 0, 0, 0, 0, 0, std::uint8_t(fragment >> 8),
                                  std::uint8_t(fragment), 64, 17, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2};
  frame.insert(frame.end(), ip.begin(), ip.end());
  transport(frame, 5000, 53, udpLength);
  return frame;
}

std::vector<std::uint8_t> ipv6Udp(PacketType type, bool hopByHop) {
  std::vector<std::uint8_t> frame = cooked(kSll2, type, 0x86dd, kEthernet);
  std::vector<std::uint8_t> ip(40, 0);
  ip[0] = 0x60;
  // Byte 6 names what follows the IPv6 header: 17 is UDP and 0 a hop-by-hop header. That header's
  // own first byte then names UDP, and its length byte 0 means eight bytes in all.
  ip[6] = hopByHop ? 0 : 17;
  ip[8] = 0xfe, ip[9] = 0x80, ip[23] = 1;    // fe80::1
  ip[24] = 0xfe, ip[25] = 0x80, ip[39] = 2;  // fe80::2
  frame.insert(frame.end(), ip.begin(), ip.end());
  if (hopByHop) {
    std::vector<std::uint8_t> extension = {17, 0, 0, 0, 0, 0, 0, 0};
    frame.insert(frame.end(), extension.begin(), extension.end());
  }
  transport(frame, 443, 50000, 108);
  return frame;
}

using testing::v4;
using testing::v6;

TEST(CapturedFrame, UdpDatagramsAreReadWithTheirDirection) {
  struct Case {
    const char* name;
    int linkType;
    std::vector<std::uint8_t> frame;
    std::optional<UdpDatagram> expected;
  };
  // Source and target stay a and b in either direction; only the two flags at the end tell who
  // sent and who received.
  const Endpoint a = v4("10.0.0.1", 5000), b = v4("10.0.0.2", 53);
  const Case cases[] = {
      {"sent", kSll2, ipv4Udp(kSll2, outgoing, kEthernet, 108), UdpDatagram{a, b, 100, true, false}},
      {"received", kSll2, ipv4Udp(kSll2, host, kEthernet, 108), UdpDatagram{a, b, 100, false, true}},
      {"loopback: sent and received here", kSll2, ipv4Udp(kSll2, host, kLoopback, 108),
       UdpDatagram{a, b, 100, true, true}},
      {"cooked v1 has no interface", kSll, ipv4Udp(kSll, host, 0, 20), UdpDatagram{a, b, 12, false, true}},
      {"first fragment counts the whole datagram", kSll2,
       ipv4Udp(kSll2, outgoing, kEthernet, 9000, 0x2000), UdpDatagram{a, b, 8992, true, false}},
      {"later fragment", kSll2, ipv4Udp(kSll2, outgoing, kEthernet, 9000, 0x00b9), std::nullopt},
      {"another host's datagram", kSll2, ipv4Udp(kSll2, otherHost, kEthernet, 108), std::nullopt},
      {"UDP length below its header", kSll2, ipv4Udp(kSll2, outgoing, kEthernet, 7), std::nullopt},
      {"IPv6", kSll2, ipv6Udp(host, false),
       UdpDatagram{v6("fe80::1", 443), v6("fe80::2", 50000), 100, false, true}},
      {"IPv6 after a hop-by-hop header", kSll2, ipv6Udp(outgoing, true),
       UdpDatagram{v6("fe80::1", 443), v6("fe80::2", 50000), 100, true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fragment 0x2000 has offset 0 with more to follow, so it holds the UDP header and counts 9000
    // - 8 = 8992 bytes. Fragment 0x00b9 starts at 185 * 8 = 1480 bytes and has no ports to read.
    EXPECT_EQ(parseFrame(c.linkType, c.frame.data(), c.frame.size(), kLoopback), c.expected);
  }
}

TEST(CapturedFrame, TruncatedFramesAreRefusedAtEveryLength) {
  std::vector<std::vector<std::uint8_t>> frames = {ipv4Udp(kSll2, outgoing, kEthernet, 108),
                                                    ipv6Udp(host, true)};
  for (const auto& frame : frames) {
    // The full length is left out because it is valid. These frames end with the UDP header, 48
    // bytes for IPv4 and 76 for IPv6, so even one byte less must be refused.
    for (std::size_t length = 0; length < frame.size(); ++length) {
      SCOPED_TRACE(length);
      // Copied so that AddressSanitizer sees any read past the given length.
      std::vector<std::uint8_t> cut(frame.begin(), frame.begin() + length);
      EXPECT_EQ(parseCapturedFrame(kSll2, cut.data(), cut.size(), kLoopback), std::nullopt);
    }
  }
}

TEST(CapturedFrame, TcpFramesGiveTheirEndsForConnectionTracking) {
  std::vector<std::uint8_t> frame = cooked(kSll2, outgoing, 0x0800, kEthernet);
  std::vector<std::uint8_t> ip = {0x45, 0, 0, 0, 0, 0, 0x40, 0, 64, 6, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2};
  frame.insert(frame.end(), ip.begin(), ip.end());
  transport(frame, 41000, 443, 0);
  // Eight bytes are there already; twelve more complete a TCP header of 20, which makes size - 7
  // its byte 13.
  frame.resize(frame.size() + 12);
  frame[frame.size() - 7] = 0x02;  // SYN in the flags byte, 13 bytes into the TCP header
  auto parsed = parseCapturedFrame(kSll2, frame.data(), frame.size(), kLoopback);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->protocol, CapturedFrame::kTcp);
  EXPECT_EQ(parsed->source, v4("10.0.0.1", 41000));
  EXPECT_EQ(parsed->target, v4("10.0.0.2", 443));
  EXPECT_TRUE(parsed->sentHere);
  // Stops the test before byte 13 is read from a shorter transport part.
  ASSERT_GE(parsed->transportLength, 14u);
  EXPECT_EQ(parsed->transport[13], 0x02);
  // UDP's reading of the same frame refuses it.
  EXPECT_EQ(parseFrame(kSll2, frame.data(), frame.size(), kLoopback), std::nullopt);
}

}  // namespace
}  // namespace vantry::usage
