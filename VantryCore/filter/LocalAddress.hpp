// Whether a remote address is on the local network, loopback, link-local or multicast,
// so flows to it are never slowed. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace vantry::LocalAddress {

// A dotted IPv4 or an IPv6 text (a "%zone" suffix is ignored); host names are never local.
bool isLocal(std::string_view address);
// IPv4 rule; false unless exactly 4 bytes.
bool isLocalIPv4(std::span<const std::uint8_t> bytes);
// IPv6 rule (IPv4-mapped addresses use the IPv4 rule); false unless exactly 16 bytes.
bool isLocalIPv6(std::span<const std::uint8_t> bytes);

}  // namespace vantry::LocalAddress
