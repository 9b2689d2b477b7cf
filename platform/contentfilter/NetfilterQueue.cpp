#include "platform/contentfilter/NetfilterQueue.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include <libmnl/libmnl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_queue.h>

extern "C" {
#include <libnetfilter_queue/libnetfilter_queue.h>
}

namespace vantry {
namespace {

constexpr std::size_t receiveBuffer = 0xFFFF + 4096;  // one whole packet and its attributes
constexpr std::size_t batchBuffer = 64 * 1024;
constexpr int socketBuffer = 16 * 1024 * 1024;

[[noreturn]] void fail(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

NetfilterQueue::NetfilterQueue(const std::vector<std::uint16_t>& queues, std::uint32_t maxLength)
    : inbound_(receiveBuffer), outbound_(batchBuffer) {
  socket_ = mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC);
  if (!socket_) fail("netfilter queue socket");
  try {
    if (mnl_socket_bind(socket_, 0, MNL_SOCKET_AUTOPID) < 0) fail("netfilter queue bind");
    portId_ = mnl_socket_get_portid(socket_);
    // Room for a full queue's worth of packets, so the kernel never has to throw away
    // a packet's message (which would leave that packet without a verdict).
    int size = socketBuffer;
    if (::setsockopt(mnl_socket_get_fd(socket_), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
      ::setsockopt(mnl_socket_get_fd(socket_), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    for (std::uint16_t queue : queues) {
      configure(queue, NFQNL_CFG_CMD_BIND, maxLength);
      queues_.push_back(queue);
    }
  } catch (...) {
    for (std::uint16_t queue : queues_) configure(queue, NFQNL_CFG_CMD_UNBIND, std::nullopt);
    mnl_socket_close(socket_);
    throw;
  }
}

NetfilterQueue::~NetfilterQueue() {
  flush();
  // Closing the socket unbinds too; unbinding first lets the kernel release what is
  // still queued before the socket goes.
  for (std::uint16_t queue : queues_) {
    try {
      configure(queue, NFQNL_CFG_CMD_UNBIND, std::nullopt);
    } catch (const std::system_error&) {
    }
  }
  mnl_socket_close(socket_);
}

std::optional<NetfilterQueue::KernelStats> NetfilterQueue::kernelStats(std::uint16_t queue,
                                                                       const std::string& procNet) {
  // One line per bound queue: number, peer port, queued, copy mode, copy range, dropped
  // for a full queue, dropped for a full socket, last packet id, 1.
  std::ifstream file(procNet + "/netfilter/nfnetlink_queue");
  std::string line;
  while (std::getline(file, line)) {
    std::istringstream fields(line);
    unsigned number = 0, peer = 0, copyMode = 0, copyRange = 0;
    KernelStats stats;
    if (!(fields >> number >> peer >> stats.queued >> copyMode >> copyRange >> stats.queueDropped >>
          stats.userDropped)) {
      continue;
    }
    if (number == queue) return stats;
  }
  return std::nullopt;
}

int NetfilterQueue::fd() const { return mnl_socket_get_fd(socket_); }

void NetfilterQueue::configure(std::uint16_t queue, std::uint8_t command,
                               std::optional<std::uint32_t> maxLength) {
  std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* header = nfq_nlmsg_put(buffer.data(), NFQNL_MSG_CONFIG, queue);
  nfq_nlmsg_cfg_put_cmd(header, AF_UNSPEC, command);
  if (command == NFQNL_CFG_CMD_BIND && maxLength) {
    // Only the headers are read; the payload is counted by its length, never looked at.
    nfq_nlmsg_cfg_put_params(header, NFQNL_COPY_PACKET, static_cast<int>(copiedBytes));
    // Past the maximum the kernel drops packets (the senders retransmit them). Letting
    // them through instead would hand an overloaded filter's traffic out unmetered.
    nfq_nlmsg_cfg_put_qmaxlen(header, *maxLength);
    // Segmentation offload packets come whole, as the sending socket made them, instead
    // of being cut into wire-sized packets (each its own message and verdict) before they
    // are queued. Their checksums may not be filled in yet, which does not matter: the
    // packets go back unchanged.
    mnl_attr_put_u32(header, NFQA_CFG_FLAGS, htonl(NFQA_CFG_F_GSO));
    mnl_attr_put_u32(header, NFQA_CFG_MASK, htonl(NFQA_CFG_F_GSO));
  }
  header->nlmsg_flags |= NLM_F_ACK;
  header->nlmsg_seq = static_cast<std::uint32_t>(queue) << 8 | command;
  if (mnl_socket_sendto(socket_, header, header->nlmsg_len) < 0) fail("netfilter queue config");
  // The acknowledgement, skipping packets that may already arrive for bound queues.
  for (;;) {
    ssize_t received = mnl_socket_recvfrom(socket_, buffer.data(), buffer.size());
    if (received < 0) {
      if (errno == EINTR) continue;
      fail("netfilter queue config reply");
    }
    int status = mnl_cb_run(buffer.data(), static_cast<std::size_t>(received), header->nlmsg_seq,
                            portId_, nullptr, nullptr);
    if (status < 0) fail("netfilter queue config");
    if (status == MNL_CB_STOP) return;  // the acknowledgement
  }
}

std::optional<std::span<const std::uint8_t>> NetfilterQueue::receive(bool& overflowed) {
  for (;;) {
    ssize_t received = ::recv(fd(), inbound_.data(), inbound_.size(), MSG_DONTWAIT);
    if (received > 0) {
      return std::span<const std::uint8_t>(inbound_.data(), static_cast<std::size_t>(received));
    }
    if (received < 0 && errno == EINTR) continue;
    if (received < 0 && errno == ENOBUFS) {
      overflowed = true;
      continue;
    }
    return std::nullopt;
  }
}

std::optional<NetfilterQueue::Packet> NetfilterQueue::parse(
    std::span<const std::uint8_t> message) const {
  const auto* header = reinterpret_cast<const nlmsghdr*>(message.data());
  int remaining = static_cast<int>(message.size());
  if (!mnl_nlmsg_ok(header, remaining)) return std::nullopt;
  if ((header->nlmsg_type & 0xFF) != NFQNL_MSG_PACKET) return std::nullopt;
  nlattr* attributes[NFQA_MAX + 1] = {};
  if (nfq_nlmsg_parse(header, attributes) < 0) return std::nullopt;
  if (!attributes[NFQA_PACKET_HDR] || !attributes[NFQA_PAYLOAD]) return std::nullopt;
  const auto* packetHeader =
      static_cast<const nfqnl_msg_packet_hdr*>(mnl_attr_get_payload(attributes[NFQA_PACKET_HDR]));
  const auto* family = static_cast<const nfgenmsg*>(mnl_nlmsg_get_payload(header));
  Packet packet;
  packet.queue = ntohs(family->res_id);
  packet.id = ntohl(packetHeader->packet_id);
  packet.hook = packetHeader->hook;
  if (attributes[NFQA_MARK]) packet.mark = ntohl(mnl_attr_get_u32(attributes[NFQA_MARK]));
  packet.bytes = std::span<const std::uint8_t>(
      static_cast<const std::uint8_t*>(mnl_attr_get_payload(attributes[NFQA_PAYLOAD])),
      mnl_attr_get_payload_len(attributes[NFQA_PAYLOAD]));
  // The original length comes along when the copy is shorter than the packet.
  packet.length = attributes[NFQA_CAP_LEN] ? ntohl(mnl_attr_get_u32(attributes[NFQA_CAP_LEN]))
                                           : packet.bytes.size();
  return packet;
}

void NetfilterQueue::verdict(std::uint16_t queue, std::uint32_t id, Verdict verdict,
                             std::optional<std::uint32_t> mark) {
  constexpr std::size_t largest = 64;  // one verdict message with a mark
  if (outboundUsed_ + largest > outbound_.size()) flush();
  auto* at = reinterpret_cast<char*>(outbound_.data() + outboundUsed_);
  nlmsghdr* header = nfq_nlmsg_put(at, NFQNL_MSG_VERDICT, queue);
  nfq_nlmsg_verdict_put(header, static_cast<int>(id), static_cast<int>(verdict));
  if (mark) nfq_nlmsg_verdict_put_mark(header, *mark);
  outboundUsed_ += NLMSG_ALIGN(header->nlmsg_len);
}

void NetfilterQueue::flush() {
  if (outboundUsed_ == 0) return;
  // Several netlink messages in one datagram: the kernel handles them in order. A
  // verdict that cannot be sent leaves its packet queued; the kernel lets it go when
  // the queue is unbound.
  while (::send(fd(), outbound_.data(), outboundUsed_, 0) < 0 && errno == EINTR) {
  }
  outboundUsed_ = 0;
}

}  // namespace vantry
