/*
 * Asks the kernel for TCP and UDP sockets over one netlink socket, either by dumping a table or by
 * looking up a single socket. The public methods choose family, protocol and states; dump() and
 * findOne() send the request and read the answer, and the helpers at the top turn kernel records
 * into Endpoint and TcpSocket values. All requests on an object share buffer_ and sequence_, so
 * one must finish before the next starts. A dump reports failure by throwing, a single lookup by
 * an absent result.
 */
#include "platform/netlink/SockDiag.hpp"

#include <libmnl/libmnl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "support/SystemError.hpp"
#include "platform/netlink/TcpPayload.hpp"

namespace vantry::usage {
namespace {

// One end of a socket as sock_diag gives it: the address words and the port in network order.
Endpoint endpointOf(std::uint8_t family, const std::uint32_t (&words)[4], std::uint16_t networkPort) {
  const std::uint16_t port = ntohs(networkPort);
  // An IPv4 address fills the first word alone, and stays in network order because Endpoint::ipv4
  // expects it so. The port is the one value converted to host order.
  if (family == AF_INET) return Endpoint::ipv4(words[0], port);
  std::uint8_t address[16];
  std::memcpy(address, words, 16);
  return Endpoint::ipv6(address, port);
}

Endpoint localEndpoint(const inet_diag_msg& message) {
  return endpointOf(message.idiag_family, message.id.idiag_src, message.id.idiag_sport);
}

Endpoint remoteEndpoint(const inet_diag_msg& message) {
  return endpointOf(message.idiag_family, message.id.idiag_dst, message.id.idiag_dport);
}

// Looks through the attributes that follow the fixed inet_diag_msg. The callback does not stop at
// a match, so the last attribute of the type wins; null means there was none. The result points
// into the message and is valid only as long as its buffer.
const nlattr* findAttribute(const nlmsghdr* message, std::uint16_t type) {
  struct Search {
    std::uint16_t type;
    const nlattr* found;
  } search{type, nullptr};
  mnl_attr_parse(message, sizeof(inet_diag_msg), [](const nlattr* attribute, void* data) {
    auto* search = static_cast<Search*>(data);
    if (mnl_attr_get_type(attribute) == search->type) search->found = attribute;
    return MNL_CB_OK;
  }, &search);
  return search.found;
}

// False only when the kernel's per-namespace counters say no socket of this family and
// protocol exists: a dump walks the whole connection hash table, which costs milliseconds
// even when it is empty.
bool anyInUse(std::uint8_t family, std::uint8_t protocol) {
  std::ifstream stat(family == AF_INET ? "/proc/net/sockstat" : "/proc/net/sockstat6");
  // The colon belongs to the label because >> splits at blanks only. For IPv6 TCP the label is
  // "TCP6:", so a line "TCP6: inuse 5" gives count 5 and true, while "TCP6: inuse 0" gives false.
  std::string label = std::string(protocol == IPPROTO_TCP ? "TCP" : "UDP") +
                      (family == AF_INET ? ":" : "6:");
  std::string line;
  while (std::getline(stat, line)) {
    std::istringstream fields(line);
    std::string name, key;
    long count = -1;
    if (fields >> name >> key >> count && name == label && key == "inuse") return count != 0;
  }
  // An unreadable file or a missing line counts as in use: a needless dump costs time, a skipped
  // one would lose sockets.
  return true;
}

}  // namespace

std::optional<TcpSocket> parseTcpMessage(const nlmsghdr* message) {
  // The type and length are checked before the cast, since a message of another kind or a short
  // one has no complete inet_diag_msg to read.
  if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      mnl_nlmsg_get_payload_len(message) < sizeof(inet_diag_msg)) {
    return std::nullopt;
  }
  const auto* diag = static_cast<const inet_diag_msg*>(mnl_nlmsg_get_payload(message));
  if (diag->idiag_family != AF_INET && diag->idiag_family != AF_INET6) return std::nullopt;
  TcpSocket socket;
  // The cookie comes as two 32-bit words, low word first: {5, 1} becomes 0x100000005. The high
  // word is widened before the shift, as shifting a 32-bit value by 32 is undefined.
  socket.cookie = diag->id.idiag_cookie[0] | (std::uint64_t(diag->id.idiag_cookie[1]) << 32);
  socket.inode = diag->idiag_inode;
  socket.uid = diag->idiag_uid;
  socket.state = diag->idiag_state;
  socket.local = localEndpoint(*diag);
  socket.remote = remoteEndpoint(*diag);
  const nlattr* info = findAttribute(message, INET_DIAG_INFO);
  // Without tcp_info a listener is still returned, with both byte counts zero. Any other state is
  // dropped, so a missing count is never taken for zero traffic.
  if (!info) {
    if (socket.state == TcpSocket::kListen) return socket;
    return std::nullopt;
  }
  // Older kernels send a shorter tcp_info; the fields they lack stay zero.
  tcp_info counters{};
  // The smaller of the two sizes bounds the copy, so a kernel with a longer tcp_info cannot write
  // past `counters`.
  const std::size_t length = std::min<std::size_t>(mnl_attr_get_payload_len(info), sizeof counters);
  std::memcpy(&counters, mnl_attr_get_payload(info), length);
  const TcpPayload payload = tcpPayload(counters, length, peerFinByState(socket.state));
  socket.bytesReceived = payload.received;
  socket.bytesAcked = payload.acked;
  return socket;
}

