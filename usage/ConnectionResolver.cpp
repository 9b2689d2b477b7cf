#include "usage/ConnectionResolver.hpp"

#include <net/if.h>
#include <pcap/pcap.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <chrono>
#include <vector>

#include "platform/capture/CaptureHandle.hpp"
#include "platform/capture/CapturedFrame.hpp"
#include "support/ThreadName.hpp"

namespace vantry::usage {
namespace {

constexpr std::size_t kRecentPids = 32;
// At most one search of every process per this much time; others look at likely pids only.
constexpr auto kFullSearchGap = std::chrono::milliseconds(20);

}  // namespace

std::unique_ptr<ConnectionResolver> ConnectionResolver::start(std::string& error) {
  // Every SYN is handled as it comes: the connection may be over within milliseconds.
  // SYNs without ACK, IPv4 and IPv6 (whose TCP flags are 13 bytes into the TCP header).
  CaptureOptions options;
  options.filter =
      "(ip and tcp[tcpflags] & (tcp-syn|tcp-ack) == tcp-syn) or "
      "(ip6 and ip6[6] == 6 and ip6[53] & 0x12 == 0x02)";
  options.timeoutMs = 1;
  options.immediate = true;
  pcap_t* handle = openCookedCapture(options, error);
  if (!handle) return nullptr;
  std::unique_ptr<ConnectionResolver> resolver;
  try {
    resolver.reset(new ConnectionResolver(handle));
  } catch (const std::system_error& failure) {
    error = failure.what();
    pcap_close(handle);
    return nullptr;
  }
  resolver->thread_ = std::thread([raw = resolver.get()] {
    nameThisThread("conn-resolver");
    // The race against a connection that closes within milliseconds is lost while other
    // work holds the processor: run ahead of it. The work per SYN is short, searches of
    // every process are spaced out (a burst of SYNs cannot keep this thread busy), and
    // the kernel caps real-time threads' share of the processor besides.
    sched_param priority{};
    priority.sched_priority = 1;
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &priority) != 0) {
      setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), -15);
    }
    pcap_loop(
        raw->handle_, -1,
        [](u_char* user, const pcap_pkthdr* header, const u_char* bytes) {
          auto* self = reinterpret_cast<ConnectionResolver*>(user);
          auto frame = parseCapturedFrame(self->linkType_, bytes, header->caplen, self->loopbackIndex_);
          if (!frame || frame->protocol != CapturedFrame::kTcp || !frame->sentHere) return;
          if (frame->transportLength < 14) return;
          std::uint8_t flags = frame->transport[13];
          if ((flags & 0x12) != 0x02) return;  // SYN without ACK: a connection opening here
          self->connectionStarted(frame->source, frame->target);
        },
        reinterpret_cast<u_char*>(raw));
  });
  return resolver;
}

ConnectionResolver::ConnectionResolver(pcap* handle)
    : handle_(handle),
      linkType_(pcap_datalink(handle)),
      loopbackIndex_(static_cast<int>(if_nametoindex("lo"))) {}

ConnectionResolver::~ConnectionResolver() {
  pcap_breakloop(handle_);
  if (thread_.joinable()) thread_.join();
  pcap_close(handle_);
}

void ConnectionResolver::connectionStarted(const Endpoint& local, const Endpoint& remote) {
  std::optional<TcpSocket> socket = diag_.findTcp(local, remote);
  if (!socket || socket->inode == 0) return;
  std::vector<std::int32_t> likely(recent_.begin(), recent_.end());
  {
    MutexLock lock(mutex_);
    for (std::int32_t pid : holders_) {
      if (std::find(likely.begin(), likely.end(), pid) == likely.end()) likely.push_back(pid);
    }
  }
  // A search of every process takes milliseconds, often longer than the connection
  // lives; it stops once the connection is gone, so the SYNs queued behind it are fresh.
  bool fullSearchStarted = false;
  auto stillOpen = [&] {
    if (!fullSearchStarted) {
      auto now = std::chrono::steady_clock::now();
      if (now - lastFullSearch_ < kFullSearchGap) return false;
      lastFullSearch_ = now;
      fullSearchStarted = true;
    }
    std::optional<TcpSocket> now = diag_.findTcp(local, remote);
    return now && now->inode == socket->inode;
  };
  std::optional<Owner> owner = owners_.search(socket->inode, likely, stillOpen);
  if (!owner) return;
  auto known = std::find(recent_.begin(), recent_.end(), owner->pid);
  if (known != recent_.end()) recent_.erase(known);
  recent_.push_front(owner->pid);
  if (recent_.size() > kRecentPids) recent_.pop_back();
  opened_.name(socket->cookie, *owner);
}

void ConnectionResolver::setSocketHolders(std::vector<std::int32_t> pids) {
  MutexLock lock(mutex_);
  holders_ = std::move(pids);
}

}  // namespace vantry::usage
