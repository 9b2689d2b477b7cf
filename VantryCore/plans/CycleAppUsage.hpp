// Each application's bytes in the current cycle of the plan the machine is on: what
// per-cycle allowances are measured against. A plain value; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace vantry {

struct CycleAppUsage {
  std::string planID;
  std::string planName;
  std::map<std::string, std::uint64_t> bytesByApp;  // by app id

  friend bool operator==(const CycleAppUsage&, const CycleAppUsage&) = default;
};

}  // namespace vantry
