// UDP bytes per local endpoint, captured with libpcap on every interface (needs root or
// CAP_NET_RAW). Owns one capture thread; take() may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include "usage/Endpoint.hpp"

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

// The UDP datagram in one captured frame of link type `linkType` (Linux cooked capture,
// v1 or v2); absent for every other frame, for frames not to or from this host, and for
// later fragments (the first one carries the datagram's length). Capture shows a
// loopback datagram only as it arrives, so one arriving on interface `loopbackIndex`
// (known in v2 frames only) was also sent here.
std::optional<UdpDatagram> parseFrame(int linkType, const std::uint8_t* frame, std::size_t length,
                                      int loopbackIndex);

struct EndpointBytes {
  std::uint64_t in = 0;
  std::uint64_t out = 0;
};
using UdpTraffic = std::unordered_map<Endpoint, EndpointBytes, EndpointHash>;

class PacketCapture {
 public:
  // Starts capturing; absent (with the reason in `error`) when capture is not permitted.
  static std::unique_ptr<PacketCapture> start(std::string& error);
  ~PacketCapture();  // stops and joins the capture thread
  PacketCapture(const PacketCapture&) = delete;
  PacketCapture& operator=(const PacketCapture&) = delete;

  // The bytes counted since the last call.
  UdpTraffic take();

 private:
  explicit PacketCapture(pcap* handle);
  void count(const std::uint8_t* frame, std::size_t length);

  pcap* handle_;
  int linkType_;
  int loopbackIndex_;
  std::mutex mutex_;
  UdpTraffic traffic_;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace vantry::usage
