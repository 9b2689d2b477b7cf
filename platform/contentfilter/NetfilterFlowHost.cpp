#include "platform/contentfilter/NetfilterFlowHost.hpp"

#include <netinet/in.h>  // before the kernel's headers, which defer to it
#include <linux/netfilter.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <random>
#include <unordered_map>

#include "filter/FlowIDTable.hpp"
#include "platform/system/UniqueFd.hpp"
#include "support/SystemError.hpp"
#include "platform/contentfilter/NetfilterQueue.hpp"
#include "platform/contentfilter/PacketHeaders.hpp"
#include "platform/contentfilter/ProcessOrigins.hpp"
#include "platform/contentfilter/SocketOwnerLookup.hpp"
#include "platform/contentfilter/TcpConnectionCloser.hpp"

namespace vantry {
namespace {

constexpr std::size_t readBatch = 256;
constexpr double sweepEvery = 5;
constexpr double warnEvery = 1;
// The engine clears a flow's paused mark before the resumption reaches the host, so the
// packets that waited behind the paused one are judged at once.
constexpr double drainDelay = 0;

// A connection-tracking entry's identity: its tuple in the original direction.
struct FlowKey {
  std::uint8_t family = 0;
  std::uint8_t protocol = 0;
  std::uint16_t sourcePort = 0;
  std::uint16_t destinationPort = 0;
  std::array<std::uint8_t, 16> source{};
  std::array<std::uint8_t, 16> destination{};
  bool operator==(const FlowKey&) const = default;
};

struct FlowKeyHash {
  std::size_t operator()(const FlowKey& key) const noexcept {
    std::uint64_t h = 0xcbf29ce484222325ull;
    auto mix = [&h](const void* data, std::size_t size) {
      const auto* bytes = static_cast<const std::uint8_t*>(data);
      for (std::size_t i = 0; i < size; ++i) h = (h ^ bytes[i]) * 0x100000001b3ull;
    };
    mix(&key.family, 1);
    mix(&key.protocol, 1);
    mix(&key.sourcePort, 2);
    mix(&key.destinationPort, 2);
    mix(key.source.data(), 16);
    mix(key.destination.data(), 16);
    return static_cast<std::size_t>(h);
  }
};

usage::Endpoint endpoint(int family, const std::array<std::uint8_t, 16>& address,
                         std::uint16_t port) {
  if (family == AF_INET) {
    std::uint32_t v4 = 0;
    std::memcpy(&v4, address.data(), 4);
    return usage::Endpoint::ipv4(v4, port);
  }
  std::uint8_t v6[16];
  std::memcpy(v6, address.data(), 16);
  return usage::Endpoint::ipv6(v6, port);
}

RemoteEndpoint remoteEndpoint(int family, const std::array<std::uint8_t, 16>& address,
                              std::uint16_t port) {
  if (family == AF_INET) {
    IPv4Endpoint v4;
    std::copy_n(address.begin(), 4, v4.address.begin());
    v4.port = port;
    return v4;
  }
  return IPv6Endpoint{address, port};
}

// The TCP sequence ranges of one direction whose bytes were judged already, as
// unwrapped 64-bit positions, sorted and disjoint. A retransmission repeats bytes the
// provider saw (and counted); bytes that fill a hole left by a lost or dropped packet
// are new even though later bytes came first.
class JudgedRanges {
 public:
  // A slowed connection comes in wire-sized packets, and the hold limits may drop many of
  // them: each dropped run is a hole until it is sent again, so there is room for many.
  static constexpr std::size_t rangeLimit = 512;

  // How many bytes of the segment at `sequence` were not judged before; they are judged
  // from now on.
  std::uint64_t judge(std::uint32_t sequence, std::uint64_t length) {
    if (length == 0) return 0;
    const std::uint64_t start = unwrap(sequence);
    const std::uint64_t end = start + length;
    std::uint64_t fresh = length;
    for (const auto& [a, b] : ranges_) {
      std::uint64_t from = std::max(a, start);
      std::uint64_t to = std::min(b, end);
      if (from < to) fresh -= to - from;
    }
    insert(start, end);
    return fresh;
  }

  // The `length` bytes from `sequence` count as not judged again (a packet is sent
  // round once more and its bytes that no piece has paid for must be judged then).
  void unjudge(std::uint32_t sequence, std::uint64_t length) {
    if (length == 0 || !started_) return;
    const std::uint64_t start =
        last_ + static_cast<std::int64_t>(static_cast<std::int32_t>(sequence - static_cast<std::uint32_t>(last_)));
    const std::uint64_t end = start + length;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> kept;
    for (const auto& [a, b] : ranges_) {
      if (b <= start || a >= end) {
        kept.emplace_back(a, b);
        continue;
      }
      if (a < start) kept.emplace_back(a, start);
      if (b > end) kept.emplace_back(end, b);
    }
    ranges_ = std::move(kept);
  }

