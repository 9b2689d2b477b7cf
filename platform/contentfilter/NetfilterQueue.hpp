// A netfilter queue socket: binds one or more queue numbers, reads the queued packets
// and sends their verdicts, batched into as few messages as possible. Owns its netlink
// socket. One thread at a time (the flow host's thread).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

struct mnl_socket;

namespace vantry {

class NetfilterQueue {
 public:
  // The kernel's verdicts: `repeat` sends the packet through its hook's rules again,
  // which is how a mark set with the verdict reaches the packet's connection.
  enum class Verdict : std::uint32_t { drop = 0, accept = 1, repeat = 4 };

  struct Packet {
    std::uint16_t queue = 0;
    std::uint32_t id = 0;
    std::uint8_t hook = 0;  // NF_INET_LOCAL_IN, NF_INET_LOCAL_OUT, ...
    std::uint32_t mark = 0; // the packet's mark when it was queued
    std::span<const std::uint8_t> bytes;  // valid only during the callback
    // The whole packet's length: `bytes` holds no more than its first `copiedBytes`.
    std::size_t length = 0;
  };

  struct ReadResult {
    std::size_t packets = 0;
    bool overflowed = false;  // the socket lost messages (their packets got no verdict)
  };

  // What the kernel reports about one bound queue of this network namespace.
  struct KernelStats {
    std::uint64_t queued = 0;        // packets waiting for a verdict
    std::uint64_t queueDropped = 0;  // dropped because the queue was full
    std::uint64_t userDropped = 0;   // dropped because the socket could not take them
  };

  // How much of each packet the kernel copies: room for its IP and transport headers.
  static constexpr std::size_t copiedBytes = 512;

  // Binds `queues`, copying each packet's start (a segmentation offload packet, up to
  // 64 KiB, comes as one), each queue holding at most `maxLength` packets (beyond that
  // the kernel drops them and counts them in KernelStats). Throws std::system_error when
  // the socket cannot be made or a queue is taken.
  NetfilterQueue(const std::vector<std::uint16_t>& queues, std::uint32_t maxLength);
  ~NetfilterQueue();
  NetfilterQueue(const NetfilterQueue&) = delete;
  NetfilterQueue& operator=(const NetfilterQueue&) = delete;

  int fd() const;

  // The kernel's counters for `queue`; absent when it is not bound.
  static std::optional<KernelStats> kernelStats(std::uint16_t queue,
                                                const std::string& procNet = "/proc/net");

  // Reads what is waiting, without blocking, up to `limit` packets, handing each to
  // `onPacket`. Verdicts given during the callbacks are sent before it returns, and
  // also each time the packets read since the last send reach `flushBytes`: a batch of
  // large segments would otherwise hold back a sender's whole window until its last
  // packet was read.
  template <class OnPacket>
  ReadResult read(std::size_t limit, OnPacket&& onPacket) {
    ReadResult result;
    std::size_t unsent = 0;
    while (result.packets < limit) {
      auto message = receive(result.overflowed);
      if (!message) break;
      if (auto packet = parse(*message)) {
        ++result.packets;
        onPacket(*packet);
        unsent += packet->bytes.size();
        if (unsent >= flushBytes) {
          flush();
          unsent = 0;
        }
      }
    }
    flush();
    return result;
  }

  // Adds a verdict to the outgoing batch (sent by `flush`, or when the batch is full).
  void verdict(std::uint16_t queue, std::uint32_t id, Verdict verdict,
               std::optional<std::uint32_t> mark = std::nullopt);
  // Sends the batched verdicts.
  void flush();

 private:
  static constexpr std::size_t flushBytes = 128 * 1024;

  std::optional<std::span<const std::uint8_t>> receive(bool& overflowed);
  std::optional<Packet> parse(std::span<const std::uint8_t> message) const;
  void configure(std::uint16_t queue, std::uint8_t command, std::optional<std::uint32_t> maxLength);

  mnl_socket* socket_ = nullptr;
  unsigned portId_ = 0;
  std::vector<std::uint16_t> queues_;
  std::vector<std::uint8_t> inbound_;
  std::vector<std::uint8_t> outbound_;
  std::size_t outboundUsed_ = 0;
};

}  // namespace vantry
