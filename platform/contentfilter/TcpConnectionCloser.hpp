// Aborts a local TCP connection through sock_diag's destroy request, so that its
// application sees the connection reset at once instead of waiting on a peer that was
// cut off. Owns a netlink socket. One thread at a time (the flow host's).
#pragma once

#include "platform/netlink/Endpoint.hpp"

struct mnl_socket;

namespace vantry {

class TcpConnectionCloser {
 public:
  // Throws std::system_error when the netlink socket cannot be opened.
  TcpConnectionCloser();
  ~TcpConnectionCloser();
  TcpConnectionCloser(const TcpConnectionCloser&) = delete;
  TcpConnectionCloser& operator=(const TcpConnectionCloser&) = delete;

  // Returns true iff the kernel destroyed the socket with exactly these ends.
  bool close(const usage::Endpoint& local, const usage::Endpoint& remote);

 private:
  mnl_socket* socket_ = nullptr;
  unsigned portId_ = 0;
  unsigned sequence_ = 0;
};

}  // namespace vantry
