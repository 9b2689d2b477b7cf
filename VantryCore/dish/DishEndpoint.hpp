// Where the dish answers: the fixed private address and port of its gRPC-web interface
// on its own local network. The build may override the defaults with -DVANTRY_DISH_ADDRESS
// and -DVANTRY_DISH_PORT; a running program may point the client elsewhere by passing
// its own DishEndpoint. Plain value; use from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#ifndef VANTRY_DISH_ADDRESS
#define VANTRY_DISH_ADDRESS "192.168.100.1"
#endif
#ifndef VANTRY_DISH_PORT
#define VANTRY_DISH_PORT 9201
#endif

namespace vantry {

inline constexpr const char* kDishAddress = VANTRY_DISH_ADDRESS;
inline constexpr std::uint16_t kDishPort = VANTRY_DISH_PORT;

struct DishEndpoint {
  std::string host = kDishAddress;  // a host name or IP literal (IPv6 without brackets)
  std::uint16_t port = kDishPort;

  // The build's address and port.
  static DishEndpoint standard() { return DishEndpoint{}; }

  // An endpoint written as "host", "host:port", "[v6-address]:port" or a bare IPv6
  // address; the port defaults to the build's. Absent for anything else: the host may
  // hold only letters, digits, "-", "." (and ":" in an IPv6 address), so a setting can
  // never change what the URL built from it means.
  static std::optional<DishEndpoint> parse(std::string_view text);

  // "http://" host ":" port "/SpaceX.API.Device.Device/Handle" (an IPv6 host in brackets).
  std::string handleURL() const;

  friend bool operator==(const DishEndpoint&, const DishEndpoint&) = default;
};

}  // namespace vantry
