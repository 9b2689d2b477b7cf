#include "platform/capture/PacketCapture.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <pcap/pcap.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <vector>


#include "support/Saturating.hpp"
#include "platform/capture/CaptureHandle.hpp"
#include "platform/capture/CapturedFrame.hpp"
#include "support/ThreadName.hpp"

namespace vantry::usage {
namespace {

constexpr std::size_t kRecentPids = 32;
// Datagrams to ports nobody listens on must not cost a socket dump each.
constexpr auto kMinDumpGap = std::chrono::milliseconds(5);
// A port closed and bound again by another process is noticed within this time.
constexpr auto kSocketsMaxAge = std::chrono::milliseconds(500);

}  // namespace

std::optional<UdpDatagram> parseFrame(int linkType, const std::uint8_t* frame, std::size_t length,
                                      int loopbackIndex) {
  auto captured = parseCapturedFrame(linkType, frame, length, loopbackIndex);
  if (!captured || captured->protocol != CapturedFrame::kUdp) return std::nullopt;
  std::uint16_t udpLength =
      static_cast<std::uint16_t>(captured->transport[4] << 8 | captured->transport[5]);
  if (udpLength < 8) return std::nullopt;
  return UdpDatagram{captured->source, captured->target, std::uint64_t(udpLength - 8),
                     captured->sentHere, captured->receivedHere};
}

std::unique_ptr<PacketCapture> PacketCapture::start(std::string& error) {
  // Headers only: the datagram's length is in its UDP header. Version 2 frames name the
  // interface, which tells loopback datagrams apart.
  CaptureOptions options;
  options.filter = "udp";
  options.timeoutMs = 100;
  // The kernel maps the whole ring into the process at once, so its size is resident
  // from the start. 8 MiB holds some 35,000 datagram headers while the counting thread
  // is busy: 0.4 s of full-size datagrams at a gigabit per second.
  options.bufferBytes = 8 << 20;
  pcap_t* handle = openCookedCapture(options, error);
  if (!handle) return nullptr;
  std::unique_ptr<PacketCapture> capture;
  try {
    capture.reset(new PacketCapture(handle));
  } catch (const std::system_error& failure) {
    error = failure.what();
    pcap_close(handle);
    return nullptr;
  }
  capture->thread_ = std::thread([raw = capture.get()] {
    nameThisThread("udp-capture");
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), -15);
    pcap_loop(
        raw->handle_, -1,
        [](u_char* user, const pcap_pkthdr* header, const u_char* bytes) {
          reinterpret_cast<PacketCapture*>(user)->count(bytes, header->caplen);
        },
        reinterpret_cast<u_char*>(raw));
  });
  return capture;
}

PacketCapture::PacketCapture(pcap* handle)
    : handle_(handle),
      linkType_(pcap_datalink(handle)),
      loopbackIndex_(static_cast<int>(if_nametoindex("lo"))) {}

PacketCapture::~PacketCapture() {
  pcap_breakloop(handle_);
  if (thread_.joinable()) thread_.join();
  pcap_close(handle_);
}

void PacketCapture::count(const std::uint8_t* frame, std::size_t length) {
  auto datagram = parseFrame(linkType_, frame, length, loopbackIndex_);
  // Loopback datagrams never leave the machine: no one's data use.
  if (!datagram || datagram->source.isLoopback() || datagram->target.isLoopback()) return;
  bool nameSource = false, nameTarget = false;
  {
    MutexLock lock(mutex_);
    if (datagram->sentHere) {
      std::uint64_t& out = captured_.traffic[datagram->source].out;
      out = saturatingAdd(out, datagram->payloadBytes);
      nameSource = !named_.contains(datagram->source);
    }
    if (datagram->receivedHere) {
      std::uint64_t& in = captured_.traffic[datagram->target].in;
      in = saturatingAdd(in, datagram->payloadBytes);
      nameTarget = !named_.contains(datagram->target);
    }
  }
  if (nameSource) name(datagram->source);
  if (nameTarget) name(datagram->target);
}

std::optional<std::uint32_t> PacketCapture::socketOf(const Endpoint& local) const {
  for (const Endpoint& candidate : {local, local.wildcard(), local.ipv6Wildcard()}) {
    auto found = sockets_.find(candidate);
    if (found != sockets_.end()) return found->second;
  }
  return std::nullopt;
}

void PacketCapture::name(const Endpoint& local) {
  // An endpoint that could not be named is tried again, but not on every datagram.
  auto now = std::chrono::steady_clock::now();
  auto failed = failedAt_.find(local);
  if (failed != failedAt_.end() && now - failed->second < kMinDumpGap) return;
  if (failedAt_.size() >= 1024) failedAt_.clear();
  failedAt_[local] = now;

  // Datagrams are read a little after they pass, so the socket (and its process) may be
  // gone by now: then the owner named for that socket earlier still holds.
  std::optional<std::uint32_t> inode = socketOf(local);
  if ((!inode || now - lastDump_ >= kSocketsMaxAge) && now - lastDump_ >= kMinDumpGap) {
    lastDump_ = now;
    try {
      std::unordered_map<Endpoint, std::uint32_t, EndpointHash> sockets;
      for (const UdpSocket& socket : diag_.udpSockets()) sockets[socket.local] = socket.inode;
      sockets_ = std::move(sockets);
    } catch (const std::system_error&) {
    }
    inode = socketOf(local);
  }
  auto known = known_.find(local);
  std::optional<Owner> owner;
  if (known != known_.end() && (!inode || *inode == known->second.inode)) {
    owner = known->second.owner;
  } else if (inode) {
    std::vector<std::int32_t> likely(recent_.begin(), recent_.end());
    owner = owners_.search(*inode, likely);
    if (!owner) return;
    if (known_.size() >= 1024) known_.clear();
    known_[local] = {*inode, *owner};
    auto seen = std::find(recent_.begin(), recent_.end(), owner->pid);
    if (seen != recent_.end()) recent_.erase(seen);
    recent_.push_front(owner->pid);
    if (recent_.size() > kRecentPids) recent_.pop_back();
  } else {
    return;
  }
  failedAt_.erase(local);
  MutexLock lock(mutex_);
  captured_.owners[local] = *owner;
  named_.insert(local);
}

CapturedUdp PacketCapture::take() {
  MutexLock lock(mutex_);
  CapturedUdp taken;
  std::swap(taken, captured_);
  named_.clear();
  return taken;
}

}  // namespace vantry::usage
