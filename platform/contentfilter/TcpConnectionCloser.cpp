/*
 * Asks the kernel, over a sock_diag netlink socket, to destroy the TCP connection with two given
 * ends. The constructor opens and binds the socket, and each close() sends one request and blocks
 * for its answer. Calls share the socket and the sequence counter, so they must not overlap.
 */
#include "platform/contentfilter/TcpConnectionCloser.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include <libmnl/libmnl.h>
#include <linux/inet_diag.h>
#include <linux/sock_diag.h>

namespace vantry {

TcpConnectionCloser::TcpConnectionCloser() {
  socket_ = mnl_socket_open2(NETLINK_SOCK_DIAG, SOCK_CLOEXEC);
  if (!socket_) throw std::system_error(errno, std::generic_category(), "sock_diag socket");
  if (mnl_socket_bind(socket_, 0, MNL_SOCKET_AUTOPID) < 0) {
    // Saved first, as closing may overwrite errno. The destructor does not run when a constructor
    // throws, so the socket is closed here.
    int error = errno;
    mnl_socket_close(socket_);
    throw std::system_error(error, std::generic_category(), "sock_diag bind");
  }
  portId_ = mnl_socket_get_portid(socket_);
}

TcpConnectionCloser::~TcpConnectionCloser() { mnl_socket_close(socket_); }

bool TcpConnectionCloser::close(const usage::Endpoint& local, const usage::Endpoint& remote) {
  // One request carries a single family for both addresses.
  if (local.isIPv4() != remote.isIPv4()) return false;
  std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* header = mnl_nlmsg_put_header(buffer.data());
  header->nlmsg_type = SOCK_DESTROY;
  // NLM_F_ACK makes the kernel answer on success too; without it the receive below could wait
  // forever.
  header->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  header->nlmsg_seq = ++sequence_;
  auto* request = static_cast<inet_diag_req_v2*>(
      mnl_nlmsg_put_extra_header(header, sizeof(inet_diag_req_v2)));
  request->sdiag_family = local.isIPv4() ? AF_INET : AF_INET6;
  request->sdiag_protocol = IPPROTO_TCP;
  request->idiag_states = ~0u;
  request->id.idiag_sport = htons(local.port);
  request->id.idiag_dport = htons(remote.port);
  // Endpoints hold IPv4 addresses in IPv4-mapped form: the last four bytes.
  std::size_t offset = local.isIPv4() ? 12 : 0;
  std::size_t size = local.isIPv4() ? 4 : 16;
  std::memcpy(request->id.idiag_src, local.address.data() + offset, size);
  std::memcpy(request->id.idiag_dst, remote.address.data() + offset, size);
  // No cookie is known here, so the ends alone select the socket.
  request->id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request->id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (mnl_socket_sendto(socket_, header, header->nlmsg_len) < 0) return false;
  ssize_t received;
  do {
    received = mnl_socket_recvfrom(socket_, buffer.data(), buffer.size());
  } while (received < 0 && errno == EINTR);
  if (received <= 0) return false;
  // An acknowledgement without error gives 0 or more; a kernel error, such as no matching
  // connection, gives -1 and so false.
  return mnl_cb_run(buffer.data(), static_cast<std::size_t>(received), sequence_, portId_, nullptr,
                    nullptr) >= 0;
}

}  // namespace vantry
