// The name capture's frame reader on cooked frames as the "any" capture hands them over:
// DNS answers received, and ClientHellos sent whole or split over two TCP segments (the
// second in order, after a retransmission, or never).
#include "platform/capture/NameCapture.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "../destinations/TestHello.hpp"

namespace vantry::usage {
namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr int kSll2 = 276;
constexpr std::uint8_t kHost = 0, kOutgoing = 4;

// An IPv4 frame from 10.0.0.2 to 192.0.2.7 (or back, for a received one).
Bytes frame(std::uint8_t type, std::uint8_t protocol, const Bytes& transport) {
  Bytes bytes = {0x08, 0x00, 0, 0, 0, 0, 0, 2, 0, 1, type, 6};
  bytes.resize(20);
  const std::size_t total = 20 + transport.size();
  Bytes ip = {0x45, 0, std::uint8_t(total >> 8), std::uint8_t(total), 0, 0, 0x40, 0, 64, protocol, 0, 0};
  const Bytes here = {10, 0, 0, 2}, there = {192, 0, 2, 7};
  const Bytes& from = type == kOutgoing ? here : there;
  const Bytes& to = type == kOutgoing ? there : here;
  ip.insert(ip.end(), from.begin(), from.end());
  ip.insert(ip.end(), to.begin(), to.end());
  bytes.insert(bytes.end(), ip.begin(), ip.end());
  bytes.insert(bytes.end(), transport.begin(), transport.end());
  return bytes;
}

Bytes tcpSegment(std::uint32_t sequence, const Bytes& payload) {
  Bytes tcp = {0x9c, 0x40, 0x01, 0xbb};  // 40000 → 443
  for (int shift : {24, 16, 8, 0}) tcp.push_back(std::uint8_t(sequence >> shift));
  tcp.insert(tcp.end(), {0, 0, 0, 1, 0x50, 0x18, 0xff, 0xff, 0, 0, 0, 0});
  tcp.insert(tcp.end(), payload.begin(), payload.end());
  return frame(kOutgoing, 6, tcp);
}

Bytes dnsAnswer() {
  Bytes dns = {0x12, 0x34, 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0, 5, 'v', 'i', 'd', 'e', 'o', 4, 't', 'e', 's', 't', 0,
               0, 1, 0, 1, 0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 7};
  Bytes udp = {0, 53, 0xa4, 0x10, std::uint8_t((8 + dns.size()) >> 8), std::uint8_t(8 + dns.size()), 0, 0};
  udp.insert(udp.end(), dns.begin(), dns.end());
  return frame(kHost, 17, udp);
}

std::vector<NamedAddress> read(NameReader& reader, const Bytes& bytes) { return reader.read(bytes.data(), bytes.size()); }

TEST(NameReader, NamesTheAddressesOfAReceivedDnsAnswer) {
  NameReader reader(kSll2, 1);
  EXPECT_EQ(read(reader, dnsAnswer()), (std::vector<NamedAddress>{{"192.0.2.7", "video.test"}}));
}

TEST(NameReader, JoinsAClientHelloSplitOverTwoSegments) {
  const Bytes hello = testing::clientHelloRecords("backup.test");
  const std::size_t cut = 40;  // in the random: the name comes in the second segment
  const Bytes first(hello.begin(), hello.begin() + cut), second(hello.begin() + cut, hello.end());
  const std::vector<NamedAddress> named = {{"192.0.2.7", "backup.test"}};
  struct Case {
    const char* what;
    std::vector<Bytes> frames;
    std::vector<NamedAddress> last;  // what the last frame tells
    std::size_t pending;             // connections still waiting after it
  };
  const std::vector<Case> cases = {
      {"whole", {tcpSegment(1000, hello)}, named, 0},
      {"in two segments", {tcpSegment(1000, first), tcpSegment(1000 + cut, second)}, named, 0},
      {"the first sent again", {tcpSegment(1000, first), tcpSegment(1000, first), tcpSegment(1000 + cut, second)}, named, 0},
      {"the second still to come", {tcpSegment(1000, first)}, {}, 1},
      {"not a hello", {tcpSegment(1000, Bytes(200, 'x'))}, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NameReader reader(kSll2, 1);
    std::vector<NamedAddress> last;
    for (const Bytes& bytes : c.frames) last = read(reader, bytes);
    EXPECT_EQ(last, c.last);
    EXPECT_EQ(reader.pending().size(), c.pending);
  }
}

}  // namespace
}  // namespace vantry::usage
