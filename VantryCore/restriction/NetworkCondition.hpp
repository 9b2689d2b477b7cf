// The state of the current network path, as the companion application's path observer
// delivers it. A plain value; safe to copy between threads.
#pragma once

#include "restriction/NetworkIdentity.hpp"

namespace vantry {

struct NetworkCondition {
  bool connected = false;    // a usable path exists
  bool constrained = false;  // the path is in Low Data Mode
  bool expensive = false;    // the path is expensive (cellular or a hotspot)
  NetworkIdentity identity;  // which network it is, as far as known

  friend bool operator==(const NetworkCondition&, const NetworkCondition&) = default;
};

}  // namespace vantry
