#include "store/UsageStore.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include <sqlite3.h>

namespace vantry {

namespace {

// `apps` is created here without its `path` column, so a new database goes through `migrateApps()`
// just like an older one. `kUpsertApp` names that column and fails until the migration has run.
constexpr const char* kUsageSchema[] = {
    "CREATE TABLE IF NOT EXISTS usage(\n"
    "    app_id TEXT NOT NULL, hour INTEGER NOT NULL, restricted INTEGER NOT NULL,\n"
    "    bytes_in INTEGER NOT NULL, bytes_out INTEGER NOT NULL,\n"
    "    PRIMARY KEY(app_id, hour, restricted))",
    "CREATE INDEX IF NOT EXISTS usage_hour ON usage(hour)",
    "CREATE TABLE IF NOT EXISTS apps(app_id TEXT PRIMARY KEY, name TEXT NOT NULL, is_system INTEGER NOT NULL)",
};

// `day` and `cycle_start` are compared with < and >= as text, so the keys passed in must sort in
// date order as strings. `plan_gaps` and `plan_corrections` have no unique key: inserting the same
// values twice gives two rows.
constexpr const char* kPlanSchema[] = {
    "CREATE TABLE IF NOT EXISTS plan_days(plan_id TEXT NOT NULL, day TEXT NOT NULL, mac_bytes INTEGER NOT NULL, "
    "total_bytes INTEGER NOT NULL, PRIMARY KEY(plan_id, day))",
    "CREATE TABLE IF NOT EXISTS plan_gaps(plan_id TEXT NOT NULL, start REAL NOT NULL, end REAL NOT NULL)",
    "CREATE TABLE IF NOT EXISTS plan_corrections(plan_id TEXT NOT NULL, at REAL NOT NULL, used_bytes INTEGER NOT "
    "NULL, counted_bytes INTEGER NOT NULL, cycle_start TEXT)",
    "CREATE TABLE IF NOT EXISTS plan_alerts(plan_id TEXT NOT NULL, cycle_start TEXT NOT NULL, kind TEXT NOT NULL, "
    "PRIMARY KEY(plan_id, cycle_start, kind))",
    "CREATE TABLE IF NOT EXISTS dish_cursors(dish_id TEXT PRIMARY KEY, counter INTEGER NOT NULL, read_at REAL NOT "
    "NULL)",
    "CREATE TABLE IF NOT EXISTS plan_cycles(plan_id TEXT PRIMARY KEY, cycle_start TEXT NOT NULL, start_at REAL NOT "
    "NULL, end_at REAL NOT NULL, tz TEXT NOT NULL)",
    "CREATE INDEX IF NOT EXISTS plan_gaps_start ON plan_gaps(plan_id, start)",
};

// Must list the tables and the index `kPlanSchema` creates. A new object left out here would never
// be created in a database that already has the others; a name that the schema does not create
// would start the creating transaction at every open.
constexpr const char* kPlanSchemaNames[] = {"plan_days",    "plan_gaps",   "plan_corrections", "plan_alerts",
                                            "dish_cursors", "plan_cycles", "plan_gaps_start"};

// A delta without a path keeps the path already known, through COALESCE. The WHERE clause skips
// the update when nothing would change, so a busy application does not rewrite its row at each
// sample. IS NOT compares NULL as a value, so a first path replacing NULL counts as a change.
constexpr const char* kUpsertApp =
    "INSERT INTO apps(app_id, name, is_system, path) VALUES(?1, ?2, ?3, ?4)\n"
    "ON CONFLICT(app_id) DO UPDATE SET name = excluded.name, is_system = excluded.is_system,\n"
    "    path = COALESCE(excluded.path, apps.path)\n"
    "WHERE apps.name IS NOT excluded.name OR apps.is_system IS NOT excluded.is_system\n"
    "    OR (excluded.path IS NOT NULL AND apps.path IS NOT excluded.path)";

// Adds to the row of the same application, hour and flag: 100 bytes stored and 50 new give 150.
// Running it twice for the same delta therefore counts the bytes twice, which is why `add()` must
// roll a failed batch back as a whole.
constexpr const char* kAddUsage =
    "INSERT INTO usage(app_id, hour, restricted, bytes_in, bytes_out) VALUES(?1, ?2, ?3, ?4, ?5)\n"
    "ON CONFLICT(app_id, hour, restricted) DO UPDATE SET\n"
    "    bytes_in = bytes_in + excluded.bytes_in, bytes_out = bytes_out + excluded.bytes_out";

// Start of the clock hour holding `date`, in whole seconds since 1970.
std::int64_t hourKey(Date date) { return static_cast<std::int64_t>(std::floor(date.seconds / 3600.0)) * 3600; }

// Whether the named table has a column of that name.
bool hasColumn(SqliteConnection& db, const char* pragma, std::string_view column) {
  SqliteStatement info(db, pragma);
  while (info.step()) {
    if (info.text(1) == column) return true;
  }
  return false;
}

// SQLite reports this case with its general error code, so the message text is the one thing that
// tells it from other failures of ALTER TABLE.
bool isDuplicateColumn(const UsageStoreError& error) {
  return error.message().find("duplicate column name") != std::string::npos;
}

// Gives the query planner row statistics for usage, sampled so that it stays cheap on a
// large table. Without them SQLite answers totals(since:) by scanning every row through
// the primary key instead of skipping through it per app. Best effort: a database that
// cannot take the statistics (read-only, busy) still works, only slower, so this never
// waits for another connection's write lock.
void refreshUsageStatistics(SqliteConnection& db, int busyTimeoutMs) {
  // With no busy timeout a locked database fails at once instead of after two seconds. The timeout
  // belongs to the connection, so it has to be put back below, after a swallowed error too, or
  // later writes would stop waiting for locks.
  sqlite3_busy_timeout(db.handle(), 0);
  try {
    // Makes ANALYZE stop after roughly this many rows per index; it has to be set before ANALYZE
    // runs.
    db.execute("PRAGMA analysis_limit=400");
    db.execute("ANALYZE usage");
  } catch (const UsageStoreError&) {
  }
  sqlite3_busy_timeout(db.handle(), busyTimeoutMs);
}

// An empty table gives no statistics at all; analysing it again at every open would only
// write (and wait for the write lock) for nothing.
bool hasUsageRows(SqliteConnection& db) {
  SqliteStatement query(db, "SELECT 1 FROM usage LIMIT 1");
  return query.step();
}

// SQLite creates `sqlite_stat1` at the first ANALYZE. Until then preparing the query throws, which
// is why the statement is built inside the try block.
bool hasUsageStatistics(SqliteConnection& db) {
  try {
    SqliteStatement query(db, "SELECT 1 FROM sqlite_stat1 WHERE tbl = 'usage' LIMIT 1");
    return query.step();
  } catch (const UsageStoreError&) {
    return false;  // no statistics table yet
  }
}

// How long SQLite keeps retrying a lock held by another connection before the call fails as busy.
constexpr int kBusyTimeoutMs = 2000;

// Kept totals stay below this, and a delta added to them below half of it, so every sum
// stays exact in SQLite's signed integers and equals what the query would give.
constexpr std::uint64_t kMaxCachedSum = std::uint64_t{1} << 62;
// One window is one pair of start hour and scope; when all places are taken, the least recently
// used one makes room.
constexpr std::size_t kMaxCachedWindows = 8;

}  // namespace

UsageStore::UsageStore(const std::filesystem::path& path) : UsageStore(path, nullptr) {}

UsageStore::UsageStore(const std::filesystem::path& path, std::function<void()> beforeAlter)
    : beforeAlter_(std::move(beforeAlter)) {
  MutexLock guard(lock_);
  open(path);
}

UsageStore::UsageStore(const std::filesystem::path& path, StoreAccess access) {
  MutexLock guard(lock_);
  if (access == StoreAccess::readOnly) {
    openReadOnly(path);
  } else {
    open(path);
  }
}

UsageStore::UsageStore(const std::filesystem::path& path, const Calendar& days) : dayZone_(days) {
  MutexLock guard(lock_);
  open(path);
}

UsageStore::~UsageStore() = default;

void UsageStore::openReadOnly(const std::filesystem::path& path) {
  db_ = std::make_unique<SqliteConnection>(path, SqliteAccess::readOnly);
  sqlite3_busy_timeout(db_->handle(), 2000);
  try {
    appsHavePath_ = hasColumn(*db_, "PRAGMA table_info(apps)", "path");
  } catch (...) {
    db_.reset();
    throw;
  }
  try {
    days_ = UsageDays::ifUsable(*db_);
  } catch (const UsageStoreError&) {
    days_.reset();  // an older file, or one being changed: the hourly rows serve alone
  }
}

void UsageStore::open(const std::filesystem::path& path) {
  db_ = std::make_unique<SqliteConnection>(path);
  sqlite3_busy_timeout(db_->handle(), kBusyTimeoutMs);
  try {
    db_->execute("PRAGMA journal_mode=WAL");
    // With a write-ahead log this still never corrupts the database; a power cut may only
    // lose the last intervals' counts, and no commit waits for the disk (a block of samples
    // is recorded every few seconds).
    db_->execute("PRAGMA synchronous=NORMAL");
    for (const char* statement : kUsageSchema) db_->execute(statement);
    migrateApps();
    createPlanTables();
    migratePlanCorrections();
    if (!hasUsageStatistics(*db_) && hasUsageRows(*db_)) refreshUsageStatistics(*db_, kBusyTimeoutMs);
    days_ = UsageDays::prepare(*db_, dayZone_, Calendar::current());
  } catch (...) {
    db_.reset();
    throw;
  }
}

void UsageStore::migrateApps() {
  if (hasColumn(*db_, "PRAGMA table_info(apps)", "path")) return;
  if (beforeAlter_) beforeAlter_();
  try {
    db_->execute("ALTER TABLE apps ADD COLUMN path TEXT");
  } catch (const UsageStoreError& error) {
    // Another process may have widened the table between our look and the change.
    if (!isDuplicateColumn(error)) throw;
  }
}

void UsageStore::createPlanTables() {
  std::set<std::string> names;
  {
    SqliteStatement query(*db_, "SELECT name FROM sqlite_master WHERE type IN ('table', 'index')");
    while (query.step()) {
      if (auto name = query.text(0)) names.insert(*name);
    }
  }
  const bool complete = std::all_of(std::begin(kPlanSchemaNames), std::end(kPlanSchemaNames),
                                    [&](const char* name) { return names.count(name) > 0; });
  if (complete) return;
  db_->transaction([&] {
    lock_.assertHeld();  // the transaction runs its body here, under the caller's lock
    for (const char* statement : kPlanSchema) db_->execute(statement);
  });
}

// Tables made by `kPlanSchema` already have the column, so this alters only older ones. Their
// existing rows get NULL, which `latestCorrection()` returns as an absent cycle start. Must follow
// `createPlanTables()`, because altering a missing table is an error that is rethrown.
void UsageStore::migratePlanCorrections() {
  if (hasColumn(*db_, "PRAGMA table_info(plan_corrections)", "cycle_start")) return;
  try {
    db_->execute("ALTER TABLE plan_corrections ADD COLUMN cycle_start TEXT");
  } catch (const UsageStoreError& error) {
    if (!isDuplicateColumn(error)) throw;
  }
}

// Takes no lock; callers already hold `lock_`. With no open connection it throws instead of
// handing out a null reference.
SqliteConnection& UsageStore::connection() {
  if (!db_) throw UsageStoreError("database closed", SQLITE_MISUSE);
  return *db_;
}

void UsageStore::add(const std::vector<UsageDelta>& deltas, Date at, bool restricted) {
  MutexLock guard(lock_);
  if (deltas.empty()) return;
  SqliteConnection& db = connection();
  const std::int64_t hour = hourKey(at);
  try {
    db.transaction([&] {
      lock_.assertHeld();  // the transaction runs its body here, under the caller's lock
      if (days_) days_->cover(db, hour);
      for (const UsageDelta& delta : deltas) {
        SqliteStatement app(db, kUpsertApp, StatementReuse::cached);
        app.bind(1, delta.app.id).bind(2, delta.app.displayName).bindInteger(3, delta.app.isSystem ? 1 : 0);
        app.bindOptional(4, delta.app.path).run();
        SqliteStatement usage(db, kAddUsage, StatementReuse::cached);
        usage.bind(1, delta.app.id).bindInteger(2, hour).bindInteger(3, restricted ? 1 : 0);
        usage.bindCount(4, delta.bytesIn).bindCount(5, delta.bytesOut).run();
      }
    });
  } catch (...) {
    // Rolled back, or not known to be: the kept sums cannot say which.
    cachedTotals_.clear();
    if (days_) days_->forgetCoverage();
    throw;
  }
  addToCachedTotals(deltas, hour, restricted);
}

// Brings the kept windows up to date without querying again. Example: a batch for hour 10800 is
// added to a window starting at 7200, but not to one starting at 14400; a restricted-only window
// takes it only if the batch is restricted.
void UsageStore::addToCachedTotals(const std::vector<UsageDelta>& deltas, std::int64_t hour, bool restricted) {
  for (const UsageDelta& delta : deltas) {
    // Each direction must be below 2^60, so a delta adds less than 2^61 to a sum below 2^62 and
    // the result stays under 2^63. The whole batch is checked before any window changes, so no
    // window is left partly updated.
    if (delta.bytesIn >= kMaxCachedSum / 4 || delta.bytesOut >= kMaxCachedSum / 4) {
      cachedTotals_.clear();
      return;
    }
  }
  for (auto window = cachedTotals_.begin(); window != cachedTotals_.end();) {
    bool exact = true;
    if (hour >= window->fromHour && (window->scope == TrafficScope::all || restricted)) {
      for (const UsageDelta& delta : deltas) {
        // An application new to the window starts at 0 here, just as its first row would give the
        // query a new group.
        std::uint64_t& sum = window->sums[delta.app.id];
        sum += delta.bytesIn + delta.bytesOut;
        exact = exact && sum < kMaxCachedSum;
      }
    }
    // A sum that reached the limit removes its window, and the next `totals()` call for it asks
    // the database. `erase` returns the following window, so the loop goes on from there.
    window = exact ? window + 1 : cachedTotals_.erase(window);
  }
}

void UsageStore::forgetTotalsChangedElsewhere() {
  SqliteStatement version(connection(), "PRAGMA data_version", StatementReuse::cached);
  const std::int64_t now = version.step() ? version.integer(0) : -1;
  if (now != dataVersion_ || now < 0) {
    cachedTotals_.clear();
    if (days_) days_->forgetCoverage();
  }
  dataVersion_ = now;
}

// Takes no lock itself; the batch form does.
void UsageStore::add(const AppKey& app, std::uint64_t bytesIn, std::uint64_t bytesOut, Date at, bool restricted) {
  add(std::vector<UsageDelta>{UsageDelta{app, bytesIn, bytesOut}}, at, restricted);
}

std::map<std::string, std::uint64_t> UsageStore::totals(Date since, TrafficScope scope) {
  MutexLock guard(lock_);
  const std::int64_t fromHour = hourKey(since);
  forgetTotalsChangedElsewhere();
  const auto kept = std::find_if(cachedTotals_.begin(), cachedTotals_.end(), [&](const CachedTotals& window) {
    return window.fromHour == fromHour && window.scope == scope;
  });
  if (kept != cachedTotals_.end()) {
    kept->lastUse = ++totalsUses_;
    return kept->sums;
  }

  std::optional<std::int64_t> fromDay;
  if (days_) fromDay = days_->firstDayFrom(connection(), fromHour);
  bool keepable = true;
  std::map<std::string, std::uint64_t> result = queryTotals(fromHour, fromDay, scope, keepable);
  if (keepable) {
    if (cachedTotals_.size() >= kMaxCachedWindows) {
      cachedTotals_.erase(std::min_element(cachedTotals_.begin(), cachedTotals_.end(),
                                           [](const CachedTotals& a, const CachedTotals& b) {
                                             return a.lastUse < b.lastUse;
                                           }));
    }
    cachedTotals_.push_back({fromHour, scope, result, ++totalsUses_});
  }
  return result;
}

std::map<std::string, std::uint64_t> UsageStore::queryTotals(std::int64_t fromHour, std::optional<std::int64_t> fromDay,
                                                             TrafficScope scope, bool& keepable) {
  const bool restricted = scope == TrafficScope::restrictedOnly;
  std::string sql;
  if (!fromDay) {
    sql = "SELECT app_id, SUM(bytes_in + bytes_out) FROM usage WHERE hour >= ?1";
    if (restricted) sql += " AND restricted = 1";
    sql += " GROUP BY app_id";
  } else {
    // The hours before the first whole day come from the hourly rows, the rest from the
    // daily sums (an hour summed on its own is keyed by itself, so it falls on one side).
    sql = "SELECT app_id, SUM(bytes) FROM (\n"
          "    SELECT app_id, bytes_in + bytes_out AS bytes FROM usage WHERE hour >= ?1 AND hour < ?2";
    if (restricted) sql += " AND restricted = 1";
    sql += "\n    UNION ALL\n    SELECT app_id, bytes_in + bytes_out FROM usage_days WHERE day >= ?2";
    if (restricted) sql += " AND restricted = 1";
    sql += ") GROUP BY app_id";
  }
  SqliteStatement query(connection(), sql, StatementReuse::cached);
  query.bindInteger(1, fromHour);
  if (fromDay) query.bindInteger(2, *fromDay);
  std::map<std::string, std::uint64_t> result;
  while (query.step()) {
    // Negative, real or huge sums (rows written by other programs) are answered but not
    // kept: adding to them would not give what the query gives.
    const std::int64_t raw = query.integer(1);
    if (!query.isInteger(1) || raw < 0 || static_cast<std::uint64_t>(raw) >= kMaxCachedSum) keepable = false;
    result[query.text(0).value_or("")] = query.count(1);
  }
  return result;
}

void UsageStore::readHours(std::int64_t from, std::int64_t until, std::vector<UsageRecord>& records) {
  if (from >= until) return;
  SqliteStatement query(connection(),
                        "SELECT app_id, hour, restricted, bytes_in, bytes_out FROM usage WHERE hour >= ?1 AND hour < ?2 "
                        "ORDER BY hour, app_id, restricted",
                        StatementReuse::cached);
  query.bindInteger(1, from).bindInteger(2, until);
  while (query.step()) {
    records.push_back({query.text(0).value_or(""), Date(static_cast<double>(query.integer(1))), query.integer(2) != 0,
                       query.count(3), query.count(4)});
  }
}

void UsageStore::readDays(std::int64_t from, std::int64_t until, std::vector<UsageRecord>& records) {
  if (from >= until) return;
  SqliteStatement query(connection(),
                        "SELECT app_id, day, restricted, bytes_in, bytes_out FROM usage_days WHERE day >= ?1 AND day < ?2 "
                        "ORDER BY day, app_id, restricted",
                        StatementReuse::cached);
  query.bindInteger(1, from).bindInteger(2, until);
  while (query.step()) {
    records.push_back({query.text(0).value_or(""), Date(static_cast<double>(query.integer(1))), query.integer(2) != 0,
                       query.count(3), query.count(4)});
  }
}

std::vector<UsageRecord> UsageStore::usageByDay(Date from, Date until, const std::vector<Date>& cuts) {
  MutexLock guard(lock_);
  const std::int64_t first = hourKey(from);
  const std::int64_t last = static_cast<std::int64_t>(std::ceil(until.seconds));
  std::vector<UsageRecord> records;
  if (!days_) {
    readHours(first, last, records);
    return records;
  }
  // Whole days not crossed by a cut are read as their sums, the hours around them as rows.
  // Both reads come in time order and cover disjoint stretches, so the records stay ordered.
  auto crossed = [&](const UsageDaySpan& span) {
    return std::any_of(cuts.begin(), cuts.end(),
                       [&](Date cut) { return cut.seconds > span.day && cut.seconds < span.end; });
  };
  std::int64_t hoursFrom = first;
  std::optional<std::int64_t> daysFrom;
  std::int64_t daysUntil = first;
  for (const UsageDaySpan& span : days_->spans(connection(), first, last)) {
    const bool whole = span.day >= first && span.end <= last && !crossed(span);
    if (whole) {
      if (!daysFrom) {
        readHours(hoursFrom, span.day, records);
        daysFrom = span.day;
      }
      daysUntil = span.end;
    } else if (daysFrom) {
      readDays(*daysFrom, daysUntil, records);
      daysFrom.reset();
      hoursFrom = daysUntil;
    }
  }
  if (daysFrom) {
    readDays(*daysFrom, daysUntil, records);
    hoursFrom = daysUntil;
  }
  readHours(hoursFrom, last, records);
  return records;
}

std::optional<Date> UsageStore::firstHour(Date from, Date until) {
  MutexLock guard(lock_);
  SqliteStatement query(connection(), "SELECT MIN(hour) FROM usage WHERE hour >= ?1 AND hour < ?2");
  query.bindInteger(1, hourKey(from));
  query.bindInteger(2, static_cast<std::int64_t>(std::ceil(until.seconds)));
  if (!query.step() || query.isNull(0)) return std::nullopt;
  return Date(static_cast<double>(query.integer(0)));
}

std::vector<UsageRecord> UsageStore::usage(Date from, Date until) {
  MutexLock guard(lock_);
  SqliteStatement query(connection(),
                        "SELECT app_id, hour, restricted, bytes_in, bytes_out FROM usage WHERE hour >= ?1 AND hour < ?2 "
                        "ORDER BY hour, app_id, restricted");
  query.bindInteger(1, hourKey(from));
  query.bindInteger(2, static_cast<std::int64_t>(std::ceil(until.seconds)));
  std::vector<UsageRecord> records;
  while (query.step()) {
    records.push_back({query.text(0).value_or(""), Date(static_cast<double>(query.integer(1))), query.integer(2) != 0,
                       query.count(3), query.count(4)});
  }
  return records;
}

std::vector<AppKey> UsageStore::knownApps() {
  MutexLock guard(lock_);
  SqliteStatement query(connection(), appsHavePath_ ? "SELECT app_id, name, is_system, path FROM apps ORDER BY app_id"
                                                    : "SELECT app_id, name, is_system, NULL FROM apps ORDER BY app_id");
  std::vector<AppKey> apps;
  while (query.step()) {
    AppKey key;
    key.id = query.text(0).value_or("");
    key.displayName = query.text(1).value_or("");
    key.isSystem = query.integer(2) != 0;
    key.path = query.text(3);
    apps.push_back(std::move(key));
  }
  return apps;
}

void UsageStore::prune(Date olderThan) {
  MutexLock guard(lock_);
  SqliteConnection& db = connection();
  cachedTotals_.clear();
  SqliteStatement statement(db, "DELETE FROM usage WHERE hour < ?1");
  statement.bindInteger(1, hourKey(olderThan)).run();
  // Pruning runs about once a day: a good moment to let the statistics follow the table.
  refreshUsageStatistics(db, kBusyTimeoutMs);
}

}  // namespace vantry
