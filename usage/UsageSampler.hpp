// Turns successive readings of the kernel's socket counters into per-process byte deltas
// for one interval each: TCP from tcp_info (live and destroyed sockets), UDP from the
// kernel's per-socket counts where it keeps them, else from captured bytes matched to the
// UDP socket bound to the local end. One thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/netlink/Endpoint.hpp"
#include "usage/ConnectionResolver.hpp"
#include "platform/bpf/UdpWatch.hpp"
#include "platform/capture/PacketCapture.hpp"
#include "platform/netlink/SockDiag.hpp"
#include "platform/netlink/SocketOwners.hpp"
#include "sampling/ProcessSample.hpp"

namespace vantry::usage {

struct UsageRow {
  UsageRow() = default;
  UsageRow(std::int32_t pid, std::string name, std::uint64_t bytesIn, std::uint64_t bytesOut,
           std::uint64_t cgroup = 0)
      : pid(pid), name(std::move(name)), bytesIn(bytesIn), bytesOut(bytesOut), cgroup(cgroup) {}

  std::int32_t pid = 0;
  std::string name;
  std::uint64_t bytesIn = 0;
  std::uint64_t bytesOut = 0;
  std::uint64_t cgroup = 0;  // the cgroup its sockets were made in, when the kernel said; 0: unknown

  bool operator==(const UsageRow&) const = default;
};

// What the tool read for one interval.
struct IntervalReading {
  std::vector<TcpSocket> tcp;        // live sockets, from a dump
  std::vector<TcpSocket> destroyed;  // destroyed since the last reading, final counters
  std::vector<UdpSocket> udp;        // live UDP sockets, from a dump
  CapturedUdp udpTraffic;            // UDP bytes (and their owners) captured since the last reading
  std::vector<UdpSocketUsage> udpCounts;  // per-socket UDP totals kept by the kernel
  CookieOwners connectionOwners;    // cookie → owner, named at connect
};

// What the sampler has credited of one TCP socket, for a later run to resume from.
struct SocketCredit {
  std::uint64_t cookie = 0;
  std::optional<Owner> owner;  // absent while its bytes wait for an owner
  std::uint64_t creditedIn = 0;
  std::uint64_t creditedOut = 0;

  bool operator==(const SocketCredit&) const = default;
};

class UsageSampler {
 public:
  // Readings a socket may be missing from the dumps before it is forgotten.
  static constexpr int kUnseenReadings = 120;

  // The traffic of each process since the previous call (for the first call: everything
  // the live sockets have carried so far), pids ascending, only processes with traffic.
  // Bytes of a socket whose owner is not yet known are held back and credited once it is;
  // bytes that no socket can be matched to are never credited.
  std::vector<UsageRow> sample(const IntervalReading& reading, const OwnerMap& owners);

  // The bytes of the last sample's rows by remote address (TCP, and UDP of connected
  // sockets counted in the kernel): by pid, addresses ascending, names left empty. Their
  // sums may fall short of the rows' (other UDP).
  const std::map<std::int32_t, std::vector<DestinationBytes>>& destinations() const { return destinations_; }

  // Every TCP socket followed now, by cookie ascending.
  std::vector<SocketCredit> credits() const;
  // Before the first sample: takes up an earlier run's credits, so that the first sample
  // holds only bytes that run did not credit. Every socket missing from `credits` must be
  // newer than them, its whole count then being new.
  void resume(const std::vector<SocketCredit>& credits);

 private:
  struct Tracked {
    std::uint64_t creditedIn = 0;   // counter values already credited to `owner`
    std::uint64_t creditedOut = 0;
    std::optional<Owner> owner;
    int unseen = 0;                 // dumps in a row that did not list the socket
  };

  std::map<std::int32_t, std::vector<DestinationBytes>> destinations_;  // of the last sample
  std::unordered_map<std::uint64_t, Tracked> tcp_;  // by socket cookie
  std::unordered_map<std::uint64_t, Tracked> udp_;  // by socket cookie, from udpCounts
  EndpointOwners listeners_;                        // at the previous reading
  EndpointOwners udpOwners_;                        // at the previous reading
  UdpTraffic carried_;  // UDP bytes no socket matched yet; retried once, then dropped
  struct NamedConnection {
    Owner owner;
    int age = 0;
  };
  // Connections named at connect time whose socket no reading has shown yet.
  std::unordered_map<std::uint64_t, NamedConnection> connections_;
};

}  // namespace vantry::usage
