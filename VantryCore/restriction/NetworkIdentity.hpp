// The names the current network goes by: its Wi-Fi name, the connection's name and uuid
// in the network manager, and the interface it leaves by; and the kind of device that
// interface is. A plain value; any of them may be unknown.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/NetworkDeviceType.hpp"

namespace vantry {

struct NetworkIdentity {
  std::optional<std::string> wifiName;        // the SSID, on Wi-Fi only
  std::optional<std::string> connectionName;  // wired, Wi-Fi and mobile connections alike
  std::optional<std::string> connectionUUID;
  std::optional<std::string> interfaceName = std::nullopt;  // the default route's device, named or not
  std::optional<NetworkDeviceType> deviceType = std::nullopt;  // what that device is, when known

  // The known names (the device type is not a name), most specific first: uuid, connection name, Wi-Fi name, interface;
  // no repeats.
  std::vector<std::string> names() const;
  // True iff `name` is one of the known names (exact text comparison).
  bool answersTo(std::string_view name) const;

  friend bool operator==(const NetworkIdentity&, const NetworkIdentity&) = default;
};

}  // namespace vantry
