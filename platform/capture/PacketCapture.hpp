// UDP bytes per local endpoint, captured with libpcap on every interface (needs root or
// CAP_NET_RAW). Owns one capture thread; take() may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "platform/netlink/Endpoint.hpp"
#include "platform/netlink/SockDiag.hpp"
#include "platform/netlink/SocketOwners.hpp"
#include "support/Mutex.hpp"

struct pcap;

namespace vantry::usage {

struct UdpDatagram {
  Endpoint source;
  Endpoint target;
  std::uint64_t payloadBytes = 0;
  bool sentHere = false;      // the source is a socket of this host
  bool receivedHere = false;  // the target is a socket of this host

  bool operator==(const UdpDatagram&) const = default;
};

// The UDP datagram in one captured frame (see parseCapturedFrame); absent for every other
// frame. A first fragment counts the whole datagram, as its UDP header gives its length.
std::optional<UdpDatagram> parseFrame(int linkType, const std::uint8_t* frame, std::size_t length,
                                      int loopbackIndex);

struct EndpointBytes {
  std::uint64_t in = 0;
  std::uint64_t out = 0;
};
using UdpTraffic = std::unordered_map<Endpoint, EndpointBytes, EndpointHash>;
using EndpointOwners = std::unordered_map<Endpoint, Owner, EndpointHash>;

// What the capture saw since the last take(): bytes per local endpoint, and the process
// that held each endpoint's socket when its first datagram of the interval passed.
struct CapturedUdp {
  UdpTraffic traffic;
  EndpointOwners owners;
};

class PacketCapture {
 public:
  // Starts capturing; absent (with the reason in `error`) when capture is not permitted.
  static std::unique_ptr<PacketCapture> start(std::string& error);
  ~PacketCapture();  // stops and joins the capture thread
  PacketCapture(const PacketCapture&) = delete;
  PacketCapture& operator=(const PacketCapture&) = delete;

  // The bytes counted and owners named since the last call.
  CapturedUdp take();

 private:
  explicit PacketCapture(pcap* handle);
  void count(const std::uint8_t* frame, std::size_t length);
  void name(const Endpoint& local);
  std::optional<std::uint32_t> socketOf(const Endpoint& local) const;

  pcap* handle_;
  int linkType_;
  int loopbackIndex_;
  // Used by the capture thread only. A socket can live and die between two samples, so
  // its owner is looked up when its traffic is first seen.
  SockDiag diag_;
  SocketOwners owners_;
  std::unordered_map<Endpoint, std::uint32_t, EndpointHash> sockets_;  // last UDP dump
  std::chrono::steady_clock::time_point lastDump_{};
  std::deque<std::int32_t> recent_;  // pids named lately, newest first
  std::unordered_map<Endpoint, std::chrono::steady_clock::time_point, EndpointHash> failedAt_;
  struct Named {
    std::uint32_t inode;
    Owner owner;
  };
  std::unordered_map<Endpoint, Named, EndpointHash> known_;  // owners named so far

  Mutex mutex_;
  CapturedUdp captured_ GUARDED_BY(mutex_);
  std::unordered_set<Endpoint, EndpointHash> named_ GUARDED_BY(mutex_);  // this interval
  std::thread thread_;
};

}  // namespace vantry::usage
