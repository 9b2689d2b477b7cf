// A local socket address as the usage tool matches it: IPv6 form (IPv4 as IPv4-mapped
// IPv6) plus port. A plain value; any thread.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace vantry::usage {

struct Endpoint {
  std::array<std::uint8_t, 16> address{};
  std::uint16_t port = 0;  // host byte order

  // `address` in network byte order (as in struct in_addr).
  static Endpoint ipv4(std::uint32_t address, std::uint16_t port);
  static Endpoint ipv6(const std::uint8_t (&address)[16], std::uint16_t port);
  // The any-address of the same family ("0.0.0.0" for IPv4-mapped, "::" otherwise).
  Endpoint wildcard() const;
  // The IPv6 any-address with this port: a dual-stack socket bound to "::".
  Endpoint ipv6Wildcard() const;
  bool isIPv4() const;
  // 127.0.0.0/8 (plain or IPv4-mapped) or ::1: traffic that never leaves the machine.
  bool isLoopback() const;
  std::string text() const;  // for diagnostics
  // The address alone, numeric: 192.0.2.1 for IPv4 and IPv4-mapped, 2001:db8::1 otherwise.
  std::string addressText() const;

  auto operator<=>(const Endpoint&) const = default;
};

struct EndpointHash {
  std::size_t operator()(const Endpoint& endpoint) const noexcept;
};

}  // namespace vantry::usage
