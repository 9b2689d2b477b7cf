// One process's traffic during one sampling interval, as read from the usage tool.
// A plain value; safe to copy between threads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vantry {

struct ProcessSample {
  std::int32_t pid = 0;
  std::string name;            // the row label before its last "."
  std::uint64_t bytesIn = 0;   // bytes received during the interval
  std::uint64_t bytesOut = 0;  // bytes sent during the interval

  bool operator==(const ProcessSample&) const = default;
};

// The samples of one sampling interval, in the tool's row order.
using SampleBlock = std::vector<ProcessSample>;

}  // namespace vantry
