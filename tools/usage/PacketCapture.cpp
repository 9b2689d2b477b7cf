/*
 * Turns captured frames into byte totals per local UDP endpoint. start() configures a libpcap
 * handle and launches a thread that passes each frame to count(), which has parseFrame() decode it
 * and adds the payload to a shared map. take() empties that map under the same mutex, from
 * whichever thread calls it. The destructor must end the capture thread before it closes the
 * handle that thread reads from.
 */
#include "usage/PacketCapture.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <pcap/pcap.h>

#include <cstring>

#include "support/Saturating.hpp"

namespace vantry::usage {
namespace {

constexpr int kLinuxSll = 113;   // DLT_LINUX_SLL
constexpr int kLinuxSll2 = 276;  // DLT_LINUX_SLL2
constexpr std::uint16_t kPacketHost = 0, kPacketBroadcast = 1, kPacketMulticast = 2,
                        kPacketOutgoing = 4;
constexpr std::uint8_t kUdp = 17;

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

}  // namespace

std::optional<UdpDatagram> parseFrame(int linkType, const std::uint8_t* frame, std::size_t length,
                                      int loopbackIndex) {
  std::size_t header;
  std::uint16_t packetType;
  std::uint16_t protocol;
  // Stays empty for version 1 frames, which makes the loopback comparison below false.
  std::optional<std::uint32_t> interfaceIndex;
  if (linkType == kLinuxSll && length >= 16) {
    header = 16;
    packetType = be16(frame);
    protocol = be16(frame + 14);
  } else if (linkType == kLinuxSll2 && length >= 20) {
    header = 20;
    protocol = be16(frame);
    interfaceIndex = std::uint32_t(frame[4]) << 24 | std::uint32_t(frame[5]) << 16 |
                     std::uint32_t(frame[6]) << 8 | frame[7];
    packetType = frame[10];
  } else {
    return std::nullopt;
  }
  UdpDatagram datagram;
  if (packetType == kPacketOutgoing) {
    datagram.sentHere = true;
  } else if (packetType == kPacketHost || packetType == kPacketBroadcast ||
             packetType == kPacketMulticast) {
    datagram.receivedHere = true;
    // Index 0 means that "lo" was not found, so it must not match. With index 1, a frame arriving
    // on interface 1 sets both flags, and count() credits both ends.
    datagram.sentHere = loopbackIndex > 0 && interfaceIndex == std::uint32_t(loopbackIndex);
  } else {
    return std::nullopt;  // another host's traffic seen in promiscuous mode
  }
  const std::uint8_t* ip = frame + header;
  std::size_t ipLength = length - header;

  const std::uint8_t* udp = nullptr;
  Endpoint& source = datagram.source;
  Endpoint& target = datagram.target;
  if (protocol == 0x0800) {
    if (ipLength < 20 || (ip[0] >> 4) != 4) return std::nullopt;
    // The low four bits count 4-byte words: 5 gives 20 bytes, 15 gives 60. The UDP header starts
    // after them, and its 8 bytes must have been captured too.
    std::size_t ihl = std::size_t(ip[0] & 0x0f) * 4;
    if (ihl < 20 || ipLength < ihl + 8 || ip[9] != kUdp) return std::nullopt;
    if ((be16(ip + 6) & 0x1fff) != 0) return std::nullopt;  // not the first fragment
    udp = ip + ihl;
    std::uint32_t from, to;
    std::memcpy(&from, ip + 12, 4);
    std::memcpy(&to, ip + 16, 4);
    source = Endpoint::ipv4(from, be16(udp));
    target = Endpoint::ipv4(to, be16(udp + 2));
  } else if (protocol == 0x86dd) {
    if (ipLength < 40 || (ip[0] >> 4) != 6) return std::nullopt;
    std::uint8_t next = ip[6];
    std::size_t offset = 40;
    // Skip the extension headers a datagram may carry before its UDP header.
    while (next != kUdp) {
      // Each pass needs 8 captured bytes at the offset and moves it on by at least 8, so the loop
      // ends. A jump past the captured bytes is caught here or by the check after the loop.
      if (ipLength < offset + 8) return std::nullopt;
      if (next == 0 || next == 43 || next == 60) {
        std::uint8_t following = ip[offset];
        // The length byte counts 8-byte units beyond the first: 0 means 8 bytes, 2 means 24.
        offset += (std::size_t(ip[offset + 1]) + 1) * 8;
        next = following;
      } else if (next == 44) {
        // The low three bits are not part of the offset, so a first fragment with more to follow
        // still passes.
        if ((be16(ip + offset + 2) & 0xfff8) != 0) return std::nullopt;
        next = ip[offset];
        offset += 8;
      } else {
        return std::nullopt;
      }
    }
    if (ipLength < offset + 8) return std::nullopt;
    udp = ip + offset;
    std::uint8_t from[16], to[16];
    std::memcpy(from, ip + 8, 16);
    std::memcpy(to, ip + 24, 16);
    source = Endpoint::ipv6(from, be16(udp));
    target = Endpoint::ipv6(to, be16(udp + 2));
  } else {
    return std::nullopt;
  }
  // Taken from the UDP header, not from the captured size, so a cut-off or fragmented datagram
  // still counts whole. It includes the header's own 8 bytes: 108 gives 100 of payload, and a
  // value below 8 would wrap to a huge count.
  std::uint16_t udpLength = be16(udp + 4);
  if (udpLength < 8) return std::nullopt;
  datagram.payloadBytes = udpLength - 8;
  return datagram;
}

std::unique_ptr<PacketCapture> PacketCapture::start(std::string& error) {
  char message[PCAP_ERRBUF_SIZE] = {};
  pcap_t* handle = pcap_create("any", message);
  if (!handle) {
    error = message;
    return nullptr;
  }
  // Headers only: the datagram's length is in its UDP header.
  pcap_set_snaplen(handle, 128);
  pcap_set_buffer_size(handle, 32 << 20);
  pcap_set_timeout(handle, 100);
  int status = pcap_activate(handle);
  if (status < 0) {
    error = pcap_geterr(handle);
    pcap_close(handle);
    return nullptr;
  }
  // Version 2 frames name the interface, which tells loopback datagrams apart.
  pcap_set_datalink(handle, kLinuxSll2);
  // Compiled after the link type is chosen, because the filter's byte offsets depend on it.
  bpf_program filter;
  if (pcap_compile(handle, &filter, "udp", 1, PCAP_NETMASK_UNKNOWN) != 0 ||
      pcap_setfilter(handle, &filter) != 0) {
    error = pcap_geterr(handle);
    pcap_close(handle);
    return nullptr;
  }
  pcap_freecode(&filter);
  std::unique_ptr<PacketCapture> capture(new PacketCapture(handle));
  capture->thread_ = std::thread([raw = capture.get()] {
    pcap_loop(
        raw->handle_, -1,
        [](u_char* user, const pcap_pkthdr* header, const u_char* bytes) {
          reinterpret_cast<PacketCapture*>(user)->count(bytes, header->caplen);
        },
        reinterpret_cast<u_char*>(raw));
  });
  return capture;
}

// Reads the link type back from the handle, so parsing follows the format really in use even if
// the switch to version 2 was refused.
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
  if (!datagram) return;
  std::lock_guard lock(mutex_);
  if (datagram->sentHere) {
    std::uint64_t& out = traffic_[datagram->source].out;
    out = saturatingAdd(out, datagram->payloadBytes);
  }
  if (datagram->receivedHere) {
    std::uint64_t& in = traffic_[datagram->target].in;
    in = saturatingAdd(in, datagram->payloadBytes);
  }
}

UdpTraffic PacketCapture::take() {
  std::lock_guard lock(mutex_);
  UdpTraffic taken;
  // The swap leaves an empty map behind, so counted bytes are handed out once and none are lost
  // between two calls.
  taken.swap(traffic_);
  return taken;
}

}  // namespace vantry::usage
