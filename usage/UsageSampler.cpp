#include "usage/UsageSampler.hpp"

#include <algorithm>
#include <map>

#include "support/Saturating.hpp"

namespace vantry::usage {
namespace {

// Several processes can hold sockets on one endpoint (forked servers, SO_REUSEPORT):
// the lowest pid gets it, as for shared sockets.
void claim(std::unordered_map<Endpoint, Owner, EndpointHash>& map, const Endpoint& endpoint,
           const Owner& owner) {
  auto [entry, inserted] = map.try_emplace(endpoint, owner);
  if (!inserted && owner.pid < entry->second.pid) entry->second = owner;
}

// Loopback never leaves the machine, so it is no one's data use: a local server and its
// client would otherwise both be charged for every byte between them.
bool isLoopback(const TcpSocket& socket) {
  return socket.local.isLoopback() || socket.remote.isLoopback();
}

const Owner* findOwner(const OwnerMap& owners, std::uint32_t inode) {
  if (inode == 0) return nullptr;
  auto found = owners.find(inode);
  return found == owners.end() ? nullptr : &found->second;
}

// The owner of a local endpoint: an exact binding first, then one on the any-address of
// the same family, then a dual-stack "::" binding; the current table before the older one.
template <typename Map>
const Owner* lookupEndpoint(const Endpoint& endpoint, const Map& current, const Map& previous) {
  Endpoint candidates[3] = {endpoint, endpoint.wildcard(), endpoint.ipv6Wildcard()};
  for (const Endpoint& candidate : candidates) {
    for (const Map* map : {&current, &previous}) {
      auto found = map->find(candidate);
      if (found != map->end()) return &found->second;
    }
  }
  return nullptr;
}

class Rows {
 public:
  // `remote`, when given, is the far end the bytes went to and came from.
  void credit(const Owner& owner, std::uint64_t in, std::uint64_t out, const Endpoint* remote = nullptr) {
    if (in == 0 && out == 0) return;
    if (remote) {
      Endpoint address = *remote;
      address.port = 0;
      EndpointBytes& bytes = destinations_[owner.pid][address];
      bytes.in = saturatingAdd(bytes.in, in);
      bytes.out = saturatingAdd(bytes.out, out);
    }
    auto [row, inserted] = rows_.try_emplace(owner.pid);
    if (inserted) {
      row->second.pid = owner.pid;
      row->second.name = owner.name;
    }
    if (row->second.cgroup == 0) row->second.cgroup = owner.cgroup;
    row->second.bytesIn = saturatingAdd(row->second.bytesIn, in);
    row->second.bytesOut = saturatingAdd(row->second.bytesOut, out);
  }
  std::vector<UsageRow> take() {
    std::vector<UsageRow> rows;
    for (auto& [pid, row] : rows_) rows.push_back(std::move(row));
    return rows;
  }
  std::map<std::int32_t, std::vector<DestinationBytes>> takeDestinations() {
    std::map<std::int32_t, std::vector<DestinationBytes>> result;
    for (const auto& [pid, byAddress] : destinations_) {
      std::vector<DestinationBytes>& list = result[pid];
      for (const auto& [address, bytes] : byAddress) list.push_back({address.addressText(), {}, bytes.in, bytes.out});
    }
    return result;
  }

