// Reads the names an application learned from one DNS answer it received: every address
// of an A or AAAA record reached from the question's name, directly or through a chain of
// CNAME records, paired with the name the application asked for. Pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vantry {

// One address and the host name an application knows it by.
struct NamedAddress {
  std::string address;  // numeric text: 192.0.2.1, 2001:db8::1
  std::string name;     // lower case, no trailing dot

  bool operator==(const NamedAddress&) const = default;
};

namespace DnsAnswers {

// The addresses of a DNS response message (a UDP payload; no TCP length prefix), each
// with the question's name; empty for a query, an error answer, an answer without
// addresses and any malformed message. At most 64 addresses; later ones are dropped.
std::vector<NamedAddress> parse(std::span<const std::uint8_t> message);

}  // namespace DnsAnswers
}  // namespace vantry
