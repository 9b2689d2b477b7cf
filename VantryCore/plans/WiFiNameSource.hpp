// Where the plan tracker learns the name of the Wi-Fi network the machine is on. The
// tracker calls it from whichever thread runs its operation.
#pragma once

#include <optional>
#include <string>

namespace vantry {

class WiFiNameSource {
 public:
  virtual ~WiFiNameSource() = default;
  // The current network's name; absent when not on Wi-Fi or the system does not tell.
  virtual std::optional<std::string> currentWiFiName() = 0;
};

}  // namespace vantry
