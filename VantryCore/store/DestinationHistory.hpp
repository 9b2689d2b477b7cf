// Each application's traffic by destination (the host name it knew a remote address by,
// else the address) and clock hour, in its own table of the usage database. Bounded: an
// application keeps at most `perHour` destinations per hour and flag; beyond them the
// smallest one's bytes and every smaller newcomer's are summed in one "other" row (host
// ""). Shares the store's connection and lock. Writes go through a buffer: each add
// writes at most `kRowsPerWrite` rows, the oldest first, so a sample's write stays short
// however many destinations it carries, and rows that wait are summed in memory. One
// thread at a time per object; every operation may throw UsageStoreError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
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
  // Rows one write takes at most: about a millisecond of SQLite's time.
  static constexpr std::size_t kRowsPerWrite = 400;

  // Creates the table when the store may write and it is missing.
  explicit DestinationHistory(UsageStore& store, std::size_t perHour = kDefaultPerHour);
  // Writes what still waits; a failure then loses it.
  ~DestinationHistory();
  DestinationHistory(const DestinationHistory&) = delete;
  DestinationHistory& operator=(const DestinationHistory&) = delete;

  // Adds every delta to the hour containing `at`, then writes up to kRowsPerWrite waiting
  // rows in one transaction. On a failure the rows stay waiting.
  void add(const std::vector<DestinationDelta>& deltas, Date at, bool restricted);
  // Writes every waiting row.
  void flush();
  // Rows that wait to be written.
  std::size_t waiting() const { return waiting_.size(); }

  // The rows of the hours holding a moment of [from, until), of one application when
  // `appID` is given, ordered by hour, app id, flag and host. Empty for a database
  // without the table.
  std::vector<DestinationRecord> destinations(Date from, Date until, const std::optional<std::string>& appID);

  // One application's `count` busiest hosts (bytes in + out) over the hours holding a
  // moment of [from, until), most bytes first, "other" ("") among them; rows still
  // waiting count too. Empty for a database without the table.
  std::vector<std::pair<std::string, std::uint64_t>> busiest(Date from, Date until, const std::string& appID,
                                                             std::size_t count);

  // Deletes the rows of hours before the hour containing `olderThan`, waiting ones too.
  void prune(Date olderThan);
  // Deletes every row, waiting ones too.
  void clear();

 private:
  struct Key {
    std::string appID;
    std::string host;
    std::int64_t hour = 0;
    bool restricted = false;
  };
  // A key by reference, to look rows up without copying their texts.
  struct KeyView {
    std::string_view appID;
    std::string_view host;
    std::int64_t hour = 0;
    bool restricted = false;
    KeyView(std::string_view appID, std::string_view host, std::int64_t hour, bool restricted)
        : appID(appID), host(host), hour(hour), restricted(restricted) {}
    KeyView(const Key& key) : appID(key.appID), host(key.host), hour(key.hour), restricted(key.restricted) {}  // NOLINT
  };
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(KeyView key) const noexcept;
  };
  struct KeyEqual {
    using is_transparent = void;
    bool operator()(KeyView a, KeyView b) const noexcept {
      return a.hour == b.hour && a.restricted == b.restricted && a.appID == b.appID && a.host == b.host;
    }
  };
  struct Waiting {
    std::uint64_t bytesIn = 0;
    std::uint64_t bytesOut = 0;
  };
  using WaitingRows = std::unordered_map<Key, Waiting, KeyHash, KeyEqual>;
  void write(std::size_t limit);

  UsageStore& store_;
  std::size_t perHour_;
  WaitingRows waiting_;
  // The keys of waiting_ in order of arrival, the oldest first (they are written first);
  // the elements of an unordered map stay where they are while it grows.
  std::deque<const Key*> arrivals_;
};

}  // namespace vantry
