// A stretch of absolute time [start, end]; plan gaps and dish read gaps use it.
// Plain value; use from any thread.
#pragma once

#include "support/Date.hpp"

namespace vantry {

struct DateInterval {
  Date start;
  Date end;

  double duration() const { return end - start; }
  friend bool operator==(const DateInterval&, const DateInterval&) = default;
};

}  // namespace vantry
