// Which process owns the local socket of a flow: the socket from netlink sock_diag (the
// exact TCP connection or UDP socket, else a listener or UDP socket on the local port),
// its holder from /proc/PID/fd. Every socket a scan of one process's descriptors finds is
// remembered, so later flows of that process need no scan. One thread (the flow host's).
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>

#include "platform/netlink/Endpoint.hpp"
#include "platform/netlink/SockDiag.hpp"
#include "platform/netlink/SocketOwners.hpp"

namespace vantry {

class SocketOwnerLookup {
 public:
  static constexpr std::size_t cacheLimit = 1 << 17;  // a cache this full is emptied first

  // Throws std::system_error when the sock_diag socket cannot be opened.
  explicit SocketOwnerLookup(std::string procRoot = "/proc");

  // The pid holding the socket with these ends; absent when no readable process does
  // (a kernel socket, or one already closed).
  std::optional<std::int32_t> ownerPid(int protocol, const usage::Endpoint& local,
                                       const usage::Endpoint& remote);

  // The inode of that socket; absent when sock_diag knows none.
  std::optional<std::uint32_t> socketInode(int protocol, const usage::Endpoint& local,
                                           const usage::Endpoint& remote);

  // How many times a whole socket table was dumped, and how many processes' descriptors
  // were read; for tests and measurements.
  std::size_t tableDumps() const { return tableDumps_; }
  std::size_t descriptorScans() const { return descriptorScans_; }

 private:
  std::optional<std::uint32_t> exactUdpInode(const usage::Endpoint& local,
                                             const usage::Endpoint& remote);
  // Reads every socket of `pid` into the cache; true when `inode` is among them.
  bool scanHolds(std::int32_t pid, std::uint32_t inode);
  void rememberOwner(std::int32_t pid);

  std::string procRoot_;
  usage::SockDiag diag_;
  usage::SocketOwners owners_;
  std::unordered_map<std::uint32_t, std::int32_t> cache_;  // inode -> pid
  std::deque<std::int32_t> recent_;  // the last owners found, tried first
  std::size_t tableDumps_ = 0;
  std::size_t descriptorScans_ = 0;
};

}  // namespace vantry