SockDiag::SockDiag() : buffer_(std::max<std::size_t>(MNL_SOCKET_BUFFER_SIZE, 32768)) {
  socket_ = mnl_socket_open(NETLINK_SOCK_DIAG);
  if (!socket_) throw posixError("netlink sock_diag", errno);
  if (mnl_socket_bind(socket_, 0, MNL_SOCKET_AUTOPID) < 0) {
    // errno is saved first because closing may overwrite it. The close has to happen here: the
    // destructor does not run for an object whose constructor throws.
    int error = errno;
    mnl_socket_close(socket_);
    throw posixError("netlink sock_diag bind", error);
  }
  portId_ = mnl_socket_get_portid(socket_);
}

SockDiag::~SockDiag() { mnl_socket_close(socket_); }

// Sends one dump request and hands each data message to onMessage before returning. The message
// lies in buffer_, which the next read overwrites, so onMessage must copy what it keeps and must
// not start another request on this object.
template <typename OnMessage>
void SockDiag::dump(std::uint8_t family, std::uint8_t protocol, std::uint32_t states,
                    std::uint8_t extensions, OnMessage&& onMessage) {
  char request[MNL_SOCKET_BUFFER_SIZE];
  nlmsghdr* header = mnl_nlmsg_put_header(request);
  header->nlmsg_type = SOCK_DIAG_BY_FAMILY;
  header->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  // mnl_cb_run checks replies against this number and portId_, so answers to an earlier request
  // are not mistaken for this one's.
  header->nlmsg_seq = ++sequence_;
  auto* query = static_cast<inet_diag_req_v2*>(
      mnl_nlmsg_put_extra_header(header, sizeof(inet_diag_req_v2)));
  query->sdiag_family = family;
  query->sdiag_protocol = protocol;
  query->idiag_states = states;
  query->idiag_ext = extensions;
  if (mnl_socket_sendto(socket_, header, header->nlmsg_len) < 0) {
    throw posixError("sock_diag request", errno);
  }

  struct Context {
    OnMessage* onMessage;
  } context{&onMessage};
  // libmnl takes a plain function pointer, so this lambda captures nothing and reaches onMessage
  // through the `data` pointer.
  auto callback = [](const nlmsghdr* message, void* data) -> int {
    (*static_cast<Context*>(data)->onMessage)(message);
    return MNL_CB_OK;
  };
  // One read may hold many messages and a dump may need many reads. MNL_CB_OK means the end has
  // not come yet; the kernel's closing message makes mnl_cb_run return MNL_CB_STOP.
  while (true) {
    ssize_t received = mnl_socket_recvfrom(socket_, buffer_.data(), buffer_.size());
    if (received < 0) {
      if (errno == EINTR) continue;
      throw posixError("sock_diag reply", errno);
    }
    int result = mnl_cb_run(buffer_.data(), static_cast<std::size_t>(received), sequence_,
                            portId_, callback, &context);
    if (result == MNL_CB_STOP) return;
    if (result == MNL_CB_ERROR) {
      // A family the kernel does not offer (IPv6 disabled) answers with an error.
      if (errno == ENOENT || errno == EAFNOSUPPORT) return;
      throw posixError("sock_diag dump", errno);
    }
  }
}

