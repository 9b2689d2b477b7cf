#include "FilterLink.hpp"

namespace vantry {

FilterLink::FilterLink() = default;
FilterLink::~FilterLink() = default;

std::optional<FilterStatus> FilterLink::apply(const FilterPolicy&) {
  // No control channel client is available in this build: the filter counts as not
  // running, which the display says.
  return std::nullopt;
}

}  // namespace vantry
