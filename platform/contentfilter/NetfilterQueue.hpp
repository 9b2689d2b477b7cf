// A netfilter queue socket: binds one or more queue numbers, reads the queued packets
// and sends their verdicts, batched into as few messages as possible. Owns its netlink
// socket. One thread at a time (the flow host's thread).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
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

  // How a bound queue takes segmentation offload packets: whole (up to 64 KiB each), or
  // cut by the kernel into wire-sized segments, each its own message and verdict.
  enum class Segments { whole, cut };

  struct Binding {
    std::uint16_t queue = 0;
    Segments segments = Segments::whole;
  };

  // Binds `queues`, copying each packet's start, each queue holding at most `maxLength`
  // packets (beyond that the kernel drops them and counts them in KernelStats). Throws
  // std::system_error when the socket cannot be made or a queue is taken.
  NetfilterQueue(const std::vector<Binding>& queues, std::uint32_t maxLength);
  NetfilterQueue(const std::vector<std::uint16_t>& queues, std::uint32_t maxLength);
  ~NetfilterQueue();
  NetfilterQueue(const NetfilterQueue&) = delete;
  NetfilterQueue& operator=(const NetfilterQueue&) = delete;

  int fd() const;

  // The kernel's counters for `queue`; absent when it is not bound.
  static std::optional<KernelStats> kernelStats(std::uint16_t queue,
                                                const std::string& procNet = "/proc/net");

  // Reads what is waiting, without blocking, up to `limit` packets, several messages per
  // system call, handing each to `onPacket`. Verdicts given during the callbacks are sent
  // before it returns, and also each time the packets read since the last send reach
  // `flushBytes`: a batch of large segments would otherwise hold back a sender's whole
  // window until its last packet was read. A packet left without a verdict by its
  // callback counts as held until `verdict` is given for it.
  template <class OnPacket>
  ReadResult read(std::size_t limit, OnPacket&& onPacket) {
    ReadResult result;
    std::size_t unsent = 0;
    while (result.packets < limit) {
      const std::size_t received = receiveBatch(result.overflowed);
      if (received == 0) break;
      for (std::size_t i = 0; i < received; ++i) {
        auto packet = parse(message(i));
        if (!packet) continue;
        ++result.packets;
        current_ = Current{packet->queue, packet->id, false, true};
        onPacket(*packet);
        if (!current_.answered) held(packet->queue, packet->id);
        current_.active = false;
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
  // Consecutive plain accepts of a queue with no held packet go out as one batch verdict.
  void verdict(std::uint16_t queue, std::uint32_t id, Verdict verdict,
               std::optional<std::uint32_t> mark = std::nullopt);
  // Sends the batched verdicts.
  void flush();

  // How many verdict messages were sent, and how many of them were batch verdicts; for
  // tests and measurements.
  std::uint64_t verdictMessages() const { return verdictMessages_; }
  std::uint64_t batchVerdicts() const { return batchVerdicts_; }

 private:
  static constexpr std::size_t flushBytes = 128 * 1024;
  static constexpr std::size_t batchMessages = 32;

  struct Pending {
    std::uint16_t queue;
    std::uint32_t id;
    Verdict verdict;
    std::optional<std::uint32_t> mark;
    bool wasHeld;
  };
  struct Current {
    std::uint16_t queue = 0;
    std::uint32_t id = 0;
    bool answered = false;
    bool active = false;  // a callback is running for this packet
  };

  // Receives up to batchMessages messages; 0 when none is waiting.
  std::size_t receiveBatch(bool& overflowed);
  std::span<const std::uint8_t> message(std::size_t index) const;
  std::optional<Packet> parse(std::span<const std::uint8_t> message) const;
  void configure(std::uint16_t queue, std::uint8_t command, std::optional<std::uint32_t> maxLength,
                 Segments segments = Segments::whole);
  void held(std::uint16_t queue, std::uint32_t id);
  // Appends one verdict message (a batch verdict when `batch`) to the outgoing buffer.
  void put(const Pending& pending, bool batch);
  void send();

  mnl_socket* socket_ = nullptr;
  unsigned portId_ = 0;
  std::vector<std::uint16_t> queues_;
  std::vector<std::uint8_t> inbound_;           // batchMessages buffers of receiveBuffer bytes
  std::vector<std::size_t> inboundLengths_;     // of the last receiveBatch
  std::vector<Pending> pending_;                // verdicts not sent yet, in order
  std::vector<std::uint8_t> outbound_;
  std::size_t outboundUsed_ = 0;
  Current current_;
  // Packets read without a verdict yet (held by the caller), by queue.
  std::unordered_map<std::uint16_t, std::unordered_set<std::uint32_t>> held_;
  std::uint64_t verdictMessages_ = 0;
  std::uint64_t batchVerdicts_ = 0;
};

}  // namespace vantry
