// Usage the store could not take (a full disk, a locked or broken database), kept until it
// can: deltas are merged per application, hour and restricted flag, so an outage of any
// length costs at most one entry per application and hour. A value owned by one caller
// (the pipeline, under its own lock); not thread-safe by itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "store/UsageStore.hpp"
#include "support/Date.hpp"

namespace vantry {

class UnsavedUsage {
 public:
  // At most this many (hour, restricted, application) entries are kept.
  static constexpr std::size_t kMaxEntries = 8192;

  // Adds the deltas to the hour containing `at`. Once the bound is reached, a delta for a
  // new hour joins its application's latest kept hour of the same flag; an application
  // with nothing kept loses it, counted in droppedBytes().
  void keep(const std::vector<UsageDelta>& deltas, Date at, bool restricted);

  // Writes kept usage to the store one hour and flag at a time, oldest first, forgetting
  // each part once written. Raises the store's UsageStoreError at the first failing part;
  // that part and the later ones stay kept.
  void writeTo(UsageStore& store);

  bool empty() const { return entries_.empty(); }
  // Bytes (in + out) kept, saturating.
  std::uint64_t bytes() const;
  // Bytes given up because the bound was reached, saturating; never reset.
  std::uint64_t droppedBytes() const { return dropped_; }
  // Kept bytes (in + out) per application id from the hour containing `since` on, in
  // the scope given; applications with nothing kept there are absent.
  std::map<std::string, std::uint64_t> totals(Date since, TrafficScope scope) const;

 private:
  // Ordered by hour first, so writing walks the hours oldest first.
  using Key = std::tuple<std::int64_t, bool, std::string>;  // hour start, restricted, app id
  std::map<Key, UsageDelta> entries_;
  std::uint64_t dropped_ = 0;
};

}  // namespace vantry
