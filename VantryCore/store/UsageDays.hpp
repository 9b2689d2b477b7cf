// Daily sums of the hourly usage rows, kept in tables beside them so that totals over a
// week and reports over months read one row per application and day instead of 24.
// Owned by UsageStore and used only under its lock, on its connection.
//
// Triggers on the usage table keep the sums: every insert, update (of the bytes, the
// hour, the application or the restricted flag) and delete of an hourly row, by this
// store, another store or any other program, changes its day's sum in the same
// statement. A day is the span of hours from one local midnight to the next in the zone
// recorded with the sums; an hour outside the recorded spans is summed on its own. A
// program that replaces rows with REPLACE while its connection's recursive triggers are
// off skips the delete trigger; the count check at the next read-write open finds that
// and builds the sums again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/SqliteConnection.hpp"
#include "support/Calendar.hpp"

namespace vantry {

// One local day as hour keys: the hours h with day <= h < end.
struct UsageDaySpan {
  std::int64_t day = 0;
  std::int64_t end = 0;

  friend bool operator==(const UsageDaySpan&, const UsageDaySpan&) = default;
};

class UsageDays {
 public:
  // Makes the tables and triggers when missing and brings the sums up to date: builds
  // them when the file has none, when they were cut in another zone than `zone` (when
  // given), or when their row count differs from the hourly rows'. Without `zone` the
  // recorded zone stays, and a file without one takes `fallbackZone`. Throws
  // UsageStoreError. Runs in its own transactions.
  static UsageDays prepare(SqliteConnection& db, const std::optional<Calendar>& zone, const Calendar& fallbackZone);

  // Whether the table holds the daily sums or their days: derived from the hourly rows,
  // so a copy of a database takes the hourly rows and lets the triggers sum them.
  static bool isDerivedTable(std::string_view table);

  // For a read-only look: present when the file has the sums and they are in step with
  // the hourly rows; never writes.
  static std::optional<UsageDays> ifUsable(SqliteConnection& db);

  // Makes sure the day holding `hour` has its span, so that the triggers sum the hour
  // into its day. Call inside the transaction that writes the hour.
  void cover(SqliteConnection& db, std::int64_t hour);

  // The first recorded day starting at or after `hour`; absent when none does.
  std::optional<std::int64_t> firstDayFrom(SqliteConnection& db, std::int64_t hour) const;

  // The recorded days that overlap [from, until), in time order.
  std::vector<UsageDaySpan> spans(SqliteConnection& db, std::int64_t from, std::int64_t until) const;

  // The zone the days are cut in.
  const std::string& zone() const { return zone_; }

  // Forgets what it knows of the recorded spans (another connection may have rebuilt them).
  void forgetCoverage() { coverage_.reset(); }

 private:
  explicit UsageDays(std::string zone) : zone_(std::move(zone)) {}

  // Builds every span and sum afresh in `calendar`'s zone.
  static void rebuild(SqliteConnection& db, const Calendar& calendar);

  std::string zone_;
  std::optional<UsageDaySpan> coverage_;  // first day .. last end, as last read
};

}  // namespace vantry
