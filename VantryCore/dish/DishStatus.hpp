// What the dish says about itself in a status reply: its identifier, versions and
// current throughput. Plain value; use from any thread.
#pragma once

#include <optional>
#include <string>

namespace vantry {

struct DishStatus {
  std::string id;
  std::optional<std::string> hardwareVersion;
  std::optional<std::string> softwareVersion;
  std::optional<float> downlinkBps;  // current download throughput, bits per second
  std::optional<float> uplinkBps;    // current upload throughput, bits per second

  friend bool operator==(const DishStatus&, const DishStatus&) = default;
};

}  // namespace vantry
