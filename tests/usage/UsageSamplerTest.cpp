/*
 * Feeds hand-built socket readings to a UsageSampler and checks the bytes it credits to each
 * process and destination. A test fills an IntervalReading, passes it to sample() with a map from
 * socket inode to owner, and compares the returned rows or what destinations() and credits()
 * report afterwards. TCP and kernel UDP counters are running totals, so the expected rows depend
 * on what the same sampler was given before, and the order of the sample() calls matters. The
 * udpTraffic figures are instead plain amounts for one reading.
 */
#include "usage/UsageSampler.hpp"

#include <gtest/gtest.h>

#include "EndpointOf.hpp"

namespace vantry::usage {
namespace {

using testing::v4;
using testing::v6;

// The cookie identifies a socket from one reading to the next, while the inode is what the owner
// map is keyed by. Sent bytes are set as acknowledged bytes. The remote end stays at its default,
// so tests that depend on the peer set it themselves.
TcpSocket tcp(std::uint64_t cookie, std::uint32_t inode, std::uint64_t in, std::uint64_t out,
              Endpoint local = v4("10.0.0.1", 40000)) {
  TcpSocket socket;
  socket.cookie = cookie;
  socket.inode = inode;
  socket.state = 1;  // established
  socket.local = local;
  socket.bytesReceived = in;
  socket.bytesAcked = out;
  return socket;
}

// A listener carries zero bytes, so it adds no traffic of its own. It matters for its local
// endpoint and inode, through which an accepted connection can be traced to a process.
TcpSocket listener(std::uint64_t cookie, std::uint32_t inode, Endpoint local) {
  TcpSocket socket = tcp(cookie, inode, 0, 0, local);
  socket.state = TcpSocket::kListen;
  return socket;
}

// The pids ascend in this order because the expected rows below are compared as vectors, listed by
// rising pid.
const Owner kBrowser{100, "browser"};
const Owner kServer{200, "server"};
const Owner kDaemon{300, "daemon"};

TEST(UsageSampler, SplitsEachProcessesTcpBytesByRemoteAddress) {
  // Takes the socket by value, so it returns a changed copy and can wrap the tcp() calls in the
  // lists below.
  auto to = [](TcpSocket socket, Endpoint remote) {
    socket.remote = remote;
    return socket;
  };
  UsageSampler sampler;
  OwnerMap owners = {{11, kBrowser}, {12, kBrowser}, {13, kBrowser}, {21, kServer}};
  IntervalReading first;
  // Two connections to one address (different ports) are one destination.
  first.tcp = {to(tcp(1, 11, 1000, 10), v4("192.0.2.7", 443)), to(tcp(2, 12, 50, 5), v4("192.0.2.7", 8443)),
               to(tcp(3, 13, 7, 0, v6("2001:db8::2", 40001)), v6("2001:db8::9", 443)),
               to(tcp(4, 21, 0, 9), v4("198.51.100.1", 80))};
  sampler.sample(first, owners);
  using List = std::vector<DestinationBytes>;
  // The browser's first two sockets merge into one entry: 1000 + 50 = 1050 received and 10 + 5 =
  // 15 sent. Its IPv6 peer stays separate.
  EXPECT_EQ(sampler.destinations(),
            (std::map<std::int32_t, List>{{100, List{{"192.0.2.7", "", 1050, 15}, {"2001:db8::9", "", 7, 0}}},
                                          {200, List{{"198.51.100.1", "", 0, 9}}}}));
  // The next reading gives deltas, and a destination without new bytes is left out.
  IntervalReading second;
  second.tcp = {to(tcp(1, 11, 1600, 10), v4("192.0.2.7", 443)), to(tcp(2, 12, 50, 5), v4("192.0.2.7", 8443))};
  // Socket 3 now appears only as destroyed, and its final total still yields a delta of 9 - 7 = 2.
  second.destroyed = {to(tcp(3, 13, 9, 0, v6("2001:db8::2", 40001)), v6("2001:db8::9", 443))};
  sampler.sample(second, owners);
  // destinations() describes the latest sample() only: 1600 - 1000 = 600 for the first address.
  // The server had no new bytes, so its pid is missing from the map instead of holding an empty
  // list.
  EXPECT_EQ(sampler.destinations(),
            (std::map<std::int32_t, List>{{100, List{{"192.0.2.7", "", 600, 0}, {"2001:db8::9", "", 2, 0}}}}));
}

TEST(UsageSampler, AConnectedUdpSocketsBytesGoToItsPeer) {
  UsageSampler sampler;
  IntervalReading reading;
  // The third field, 7, is the cookie that ties this socket to its entry in udpCounts; the last
  // field is the connected peer.
  UdpSocket quic{41, v4("10.0.0.1", 50000), 7, v4("192.0.2.9", 443)};
  UdpSocket resolver{42, v4("10.0.0.1", 50001), 8, {}};  // unconnected: no one peer
  reading.udp = {quic, resolver};
  reading.udpCounts = {{7, kBrowser, 1200, 300, false}, {8, kBrowser, 90, 40, false}};
  // The row includes both sockets, 1200 + 90 and 300 + 40, though only the connected one shows up
  // under destinations. The owner map is empty because the counts name the owner themselves.
  EXPECT_EQ(sampler.sample(reading, {}), (std::vector<UsageRow>{{100, "browser", 1290, 340}}));
  EXPECT_EQ(sampler.destinations(), (std::map<std::int32_t, std::vector<DestinationBytes>>{
                                        {100, {{"192.0.2.9", "", 1200, 300}}}}));
}

// A fresh sampler that was not resumed counts the first totals in full; later readings add only
// the growth since then.
TEST(UsageSampler, LiveSocketsGiveDeltasAfterAFirstReadingOfTotals) {
  UsageSampler sampler;
  OwnerMap owners = {{11, kBrowser}, {12, kBrowser}, {21, kServer}};
  IntervalReading first;
  first.tcp = {tcp(1, 11, 1000, 10), tcp(2, 21, 5, 7000)};
  EXPECT_EQ(sampler.sample(first, owners),
            (std::vector<UsageRow>{{100, "browser", 1000, 10}, {200, "server", 5, 7000}}));

  IntervalReading second;
  second.tcp = {tcp(1, 11, 1500, 10), tcp(2, 21, 5, 7000), tcp(3, 12, 20, 30)};
  // One process's sockets are summed; a process without traffic has no row.
  EXPECT_EQ(sampler.sample(second, owners), (std::vector<UsageRow>{{100, "browser", 520, 30}}));
}

// The destroyed sockets here have inode 0, which the owner map does not hold. Their owner has to
// come from an earlier sighting of the cookie, from a listener on the same local endpoint, or from
// connectionOwners.
TEST(UsageSampler, DestroyedSocketsAreCountedToTheirEnd) {
  UsageSampler sampler;
  OwnerMap owners = {{11, kBrowser}, {50, kServer}};
  IntervalReading first;
  first.tcp = {tcp(1, 11, 100, 100), listener(9, 50, v4("0.0.0.0", 8080))};
  sampler.sample(first, owners);

  IntervalReading second;
  second.tcp = {listener(9, 50, v4("0.0.0.0", 8080))};
  second.destroyed = {
      tcp(1, 0, 400, 150),                               // seen before: the rest of its bytes
      tcp(2, 0, 10, 90000, v4("10.0.0.1", 8080)),        // accepted by the listener, never seen
      tcp(3, 0, 5000, 60, v4("10.0.0.1", 41000)),        // opened and closed unseen: named at connect
      tcp(4, 0, 777, 777, v4("10.0.0.1", 42000)),        // nobody known: not counted
  };
  second.connectionOwners = {{3, kDaemon}};
  // Socket 1 was already credited with 100 each way, leaving 400 - 100 = 300 and 150 - 100 = 50.
  // Sockets 2 and 3 were not seen before, so their full totals count.
  EXPECT_EQ(sampler.sample(second, owners),
            (std::vector<UsageRow>{{100, "browser", 300, 50},
                                   {200, "server", 10, 90000},
                                   {300, "daemon", 5000, 60}}));

  // Settled sockets are not counted again.
  IntervalReading third;
  EXPECT_TRUE(sampler.sample(third, owners).empty());
}

// A socket closed with packets still held for it is reported only once they are let go,
// many readings later; its last bytes still go to its owner.
TEST(UsageSampler, ALateDestroyNotificationStillCreditsTheSocketsOwner) {
  UsageSampler sampler;
  OwnerMap owners = {{11, kBrowser}};
  IntervalReading first;
  first.tcp = {tcp(1, 11, 100, 10)};
  sampler.sample(first, owners);
  IntervalReading missing;
  // The owner map is empty here as well, so the owner credited below can only be the one
  // remembered from the first reading.
  for (int reading = 0; reading < 15; ++reading) EXPECT_TRUE(sampler.sample(missing, {}).empty());
  IntervalReading late;
  late.destroyed = {tcp(1, 0, 27406, 10)};
  // 27406 - 100 = 27306 received; the sent total is still 10, so nothing is added there.
  EXPECT_EQ(sampler.sample(late, {}), (std::vector<UsageRow>{{100, "browser", 27306, 0}}));

  // One missing for longer than any hold is forgotten.
  sampler.sample(first, owners);
  // The <= makes this kUnseenReadings + 1 readings without the socket, one past the limit. With
  // the owner forgotten and inode 0 in the late report, no one can be credited.
  for (int reading = 0; reading <= UsageSampler::kUnseenReadings; ++reading) sampler.sample(missing, {});
  EXPECT_TRUE(sampler.sample(late, {}).empty());
}

// credits() holds what has been counted per socket, and resume() hands it to a new sampler before
// its first sample(), so totals already reported are not reported again.
TEST(UsageSampler, AResumedRunCountsOnlyWhatItsPredecessorDidNot) {
  OwnerMap owners = {{11, kBrowser}, {12, kBrowser}, {21, kServer}};
  UsageSampler before;
  IntervalReading reading;
  reading.tcp = {tcp(1, 11, 1000, 10), tcp(2, 21, 5, 7000), tcp(4, 0, 50, 5)};
  before.sample(reading, owners);
  reading.tcp = {tcp(1, 11, 3000, 10), tcp(2, 21, 5, 9000), tcp(4, 0, 80, 5)};
  before.sample(reading, owners);
  const std::vector<SocketCredit> saved = before.credits();
  // Socket 4 was read at 80 and 5 but is saved with zeros, because without an owner none of its
  // bytes have been counted. Saving the read totals instead would lose them after a resume.
  EXPECT_EQ(saved, (std::vector<SocketCredit>{{1, kBrowser, 3000, 10}, {2, kServer, 5, 9000}, {4, std::nullopt, 0, 0}}));

  // Killed here; the next run resumes. Socket 3 is newer than the saved credits, socket 4
  // still waits for its owner, socket 2 closed meanwhile.
  UsageSampler after;
  after.resume(saved);
  IntervalReading first;
  first.tcp = {tcp(1, 11, 4500, 10), tcp(3, 12, 200, 20), tcp(4, 0, 90, 5)};
  // Socket 1 adds 4500 - 3000 = 1500 and socket 3, which has no saved credit, adds all 200, giving
  // 1700.
  EXPECT_EQ(after.sample(first, owners), (std::vector<UsageRow>{{100, "browser", 1700, 20}}));
  first.tcp = {tcp(1, 11, 4500, 10), tcp(3, 12, 200, 20), tcp(4, 12, 90, 5)};
  // Once socket 4 has an inode with a known owner, its whole 90 and 5 are credited; the unchanged
  // sockets 1 and 3 add nothing.
  EXPECT_EQ(after.sample(first, owners), (std::vector<UsageRow>{{100, "browser", 90, 5}}));
}

TEST(UsageSampler, BytesOfASocketWithoutKnownOwnerWaitForTheOwner) {
  UsageSampler sampler;
  IntervalReading reading;
  reading.tcp = {tcp(1, 11, 800, 80)};
  EXPECT_TRUE(sampler.sample(reading, {}).empty());
  reading.tcp = {tcp(1, 11, 1000, 100)};
  // The row holds the full 1000 and 100, not the growth of 200 and 20, since the first reading
  // credited nothing.
  EXPECT_EQ(sampler.sample(reading, {{11, kBrowser}}),
            (std::vector<UsageRow>{{100, "browser", 1000, 100}}));
}

TEST(UsageSampler, UdpBytesGoToTheSocketBoundToTheLocalEnd) {
  struct Case {
    const char* name;
    std::vector<UdpSocket> sockets;
    // Owners recorded with the traffic itself, keyed by local endpoint; they serve the case in
    // which no socket is listed any more.
    EndpointOwners namedAtCapture;
    Endpoint traffic;
    std::optional<Owner> expected;
  };
  // In the first case the any-address socket is listed ahead of the exact one, so simply taking
  // the first match would credit the browser and fail.
  const Case cases[] = {
      {"exact binding beats the any-address",
       {{1, v4("0.0.0.0", 53)}, {2, v4("127.0.0.1", 53)}}, {}, v4("127.0.0.1", 53), kServer},
      {"any-address of the same family", {{1, v4("0.0.0.0", 53)}}, {}, v4("10.1.1.1", 53), kBrowser},
      {"IPv4 datagram to a dual-stack socket", {{3, v6("::", 443)}}, {}, v4("10.1.1.1", 443), kDaemon},
      {"IPv6 datagram", {{3, v6("::", 443)}}, {}, v6("fe80::1", 443), kDaemon},
      {"named by the capture after the socket closed", {}, {{v4("10.1.1.1", 5000), kDaemon}},
       v4("10.1.1.1", 5000), kDaemon},
      {"an unknown port is not invented", {{1, v4("0.0.0.0", 53)}}, {}, v4("10.1.1.1", 54), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new sampler for each case keeps unmatched bytes held from one case out of the next.
    UsageSampler sampler;
    IntervalReading reading;
    reading.udp = c.sockets;
    reading.udpTraffic.traffic[c.traffic] = {1200, 34};
    reading.udpTraffic.owners = c.namedAtCapture;
    std::vector<UsageRow> rows = sampler.sample(reading, {{1, kBrowser}, {2, kServer}, {3, kDaemon}});
    if (c.expected) {
      EXPECT_EQ(rows, (std::vector<UsageRow>{{c.expected->pid, c.expected->name, 1200, 34}}));
    } else {
      EXPECT_TRUE(rows.empty());
    }
  }
}

TEST(UsageSampler, UnmatchedUdpBytesWaitOneReadingForTheirSocket) {
  UsageSampler sampler;
  OwnerMap owners = {{7, kBrowser}};
  IntervalReading early;
  early.udpTraffic.traffic[v4("10.0.0.1", 6000)] = {100, 0};
  early.udpTraffic.traffic[v4("10.0.0.1", 6001)] = {5, 5};
  EXPECT_TRUE(sampler.sample(early, owners).empty());

  IntervalReading next;
  next.udp = {{7, v4("0.0.0.0", 6000)}};
  next.udpTraffic.traffic[v4("10.0.0.1", 6000)] = {1, 2};
  // The 100 bytes held for port 6000 join the 1 that arrived now: 101 received and 2 sent.
  EXPECT_EQ(sampler.sample(next, owners), (std::vector<UsageRow>{{100, "browser", 101, 2}}));

  // Port 6001 never got a socket: its bytes are dropped, not carried forever.
  next.udp.push_back({7, v4("0.0.0.0", 6001)});
  // With no fresh traffic, a row could only come from the 5 and 5 held for port 6001. Its socket
  // exists now, but one reading too late.
  next.udpTraffic.traffic.clear();
  EXPECT_TRUE(sampler.sample(next, owners).empty());
}

TEST(UsageSampler, AnEndpointSharedByProcessesGoesToTheLowestPid) {
  UsageSampler sampler;
  IntervalReading reading;
  reading.udp = {{2, v4("0.0.0.0", 53)}, {1, v4("0.0.0.0", 53)}};
  reading.udpTraffic.traffic[v4("10.0.0.1", 53)] = {10, 0};
  // Inode 1 belongs to pid 200 and inode 2 to pid 100, so choosing by lowest inode would give the
  // server instead.
  EXPECT_EQ(sampler.sample(reading, {{1, kServer}, {2, kBrowser}}),
            (std::vector<UsageRow>{{100, "browser", 10, 0}}));
}

// Loopback at either end excludes a connection. Each case runs a live and a destroyed socket, so
// both ways of counting are covered, and both inodes have owners, so an empty result comes from
// the addresses.
TEST(UsageSampler, LoopbackTcpIsNotCounted) {
  struct Case {
    const char* name;
    Endpoint local;
    Endpoint remote;
    bool counted;
  };
  const Case cases[] = {
      {"IPv4 loopback", v4("127.0.0.1", 40000), v4("127.0.0.1", 80), false},
      {"elsewhere in 127/8", v4("127.3.2.1", 40000), v4("127.0.0.1", 80), false},
      {"IPv6 loopback", v6("::1", 40000), v6("::1", 80), false},
      {"IPv4-mapped loopback on a dual-stack socket", v6("::ffff:127.0.0.1", 80), v6("::ffff:127.0.0.1", 40000), false},
      {"a loopback peer alone", v4("10.0.0.1", 40000), v4("127.0.0.1", 80), false},
      {"the local network", v4("192.168.1.20", 40000), v4("192.168.1.1", 80), true},
      {"IPv6 link-local", v6("fe80::2", 40000), v6("fe80::1", 80), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UsageSampler sampler;
    TcpSocket live = tcp(1, 11, 1000, 10, c.local);
    live.remote = c.remote;
    TcpSocket closed = tcp(2, 12, 400, 4, c.local);
    closed.remote = c.remote;
    IntervalReading reading;
    reading.tcp = {live};
    reading.destroyed = {closed};
    std::vector<UsageRow> rows = sampler.sample(reading, {{11, kBrowser}, {12, kBrowser}});
    if (c.counted) {
      // The live and the closed socket add up: 1000 + 400 = 1400 and 10 + 4 = 14.
      EXPECT_EQ(rows, (std::vector<UsageRow>{{100, "browser", 1400, 14}}));
    } else {
      EXPECT_TRUE(rows.empty());
    }
  }
}

// An owner given in the counts is used as it stands. Without one, the cookie leads to a listed UDP
// socket, whose inode leads to the owner.
TEST(UsageSampler, KernelUdpCountsKeepTheOwnerThatMadeTheSocket) {
  UsageSampler sampler;
  const OwnerMap owners = {{21, kServer}, {31, kDaemon}};
  IntervalReading first;
  // Made while the watch ran (its maker has exited since), made before it (held by the
  // server now), and one whose holder no dump has shown yet.
  first.udpCounts = {{1, kBrowser, 100, 50, false}, {2, std::nullopt, 30, 0, false}, {3, std::nullopt, 7, 7, false}};
  // The trailing 2 is the cookie of the second count, which is how its 30 bytes reach the server
  // through inode 21.
  first.udp = {{21, v4("0.0.0.0", 53), 2}};
  EXPECT_EQ(sampler.sample(first, owners),
            (std::vector<UsageRow>{{100, "browser", 100, 50}, {200, "server", 30, 0}}));

  IntervalReading second;
  second.udpCounts = {{1, kBrowser, 300, 50, true}, {2, std::nullopt, 30, 9, false}, {3, std::nullopt, 8, 7, false}};
  second.udp = {{21, v4("0.0.0.0", 53), 2}, {31, v4("0.0.0.0", 5353), 3}};
  // Cookie 1 is flagged closed, yet its last 300 - 100 = 200 bytes still count. Cookie 3 gets its
  // full 8 and 7 because its earlier 7 and 7 were held back for lack of an owner.
  EXPECT_EQ(sampler.sample(second, owners),
            (std::vector<UsageRow>{{100, "browser", 200, 0}, {200, "server", 0, 9}, {300, "daemon", 8, 7}}));

  // A closed socket's last totals were its final ones: a cookie seen again is a new socket.
  IntervalReading third;
  // The total of 5 is below the 300 last seen for this cookie, so it makes sense only against a
  // fresh start from zero.
  third.udpCounts = {{1, kBrowser, 5, 0, false}};
  EXPECT_EQ(sampler.sample(third, owners), (std::vector<UsageRow>{{100, "browser", 5, 0}}));
}

}  // namespace
}  // namespace vantry::usage
