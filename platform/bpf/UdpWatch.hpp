// Counts UDP payload per socket in the kernel, for the caller's network namespace: small
// kernel programs on the unified cgroup hierarchy's socket-create, socket-release and
// packet hooks keep each socket's bytes with the process that made it, so a datagram has
// its owner even when the process has exited by the next reading. Needs root (CAP_BPF,
// CAP_PERFMON, CAP_NET_ADMIN), a kernel with these hooks and a mounted unified hierarchy;
// where one is missing start() fails and the packet capture counts UDP instead. One
// thread calls read().
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/system/UniqueFd.hpp"
#include "platform/netlink/SocketOwners.hpp"

struct bpf_object;
struct bpf_link;

namespace vantry::usage {

struct UdpSocketUsage {
  std::uint64_t cookie = 0;
  std::optional<Owner> owner;  // absent for a socket made before the watch started
  std::uint64_t bytesIn = 0;   // payload counted since the watch first saw the socket
  std::uint64_t bytesOut = 0;
  bool closed = false;         // released: these are its final counts

  bool operator==(const UdpSocketUsage&) const = default;
};

class UdpWatch {
 public:
  // Loads and attaches the programs at the root of the unified hierarchy this process
  // sees (or, when its mount namespace has none, its nearest ancestor); absent (with the
  // reason in `error`) when that fails.
  static std::unique_ptr<UdpWatch> start(std::string& error);
  ~UdpWatch();  // detaches the programs
  UdpWatch(const UdpWatch&) = delete;
  UdpWatch& operator=(const UdpWatch&) = delete;

  // Every UDP socket counted so far with its totals; a closed socket is returned once
  // and then forgotten, in the kernel too.
  std::vector<UdpSocketUsage> read();

 private:
  UdpWatch() = default;

  bpf_object* object_ = nullptr;
  std::vector<bpf_link*> links_;
  int sockets_ = -1;  // the map of counted sockets
  UniqueFd cgroup_;   // the hierarchy's root, held while the programs are attached
};

}  // namespace vantry::usage
