// The SQLite database of hourly usage per application. The file also holds the data-plan
// history (see PlanHistory), whose tables this store creates with its own. One object
// per database file; every operation holds the object's lock for its whole run,
// so any thread may call it. Every operation may throw UsageStoreError.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sampling/AppKey.hpp"
#include "store/SqliteConnection.hpp"
#include "store/UsageDays.hpp"
#include "store/UsageStoreError.hpp"
#include "support/Calendar.hpp"
#include "support/Date.hpp"
#include "support/Mutex.hpp"

namespace vantry {

// One application's traffic to record.
struct UsageDelta {
  AppKey app;
  std::uint64_t bytesIn = 0;
  std::uint64_t bytesOut = 0;

  friend bool operator==(const UsageDelta&, const UsageDelta&) = default;
};

enum class TrafficScope { all, restrictedOnly };

// How a store opens its file: `readOnly` never writes to the file or its folder, creates
// nothing and changes no schema, so it serves reports on a folder the user cannot write.
enum class StoreAccess { readWrite, readOnly };

// One stored hour of one application's traffic.
struct UsageRecord {
  std::string appID;
  Date hour;  // start of the clock hour
  bool restricted = false;
  std::uint64_t bytesIn = 0;
  std::uint64_t bytesOut = 0;

  friend bool operator==(const UsageRecord&, const UsageRecord&) = default;
};

class UsageStore {
 public:
  // Opens or creates the database (WAL journal, 2 s busy timeout) and brings its schema
  // up to date. Throws UsageStoreError; no object exists then.
  explicit UsageStore(const std::filesystem::path& path);
  // As above; `beforeAlter` runs just before the apps table gains its path column.
  UsageStore(const std::filesystem::path& path, std::function<void()> beforeAlter);
  // Opens an existing database with that access; a read-only store raises on every write.
  UsageStore(const std::filesystem::path& path, StoreAccess access);
  // As the first; the daily sums are cut at the local midnights of `days`, and built
  // again when the file's were cut in another zone. The other constructors keep the
  // file's zone, or take the machine's for a file without daily sums.
  UsageStore(const std::filesystem::path& path, const Calendar& days);
  ~UsageStore();

  UsageStore(const UsageStore&) = delete;
  UsageStore& operator=(const UsageStore&) = delete;

  // Records every delta in the hour containing `at`, all in one transaction (all or
  // nothing). An empty list does nothing.
  void add(const std::vector<UsageDelta>& deltas, Date at, bool restricted);
  void add(const AppKey& app, std::uint64_t bytesIn, std::uint64_t bytesOut, Date at, bool restricted);

  // Bytes (in + out) per app id from the hour containing `since` on; apps without rows
  // are absent.
  std::map<std::string, std::uint64_t> totals(Date since, TrafficScope scope = TrafficScope::all);

  // The usage rows of the hours holding a moment of [from, until), ordered by hour, app id
  // and restricted flag.
  std::vector<UsageRecord> usage(Date from, Date until);

  // The same traffic as usage(from, until), except that the rows of one local day that
  // lies wholly in [from, until) and is not crossed by any of `cuts` may come summed, as
  // one record per application and flag at the day's first hour. Ordered as usage().
  // For reports cut at those moments: far fewer records than hours, with the same sums.
  std::vector<UsageRecord> usageByDay(Date from, Date until, const std::vector<Date>& cuts);

  // The earliest hour with usage in [from, until); absent when there is none.
  std::optional<Date> firstHour(Date from, Date until);

  // Every application ever recorded, ordered by id.
  std::vector<AppKey> knownApps();

  // Deletes usage rows of hours before the hour containing `olderThan`.
  void prune(Date olderThan);

  // Runs `work` with this store's connection under the store's lock and returns what it
  // returns: the plan history keeps its tables in the same file and shares the
  // connection, so its writes and the usage writes never interleave. Throws
  // UsageStoreError ("database closed") when no connection is open.
  template <typename Work>
  decltype(auto) withConnection(Work&& work) {
    MutexLock guard(lock_);
    return std::forward<Work>(work)(connection());
  }

 private:
  void open(const std::filesystem::path& path) REQUIRES(lock_);
  void openReadOnly(const std::filesystem::path& path) REQUIRES(lock_);
  void migrateApps() REQUIRES(lock_);
  void createPlanTables() REQUIRES(lock_);
  void migratePlanCorrections() REQUIRES(lock_);
  // The connection, or a "database closed" error when none is open.
  SqliteConnection& connection() REQUIRES(lock_);

  // A totals(since:) answer kept for its window. The pipeline asks for the same four
  // windows (day and week, all and restricted) after every sample block; summing a week
  // of hourly rows each time is most of a block's cost. An answer is kept up to date by
  // this store's own writes and dropped whenever another connection has written to the
  // file, when usage is pruned, or when a sum grows too large to add to exactly.
  struct CachedTotals {
    std::int64_t fromHour = 0;
    TrafficScope scope = TrafficScope::all;
    std::map<std::string, std::uint64_t> sums;
    std::uint64_t lastUse = 0;
  };
  // Empties the kept answers when another connection has committed since the last look.
  void forgetTotalsChangedElsewhere() REQUIRES(lock_);
  void addToCachedTotals(const std::vector<UsageDelta>& deltas, std::int64_t hour, bool restricted) REQUIRES(lock_);

  // The sum of bytes (in + out) per app id over the hourly rows of [fromHour, untilHour)
  // and the daily sums keyed from `fromDay` on.
  std::map<std::string, std::uint64_t> queryTotals(std::int64_t fromHour, std::optional<std::int64_t> fromDay,
                                                   TrafficScope scope, bool& keepable) REQUIRES(lock_);
  void readHours(std::int64_t from, std::int64_t until, std::vector<UsageRecord>& records) REQUIRES(lock_);
  void readDays(std::int64_t from, std::int64_t until, std::vector<UsageRecord>& records) REQUIRES(lock_);

  Mutex lock_;  // held for every statement run on db_
  std::unique_ptr<SqliteConnection> db_ GUARDED_BY(lock_);  // absent only while opening fails
  std::function<void()> beforeAlter_;
  bool appsHavePath_ GUARDED_BY(lock_) = true;  // false only for a read-only look at a database not yet migrated
  std::optional<Calendar> dayZone_;  // the zone asked for the daily sums, when one was
  std::optional<UsageDays> days_ GUARDED_BY(lock_);     // absent when the file's daily sums cannot be used
  std::vector<CachedTotals> cachedTotals_ GUARDED_BY(lock_);
  std::int64_t dataVersion_ GUARDED_BY(lock_) = -1;  // PRAGMA data_version when cachedTotals_ was last checked
  std::uint64_t totalsUses_ GUARDED_BY(lock_) = 0;
};

}  // namespace vantry
