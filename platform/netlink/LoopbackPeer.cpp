/*
 * Finds the uid behind the far end of a connected TCP descriptor. Both addresses are read from the
 * descriptor, turned into Endpoint values and given to SockDiag::findTcp in swapped order. A
 * failed address call, a family other than IPv4 or IPv6, no match and a std::system_error all give
 * the same absent result.
 */
#include "platform/netlink/LoopbackPeer.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <system_error>

#include "platform/netlink/SockDiag.hpp"

namespace vantry {

namespace {

std::optional<usage::Endpoint> endpoint(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    return usage::Endpoint::ipv4(v4.sin_addr.s_addr, ntohs(v4.sin_port));
  }
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    std::uint8_t bytes[16];
    std::memcpy(bytes, &v6.sin6_addr, sizeof bytes);
    return usage::Endpoint::ipv6(bytes, ntohs(v6.sin6_port));
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint32_t> loopbackPeerUid(int connection) {
  sockaddr_storage local{}, peer{};
  socklen_t localLength = sizeof local, peerLength = sizeof peer;
  if (getsockname(connection, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
      getpeername(connection, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) {
    return std::nullopt;
  }
  const auto ours = endpoint(local);
  const auto theirs = endpoint(peer);
  if (!ours || !theirs) return std::nullopt;
  try {
    // The peer's socket has the two ends the other way round.
    usage::SockDiag diag;
    const auto socket = diag.findTcp(*theirs, *ours);
    // When no connection matches, the kernel's lookup can fall back to a listener on the same
    // address and port. That listener's uid says nothing about who opened this connection.
    if (!socket || socket->state == usage::TcpSocket::kListen) return std::nullopt;
    return socket->uid;
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

}  // namespace vantry