std::vector<TcpSocket> SockDiag::tcpSockets() {
  std::vector<TcpSocket> sockets;
  // Sockets in these states have no full socket behind them (and so no counters).
  std::uint32_t states = ~((1u << TcpSocket::kSynRecv) | (1u << TcpSocket::kTimeWait) |
                           (1u << TcpSocket::kNewSynRecv));
  for (std::uint8_t family : {AF_INET, AF_INET6}) {
    if (!anyInUse(family, IPPROTO_TCP)) continue;
    // Extension n is requested by bit n - 1; INET_DIAG_INFO is 2, so the mask is 2. Without it
    // parseTcpMessage would find no counters and drop all but the listeners.
    dump(family, IPPROTO_TCP, states, 1 << (INET_DIAG_INFO - 1), [&](const nlmsghdr* message) {
      if (auto socket = parseTcpMessage(message)) sockets.push_back(*socket);
    });
  }
  return sockets;
}

std::vector<TcpSocket> SockDiag::tcpListeners() {
  std::vector<TcpSocket> sockets;
  for (std::uint8_t family : {AF_INET, AF_INET6}) {
    if (!anyInUse(family, IPPROTO_TCP)) continue;
    // No extension is requested, since parseTcpMessage accepts listeners without tcp_info.
    dump(family, IPPROTO_TCP, 1u << TcpSocket::kListen, 0, [&](const nlmsghdr* message) {
      if (auto socket = parseTcpMessage(message); socket && socket->state == TcpSocket::kListen) {
        sockets.push_back(*socket);
      }
    });
  }
  return sockets;
}