 private:
  // Sequence numbers wrap at 2^32; a segment lies within 2^31 of the last one seen.
  std::uint64_t unwrap(std::uint32_t sequence) {
    if (!started_) {
      started_ = true;
      last_ = (std::uint64_t{1} << 32) + sequence;  // room below for older segments
    } else {
      last_ += static_cast<std::int64_t>(static_cast<std::int32_t>(sequence - static_cast<std::uint32_t>(last_)));
    }
    return last_;
  }

  void insert(std::uint64_t start, std::uint64_t end) {
    auto at = std::lower_bound(ranges_.begin(), ranges_.end(), std::pair{start, end});
    at = ranges_.insert(at, {start, end});
    // Merge with overlapping or touching neighbours.
    if (at != ranges_.begin() && std::prev(at)->second >= at->first) {
      auto before = std::prev(at);
      before->second = std::max(before->second, at->second);
      at = std::prev(ranges_.erase(at));
    }
    while (std::next(at) != ranges_.end() && std::next(at)->first <= at->second) {
      at->second = std::max(at->second, std::next(at)->second);
      ranges_.erase(std::next(at));
    }
    // Many holes at once: the oldest one is given up as judged, keeping this bounded.
    if (ranges_.size() > rangeLimit) {
      ranges_[1].first = ranges_[0].first;
      ranges_.erase(ranges_.begin());
    }
  }

  bool started_ = false;
  std::uint64_t last_ = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges_;
};

// One queued packet kept for later: while its flow is paused it waits here.
struct HeldPacket {
  std::uint16_t queue = 0;
  std::uint32_t id = 0;
  std::uint32_t mark = 0;
  bool outbound = false;
  bool fin = false;
  bool rst = false;
  std::uint32_t sequence = 0;  // TCP only
  std::uint32_t payloadEnd = 0;  // TCP only: the sequence number after the payload
  bool cut = false;  // read from a queue that cuts large segments to wire size
  // The rest of a segment larger than the provider's pass: `payload` holds only the
  // bytes not yet judged, already taken out of the judged ranges.
  bool rest = false;
  std::vector<std::uint8_t> payload;
};

struct HostFlow {
  FlowKey key;
  std::shared_ptr<FilterFlow> flow;
  usage::Endpoint local;
  usage::Endpoint remote;
  bool watchInbound = false;
  bool watchOutbound = false;
  bool inboundComplete = false;
  bool outboundComplete = false;
  // A slowed TCP connection: its packets are sent to the queues that cut them to wire
  // size, so that its bytes pass in pieces no larger than a short hold refills.
  bool slowed = false;
  std::uint64_t inboundOffset = 0;
  std::uint64_t outboundOffset = 0;
  // TCP only: the largest piece the provider asked to see next in each direction (its
  // peek); 0 for no limit.
  std::uint64_t inboundPeek = 0;
  std::uint64_t outboundPeek = 0;
  JudgedRanges inboundJudged;  // TCP only
  JudgedRanges outboundJudged;
  // The paused piece first, then every later packet in arrival order: a paused flow
  // sends nothing until it is resumed, so its bytes keep their order.
  bool paused = false;
  std::optional<double> drainAt;  // resumed; the held packets are judged from this time on
  std::deque<HeldPacket> held;
  double lastSeen = 0;
};

struct Resumption {
  FlowID id{};
  DataVerdict verdict;
};

}  // namespace

class NetfilterFlowHost::Worker {
 public:
  Worker(const Options& options, const UptimeClock& uptime, std::shared_ptr<spdlog::logger> log)
      : options_(options),
        uptime_(uptime),
        log_(std::move(log)),
        queue_({{options.queueBase, NetfilterQueue::Segments::whole},
                {static_cast<std::uint16_t>(options.queueBase + 1), NetfilterQueue::Segments::whole},
                {static_cast<std::uint16_t>(options.queueBase + 2), NetfilterQueue::Segments::cut},
                {static_cast<std::uint16_t>(options.queueBase + 3), NetfilterQueue::Segments::cut}},
               options.queueLength),
        wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        origins_(options.origins ? options.origins : ProcessOrigins::ofThisMachine()),
        random_(std::random_device{}()) {
    if (!wake_) throw posixError("eventfd", errno);
    if (origins_->followsEvents()) {
      log_->info("process identities follow the kernel's process events");
    } else {
      log_->info("process identities are checked against each process's start: {}",
                 origins_->withoutEvents().value_or(""));
    }
  }

  void setProvider(std::shared_ptr<FilterDataProvider> provider) { provider_ = std::move(provider); }
  // The installed rules, before the thread starts; the thread switches their epochs.
  void setRules(const NetfilterRules& rules) {
    rules_ = rules;
    releasedMark_ = NetfilterRules::releasedMarkOf(rules.epoch());
  }

  // Has the thread send every connection released so far back to the queues.
  void requestRejudge() {
    rejudge_.store(true);
    wake();
  }

