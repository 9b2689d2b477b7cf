// The companion's side of the filter's control channel: pushes a policy and reads back
// the filter's status, with a short time-out. A filter that is not running answers
// nothing. Used from the companion's main loop; one call at a time.
#pragma once

#include <optional>

#include "filter/FilterPolicy.hpp"

namespace vantry {

class FilterLink {
 public:
  // Seconds a push may take before the filter counts as not running.
  static constexpr double kTimeoutSeconds = 2;

  FilterLink();
  ~FilterLink();
  FilterLink(const FilterLink&) = delete;
  FilterLink& operator=(const FilterLink&) = delete;

  // The filter's status after it applied `policy`; absent when no filter answered.
  std::optional<FilterStatus> apply(const FilterPolicy& policy);
};

}  // namespace vantry
