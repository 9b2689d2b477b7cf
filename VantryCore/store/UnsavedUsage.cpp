#include "store/UnsavedUsage.hpp"

#include <cmath>

#include "support/Saturating.hpp"

namespace vantry {

namespace {

// The same hour boundaries as the store's rows.
std::int64_t hourOf(Date date) { return static_cast<std::int64_t>(std::floor(date.seconds / 3600.0)) * 3600; }

void merge(UsageDelta& into, const UsageDelta& delta) {
  into.app = delta.app;  // the latest name and path win, as in the store
  into.bytesIn = saturatingAdd(into.bytesIn, delta.bytesIn);
  into.bytesOut = saturatingAdd(into.bytesOut, delta.bytesOut);
}

}  // namespace

void UnsavedUsage::keep(const std::vector<UsageDelta>& deltas, Date at, bool restricted) {
  const std::int64_t hour = hourOf(at);
  for (const UsageDelta& delta : deltas) {
    Key key{hour, restricted, delta.app.id};
    if (auto kept = entries_.find(key); kept != entries_.end()) {
      merge(kept->second, delta);
      continue;
    }
    if (entries_.size() < kMaxEntries) {
      entries_.emplace(std::move(key), delta);
      continue;
    }
    // Full: the application's latest kept hour takes the bytes, which keeps them counted
    // at the price of their hour.
    auto latest = entries_.end();
    for (auto entry = entries_.begin(); entry != entries_.end(); ++entry) {
      if (std::get<1>(entry->first) == restricted && std::get<2>(entry->first) == delta.app.id) latest = entry;
    }
    if (latest != entries_.end()) {
      merge(latest->second, delta);
    } else {
      dropped_ = saturatingAdd(dropped_, saturatingAdd(delta.bytesIn, delta.bytesOut));
    }
  }
}

void UnsavedUsage::writeTo(UsageStore& store) {
  while (!entries_.empty()) {
    const std::int64_t hour = std::get<0>(entries_.begin()->first);
    const bool restricted = std::get<1>(entries_.begin()->first);
    auto end = entries_.begin();
    std::vector<UsageDelta> part;
    while (end != entries_.end() && std::get<0>(end->first) == hour && std::get<1>(end->first) == restricted) {
      part.push_back(end->second);
      ++end;
    }
    // One transaction per part: either all of it is written and forgotten, or none.
    store.add(part, Date(static_cast<double>(hour)), restricted);
    entries_.erase(entries_.begin(), end);
  }
}

std::uint64_t UnsavedUsage::bytes() const {
  std::uint64_t sum = 0;
  for (const auto& [key, delta] : entries_) sum = saturatingAdd(sum, saturatingAdd(delta.bytesIn, delta.bytesOut));
  return sum;
}

std::map<std::string, std::uint64_t> UnsavedUsage::totals(Date since, TrafficScope scope) const {
  const std::int64_t fromHour = hourOf(since);
  std::map<std::string, std::uint64_t> sums;
  for (const auto& [key, delta] : entries_) {
    const auto& [hour, restricted, id] = key;
    if (hour < fromHour || (scope == TrafficScope::restrictedOnly && !restricted)) continue;
    std::uint64_t& sum = sums[id];
    sum = saturatingAdd(sum, saturatingAdd(delta.bytesIn, delta.bytesOut));
  }
  return sums;
}

}  // namespace vantry