  void run() {
    double lastSweep = uptime_.now();
    while (!stopping_.load()) {
      pollfd fds[2] = {{queue_.fd(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      int ready = ::poll(fds, 2, draining_.empty() ? 1000 : 1);
      if (ready < 0 && errno != EINTR) {
        log_->error("netfilter queue poll failed: {}", std::strerror(errno));
        break;
      }
      if (fds[1].revents & POLLIN) {
        std::uint64_t ignored;
        while (::read(wake_.get(), &ignored, sizeof ignored) > 0) {
        }
        if (rejudge_.exchange(false)) switchEpoch();
        takeResumptions();
      }
      if (fds[0].revents & POLLIN) {
        auto result = queue_.read(readBatch, [this](const NetfilterQueue::Packet& packet) {
          handlePacket(packet);
        });
        counters_.batchVerdicts.store(queue_.batchVerdicts(), std::memory_order_relaxed);
        if (result.overflowed) {
          counters_.lostMessages.fetch_add(1);
          log_->warn("netfilter queue socket overflowed: queued packets lost their verdicts");
        }
      }
      double now = uptime_.now();
      drainDue(now);
      if (now - lastSweep >= sweepEvery) {
        sweep(now);
        lastSweep = now;
      }
      reportOverflow(now);
    }
    // Traffic must keep flowing once the filter goes: everything still held passes.
    for (auto& [key, flow] : flows_) {
      for (const HeldPacket& packet : flow.held) {
        queue_.verdict(packet.queue, packet.id, NetfilterQueue::Verdict::accept);
      }
    }
    heldCount_ = 0;
    heldBytes_ = 0;
    flows_.clear();
    byID_.clear();
    // What is still waiting in the socket passes too.
    queue_.read(options_.queueLength * 2, [this](const NetfilterQueue::Packet& packet) {
      queue_.verdict(packet.queue, packet.id, NetfilterQueue::Verdict::accept);
    });
    queue_.flush();
    provider_->stopFilter(0, [] {});
  }

  void requestStop() {
    stopping_.store(true);
    wake();
  }

  void post(const FlowID& id, const DataVerdict& verdict) {
    {
      MutexLock lock(inboxMutex_);
      inbox_.push_back({id, verdict});
    }
    wake();
  }

  Counters counters() const {
    Counters result;
    result.packets = counters_.packets.load();
    result.newFlows = counters_.newFlows.load();
    result.released = counters_.released.load();
    result.blocked = counters_.blocked.load();
    result.held = counters_.held.load();
    result.overflowDrops = counters_.overflowDrops.load();
    result.lostMessages = counters_.lostMessages.load();
    result.kernelDrops = counters_.kernelDrops.load();
    result.slowedConnections = counters_.slowedConnections.load();
    result.cutPackets = counters_.cutPackets.load();
    result.batchVerdicts = counters_.batchVerdicts.load();
    return result;
  }

 private:
  struct AtomicCounters {
    std::atomic<std::uint64_t> packets{0}, newFlows{0}, released{0}, blocked{0}, held{0},
        overflowDrops{0}, lostMessages{0}, kernelDrops{0}, slowedConnections{0}, cutPackets{0},
        batchVerdicts{0};
  };

  void wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(wake_.get(), &one, sizeof one);
  }

  // The verdict that takes a connection out of the queue for good: the packet goes
  // through the chain again carrying `mark`, which the rules copy to its connection.
  void markConnection(std::uint16_t queue, std::uint32_t id, std::uint32_t packetMark,
                      std::uint32_t mark) {
    queue_.verdict(queue, id, NetfilterQueue::Verdict::repeat,
                   (packetMark & ~NetfilterRules::markMask) | mark);
  }

  // Connections released until now were let through while no policy was active (or by
  // an earlier run), or by a policy since replaced: under the new epoch their next
  // packets are queued and each becomes a new flow for the provider. The rule command
  // runs here, on the host's thread, which lives in the host's network namespace; it is
  // rare (a policy becoming active), so the packets waiting meanwhile cost little.
  void switchEpoch() {
    if (!rules_) return;
    const int next = 1 - rules_->epoch();
    try {
      rules_->switchEpoch(next);
      releasedMark_ = NetfilterRules::releasedMarkOf(next);
      log_->info("flows released earlier are judged again (epoch {})", next);
    } catch (const NetfilterError& error) {
      log_->warn("flows released earlier stay released: {}", error.what());
    }
  }

  FlowID newIdentifier() {
    FlowID id{};
    do {
      std::uint64_t high = random_();
      std::uint64_t low = ++sequence_;
      std::memcpy(id.data(), &high, 8);
      std::memcpy(id.data() + 8, &low, 8);
    } while (id == FlowID{});
    return id;
  }

  // The packet at its whole length: what the kernel copied (its headers), then filler
  // standing for the rest of the payload, which is counted by its size and never read.
  std::span<const std::uint8_t> wholePacket(const NetfilterQueue::Packet& packet) {
    if (packet.length <= packet.bytes.size()) return packet.bytes;
    if (whole_.size() < packet.length) whole_.resize(packet.length);
    std::copy(packet.bytes.begin(), packet.bytes.end(), whole_.begin());
    return {whole_.data(), packet.length};
  }

  void handlePacket(const NetfilterQueue::Packet& queued) {
    counters_.packets.fetch_add(1, std::memory_order_relaxed);
    NetfilterQueue::Packet packet = queued;
    packet.bytes = wholePacket(queued);
    auto headers = PacketHeaders::parse(packet.bytes);
    if (!headers) {
      queue_.verdict(packet.queue, packet.id, NetfilterQueue::Verdict::accept);
      return;
    }
    const bool cut = packet.queue >= options_.queueBase + 2;
    const bool original = packet.queue == options_.queueBase || packet.queue == options_.queueBase + 2;
    if (cut) counters_.cutPackets.fetch_add(1, std::memory_order_relaxed);
    const bool outbound = packet.hook == NF_INET_LOCAL_OUT;
    FlowKey key;
    key.family = static_cast<std::uint8_t>(headers->family);
    key.protocol = static_cast<std::uint8_t>(headers->protocol);
    if (original) {
      key.source = headers->source;
      key.sourcePort = headers->sourcePort;
      key.destination = headers->destination;
      key.destinationPort = headers->destinationPort;
    } else {
      key.source = headers->destination;
      key.sourcePort = headers->destinationPort;
      key.destination = headers->source;
      key.destinationPort = headers->sourcePort;
    }
    HeldPacket piece;
    piece.queue = packet.queue;
    piece.id = packet.id;
    piece.mark = packet.mark;
    piece.outbound = outbound;
    piece.fin = headers->fin;
    piece.rst = headers->rst;
    piece.sequence = headers->sequence;
    piece.cut = cut;
    auto payload = headers->payload(packet.bytes);
    piece.payloadEnd = headers->sequence + static_cast<std::uint32_t>(payload.size());

    auto it = flows_.find(key);
    // A fresh SYN on a known tuple is a new connection that reuses the ports.
    if (it != flows_.end() && original && headers->syn && !headers->ack && !it->second.paused) {
      finish(it, std::nullopt);
      it = flows_.end();
    }
    if (it == flows_.end()) {
      it = newFlow(key, *headers, outbound, piece);
      if (it == flows_.end()) return;  // released or blocked: the verdict is given
    }
    HostFlow& flow = it->second;
    flow.lastSeen = uptime_.now();
    if (flow.paused || flow.drainAt) {
      hold(flow, std::move(piece), payload);
      return;
    }
    judge(it, std::move(piece), payload);
  }

  using FlowIterator = std::unordered_map<FlowKey, HostFlow, FlowKeyHash>::iterator;

  // Describes the first packet's flow to the provider. Verdict mapping for a new flow:
  //   allow      -> repeat with the released mark: the connection is never queued again
  //   drop       -> repeat with the blocked mark: this and every later packet of the
  //                 connection is rejected (TCP reset / ICMP prohibited) by the rules
  //   filterData -> the flow is watched; this packet goes on to be judged as data
  FlowIterator newFlow(const FlowKey& key, const PacketHeaders& headers, bool outbound,
                       const HeldPacket& piece) {
    counters_.newFlows.fetch_add(1, std::memory_order_relaxed);
    auto flow = std::make_shared<FilterFlow>();
    flow->identifier = newIdentifier();
    flow->isSocketFlow = true;
    flow->socketProtocol = headers.protocol;
    // The local end is the packet's source on the way out and its destination on the
    // way in; the remote end is the other one.
    const auto& localAddress = outbound ? headers.source : headers.destination;
    const auto& remoteAddress = outbound ? headers.destination : headers.source;
    std::uint16_t localPort = outbound ? headers.sourcePort : headers.destinationPort;
    std::uint16_t remotePort = outbound ? headers.destinationPort : headers.sourcePort;
    flow->remoteFlowEndpoint = remoteEndpoint(headers.family, remoteAddress, remotePort);
    const usage::Endpoint local = endpoint(headers.family, localAddress, localPort);
    const usage::Endpoint remote = endpoint(headers.family, remoteAddress, remotePort);
    if (auto pid = owners_.ownerPid(headers.protocol, local, remote)) flow->origin = origins_->originOf(*pid);
    NewFlowVerdict verdict = provider_->handleNewFlow(flow);
    switch (verdict.kind) {
      case NewFlowVerdict::Kind::allow:
        counters_.released.fetch_add(1, std::memory_order_relaxed);
        markConnection(piece.queue, piece.id, piece.mark, releasedMark_);
        return flows_.end();
      case NewFlowVerdict::Kind::drop:
        counters_.blocked.fetch_add(1, std::memory_order_relaxed);
        markConnection(piece.queue, piece.id, piece.mark, NetfilterRules::blockedMark);
        // A connection judged again mid-stream (released earlier, now refused) has a
        // local socket that may only wait for data: it is aborted, as in finish.
        if (headers.protocol == IPPROTO_TCP && !headers.syn) {
          queue_.flush();
          closer_.close(local, remote);
        }
        return flows_.end();
      case NewFlowVerdict::Kind::filterData:
        break;
    }
    HostFlow state;
    state.key = key;
    state.flow = flow;
    state.local = local;
    state.remote = remote;
    state.watchInbound = verdict.filterInbound;
    state.watchOutbound = verdict.filterOutbound;
    state.inboundPeek = verdict.peekInboundBytes;
    state.outboundPeek = verdict.peekOutboundBytes;
    byID_[flow->identifier] = key;
    return flows_.emplace(key, std::move(state)).first;
  }

  // Keeps a packet behind a paused flow, within the hold limits. Past them the packet is
  // dropped, counted and reported: the sender retransmits it later, and the kernel's
  // queue never fills up with packets no one will judge.
  void hold(HostFlow& flow, HeldPacket piece, std::span<const std::uint8_t> payload) {
    if (flow.held.size() >= options_.heldPerFlow || heldCount_ >= options_.heldTotal ||
        heldBytes_ + payload.size() > options_.heldBytesTotal) {
      counters_.overflowDrops.fetch_add(1, std::memory_order_relaxed);
      ++overflowSinceReport_;
      queue_.verdict(piece.queue, piece.id, NetfilterQueue::Verdict::drop);
      return;
    }
    piece.payload.assign(payload.begin(), payload.end());
    counted(piece);
    flow.held.push_back(std::move(piece));
  }

  // Judges one packet of a watched flow that is not paused. Verdict mapping for data:
  //   passPeek -> accept; the flow stays watched
  //   pause    -> keep the packet without a verdict until `resumeFlow`
  //   allow    -> repeat with the released mark (no more packets are queued)
  //   drop     -> repeat with the blocked mark (the connection is rejected)
  // Packets without payload pass at once; FIN and RST complete their direction. A pass
  // covers `passBytes` of the piece: the rest of a larger one (a segmentation offload
  // packet carries up to 64 KiB) is judged as the next piece, and the packet passes
  // once all of it has.
  void judge(FlowIterator it, HeldPacket piece, std::span<const std::uint8_t> payload) {
    HostFlow& flow = it->second;
    const bool outbound = piece.outbound;
    // A TCP direction stays watched past its FIN: a segment from before the FIN that the
    // queue or the wire lost comes again after it, and its bytes were never counted.
    // Only bytes no earlier piece judged reach the provider, so a repeated FIN or bare
    // segment costs nothing.
    const bool complete = outbound ? flow.outboundComplete : flow.inboundComplete;
    const bool watched = (outbound ? flow.watchOutbound : flow.watchInbound) &&
                         (!complete || flow.key.protocol == IPPROTO_TCP);
    if (watched && flow.slowed && !piece.cut && !payload.empty()) {
      // Queued whole before the connection was marked slowed: it goes round once more
      // and comes back cut. Bytes of a rest were taken out of the judged ranges, so the
      // pieces pay for them then; a packet judged for the first time is judged then.
      if (piece.rest) {
        JudgedRanges& judged = outbound ? flow.outboundJudged : flow.inboundJudged;
        judged.unjudge(piece.payloadEnd - static_cast<std::uint32_t>(payload.size()), payload.size());
      }
      markConnection(piece.queue, piece.id, piece.mark, NetfilterRules::slowedMark);
      return;
    }
    if (watched && flow.key.protocol == IPPROTO_TCP && !piece.rest) {
      payload = unjudged(flow, piece, payload);
    }
    const bool tcp = flow.key.protocol == IPPROTO_TCP;
    while (watched && !payload.empty()) {
      std::uint64_t& offset = outbound ? flow.outboundOffset : flow.inboundOffset;
      std::uint64_t& peek = outbound ? flow.outboundPeek : flow.inboundPeek;
      // A segment is offered in pieces no larger than the provider's last peek.
      std::span<const std::uint8_t> offered = payload;
      if (tcp && peek > 0 && peek < payload.size()) offered = payload.first(static_cast<std::size_t>(peek));
      DataVerdict verdict = outbound ? provider_->handleOutboundData(flow.flow, offset, offered)
                                     : provider_->handleInboundData(flow.flow, offset, offered);
      switch (verdict.kind) {
        case DataVerdict::Kind::passPeek: {
          const std::size_t passed = passedOf(verdict, offered.size());
          offset += passed;
          payload = payload.subspan(passed);
          if (verdict.peekBytes > 0) peek = verdict.peekBytes;
          continue;
        }
        case DataVerdict::Kind::pause:
          counters_.held.fetch_add(1, std::memory_order_relaxed);
          markSlowed(flow);
          flow.paused = true;
          piece.payload.assign(payload.begin(), payload.end());
          counted(piece);
          flow.held.push_front(std::move(piece));
          return;
        case DataVerdict::Kind::allow:
        case DataVerdict::Kind::drop:
          finish(it, piece, verdict.kind == DataVerdict::Kind::allow ? releasedMark_ : NetfilterRules::blockedMark);
          return;
      }
    }
    queue_.verdict(piece.queue, piece.id, NetfilterQueue::Verdict::accept);
    settle(it, piece);
  }

  // A TCP flow that has been held is slowed from now on: its packets are cut to wire
  // size from the next one that passes (see judge and resume).
  void markSlowed(HostFlow& flow) {
    if (flow.slowed || flow.key.protocol != IPPROTO_TCP) return;
    flow.slowed = true;
    counters_.slowedConnections.fetch_add(1, std::memory_order_relaxed);
  }

  // How many of a piece's `size` bytes a pass lets through: its pass count, or all of
  // them when that is 0 or larger.
  static std::size_t passedOf(const DataVerdict& verdict, std::size_t size) {
    if (verdict.passBytes == 0 || verdict.passBytes >= size) return size;
    return static_cast<std::size_t>(verdict.passBytes);
  }

  // The part of a TCP segment's payload not judged before (its size is what the
  // provider counts; the bytes are never inspected).
  static std::span<const std::uint8_t> unjudged(HostFlow& flow, const HeldPacket& piece,
                                                std::span<const std::uint8_t> payload) {
    JudgedRanges& judged = piece.outbound ? flow.outboundJudged : flow.inboundJudged;
    std::uint64_t fresh = judged.judge(piece.sequence, payload.size());
    return payload.subspan(payload.size() - static_cast<std::size_t>(fresh));
  }

  // After a packet passed: FIN completes its direction, RST both; a flow complete both
  // ways is forgotten. Returns whether the flow is still in the table.
  bool settle(FlowIterator it, const HeldPacket& piece) {
    HostFlow& flow = it->second;
    if (piece.rst) {
      complete(flow, true);
      complete(flow, false);
    } else if (piece.fin) {
      complete(flow, !piece.outbound);
    }
    if (flow.inboundComplete && flow.outboundComplete && flow.held.empty()) {
      forget(it);
      return false;
    }
    return true;
  }

  void complete(HostFlow& flow, bool inbound) {
    bool& done = inbound ? flow.inboundComplete : flow.outboundComplete;
    if (done) return;
    done = true;
    if (inbound) {
      provider_->handleInboundDataComplete(flow.flow);
    } else {
      provider_->handleOutboundDataComplete(flow.flow);
    }
  }

  // Ends a flow with a connection mark: `piece` and everything held get the mark.
  void finish(FlowIterator it, const HeldPacket& piece, std::uint32_t mark) {
    if (mark != NetfilterRules::blockedMark) {
      counters_.released.fetch_add(1, std::memory_order_relaxed);
    } else {
      counters_.blocked.fetch_add(1, std::memory_order_relaxed);
    }
    markConnection(piece.queue, piece.id, piece.mark, mark);
    for (const HeldPacket& held : it->second.held) markConnection(held.queue, held.id, held.mark, mark);
    // The rules reject the connection from now on, but a local socket that only waits
    // for data would never hear of it: it is aborted, so its application fails at once.
    if (mark == NetfilterRules::blockedMark && it->second.key.protocol == IPPROTO_TCP) {
      queue_.flush();
      closer_.close(it->second.local, it->second.remote);
    }
    uncountAll(it->second);
    byID_.erase(it->second.flow->identifier);
    flows_.erase(it);
  }

  // Ends a flow the table no longer needs to follow: held packets pass, and the
  // provider hears that both directions are done so the engine forgets it too.
  void finish(FlowIterator it, std::nullopt_t) {
    HostFlow& flow = it->second;
    for (const HeldPacket& held : flow.held) {
      queue_.verdict(held.queue, held.id, NetfilterQueue::Verdict::accept);
    }
    uncountAll(flow);
    complete(flow, true);
    complete(flow, false);
    forget(it);
  }

  void forget(FlowIterator it) {
    uncountAll(it->second);
    byID_.erase(it->second.flow->identifier);
    flows_.erase(it);
  }

  void takeResumptions() {
    std::vector<Resumption> taken;
    {
      MutexLock lock(inboxMutex_);
      taken.swap(inbox_);
    }
    for (const Resumption& resumption : taken) resume(resumption);
  }

  // Applies a resumption verdict to the paused piece, then (after drainDelay) judges the
  // packets that waited behind it, in order, until one pauses the flow again. Mapping:
  //   passPeek -> accept the paused packet; the flow stays watched
  //   allow    -> repeat it and every held packet with the released mark
  //   drop     -> repeat them with the blocked mark
  //   pause    -> stays paused
  void resume(const Resumption& resumption) {
    auto found = byID_.find(resumption.id);
    if (found == byID_.end()) return;
    const FlowKey key = found->second;
    auto it = flows_.find(key);
    if (it == flows_.end() || !it->second.paused || it->second.held.empty()) return;
    HostFlow& flow = it->second;
    HeldPacket head = std::move(flow.held.front());
    flow.held.pop_front();
    uncounted(head);
    flow.paused = false;
    switch (resumption.verdict.kind) {
      case DataVerdict::Kind::allow:
        finish(it, head, releasedMark_);
        return;
      case DataVerdict::Kind::drop:
        finish(it, head, NetfilterRules::blockedMark);
        return;
      case DataVerdict::Kind::pause:
        counted(head);
        flow.held.push_front(std::move(head));
        markSlowed(flow);
        flow.paused = true;
        return;
      case DataVerdict::Kind::passPeek:
        break;
    }
    std::uint64_t& offset = head.outbound ? flow.outboundOffset : flow.inboundOffset;
    const std::size_t passed = passedOf(resumption.verdict, head.payload.size());
    offset += passed;
    if (flow.slowed && !head.cut) {
      // A whole segment of a connection just found slowed: instead of waiting for all of
      // it to pass, piece by piece, it goes round once more and comes back cut. The bytes
      // no piece has paid for yet are judged again then, the others pass at once.
      const std::size_t unpaid = head.payload.size() - passed;
      JudgedRanges& judged = head.outbound ? flow.outboundJudged : flow.inboundJudged;
      judged.unjudge(head.payloadEnd - static_cast<std::uint32_t>(unpaid), unpaid);
      markConnection(head.queue, head.id, head.mark, NetfilterRules::slowedMark);
      if (!flow.held.empty()) {
        flow.drainAt = uptime_.now() + drainDelay;
        draining_.push_back(key);
      }
      queue_.flush();
      return;
    }
    if (passed < head.payload.size()) {
      // The paused piece was the start of a larger segment: the rest is judged first
      // when the held packets are, and the packet waits for it.
      head.payload.erase(head.payload.begin(), head.payload.begin() + static_cast<std::ptrdiff_t>(passed));
      head.rest = true;
      counted(head);
      flow.held.push_front(std::move(head));
      flow.drainAt = uptime_.now() + drainDelay;
      draining_.push_back(key);
      queue_.flush();
      return;
    }
    queue_.verdict(head.queue, head.id, NetfilterQueue::Verdict::accept);
    if (settle(it, head) && !it->second.held.empty()) {
      it->second.drainAt = uptime_.now() + drainDelay;
      draining_.push_back(key);
    }
    queue_.flush();
  }

  // The hold limits' tally of the packets kept behind paused flows and of their bytes.
  void counted(const HeldPacket& packet) {
    ++heldCount_;
    heldBytes_ += packet.payload.size();
  }
  void uncounted(const HeldPacket& packet) {
    --heldCount_;
    heldBytes_ -= packet.payload.size();
  }
  // Forgets every packet held behind `flow` (their verdicts are given by the caller).
  void uncountAll(HostFlow& flow) {
    for (const HeldPacket& packet : flow.held) uncounted(packet);
    flow.held.clear();
  }

  void drainDue(double now) {
    if (draining_.empty()) return;
    std::vector<FlowKey> due;
    std::erase_if(draining_, [&](const FlowKey& key) {
      auto it = flows_.find(key);
      if (it == flows_.end() || !it->second.drainAt) return true;
      if (*it->second.drainAt > now) return false;
      it->second.drainAt.reset();
      due.push_back(key);
      return true;
    });
    for (const FlowKey& key : due) drain(key);
    queue_.flush();
  }

  // Judges the packets held behind a flow that is no longer paused.
  void drain(const FlowKey& key) {
    for (;;) {
      auto it = flows_.find(key);
      if (it == flows_.end()) return;
      HostFlow& flow = it->second;
      if (flow.paused || flow.held.empty()) return;
      HeldPacket next = std::move(flow.held.front());
      flow.held.pop_front();
      uncounted(next);
      std::vector<std::uint8_t> payload = std::move(next.payload);
      next.payload.clear();
      judge(it, std::move(next), payload);
    }
  }

  void sweep(double now) {
    for (auto it = flows_.begin(); it != flows_.end();) {
      const HostFlow& flow = it->second;
      double idle = flow.key.protocol == IPPROTO_TCP ? options_.tcpIdleSeconds
                                                    : options_.udpIdleSeconds;
      auto next = std::next(it);
      if (!flow.paused && !flow.drainAt && now - flow.lastSeen >= idle) finish(it, std::nullopt);
      it = next;
    }
    queue_.flush();
  }

  // At most once a second: packets dropped for the hold limits, and packets the kernel
  // dropped because a queue or the socket was full, are logged and counted.
  void reportOverflow(double now) {
    if (now - lastWarning_ < warnEvery) return;
    lastWarning_ = now;
    if (overflowSinceReport_ > 0) {
      log_->warn("hold limits reached: dropped {} packets of paused flows", overflowSinceReport_);
      overflowSinceReport_ = 0;
    }
    std::uint64_t dropped = 0;
    for (int i = 0; i < 4; ++i) {
      const auto queue = static_cast<std::uint16_t>(options_.queueBase + i);
      if (auto stats = NetfilterQueue::kernelStats(queue)) {
        dropped += stats->queueDropped + stats->userDropped;
      }
    }
    if (dropped > kernelDropped_) {
      counters_.kernelDrops.fetch_add(dropped - kernelDropped_);
      log_->warn("netfilter queue full: the kernel dropped {} packets", dropped - kernelDropped_);
    }
    kernelDropped_ = std::max(kernelDropped_, dropped);
  }

  Options options_;
  const UptimeClock& uptime_;
  std::shared_ptr<spdlog::logger> log_;
  NetfilterQueue queue_;
  SocketOwnerLookup owners_;
  TcpConnectionCloser closer_;
  UniqueFd wake_;
  std::shared_ptr<ProcessOrigins> origins_;
  std::shared_ptr<FilterDataProvider> provider_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> rejudge_{false};  // set by requestRejudge, taken by the host thread
  AtomicCounters counters_;

  // Owned by the host thread alone.
  std::optional<NetfilterRules> rules_;  // a copy of the host's, for switching epochs
  std::uint32_t releasedMark_ = NetfilterRules::releasedMarkOf(0);  // of the current epoch
  std::unordered_map<FlowKey, HostFlow, FlowKeyHash> flows_;
  std::unordered_map<FlowID, FlowKey, FlowIDHash> byID_;
  std::vector<FlowKey> draining_;  // resumed flows whose held packets wait for drainAt
  std::vector<std::uint8_t> whole_;  // see wholePacket
  std::size_t heldCount_ = 0;
  std::size_t heldBytes_ = 0;  // payload bytes of the held packets
  std::uint64_t overflowSinceReport_ = 0;
  std::uint64_t kernelDropped_ = 0;  // the kernel's drop counters at the last report
  double lastWarning_ = 0;
  std::mt19937_64 random_;
  std::uint64_t sequence_ = 0;

  Mutex inboxMutex_;
  std::vector<Resumption> inbox_ GUARDED_BY(inboxMutex_);
};

NetfilterFlowHost::NetfilterFlowHost(Options options, const UptimeClock& uptime,
                                     std::shared_ptr<spdlog::logger> log)
    : options_(std::move(options)), uptime_(uptime), log_(std::move(log)) {}

NetfilterFlowHost::~NetfilterFlowHost() { stop(); }

bool NetfilterFlowHost::startSystemExtensionMode(ProviderFactory make) {
  if (running()) return true;
  if (::geteuid() != 0) {
    log_->info("not running as root: no netfilter flow host");
    return false;
  }
  try {
    // The queues are bound before any rule sends packets to them, so no packet is ever
    // queued to a socket that is not yet reading.
    auto worker = std::make_shared<Worker>(options_, uptime_, log_);
    auto provider = make();
    provider->attach(this);
    worker->setProvider(provider);
    {
      MutexLock lock(workerMutex_);
      worker_ = worker;
    }
    std::optional<std::string> startError;
    provider->startFilter([&startError](std::optional<std::string> error) { startError = error; });
    if (startError) throw NetfilterError("the provider did not start: " + *startError);
    auto backend = options_.backend ? *options_.backend : NetfilterRules::detect();
    rules_ = std::make_unique<NetfilterRules>(options_.queueBase, backend);
    rules_->install();
    worker->setRules(*rules_);
    log_->info("netfilter flow host on queues {} to {} ({})", options_.queueBase,
               options_.queueBase + 3, backend == NetfilterRules::Backend::iptables ? "iptables" : "nftables");
  } catch (const std::exception& error) {
    log_->error("netfilter flow host not started: {}", error.what());
    if (rules_) rules_->remove();
    rules_.reset();
    MutexLock lock(workerMutex_);
    worker_.reset();
    return false;
  }
  MutexLock lock(workerMutex_);
  thread_ = std::thread([worker = worker_] { worker->run(); });
  return true;
}

void NetfilterFlowHost::resumeFlow(const std::shared_ptr<FilterFlow>& flow,
                                   const DataVerdict& verdict) {
  std::shared_ptr<Worker> worker;
  {
    MutexLock lock(workerMutex_);
    worker = worker_;
  }
  if (worker && flow) worker->post(flow->identifier, verdict);
}

void NetfilterFlowHost::stop() {
  // Rules first, so that nothing new is queued while the held packets are let go.
  if (rules_) rules_->remove();
  rules_.reset();
  std::shared_ptr<Worker> worker;
  {
    MutexLock lock(workerMutex_);
    worker = std::move(worker_);
  }
  if (thread_.joinable()) {
    worker->requestStop();
    thread_.join();
  }
}

void NetfilterFlowHost::policyBecameActive() {
  std::shared_ptr<Worker> worker;
  {
    MutexLock lock(workerMutex_);
    worker = worker_;
  }
  if (worker) worker->requestRejudge();
}

NetfilterFlowHost::Counters NetfilterFlowHost::counters() const {
  MutexLock lock(workerMutex_);
  if (!worker_) return {};
  return worker_->counters();
}

}  // namespace vantry
