// The kernel's socket tables through netlink sock_diag: TCP sockets with their byte
// counters (tcp_info) and UDP sockets with their local addresses, for this network
// namespace. One object per thread; not shared.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/netlink/Endpoint.hpp"

struct mnl_socket;
struct nlmsghdr;

namespace vantry::usage {

struct TcpSocket {
  static constexpr std::uint8_t kSynRecv = 3;
  static constexpr std::uint8_t kTimeWait = 6;
  static constexpr std::uint8_t kClose = 7;
  static constexpr std::uint8_t kListen = 10;
  static constexpr std::uint8_t kNewSynRecv = 12;

  std::uint64_t cookie = 0;  // the kernel's id of the socket; never reused while it lives
  std::uint32_t inode = 0;   // 0 once no process holds the socket
  std::uint32_t uid = 0;     // the user who made the socket
  std::uint8_t state = 0;
  Endpoint local;
  Endpoint remote;  // the any-address for listeners
  // Payload only (TcpPayload). A closed socket's count may still hold the peer's FIN,
  // which its state no longer shows.
  std::uint64_t bytesReceived = 0;
  std::uint64_t bytesAcked = 0;  // payload sent and acknowledged by the peer
};

struct UdpSocket {
  UdpSocket() = default;
  UdpSocket(std::uint32_t inode, Endpoint local, std::uint64_t cookie = 0, Endpoint remote = {})
      : inode(inode), local(local), cookie(cookie), remote(remote) {}

  std::uint32_t inode = 0;
  Endpoint local;
  std::uint64_t cookie = 0;  // 0 when not known
  Endpoint remote;           // the peer of a connected socket; the any-address, port 0, else
};

// The TCP socket of one sock_diag message (a dump reply or a destroy notification);
// absent for other messages and for sockets that carry no counters (except listeners).
std::optional<TcpSocket> parseTcpMessage(const nlmsghdr* message);

class SockDiag {
 public:
  // Throws std::system_error when the netlink socket cannot be opened.
  SockDiag();
  ~SockDiag();
  SockDiag(const SockDiag&) = delete;
  SockDiag& operator=(const SockDiag&) = delete;

  // Every IPv4 and IPv6 TCP socket that has counters, and the listening ones.
  // Throws std::system_error when the dump fails.
  std::vector<TcpSocket> tcpSockets();
  // The listening IPv4 and IPv6 TCP sockets alone: the kernel walks only its listener
  // table, not every connection of every namespace. Throws std::system_error when the
  // dump fails.
  std::vector<TcpSocket> tcpListeners();
  // Every IPv4 and IPv6 UDP socket. Throws std::system_error when the dump fails.
  std::vector<UdpSocket> udpSockets();
  // The TCP socket with exactly these ends, whatever its state; absent when there is none
  // or the lookup fails.
  std::optional<TcpSocket> findTcp(const Endpoint& local, const Endpoint& remote);
  // The UDP socket the kernel would hand a datagram from `remote` to `local`: the one
  // connected to `remote`, else one bound to `local` or its any-address. A wildcard
  // `remote` (any-address, port 0) finds only unconnected sockets. `family` is the table
  // asked (AF_INET6 takes IPv4 ends in their v4-mapped form); `interface` is the index a
  // socket bound to a device must match (0: sockets bound to none). Absent when there is
  // none or the lookup fails.
  std::optional<UdpSocket> findUdp(std::uint8_t family, const Endpoint& local,
                                   const Endpoint& remote, unsigned interface = 0);

 private:
  template <typename OnMessage>
  void dump(std::uint8_t family, std::uint8_t protocol, std::uint32_t states,
            std::uint8_t extensions, OnMessage&& onMessage);

  // What an exact request for one socket answers.
  struct Found {
    std::uint64_t cookie = 0;
    std::uint32_t inode = 0;
    std::uint32_t uid = 0;
    std::uint8_t state = 0;
    Endpoint local;
  };
  // Asks for the one socket with these ends (the request's source and destination, as
  // the kernel's lookup for `protocol` reads them) in `family`'s table; absent when
  // there is none or the request fails.
  std::optional<Found> findOne(std::uint8_t family, std::uint8_t protocol, const Endpoint& source,
                               const Endpoint& destination, unsigned interface);

  mnl_socket* socket_;
  unsigned portId_;
  unsigned sequence_ = 0;
  std::vector<char> buffer_;
};

}  // namespace vantry::usage
