/*
 * Remembers names by address in two maps: learn adds only to the newer, which replaces the older
 * once full, and nameOf asks the newer first.
 */
#include "destinations/DestinationNames.hpp"

namespace vantry {

void DestinationNames::learn(const std::string& address, const std::string& name) {
  if (auto known = current_.find(address); known != current_.end()) {
    known->second = name;
    return;
  }
  if (current_.size() >= capacity_) {
    previous_ = std::move(current_);
    current_.clear();
  }
  current_.emplace(address, name);
  // Drops any older entry, so an address sits in one map only.
  previous_.erase(address);
}

std::optional<std::string> DestinationNames::nameOf(const std::string& address) const {
  if (auto known = current_.find(address); known != current_.end()) return known->second;
  if (auto known = previous_.find(address); known != previous_.end()) return known->second;
  return std::nullopt;
}

}  // namespace vantry
