#include "platform/contentfilter/SocketOwnerLookup.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/system/UniqueFd.hpp"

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

// States in which a TCP socket without a holder stands for a connection a listener is
// about to hand over.
bool beingAccepted(std::uint8_t state) {
  return state == usage::TcpSocket::kSynRecv || state == usage::TcpSocket::kNewSynRecv ||
         state == usage::TcpSocket::kTimeWait;
}

// The inodes of every socket descriptor of `pid`; empty when they cannot be read.
std::vector<std::uint32_t> socketInodesOf(const std::string& procRoot, std::int32_t pid) {
  std::vector<std::uint32_t> inodes;
  std::string path = procRoot + "/" + std::to_string(pid) + "/fd";
  UniqueDir descriptors = openDirectory(UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
  if (!descriptors) return inodes;
  const int directoryFd = ::dirfd(descriptors.get());
  constexpr std::string_view prefix = "socket:[";
  char link[64];
  while (const dirent* descriptor = ::readdir(descriptors.get())) {
    if (descriptor->d_name[0] == '.') continue;
    ssize_t length = ::readlinkat(directoryFd, descriptor->d_name, link, sizeof link);
    if (length <= 0) continue;
    std::string_view text(link, static_cast<std::size_t>(length));
    if (text.size() < prefix.size() + 2 || !text.starts_with(prefix) || text.back() != ']') continue;
    std::string_view digits = text.substr(prefix.size(), text.size() - prefix.size() - 1);
    std::uint32_t inode = 0;
    auto [last, error] = std::from_chars(digits.data(), digits.data() + digits.size(), inode);
    if (error == std::errc() && last == digits.data() + digits.size()) inodes.push_back(inode);
  }
  return inodes;
}

}  // namespace

SocketOwnerLookup::SocketOwnerLookup(std::string procRoot)
    : procRoot_(procRoot), owners_(std::move(procRoot)) {}

std::optional<std::uint32_t> SocketOwnerLookup::exactUdpInode(const usage::Endpoint& local,
                                                              const usage::Endpoint& remote) {
  // The connected socket first, then one bound to the local address (or its any-address)
  // that takes datagrams from any peer. An IPv4 flow may belong to a dual-stack IPv6
  // socket, which the IPv6 table holds with v4-mapped ends.
  const usage::Endpoint anyPeer4 = usage::Endpoint::ipv4(0, 0);
  const usage::Endpoint anyPeer6{};
  struct Request {
    std::uint8_t family;
    const usage::Endpoint* remote;
  };
  std::vector<Request> requests;
  if (local.isIPv4() && remote.isIPv4()) {
    requests = {{AF_INET, &remote}, {AF_INET, &anyPeer4}, {AF_INET6, &remote}, {AF_INET6, &anyPeer6}};
  } else {
    requests = {{AF_INET6, &remote}, {AF_INET6, &anyPeer6}};
  }
  for (const Request& request : requests) {
    auto socket = diag_.findUdp(request.family, local, *request.remote);
    if (socket && socket->inode != 0) return socket->inode;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> SocketOwnerLookup::socketInode(int protocol,
                                                            const usage::Endpoint& local,
                                                            const usage::Endpoint& remote) {
  try {
    if (protocol == IPPROTO_TCP) {
      // The kernel answers with its receive-path lookup: the connection, else the
      // listener on the local address and port.
      auto socket = diag_.findTcp(local, remote);
      if (socket && socket->inode != 0) return socket->inode;
      // A connection closed by its process (FIN_WAIT, LAST_ACK, CLOSING) has no holder
      // any more, and no listener would own it: the last packets of every short
      // connection end here, so they must cost no table walk.
      if (socket && !beingAccepted(socket->state)) return std::nullopt;
      // A connection still being accepted has no socket of its own yet (nor has a new
      // SYN on a tuple in TIME_WAIT): its listener's process is the one that will own it.
      // The exact lookup skips listeners bound to a device, which the listener table holds.
      ++tableDumps_;
      return boundInode(diag_.tcpListeners(), local, &isListener);
    }
    if (protocol == IPPROTO_UDP) {
      if (auto inode = exactUdpInode(local, remote)) return inode;
      // The exact lookup asks for sockets bound to no device; the table also holds those
      // bound to one.
      ++tableDumps_;
      return boundInode(diag_.udpSockets(), local, &anyUdp);
    }
  } catch (const std::system_error&) {
  }
  return std::nullopt;
}

bool SocketOwnerLookup::scanHolds(std::int32_t pid, std::uint32_t inode) {
  ++descriptorScans_;
  std::vector<std::uint32_t> inodes = socketInodesOf(procRoot_, pid);
  if (cache_.size() + inodes.size() > cacheLimit) cache_.clear();
  bool holds = false;
  for (std::uint32_t candidate : inodes) {
    // A socket shared by several processes keeps the owner it was first found with.
    if (inodes.size() <= cacheLimit) cache_.try_emplace(candidate, pid);
    holds = holds || candidate == inode;
  }
  return holds;
}

void SocketOwnerLookup::rememberOwner(std::int32_t pid) {
  std::erase(recent_, pid);
  recent_.push_front(pid);
  if (recent_.size() > recentLimit) recent_.pop_back();
}

std::optional<std::int32_t> SocketOwnerLookup::ownerPid(int protocol, const usage::Endpoint& local,
                                                        const usage::Endpoint& remote) {
  auto inode = socketInode(protocol, local, remote);
  if (!inode) return std::nullopt;
  if (auto it = cache_.find(*inode); it != cache_.end()) {
    // An inode names its socket only while the socket lives; a cached owner that has
    // exited no longer holds it, nor any other socket it was found with.
    std::int32_t pid = it->second;
    struct stat info;
    std::string proc = procRoot_ + "/" + std::to_string(pid);
    if (::stat(proc.c_str(), &info) == 0) return pid;
    std::erase_if(cache_, [pid](const auto& entry) { return entry.second == pid; });
    std::erase(recent_, pid);
  }
  // A socket missing from the cache was opened after its process was last read, or
  // belongs to a process not read yet; the last owners found are the likely ones.
  std::vector<std::int32_t> likely(recent_.begin(), recent_.end());
  for (std::int32_t pid : likely) {
    if (scanHolds(pid, *inode)) {
      rememberOwner(pid);
      return pid;
    }
  }
  auto owner = owners_.search(*inode, {});
  if (!owner) return std::nullopt;
  if (!scanHolds(owner->pid, *inode)) {
    // Closed between the search and the scan; the answer stands for this flow.
    cache_.erase(*inode);
  }
  rememberOwner(owner->pid);
  return owner->pid;
}

}  // namespace vantry
