#include "platform/capture/NameCapture.hpp"

#include <net/if.h>
#include <pcap/pcap.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "destinations/ClientHello.hpp"
#include "platform/capture/CaptureHandle.hpp"
#include "platform/capture/CapturedFrame.hpp"
#include "support/ThreadName.hpp"

namespace vantry::usage {
namespace {

// DNS answers; segments that begin a ClientHello (a handshake record whose first message
// is of type 1), IPv4 and IPv6 without extension headers; QUIC long-header packets to
// port 443.
constexpr const char* kBaseFilter =
    "(udp src port 53) or "
    "(ip and tcp and tcp[((tcp[12] & 0xf0) >> 2)] = 0x16 and tcp[((tcp[12] & 0xf0) >> 2) + 5] = 0x01) or "
    "(ip6 and ip6[6] = 6 and ip6[40 + ((ip6[52] & 0xf0) >> 2)] = 0x16 and "
    "ip6[45 + ((ip6[52] & 0xf0) >> 2)] = 0x01) or "
    "(udp dst port 443 and ((ip and udp[8] & 0xc0 = 0xc0) or (ip6 and ip6[6] = 17 and ip6[48] & 0xc0 = 0xc0)))";
// A ClientHello and a QUIC Initial fit in this; a DNS answer that does not loses its tail.
constexpr int kSnapBytes = 4096;

std::uint32_t sequenceOf(const CapturedFrame& frame) {
  const std::uint8_t* tcp = frame.transport;
  return static_cast<std::uint32_t>(tcp[4]) << 24 | static_cast<std::uint32_t>(tcp[5]) << 16 |
         static_cast<std::uint32_t>(tcp[6]) << 8 | tcp[7];
}

std::string clauseFor(const Endpoint& local, const Endpoint& remote) {
  return "(tcp and src host " + local.addressText() + " and src port " + std::to_string(local.port) + " and dst host " +
         remote.addressText() + " and dst port " + std::to_string(remote.port) + ")";
}

}  // namespace

std::vector<NamedAddress> NameReader::read(const std::uint8_t* frame, std::size_t length) {
  auto captured = parseCapturedFrame(linkType_, frame, length, loopbackIndex_);
  if (!captured) return {};
  const std::uint8_t* transport = captured->transport;
  const std::size_t available = captured->transportLength;

  if (captured->protocol == CapturedFrame::kUdp) {
    if (available < 8) return {};
    std::span<const std::uint8_t> payload(transport + 8, available - 8);
    if (captured->receivedHere && captured->source.port == 53) return DnsAnswers::parse(payload);
    if (captured->sentHere && captured->target.port == 443) {
      auto scan = quic_.add(payload);
      if (auto* name = std::get_if<ClientHello::ServerName>(&scan)) {
        return {NamedAddress{captured->target.addressText(), name->name}};
      }
    }
    return {};
  }

  if (!captured->sentHere || available < 20) return {};
  const std::size_t headerLength = static_cast<std::size_t>(transport[12] >> 4) * 4;
  if (headerLength < 20 || headerLength > available) return {};
  std::span<const std::uint8_t> payload(transport + headerLength, available - headerLength);
  if (payload.empty()) return {};
  const auto key = std::pair{captured->source, captured->target};
  const std::uint32_t sequence = sequenceOf(*captured);
  auto known = hellos_.find(key);
  if (known == hellos_.end()) {
    if (payload[0] != 0x16) return {};
    known = hellos_.emplace(key, Hello{}).first;
  } else if (sequence != known->second.nextSequence) {
    return {};  // a retransmission, or out of order: wait for the expected segment
  }
  Hello& hello = known->second;
  hello.bytes.insert(hello.bytes.end(), payload.begin(), payload.end());
  hello.nextSequence = sequence + static_cast<std::uint32_t>(payload.size());
  hello.age = ++clock_;
  ClientHello::Scan scan = ClientHello::fromRecords(hello.bytes);
  std::vector<NamedAddress> found;
  if (auto* name = std::get_if<ClientHello::ServerName>(&scan)) found.push_back({captured->target.addressText(), name->name});
  if (!std::holds_alternative<ClientHello::NeedMore>(scan)) {
    hellos_.erase(key);
  } else if (hellos_.size() > kMaxPending) {
    auto oldest = std::min_element(hellos_.begin(), hellos_.end(),
                                   [](const auto& a, const auto& b) { return a.second.age < b.second.age; });
    hellos_.erase(oldest);
  }
  return found;
}

std::vector<std::pair<Endpoint, Endpoint>> NameReader::pending() const {
  std::vector<std::pair<Endpoint, Endpoint>> connections;
  for (const auto& [key, hello] : hellos_) connections.push_back(key);
  return connections;
}

std::unique_ptr<NameCapture> NameCapture::start(std::string& error) {
  CaptureOptions options;
  options.filter = kBaseFilter;
  // Each packet at once: a name must be known before the sample that carries the bytes
  // of its connection, which may follow within a round trip. Name packets are few.
  options.timeoutMs = 100;
  options.immediate = true;
  options.snapBytes = kSnapBytes;
  options.bufferBytes = 1 << 20;
  pcap_t* handle = openCookedCapture(options, error);
  if (!handle) return nullptr;
  std::unique_ptr<NameCapture> capture(new NameCapture(handle));
  capture->thread_ = std::thread([raw = capture.get()] { raw->run(); });
  return capture;
}

NameCapture::NameCapture(pcap* handle)
    : handle_(handle), reader_(pcap_datalink(handle), static_cast<int>(if_nametoindex("lo"))) {}

NameCapture::~NameCapture() {
  {
    MutexLock lock(mutex_);
    stopping_ = true;
  }
  pcap_breakloop(handle_);
  if (thread_.joinable()) thread_.join();
  pcap_close(handle_);
}

std::vector<NamedAddress> NameCapture::take() {
  MutexLock lock(mutex_);
  return std::exchange(learned_, {});
}

void NameCapture::run() {
  nameThisThread("name-capture");
  std::vector<std::pair<Endpoint, Endpoint>> filtered;  // the connections the filter lets through now
  while (true) {
    {
      MutexLock lock(mutex_);
      if (stopping_) return;
    }
    const int result = pcap_dispatch(
        handle_, -1,
        [](u_char* user, const pcap_pkthdr* header, const u_char* bytes) {
          auto* self = reinterpret_cast<NameCapture*>(user);
          std::vector<NamedAddress> names = self->reader_.read(bytes, header->caplen);
          if (names.empty()) return;
          MutexLock lock(self->mutex_);
          for (NamedAddress& named : names) {
            if (self->learned_.size() >= kMaxLearned) break;  // a flood of answers is not kept
            self->learned_.push_back(std::move(named));
          }
        },
        reinterpret_cast<u_char*>(this));
    if (result == PCAP_ERROR) return;
    // A ClientHello split over segments: its later segments begin with no record header,
    // so the filter lets that connection's segments through until the hello is read.
    auto pending = reader_.pending();
    if (pending == filtered) continue;
    std::string expression = kBaseFilter;
    for (const auto& [local, remote] : pending) expression += " or " + clauseFor(local, remote);
    bpf_program program;
    if (pcap_compile(handle_, &program, expression.c_str(), 1, PCAP_NETMASK_UNKNOWN) == 0) {
      if (pcap_setfilter(handle_, &program) == 0) filtered = pending;
      pcap_freecode(&program);
    }
  }
}

}  // namespace vantry::usage
