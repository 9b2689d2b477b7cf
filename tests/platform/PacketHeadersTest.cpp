/*
 * Builds raw IPv4 and IPv6 packets byte by byte and checks what PacketHeaders::parse reads from
 * them or refuses. A packet starts as a transport header with payload, is wrapped by an IP
 * builder, may then be altered, and goes to parse. The checksum fields stay zero, so the accepted
 * packets rely on parse not verifying them.
 */
#include "platform/contentfilter/PacketHeaders.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <vector>

namespace vantry {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Stores the value high byte first, the network order of these headers. It overwrites and never
// grows the vector, so at + 1 must already be inside it.
void put16(Bytes& bytes, std::size_t at, std::uint16_t value) {
  bytes[at] = static_cast<std::uint8_t>(value >> 8);
  bytes[at + 1] = static_cast<std::uint8_t>(value);
}

// A TCP segment (20-byte header, `flags`) or UDP datagram carrying `payload` bytes.
Bytes transport(int protocol, std::size_t payload, std::uint8_t flags = 0x18) {
  // Anything other than TCP gets the 8-byte UDP header.
  Bytes bytes(protocol == IPPROTO_TCP ? 20 : 8, 0);
  put16(bytes, 0, 40000);
  put16(bytes, 2, 443);
  if (protocol == IPPROTO_TCP) {
    put16(bytes, 4, 0x1234);
    put16(bytes, 6, 0x5678);
    // The upper four bits count the header in 32-bit words: 5 words are 20 bytes, so there are no
    // TCP options.
    bytes[12] = 5 << 4;
    bytes[13] = flags;
  } else {
    // The UDP length covers its own header, so 1200 payload bytes are written as 1208.
    put16(bytes, 4, static_cast<std::uint16_t>(8 + payload));
  }
  bytes.resize(bytes.size() + payload, 0xAB);
  return bytes;
}

// The low 13 bits of fragment are an offset in 8-byte units and the top three are flags; 0 means
// an unfragmented packet.
Bytes ipv4(int protocol, const Bytes& body, std::uint16_t fragment = 0) {
  Bytes bytes(20, 0);
  bytes[0] = 0x45;
  // The length is cut to 16 bits. With 100,000 payload bytes, 100,040 would be stored as 34,504,
  // which is why those cases pass through overLengthField afterwards.
  put16(bytes, 2, static_cast<std::uint16_t>(20 + body.size()));
  put16(bytes, 6, fragment);
  bytes[9] = static_cast<std::uint8_t>(protocol);
  bytes[12] = 198, bytes[13] = 18, bytes[14] = 0, bytes[15] = 2;
  bytes[16] = 198, bytes[17] = 18, bytes[18] = 0, bytes[19] = 1;
  bytes.insert(bytes.end(), body.begin(), body.end());
  return bytes;
}

// IPv6 with an optional hop-by-hop options header in front of the transport header.
Bytes ipv6(int protocol, const Bytes& body, bool hopByHop = false) {
  Bytes bytes(40, 0);
  bytes[0] = 0x60;
  Bytes extension;
  if (hopByHop) {
    extension = Bytes(8, 0);
    // The extension takes over the transport protocol number, and its zero length byte means 8
    // bytes in total. The transport header then starts at 48 instead of 40.
    extension[0] = static_cast<std::uint8_t>(protocol);
  }
  // Unlike the IPv4 total length, this field leaves out the fixed 40-byte header but counts the
  // extension.
  put16(bytes, 4, static_cast<std::uint16_t>(extension.size() + body.size()));
  bytes[6] = static_cast<std::uint8_t>(hopByHop ? int{IPPROTO_HOPOPTS} : protocol);
  bytes[23] = 2;  // source ::2
  bytes[39] = 1;  // destination ::1
  bytes.insert(bytes.end(), extension.begin(), extension.end());
  bytes.insert(bytes.end(), body.begin(), body.end());
  return bytes;
}

// A segmentation offload packet over 64 KiB: its IP length field says 0.
Bytes overLengthField(Bytes packet, std::size_t at) {
  put16(packet, at, 0);
  return packet;
}

TEST(PacketHeadersTest, FindsEndsAndPayloadOfTcpAndUdpOverBothFamilies) {
  struct Case {
    const char* name;
    Bytes packet;
    int family;
    int protocol;
    std::size_t payload;
  };
  const Case cases[] = {
      {"tcp4", ipv4(IPPROTO_TCP, transport(IPPROTO_TCP, 1448)), AF_INET, IPPROTO_TCP, 1448},
      {"udp4", ipv4(IPPROTO_UDP, transport(IPPROTO_UDP, 1200)), AF_INET, IPPROTO_UDP, 1200},
      {"tcp6", ipv6(IPPROTO_TCP, transport(IPPROTO_TCP, 100)), AF_INET6, IPPROTO_TCP, 100},
      {"udp6 behind hop-by-hop", ipv6(IPPROTO_UDP, transport(IPPROTO_UDP, 7), true), AF_INET6,
       IPPROTO_UDP, 7},
      {"empty ack", ipv4(IPPROTO_TCP, transport(IPPROTO_TCP, 0, 0x10)), AF_INET, IPPROTO_TCP, 0},
      {"tcp4 over 64 KiB", overLengthField(ipv4(IPPROTO_TCP, transport(IPPROTO_TCP, 100'000)), 2),
       AF_INET, IPPROTO_TCP, 100'000},
      {"tcp6 over 64 KiB", overLengthField(ipv6(IPPROTO_TCP, transport(IPPROTO_TCP, 100'000)), 4),
       AF_INET6, IPPROTO_TCP, 100'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto headers = PacketHeaders::parse(c.packet);
    ASSERT_TRUE(headers.has_value());
    EXPECT_EQ(headers->family, c.family);
    EXPECT_EQ(headers->protocol, c.protocol);
    EXPECT_EQ(headers->sourcePort, 40000);
    EXPECT_EQ(headers->destinationPort, 443);
    EXPECT_EQ(headers->payloadLength, c.payload);
    // Ties the offset to the length: for tcp4, 40 + 1448 is the whole 1488-byte packet. Over 64
    // KiB the end can only come from the captured size.
    EXPECT_EQ(headers->payloadOffset + headers->payloadLength, c.packet.size());
    if (c.family == AF_INET) {
      EXPECT_EQ(headers->source[0], 198);
      EXPECT_EQ(headers->destination[3], 1);
    } else {
      EXPECT_EQ(headers->source[15], 2);
      EXPECT_EQ(headers->destination[15], 1);
    }
  }
}

TEST(PacketHeadersTest, ReadsTcpFlagsAndSequence) {
  auto syn = PacketHeaders::parse(ipv4(IPPROTO_TCP, transport(IPPROTO_TCP, 0, 0x02)));
  ASSERT_TRUE(syn);
  EXPECT_EQ(syn->sequence, 0x12345678u);
  EXPECT_TRUE(syn->syn);
  EXPECT_FALSE(syn->ack);
  // 0x11 is FIN (0x01) together with ACK (0x10).
  auto finAck = PacketHeaders::parse(ipv4(IPPROTO_TCP, transport(IPPROTO_TCP, 0, 0x11)));
  ASSERT_TRUE(finAck);
  EXPECT_TRUE(finAck->fin);
  EXPECT_TRUE(finAck->ack);
  auto reset = PacketHeaders::parse(ipv4(IPPROTO_TCP, transport(IPPROTO_TCP, 0, 0x04)));
  ASSERT_TRUE(reset);
  EXPECT_TRUE(reset->rst);
}

TEST(PacketHeadersTest, PaddingAfterTheIpLengthIsNotPayload) {
  // The IP length says 20 + 8 + 10 = 38 bytes, while the buffer grows to 44.
  Bytes packet = ipv4(IPPROTO_UDP, transport(IPPROTO_UDP, 10));
  packet.resize(packet.size() + 6, 0);  // link-layer padding the IP length leaves out
  auto headers = PacketHeaders::parse(packet);
  ASSERT_TRUE(headers);
  EXPECT_EQ(headers->payloadLength, 10u);
}

TEST(PacketHeadersTest, RefusesWhatCarriesNoTransportHeader) {
  Bytes tcp = ipv4(IPPROTO_TCP, transport(IPPROTO_TCP, 10));
  // Keeps the whole IP header but only 10 of the 20 TCP header bytes.
  Bytes truncated(tcp.begin(), tcp.begin() + 30);
  Bytes badTcpLength = tcp;
  badTcpLength[20 + 12] = 2 << 4;  // a data offset below the minimum header
  Bytes longerThanCaptured = tcp;
  put16(longerThanCaptured, 2, static_cast<std::uint16_t>(tcp.size() + 100));
  struct Case {
    const char* name;
    Bytes packet;
  };
  // The fragment value 0x0010 is an offset of 128 bytes, so what follows the IP header is data
  // from the middle of a datagram, not ports.
  const Case cases[] = {
      {"empty", {}},
      {"not ip", Bytes(40, 0x20)},
      {"icmp", ipv4(IPPROTO_ICMP, Bytes(8, 0))},
      {"later fragment", ipv4(IPPROTO_UDP, transport(IPPROTO_UDP, 10), 0x0010)},
      {"truncated", truncated},
      {"bad tcp header length", badTcpLength},
      {"ip length past the capture", longerThanCaptured},
      {"ipv6 icmp", ipv6(IPPROTO_ICMPV6, Bytes(8, 0))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(PacketHeaders::parse(c.packet).has_value());
  }
}

}  // namespace
}  // namespace vantry
