/*
 * Checks how tcpPayload turns the kernel's TCP byte counters into payload bytes, and how
 * peerFinByState reads from a socket state whether the peer's FIN came. That answer feeds the
 * first: a received FIN takes one off the received count, 5001 to 5000.
 */
#include "platform/netlink/TcpPayload.hpp"

#include <gtest/gtest.h>

namespace vantry::usage {
namespace {

// Fields not set here stay zero, so a row rests on these four counters alone.
tcp_info counters(std::uint64_t received, std::uint64_t acked, std::uint64_t sent, std::uint64_t retrans) {
  tcp_info info{};
  info.tcpi_bytes_received = received;
  info.tcpi_bytes_acked = acked;
  info.tcpi_bytes_sent = sent;
  info.tcpi_bytes_retrans = retrans;
  return info;
}

TEST(TcpPayloadTest, SynAndFinAreTakenOutOfTheCounters) {
  struct Case {
    const char* name;
    tcp_info info;
    std::size_t length;
    PeerFin fin;
    TcpPayload expected;
  };
  const std::size_t full = sizeof(tcp_info);
  // The kernel of a few years back stops before tcpi_bytes_sent.
  const std::size_t older = offsetof(tcp_info, tcpi_bytes_sent);
  // At full length the expected sent figure is the smaller of acked and sent less retransmitted:
  // 1800 - 600 = 1200 beats 1202, and 501 beats 900. The all-zero row catches an unsigned wrap
  // when the FIN is taken off.
  const Case cases[] = {
      {"closed client: SYN and FIN acked, peer FIN in", counters(5001, 302, 300, 0), full, PeerFin::received, {5000, 300}},
      {"server: its FIN acked, peer FIN in", counters(301, 5001, 5000, 0), full, PeerFin::received, {300, 5000}},
      {"retransmitted bytes are sent once", counters(0, 1202, 1800, 600), full, PeerFin::notReceived, {0, 1200}},
      {"data in flight: no more than acked", counters(10, 501, 900, 0), full, PeerFin::notReceived, {10, 501}},
      {"nothing received, nothing taken", counters(0, 0, 0, 0), full, PeerFin::received, {0, 0}},
      {"older kernel: acked as counted", counters(7, 302, 0, 0), older, PeerFin::notReceived, {7, 302}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tcpPayload(c.info, c.length, c.fin), c.expected);
  }
}

TEST(TcpPayloadTest, OnlyStatesAfterThePeersFinSayItCame) {
  // ESTABLISHED, SYN_SENT, FIN_WAIT1, FIN_WAIT2, CLOSE, LISTEN; CLOSE_WAIT, LAST_ACK, CLOSING.
  for (std::uint8_t state : {1, 2, 4, 5, 7, 10}) EXPECT_EQ(peerFinByState(state), PeerFin::notReceived) << int(state);
  // The cast prints the state as a number, since a uint8_t streams as a character.
  for (std::uint8_t state : {8, 9, 11}) EXPECT_EQ(peerFinByState(state), PeerFin::received) << int(state);
}

}  // namespace
}  // namespace vantry::usage
