#include "platform/netlink/Endpoint.hpp"

#include <arpa/inet.h>

#include <cstring>
#include <string_view>

namespace vantry::usage {

Endpoint Endpoint::ipv4(std::uint32_t address, std::uint16_t port) {
  Endpoint endpoint;
  endpoint.address[10] = 0xff;
  endpoint.address[11] = 0xff;
  std::memcpy(endpoint.address.data() + 12, &address, 4);
  endpoint.port = port;
  return endpoint;
}

Endpoint Endpoint::ipv6(const std::uint8_t (&address)[16], std::uint16_t port) {
  Endpoint endpoint;
  std::memcpy(endpoint.address.data(), address, 16);
  endpoint.port = port;
  return endpoint;
}

bool Endpoint::isIPv4() const {
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(address.data(), kMapped, 12) == 0;
}

bool Endpoint::isLoopback() const {
  if (isIPv4()) return address[12] == 127;
  static constexpr std::uint8_t kIPv6Loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(address.data(), kIPv6Loopback, 16) == 0;
}

Endpoint Endpoint::wildcard() const { return isIPv4() ? ipv4(0, port) : ipv6Wildcard(); }

Endpoint Endpoint::ipv6Wildcard() const {
  Endpoint endpoint;
  endpoint.port = port;
  return endpoint;
}

std::string Endpoint::text() const {
  char buffer[INET6_ADDRSTRLEN] = {};
  if (isIPv4()) {
    inet_ntop(AF_INET, address.data() + 12, buffer, sizeof buffer);
    return std::string(buffer) + ":" + std::to_string(port);
  }
  inet_ntop(AF_INET6, address.data(), buffer, sizeof buffer);
  return "[" + std::string(buffer) + "]:" + std::to_string(port);
}

std::string Endpoint::addressText() const {
  char buffer[INET6_ADDRSTRLEN] = {};
  if (isIPv4()) {
    inet_ntop(AF_INET, address.data() + 12, buffer, sizeof buffer);
  } else {
    inet_ntop(AF_INET6, address.data(), buffer, sizeof buffer);
  }
  return buffer;
}

std::size_t EndpointHash::operator()(const Endpoint& endpoint) const noexcept {
  std::string_view bytes(reinterpret_cast<const char*>(endpoint.address.data()), 16);
  // Mixes in the port so that sockets sharing one address still spread out.
  return std::hash<std::string_view>()(bytes) * 31 + endpoint.port;
}

}  // namespace vantry::usage
