// Tells when the kernel's routes or links change: a netlink socket subscribed to the
// route and link groups, to wait on in an event loop. It reports that something changed,
// not what; the owner rereads the routing table. One thread at a time.
#pragma once

#include "platform/system/UniqueFd.hpp"

namespace vantry {

class RouteChanges {
 public:
  // Raises std::system_error when the netlink socket cannot be opened.
  RouteChanges();

  // Readable when a change arrived.
  int fd() const { return socket_.get(); }
  // Reads every waiting notice without blocking; true when at least one arrived (an
  // overrun of the socket's buffer counts as a change).
  bool drain();

 private:
  UniqueFd socket_;
};

}  // namespace vantry
