#include "platform/linux/SocketOwnerLookup.hpp"

#include <netinet/in.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <system_error>

namespace vantry {
namespace {

constexpr std::size_t recentLimit = 8;

// The best match among sockets bound on the local port: the exact address, else the
// any-address of the family, else a dual-stack socket bound to "::".
template <class Socket>
std::optional<std::uint32_t> boundInode(const std::vector<Socket>& sockets,
                                        const usage::Endpoint& local,
                                        bool (*eligible)(const Socket&)) {
  for (const usage::Endpoint& candidate : {local, local.wildcard(), local.ipv6Wildcard()}) {
    for (const Socket& socket : sockets) {
      if (socket.inode != 0 && socket.local == candidate && eligible(socket)) return socket.inode;
    }
  }
  return std::nullopt;
}

bool isListener(const usage::TcpSocket& socket) {
  return socket.state == usage::TcpSocket::kListen;
}
bool anyUdp(const usage::UdpSocket&) { return true; }

}  // namespace

SocketOwnerLookup::SocketOwnerLookup(std::string procRoot)
    : procRoot_(procRoot), owners_(std::move(procRoot)) {}

std::optional<std::uint32_t> SocketOwnerLookup::socketInode(int protocol,
                                                            const usage::Endpoint& local,
                                                            const usage::Endpoint& remote) {
  try {
    if (protocol == IPPROTO_TCP) {
      auto socket = diag_.findTcp(local, remote);
      if (socket && socket->inode != 0) return socket->inode;
      // A connection still being accepted has no socket of its own yet: its listener's
      // process is the one that will own it.
      return boundInode(diag_.tcpSockets(), local, &isListener);
    }
    if (protocol == IPPROTO_UDP) return boundInode(diag_.udpSockets(), local, &anyUdp);
  } catch (const std::system_error&) {
  }
  return std::nullopt;
}

std::optional<std::int32_t> SocketOwnerLookup::ownerPid(int protocol, const usage::Endpoint& local,
                                                        const usage::Endpoint& remote) {
  auto inode = socketInode(protocol, local, remote);
  if (!inode) return std::nullopt;
  if (auto it = cache_.find(*inode); it != cache_.end()) {
    // An inode names its socket only while the socket lives; a cached owner that has
    // exited no longer holds it.
    struct stat info;
    std::string proc = procRoot_ + "/" + std::to_string(it->second);
    if (::stat(proc.c_str(), &info) == 0) return it->second;
    cache_.erase(it);
  }
  std::vector<std::int32_t> likely(recent_.begin(), recent_.end());
  auto owner = owners_.search(*inode, likely);
  if (!owner) return std::nullopt;
  if (cache_.size() >= cacheLimit) cache_.clear();
  cache_[*inode] = owner->pid;
  std::erase(recent_, owner->pid);
  recent_.push_front(owner->pid);
  if (recent_.size() > recentLimit) recent_.pop_back();
  return owner->pid;
}

}  // namespace vantry
