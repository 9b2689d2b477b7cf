// The host names this machine's programs learn, read off the wire: the DNS answers they
// receive, and the server names of the TLS ClientHellos and QUIC Initials they send, each
// paired with the remote address it names. Captured with libpcap on every interface
// (needs root or CAP_NET_RAW); the kernel's filter passes only those packets, so the
// cost stays with name traffic. Owns one capture thread; take() may be called from any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "destinations/DnsAnswers.hpp"
#include "destinations/QuicInitial.hpp"
#include "platform/netlink/Endpoint.hpp"
#include "support/Mutex.hpp"

struct pcap;

namespace vantry::usage {

// What one captured frame tells: the names in it, or that it starts a ClientHello whose
// name is in a later segment of the same connection.
class NameReader {
 public:
  // Connections whose ClientHello is being joined at most; beyond it the oldest goes.
  static constexpr std::size_t kMaxPending = 16;

  NameReader(int linkType, int loopbackIndex) : linkType_(linkType), loopbackIndex_(loopbackIndex) {}

  // The names this frame completes, in the order found.
  std::vector<NamedAddress> read(const std::uint8_t* frame, std::size_t length);
  // The connections (this host's end, then the server's) whose ClientHello still waits for
  // its next segment.
  std::vector<std::pair<Endpoint, Endpoint>> pending() const;

 private:
  struct Hello {
    std::vector<std::uint8_t> bytes;  // the stream from its first byte
    std::uint32_t nextSequence = 0;
    std::uint64_t age = 0;
  };
  int linkType_;
  int loopbackIndex_;
  std::map<std::pair<Endpoint, Endpoint>, Hello> hellos_;
  QuicHello quic_;
  std::uint64_t clock_ = 0;
};

class NameCapture {
 public:
  // Starts capturing; absent (with the reason in `error`) when capture is not permitted.
  static std::unique_ptr<NameCapture> start(std::string& error);
  ~NameCapture();  // stops and joins the capture thread
  NameCapture(const NameCapture&) = delete;
  NameCapture& operator=(const NameCapture&) = delete;

  // Names kept between two take() calls at most; later ones wait for the next answers.
  static constexpr std::size_t kMaxLearned = 4096;

  // The names learned since the last call, in the order learned.
  std::vector<NamedAddress> take() EXCLUDES(mutex_);

 private:
  explicit NameCapture(pcap* handle);
  void run();

  pcap* handle_;
  NameReader reader_;  // the capture thread's
  Mutex mutex_;
  std::vector<NamedAddress> learned_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

}  // namespace vantry::usage