std::optional<SockDiag::Found> SockDiag::findOne(std::uint8_t family, std::uint8_t protocol,
                                                 const Endpoint& source,
                                                 const Endpoint& destination, unsigned interface) {
  char request[MNL_SOCKET_BUFFER_SIZE];
  nlmsghdr* header = mnl_nlmsg_put_header(request);
  header->nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // Without NLM_F_DUMP the kernel looks up one socket instead of walking the table.
  header->nlmsg_flags = NLM_F_REQUEST;
  header->nlmsg_seq = ++sequence_;
  auto* query = static_cast<inet_diag_req_v2*>(
      mnl_nlmsg_put_extra_header(header, sizeof(inet_diag_req_v2)));
  query->sdiag_family = family;
  query->sdiag_protocol = protocol;
  query->idiag_states = ~0u;
  query->id.idiag_sport = htons(source.port);
  query->id.idiag_dport = htons(destination.port);
  if (family == AF_INET) {
    std::memcpy(query->id.idiag_src, source.address.data() + 12, 4);
    std::memcpy(query->id.idiag_dst, destination.address.data() + 12, 4);
  } else {
    std::memcpy(query->id.idiag_src, source.address.data(), 16);
    std::memcpy(query->id.idiag_dst, destination.address.data(), 16);
  }
  query->id.idiag_if = interface;
  // Both words set to INET_DIAG_NOCOOKIE match any socket; another value would have to equal the
  // socket's real cookie.
  query->id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  query->id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (mnl_socket_sendto(socket_, header, header->nlmsg_len) < 0) return std::nullopt;

  // One reply: the socket, or an error (ENOENT when there is none).
  ssize_t received;
  // An interrupted read is repeated; giving up would leave the reply queued for the next request
  // to receive.
  do {
    received = mnl_socket_recvfrom(socket_, buffer_.data(), buffer_.size());
  } while (received < 0 && errno == EINTR);
  if (received <= 0) return std::nullopt;
  std::optional<Found> found;
  auto callback = [](const nlmsghdr* message, void* data) -> int {
    auto* found = static_cast<std::optional<Found>*>(data);
    if (message->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
        mnl_nlmsg_get_payload_len(message) >= sizeof(inet_diag_msg)) {
      const auto* diag = static_cast<const inet_diag_msg*>(mnl_nlmsg_get_payload(message));
      *found = Found{diag->id.idiag_cookie[0] | (std::uint64_t(diag->id.idiag_cookie[1]) << 32),
                     diag->idiag_inode, diag->idiag_uid, diag->idiag_state, localEndpoint(*diag)};
    }
    return MNL_CB_STOP;
  };
  // The result is not needed: libmnl handles an error reply itself without calling the callback,
  // so `found` stays empty.
  mnl_cb_run(buffer_.data(), static_cast<std::size_t>(received), sequence_, portId_, callback, &found);
  return found;
}

// For TCP the request's source is the socket's own end, so the ends go in unswapped. The answer
// may be a listener, so callers check `state`; `remote` and the byte counts keep their defaults.
std::optional<TcpSocket> SockDiag::findTcp(const Endpoint& local, const Endpoint& remote) {
  if (local.isIPv4() != remote.isIPv4()) return std::nullopt;
  auto found = findOne(local.isIPv4() ? AF_INET : AF_INET6, IPPROTO_TCP, local, remote, 0);
  if (!found) return std::nullopt;
  TcpSocket socket;
  socket.cookie = found->cookie;
  socket.inode = found->inode;
  socket.uid = found->uid;
  socket.state = found->state;
  socket.local = found->local;
  return socket;
}

std::vector<UdpSocket> SockDiag::udpSockets() {
  std::vector<UdpSocket> sockets;
  for (std::uint8_t family : {AF_INET, AF_INET6}) {
    if (!anyInUse(family, IPPROTO_UDP)) continue;
    // UDP needs no extension, and all state bits are set so that connected and unconnected sockets
    // both appear.
    dump(family, IPPROTO_UDP, ~0u, 0, [&](const nlmsghdr* message) {
      if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          mnl_nlmsg_get_payload_len(message) < sizeof(inet_diag_msg)) {
        return;
      }
      const auto* diag = static_cast<const inet_diag_msg*>(mnl_nlmsg_get_payload(message));
      sockets.push_back({diag->idiag_inode, localEndpoint(*diag),
                         diag->id.idiag_cookie[0] | (std::uint64_t(diag->id.idiag_cookie[1]) << 32),
                         remoteEndpoint(*diag)});
    });
  }
  return sockets;
}

std::optional<UdpSocket> SockDiag::findUdp(std::uint8_t family, const Endpoint& local,
                                           const Endpoint& remote, unsigned interface) {
  // The IPv4 request carries just the last four address bytes, so a real IPv6 end would be cut
  // down to an unrelated IPv4 address.
  if (family == AF_INET && (!local.isIPv4() || !remote.isIPv4())) return std::nullopt;
  // The kernel answers with its receive-path lookup, which takes the source of the
  // datagram first: the "source" of this request is the socket's peer.
  auto found = findOne(family, IPPROTO_UDP, remote, local, interface);
  if (!found) return std::nullopt;
  return UdpSocket{found->inode, found->local};
}

}  // namespace vantry::usage
