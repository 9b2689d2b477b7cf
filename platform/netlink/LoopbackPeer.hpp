// Who is at the other end of a TCP connection made on this machine: the kernel's own
// record of the peer's socket, found through sock_diag by the connection's two ends. A
// server on loopback uses it to serve only its own user, whatever a client sends. Plain
// functions; any thread (each call opens its own netlink socket).
#pragma once

#include <cstdint>
#include <optional>

namespace vantry {

// The uid of the user who made the socket at the other end of the connected TCP socket
// `connection`. Absent when the peer is not a socket of this network namespace, has
// already closed, or the lookup fails: callers refuse the connection then.
std::optional<std::uint32_t> loopbackPeerUid(int connection);

}  // namespace vantry
