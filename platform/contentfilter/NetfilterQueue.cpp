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

// One whole packet and its attributes. The buffers of a batch stand side by side, so each
// one's size keeps the next one's netlink header aligned.
constexpr std::size_t receiveBuffer = 0x10000 + 4096;
constexpr std::size_t batchBuffer = 64 * 1024;
constexpr int socketBuffer = 16 * 1024 * 1024;

[[noreturn]] void fail(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

namespace {
std::vector<NetfilterQueue::Binding> wholeBindings(const std::vector<std::uint16_t>& queues) {
  std::vector<NetfilterQueue::Binding> bindings;
  for (std::uint16_t queue : queues) bindings.push_back({queue, NetfilterQueue::Segments::whole});
  return bindings;
}
}  // namespace

NetfilterQueue::NetfilterQueue(const std::vector<std::uint16_t>& queues, std::uint32_t maxLength)
    : NetfilterQueue(wholeBindings(queues), maxLength) {}

NetfilterQueue::NetfilterQueue(const std::vector<Binding>& queues, std::uint32_t maxLength)
    : inbound_(receiveBuffer * batchMessages), inboundLengths_(batchMessages), outbound_(batchBuffer) {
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
    for (const Binding& binding : queues) {
      configure(binding.queue, NFQNL_CFG_CMD_BIND, maxLength, binding.segments);
      queues_.push_back(binding.queue);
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
                               std::optional<std::uint32_t> maxLength, Segments segments) {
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
    // packets go back unchanged. A queue that cuts them gets wire-sized pieces.
    mnl_attr_put_u32(header, NFQA_CFG_FLAGS, htonl(segments == Segments::whole ? NFQA_CFG_F_GSO : 0));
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

std::size_t NetfilterQueue::receiveBatch(bool& overflowed) {
  mmsghdr messages[batchMessages];
  iovec vectors[batchMessages];
  for (std::size_t i = 0; i < batchMessages; ++i) {
    vectors[i] = {inbound_.data() + i * receiveBuffer, receiveBuffer};
    messages[i] = {};
    messages[i].msg_hdr.msg_iov = &vectors[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  for (;;) {
    int received = ::recvmmsg(fd(), messages, batchMessages, MSG_DONTWAIT, nullptr);
    if (received > 0) {
      for (int i = 0; i < received; ++i) inboundLengths_[static_cast<std::size_t>(i)] = messages[i].msg_len;
      return static_cast<std::size_t>(received);
    }
    if (received < 0 && errno == EINTR) continue;
    if (received < 0 && errno == ENOBUFS) {
      overflowed = true;
      continue;
    }
    return 0;
  }
}

std::span<const std::uint8_t> NetfilterQueue::message(std::size_t index) const {
  return {inbound_.data() + index * receiveBuffer, inboundLengths_[index]};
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

void NetfilterQueue::held(std::uint16_t queue, std::uint32_t id) { held_[queue].insert(id); }

void NetfilterQueue::verdict(std::uint16_t queue, std::uint32_t id, Verdict verdict,
                             std::optional<std::uint32_t> mark) {
  bool wasHeld = false;
  if (current_.active && current_.queue == queue && current_.id == id) {
    current_.answered = true;
  } else if (auto it = held_.find(queue); it != held_.end()) {
    wasHeld = it->second.erase(id) > 0;
  }
  pending_.push_back({queue, id, verdict, mark, wasHeld});
  if (pending_.size() >= 512) flush();
}

void NetfilterQueue::put(const Pending& pending, bool batch) {
  constexpr std::size_t largest = 64;  // one verdict message with a mark
  if (outboundUsed_ + largest > outbound_.size()) send();
  auto* at = reinterpret_cast<char*>(outbound_.data() + outboundUsed_);
  nlmsghdr* header = nfq_nlmsg_put(at, batch ? NFQNL_MSG_VERDICT_BATCH : NFQNL_MSG_VERDICT, pending.queue);
  nfq_nlmsg_verdict_put(header, static_cast<int>(pending.id), static_cast<int>(pending.verdict));
  if (pending.mark) nfq_nlmsg_verdict_put_mark(header, *pending.mark);
  outboundUsed_ += NLMSG_ALIGN(header->nlmsg_len);
  ++verdictMessages_;
  if (batch) ++batchVerdicts_;
}

void NetfilterQueue::flush() {
  // A batch verdict for id N lets every packet of its queue up to N go. That is right
  // only for a run of plain accepts of a queue in which nothing read is still held and
  // no earlier-held packet is answered in this flush: the packets read since are
  // answered in the order of their ids, so nothing else below N waits.
  std::unordered_map<std::uint16_t, bool> batchable;
  for (const Pending& pending : pending_) {
    auto [it, added] = batchable.try_emplace(pending.queue, true);
    if (added) {
      auto held = held_.find(pending.queue);
      it->second = held == held_.end() || held->second.empty();
    }
    if (pending.wasHeld) it->second = false;
  }
  // The run of accepts waiting per queue: its last id and its length.
  std::unordered_map<std::uint16_t, std::pair<std::uint32_t, std::size_t>> runs;
  auto emitRun = [&](std::uint16_t queue) {
    auto it = runs.find(queue);
    if (it == runs.end() || it->second.second == 0) return;
    Pending last{queue, it->second.first, Verdict::accept, std::nullopt, false};
    put(last, it->second.second > 1);
    it->second.second = 0;
  };
  for (const Pending& pending : pending_) {
    const bool plainAccept = pending.verdict == Verdict::accept && !pending.mark;
    if (plainAccept && batchable[pending.queue]) {
      auto& run = runs[pending.queue];
      run.first = pending.id;
      ++run.second;
      continue;
    }
    emitRun(pending.queue);
    put(pending, false);
  }
  for (auto& [queue, run] : runs) emitRun(queue);
  pending_.clear();
  send();
}

void NetfilterQueue::send() {
  if (outboundUsed_ == 0) return;
  // Several netlink messages in one datagram: the kernel handles them in order. A
  // verdict that cannot be sent leaves its packet queued; the kernel lets it go when
  // the queue is unbound.
  while (::send(fd(), outbound_.data(), outboundUsed_, 0) < 0 && errno == EINTR) {
  }
  outboundUsed_ = 0;
}

}  // namespace vantry
