/*
 * Turns a textual dish address into a host and port, and builds the request URL from them. parse()
 * picks one of three forms by a leading bracket and the number of colons, then checks host and
 * port separately. The host is stored without brackets, and handleURL() puts them back when it
 * finds a colon.
 */
#include "dish/DishEndpoint.hpp"

#include <algorithm>
#include <charconv>

namespace vantry {

namespace {

bool isHostNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

bool isIPv6Character(char c) {
  return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || (c >= '0' && c <= '9') || c == ':' || c == '.';
}

bool isHostName(std::string_view host) {
  return !host.empty() && host.size() <= 253 && std::all_of(host.begin(), host.end(), isHostNameCharacter);
}

// Checks characters and at least two colons, not full IPv6 grammar: "::1" passes, "1:2" does not.
bool isIPv6Literal(std::string_view host) {
  return host.size() >= 2 && std::count(host.begin(), host.end(), ':') >= 2 &&
         std::all_of(host.begin(), host.end(), isIPv6Character);
}

// Five digits at most keep the value within unsigned, so from_chars cannot overflow. "9300" gives
// 9300; "0", "65536" and an empty text are absent.
std::optional<std::uint16_t> parsePort(std::string_view text) {
  if (text.empty() || text.size() > 5 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  unsigned value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<DishEndpoint> DishEndpoint::parse(std::string_view text) {
  std::string_view host = text;
  // Starts as the default and becomes absent when a written port is bad, which the single check
  // near the end catches.
  std::optional<std::uint16_t> port = kDishPort;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      // "[::1]:9300" gives host "::1" and port 9300, while "[::1]:" is refused for its empty port.
      port = parsePort(rest.substr(1));
    }
    if (!isIPv6Literal(host)) return std::nullopt;
  } else if (std::count(text.begin(), text.end(), ':') >= 2) {
    // Without brackets a port could not be told from the last address group, so the whole text is
    // the host and the default port stays.
    if (!isIPv6Literal(host)) return std::nullopt;
  } else {
    if (const std::size_t colon = text.find(':'); colon != std::string_view::npos) {
      host = text.substr(0, colon);
      port = parsePort(text.substr(colon + 1));
    }
    if (!isHostName(host)) return std::nullopt;
  }
  if (!port) return std::nullopt;
  return DishEndpoint{std::string(host), *port};
}

std::string DishEndpoint::handleURL() const {
  const bool ipv6Literal = host.find(':') != std::string::npos;
  const std::string authority = ipv6Literal ? "[" + host + "]" : host;
  return "http://" + authority + ":" + std::to_string(port) + "/SpaceX.API.Device.Device/Handle";
}

}  // namespace vantry
