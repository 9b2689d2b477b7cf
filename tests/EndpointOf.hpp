// Endpoints written as text, for the tests that build socket and packet facts by hand.
#pragma once

#include <arpa/inet.h>

#include <cstdint>

#include "platform/netlink/Endpoint.hpp"

namespace vantry::usage::testing {

inline Endpoint v4(const char* address, std::uint16_t port) {
  in_addr parsed{};
  inet_pton(AF_INET, address, &parsed);
  return Endpoint::ipv4(parsed.s_addr, port);
}

inline Endpoint v6(const char* address, std::uint16_t port) {
  std::uint8_t parsed[16] = {};
  inet_pton(AF_INET6, address, parsed);
  return Endpoint::ipv6(parsed, port);
}

}  // namespace vantry::usage::testing