 private:
  std::map<std::int32_t, UsageRow> rows_;
  std::map<std::int32_t, std::map<Endpoint, EndpointBytes>> destinations_;
};

}  // namespace

std::vector<UsageRow> UsageSampler::sample(const IntervalReading& reading, const OwnerMap& owners) {
  Rows rows;

  // Accepted connections share their listener's local endpoint, which names the server
  // even after the connection's own descriptor is gone.
  EndpointOwners listeners;
  for (const TcpSocket& socket : reading.tcp) {
    if (socket.state != TcpSocket::kListen) continue;
    if (const Owner* owner = findOwner(owners, socket.inode)) claim(listeners, socket.local, *owner);
  }

  auto settle = [&](Tracked& tracked, const TcpSocket& socket, const Owner* owner) {
    if (owner) tracked.owner = *owner;
    if (!tracked.owner) return;  // hold the bytes back until the owner is known
    rows.credit(*tracked.owner, saturatingSubtract(socket.bytesReceived, tracked.creditedIn),
                saturatingSubtract(socket.bytesAcked, tracked.creditedOut), &socket.remote);
    tracked.creditedIn = std::max(tracked.creditedIn, socket.bytesReceived);
    tracked.creditedOut = std::max(tracked.creditedOut, socket.bytesAcked);
  };

  for (const auto& [cookie, owner] : reading.connectionOwners) connections_[cookie] = {owner, 0};
  // The owner of a socket: whoever holds it now, else whoever opened it.
  auto ownerOf = [&](const TcpSocket& socket) -> const Owner* {
    if (const Owner* holder = findOwner(owners, socket.inode)) return holder;
    auto named = connections_.find(socket.cookie);
    return named == connections_.end() ? nullptr : &named->second.owner;
  };

  for (auto& [cookie, tracked] : tcp_) ++tracked.unseen;
  for (const TcpSocket& socket : reading.tcp) {
    if (socket.state == TcpSocket::kListen || isLoopback(socket)) continue;
    Tracked& tracked = tcp_[socket.cookie];
    tracked.unseen = 0;
    settle(tracked, socket, ownerOf(socket));
  }

  for (const TcpSocket& socket : reading.destroyed) {
    if (socket.state == TcpSocket::kListen || isLoopback(socket)) continue;
    const Owner* owner = ownerOf(socket);
    if (!owner) owner = lookupEndpoint(socket.local, listeners, listeners_);
    auto tracked = tcp_.find(socket.cookie);
    if (tracked != tcp_.end()) {
      settle(tracked->second, socket, tracked->second.owner ? nullptr : owner);
      tcp_.erase(tracked);
    } else if (owner) {
      rows.credit(*owner, socket.bytesReceived, socket.bytesAcked, &socket.remote);
    }
  }
  for (const TcpSocket& socket : reading.destroyed) connections_.erase(socket.cookie);
  for (const auto& [cookie, tracked] : tcp_) {
    if (tracked.owner) connections_.erase(cookie);
  }
  // A named connection the dumps never show was refused or closed unnoticed.
  for (auto& [cookie, named] : connections_) ++named.age;
  std::erase_if(connections_, [](const auto& entry) { return entry.second.age > 5; });

  // A closed socket leaves the dumps at once, but the kernel frees it (and reports its
  // final counters) only once no packet refers to it any more: packets the filter holds
  // behind a slowed flow keep it for as long as they wait, many seconds at a slow rate.
  // Its owner and credited counts are kept that long, or its last bytes would go to no
  // one; a socket missing for longer is taken as gone without a notification.
  std::erase_if(tcp_, [](const auto& entry) { return entry.second.unseen > kUnseenReadings; });

  // UDP counted in the kernel: each socket's totals with the owner that made it, else
  // the process that holds it now; a closed socket's totals are its last.
  if (!reading.udpCounts.empty() || !udp_.empty()) {
    std::unordered_map<std::uint64_t, std::uint32_t> inodes;
    // A connected socket (a QUIC connection, say) has one peer: its bytes go to it.
    std::unordered_map<std::uint64_t, const Endpoint*> peers;
    for (const UdpSocket& socket : reading.udp) {
      if (socket.cookie != 0) inodes.emplace(socket.cookie, socket.inode);
      if (socket.cookie != 0 && socket.remote.port != 0 && !socket.remote.isLoopback()) {
        peers.emplace(socket.cookie, &socket.remote);
      }
    }
    for (auto& [cookie, tracked] : udp_) ++tracked.unseen;
    for (const UdpSocketUsage& counted : reading.udpCounts) {
      Tracked& tracked = udp_[counted.cookie];
      tracked.unseen = 0;
      if (!tracked.owner) {
        if (counted.owner) {
          tracked.owner = counted.owner;
        } else if (auto inode = inodes.find(counted.cookie); inode != inodes.end()) {
          if (const Owner* holder = findOwner(owners, inode->second)) tracked.owner = *holder;
        }
      }
      if (tracked.owner) {
        auto peer = peers.find(counted.cookie);
        rows.credit(*tracked.owner, saturatingSubtract(counted.bytesIn, tracked.creditedIn),
                    saturatingSubtract(counted.bytesOut, tracked.creditedOut),
                    peer == peers.end() ? nullptr : peer->second);
        tracked.creditedIn = std::max(tracked.creditedIn, counted.bytesIn);
        tracked.creditedOut = std::max(tracked.creditedOut, counted.bytesOut);
      }
      if (counted.closed) udp_.erase(counted.cookie);
    }
    std::erase_if(udp_, [](const auto& entry) { return entry.second.unseen > kUnseenReadings; });
  }

  EndpointOwners udpOwners;
  for (const UdpSocket& socket : reading.udp) {
    if (const Owner* owner = findOwner(owners, socket.inode)) claim(udpOwners, socket.local, *owner);
  }
  // The socket bound now, else the one the capture saw, else the one bound last time.
  const EndpointOwners none;
  auto udpOwner = [&](const Endpoint& endpoint) -> const Owner* {
    if (const Owner* owner = lookupEndpoint(endpoint, udpOwners, none)) return owner;
    auto named = reading.udpTraffic.owners.find(endpoint);
    if (named != reading.udpTraffic.owners.end()) return &named->second;
    return lookupEndpoint(endpoint, udpOwners_, none);
  };
  UdpTraffic carry;
  for (const auto& [endpoint, bytes] : reading.udpTraffic.traffic) {
    if (const Owner* owner = udpOwner(endpoint)) {
      rows.credit(*owner, bytes.in, bytes.out);
    } else {
      // The socket may be newer than this reading's dump: try again with the next one.
      EndpointBytes& held = carry[endpoint];
      held.in = saturatingAdd(held.in, bytes.in);
      held.out = saturatingAdd(held.out, bytes.out);
    }
  }
  for (const auto& [endpoint, bytes] : carried_) {
    if (const Owner* owner = udpOwner(endpoint)) {
      rows.credit(*owner, bytes.in, bytes.out);
    }
  }
  carried_ = std::move(carry);
  udpOwners_ = std::move(udpOwners);
  listeners_ = std::move(listeners);
  destinations_ = rows.takeDestinations();
  return rows.take();
}

std::vector<SocketCredit> UsageSampler::credits() const {
  std::vector<SocketCredit> result;
  result.reserve(tcp_.size());
  for (const auto& [cookie, tracked] : tcp_) {
    result.push_back({cookie, tracked.owner, tracked.creditedIn, tracked.creditedOut});
  }
  std::sort(result.begin(), result.end(), [](const SocketCredit& a, const SocketCredit& b) { return a.cookie < b.cookie; });
  return result;
}

void UsageSampler::resume(const std::vector<SocketCredit>& credits) {
  for (const SocketCredit& credit : credits) {
    Tracked& tracked = tcp_[credit.cookie];
    tracked.owner = credit.owner;
    tracked.creditedIn = credit.creditedIn;
    tracked.creditedOut = credit.creditedOut;
  }
}

}  // namespace vantry::usage
