/*
 * Binding the netlink socket to the link and route multicast groups starts the flow of notices,
 * and drain() empties it after each wake-up. The notices' contents are thrown away, so ten waiting
 * notices give the same single true as one.
 */
#include "platform/network/RouteChanges.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <system_error>

namespace vantry {

RouteChanges::RouteChanges()
    : socket_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE)) {
  if (!socket_) throw std::system_error(errno, std::generic_category(), "route notices socket");
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    throw std::system_error(errno, std::generic_category(), "route notices subscription");
  }
}

bool RouteChanges::drain() {
  bool changed = false;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::recv(socket_.get(), buffer, sizeof buffer, 0);
    if (n > 0) {
      changed = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // ENOBUFS: notices were lost, so something changed that we did not read.
    if (n < 0 && errno == ENOBUFS) {
      changed = true;
      continue;
    }
    // An empty queue ends up here with EAGAIN, since the socket never blocks; other errors end the
    // loop too.
    return changed;
  }
}

}  // namespace vantry
