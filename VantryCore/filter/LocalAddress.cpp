/*
 * Turns address text into network-order bytes with inet_pton and tests those against fixed ranges.
 * IPv4 is tried first, then IPv6, whose mapped form goes back to the IPv4 rule.
 */
#include "filter/LocalAddress.hpp"

#include <arpa/inet.h>

#include <array>
#include <string>

namespace vantry::LocalAddress {

bool isLocalIPv4(std::span<const std::uint8_t> b) {
  if (b.size() != 4) return false;
  if (b[0] == 10 || b[0] == 127 || (b[0] >= 224 && b[0] <= 239)) return true;
  if (b[0] == 169 && b[1] == 254) return true;
  if (b[0] == 172 && b[1] >= 16 && b[1] <= 31) return true;
  if (b[0] == 192 && b[1] == 168) return true;
  return b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255;
}

bool isLocalIPv6(std::span<const std::uint8_t> b) {
  if (b.size() != 16) return false;
  // Link-local fe80::/10 fixes only the top two bits of the second byte, hence 0x80 to 0xBF.
  if (b[0] == 0xFE) return b[1] >= 0x80 && b[1] <= 0xBF;
  if (b[0] == 0xFC || b[0] == 0xFD || b[0] == 0xFF) return true;
  if (b[0] != 0) return false;
  bool zeroTo9 = true;
  for (int i = 1; i <= 9; ++i) zeroTo9 = zeroTo9 && b[i] == 0;
  if (zeroTo9 && b[10] == 0xFF && b[11] == 0xFF) return isLocalIPv4(b.subspan(12, 4));
  for (int i = 1; i <= 14; ++i) {
    if (b[i] != 0) return false;
  }
  return b[15] == 1;
}

bool isLocal(std::string_view address) {
  // inet_pton needs a terminated text; the zone suffix is not part of the address.
  std::string text(address.substr(0, address.find('%')));
  // c_str() would end at an embedded NUL, and inet_pton would judge only the part before it.
  if (text.find('\0') != std::string::npos) return false;
  std::array<std::uint8_t, 16> bytes{};
  if (inet_pton(AF_INET, text.c_str(), bytes.data()) == 1) {
    return isLocalIPv4(std::span(bytes.data(), 4));
  }
  if (inet_pton(AF_INET6, text.c_str(), bytes.data()) == 1) return isLocalIPv6(bytes);
  return false;
}

}  // namespace vantry::LocalAddress
