// Each application's traffic by destination (the host name it knew a remote address by,
// else the address) and clock hour, in its own table of the usage database. Bounded: an
// application keeps at most `perHour` destinations per hour and flag; beyond them the
// smallest one's bytes and every smaller newcomer's are summed in one "other" row (host
// ""). Shares the store's connection and lock; any thread. Every operation may throw
// UsageStoreError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/Date.hpp"

namespace vantry {

class UsageStore;

struct DestinationDelta {
  std::string appID;
  std::string host;  // never empty
  std::uint64_t bytesIn = 0;
  std::uint64_t bytesOut = 0;

  friend bool operator==(const DestinationDelta&, const DestinationDelta&) = default;
};

struct DestinationRecord {
  std::string appID;
  Date hour;  // start of the clock hour
  bool restricted = false;
  std::string host;  // "" for the row of every destination beyond the kept ones
  std::uint64_t bytesIn = 0;
  std::uint64_t bytesOut = 0;

  friend bool operator==(const DestinationRecord&, const DestinationRecord&) = default;
};

class DestinationHistory {
 public:
  static constexpr std::size_t kDefaultPerHour = 20;

  // Creates the table when the store may write and it is missing.
  explicit DestinationHistory(UsageStore& store, std::size_t perHour = kDefaultPerHour);

  // Records every delta in the hour containing `at`, all in one transaction.
  void add(const std::vector<DestinationDelta>& deltas, Date at, bool restricted);

  // The rows of the hours holding a moment of [from, until), of one application when
  // `appID` is given, ordered by hour, app id, flag and host. Empty for a database
  // without the table.
  std::vector<DestinationRecord> destinations(Date from, Date until, const std::optional<std::string>& appID);

  // Deletes the rows of hours before the hour containing `olderThan`.
  void prune(Date olderThan);
  // Deletes every row.
  void clear();

 private:
  UsageStore& store_;
  std::size_t perHour_;
};

}  // namespace vantry
