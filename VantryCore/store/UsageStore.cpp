#include "store/UsageStore.hpp"

#include <algorithm>
#include <cmath>

#include <sqlite3.h>

#include "plans/PlanDay.hpp"

namespace vantry {

namespace {

constexpr const char* kUsageSchema[] = {
    "CREATE TABLE IF NOT EXISTS usage(\n"
    "    app_id TEXT NOT NULL, hour INTEGER NOT NULL, restricted INTEGER NOT NULL,\n"
    "    bytes_in INTEGER NOT NULL, bytes_out INTEGER NOT NULL,\n"
    "    PRIMARY KEY(app_id, hour, restricted))",
    "CREATE INDEX IF NOT EXISTS usage_hour ON usage(hour)",
    "CREATE TABLE IF NOT EXISTS apps(app_id TEXT PRIMARY KEY, name TEXT NOT NULL, is_system INTEGER NOT NULL)",
};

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

constexpr const char* kPlanSchemaNames[] = {"plan_days",    "plan_gaps",   "plan_corrections", "plan_alerts",
                                            "dish_cursors", "plan_cycles", "plan_gaps_start"};

constexpr const char* kUpsertApp =
    "INSERT INTO apps(app_id, name, is_system, path) VALUES(?1, ?2, ?3, ?4)\n"
    "ON CONFLICT(app_id) DO UPDATE SET name = excluded.name, is_system = excluded.is_system,\n"
    "    path = COALESCE(excluded.path, apps.path)\n"
    "WHERE apps.name IS NOT excluded.name OR apps.is_system IS NOT excluded.is_system\n"
    "    OR (excluded.path IS NOT NULL AND apps.path IS NOT excluded.path)";

constexpr const char* kAddUsage =
    "INSERT INTO usage(app_id, hour, restricted, bytes_in, bytes_out) VALUES(?1, ?2, ?3, ?4, ?5)\n"
    "ON CONFLICT(app_id, hour, restricted) DO UPDATE SET\n"
    "    bytes_in = bytes_in + excluded.bytes_in, bytes_out = bytes_out + excluded.bytes_out";

// The additions are written as "a > M - b ? M : a + b" so that they never overflow.
constexpr const char* kUpsertPlanDay =
    "INSERT INTO plan_days(plan_id, day, mac_bytes, total_bytes) VALUES(?1, ?2, ?3, ?4)\n"
    "ON CONFLICT(plan_id, day) DO UPDATE SET\n"
    "    mac_bytes = CASE WHEN mac_bytes > 9223372036854775807 - excluded.mac_bytes\n"
    "                     THEN 9223372036854775807 ELSE mac_bytes + excluded.mac_bytes END,\n"
    "    total_bytes = CASE WHEN total_bytes > 9223372036854775807 - excluded.total_bytes\n"
    "                       THEN 9223372036854775807 ELSE total_bytes + excluded.total_bytes END";

constexpr const char* kInsertCorrection =
    "INSERT INTO plan_corrections(plan_id, at, used_bytes, counted_bytes, cycle_start) VALUES(?1, ?2, ?3, ?4, ?5)";
constexpr const char* kInsertAlert = "INSERT OR IGNORE INTO plan_alerts(plan_id, cycle_start, kind) VALUES(?1, ?2, ?3)";
constexpr const char* kInsertGap = "INSERT INTO plan_gaps(plan_id, start, end) VALUES(?1, ?2, ?3)";
constexpr const char* kUpsertCursor =
    "INSERT INTO dish_cursors(dish_id, counter, read_at) VALUES(?1, ?2, ?3)\n"
    "ON CONFLICT(dish_id) DO UPDATE SET counter = excluded.counter, read_at = excluded.read_at";
constexpr const char* kUpsertCycle =
    "INSERT INTO plan_cycles(plan_id, cycle_start, start_at, end_at, tz) VALUES(?1, ?2, ?3, ?4, ?5)\n"
    "ON CONFLICT(plan_id) DO UPDATE SET cycle_start = excluded.cycle_start,\n"
    "    start_at = excluded.start_at, end_at = excluded.end_at, tz = excluded.tz";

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

bool isDuplicateColumn(const UsageStoreError& error) {
  return error.message().find("duplicate column name") != std::string::npos;
}

// Gives the query planner row statistics for usage, sampled so that it stays cheap on a
// large table. Without them SQLite answers totals(since:) by scanning every row through
// the primary key instead of skipping through it per app. Best effort: a database that
// cannot take the statistics (read-only, busy) still works, only slower, so this never
// waits for another connection's write lock.
void refreshUsageStatistics(SqliteConnection& db, int busyTimeoutMs) {
  sqlite3_busy_timeout(db.handle(), 0);
  try {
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

bool hasUsageStatistics(SqliteConnection& db) {
  try {
    SqliteStatement query(db, "SELECT 1 FROM sqlite_stat1 WHERE tbl = 'usage' LIMIT 1");
    return query.step();
  } catch (const UsageStoreError&) {
    return false;  // no statistics table yet
  }
}

constexpr int kBusyTimeoutMs = 2000;

// Kept totals stay below this, and a delta added to them below half of it, so every sum
// stays exact in SQLite's signed integers and equals what the query would give.
constexpr std::uint64_t kMaxCachedSum = std::uint64_t{1} << 62;
constexpr std::size_t kMaxCachedWindows = 8;

}  // namespace

UsageStore::UsageStore(const std::filesystem::path& path) : UsageStore(path, nullptr) {}

UsageStore::UsageStore(const std::filesystem::path& path, std::function<void()> beforeAlter)
    : beforeAlter_(std::move(beforeAlter)) {
  std::lock_guard guard(lock_);
  open(path);
}

UsageStore::UsageStore(const std::filesystem::path& path, StoreAccess access) {
  std::lock_guard guard(lock_);
  if (access == StoreAccess::readOnly) {
    openReadOnly(path);
  } else {
    open(path);
  }
}

UsageStore::UsageStore(const std::filesystem::path& path, const Calendar& days) : dayZone_(days) {
  std::lock_guard guard(lock_);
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
    for (const char* statement : kPlanSchema) db_->execute(statement);
  });
}

void UsageStore::migratePlanCorrections() {
  if (hasColumn(*db_, "PRAGMA table_info(plan_corrections)", "cycle_start")) return;
  try {
    db_->execute("ALTER TABLE plan_corrections ADD COLUMN cycle_start TEXT");
  } catch (const UsageStoreError& error) {
    if (!isDuplicateColumn(error)) throw;
  }
}

SqliteConnection& UsageStore::connection() {
  if (!db_) throw UsageStoreError("database closed", SQLITE_MISUSE);
  return *db_;
}

void UsageStore::add(const std::vector<UsageDelta>& deltas, Date at, bool restricted) {
  std::lock_guard guard(lock_);
  if (deltas.empty()) return;
  SqliteConnection& db = connection();
  const std::int64_t hour = hourKey(at);
  try {
    db.transaction([&] {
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

void UsageStore::addToCachedTotals(const std::vector<UsageDelta>& deltas, std::int64_t hour, bool restricted) {
  for (const UsageDelta& delta : deltas) {
    if (delta.bytesIn >= kMaxCachedSum / 4 || delta.bytesOut >= kMaxCachedSum / 4) {
      cachedTotals_.clear();
      return;
    }
  }
  for (auto window = cachedTotals_.begin(); window != cachedTotals_.end();) {
    bool exact = true;
    if (hour >= window->fromHour && (window->scope == TrafficScope::all || restricted)) {
      for (const UsageDelta& delta : deltas) {
        std::uint64_t& sum = window->sums[delta.app.id];
        sum += delta.bytesIn + delta.bytesOut;
        exact = exact && sum < kMaxCachedSum;
      }
    }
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

void UsageStore::add(const AppKey& app, std::uint64_t bytesIn, std::uint64_t bytesOut, Date at, bool restricted) {
  add(std::vector<UsageDelta>{UsageDelta{app, bytesIn, bytesOut}}, at, restricted);
}

std::map<std::string, std::uint64_t> UsageStore::totals(Date since, TrafficScope scope) {
  std::lock_guard guard(lock_);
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
  std::lock_guard guard(lock_);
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
  std::lock_guard guard(lock_);
  SqliteStatement query(connection(), "SELECT MIN(hour) FROM usage WHERE hour >= ?1 AND hour < ?2");
  query.bindInteger(1, hourKey(from));
  query.bindInteger(2, static_cast<std::int64_t>(std::ceil(until.seconds)));
  if (!query.step() || query.isNull(0)) return std::nullopt;
  return Date(static_cast<double>(query.integer(0)));
}

std::vector<UsageRecord> UsageStore::usage(Date from, Date until) {
  std::lock_guard guard(lock_);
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
  std::lock_guard guard(lock_);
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
  std::lock_guard guard(lock_);
  SqliteConnection& db = connection();
  cachedTotals_.clear();
  SqliteStatement statement(db, "DELETE FROM usage WHERE hour < ?1");
  statement.bindInteger(1, hourKey(olderThan)).run();
  // Pruning runs about once a day: a good moment to let the statistics follow the table.
  refreshUsageStatistics(db, kBusyTimeoutMs);
}

// --- Plan history ---

void UsageStore::upsertPlanDay(const std::string& planID, const std::string& day, std::uint64_t macBytes,
                               std::uint64_t totalBytes) {
  SqliteStatement statement(connection(), kUpsertPlanDay, StatementReuse::cached);
  statement.bind(1, planID).bind(2, day).bindCount(3, macBytes).bindCount(4, totalBytes).run();
}

void UsageStore::insertCorrection(const std::string& planID, const PlanCorrection& correction) {
  SqliteStatement statement(connection(), kInsertCorrection);
  statement.bind(1, planID).bindReal(2, correction.at.seconds).bindCount(3, correction.usedBytes);
  statement.bindCount(4, correction.countedBytes).bindOptional(5, correction.cycleStart).run();
}

void UsageStore::insertAlerts(const std::string& planID, const std::string& cycleStart,
                              const std::set<PlanAlertKind>& kinds) {
  for (PlanAlertKind kind : kinds) {
    SqliteStatement statement(connection(), kInsertAlert);
    statement.bind(1, planID).bind(2, cycleStart).bind(3, rawValue(kind)).run();
  }
}

std::optional<DishCursor> UsageStore::readDishCursor(const std::string& dishID) {
  SqliteStatement query(connection(), "SELECT counter, read_at FROM dish_cursors WHERE dish_id = ?1");
  query.bind(1, dishID);
  if (!query.step()) return std::nullopt;
  return DishCursor(dishID, query.count(0), Date(query.real(1)));
}

void UsageStore::addPlanBytes(const std::string& planID, const std::string& day, std::uint64_t macBytes,
                              std::uint64_t totalBytes) {
  std::lock_guard guard(lock_);
  connection().transaction([&] { upsertPlanDay(planID, day, macBytes, totalBytes); });
}

PlanTotals UsageStore::planTotals(const std::string& planID, const std::string& fromDay,
                                  const std::optional<std::string>& beforeDay) {
  std::lock_guard guard(lock_);
  std::string sql = "SELECT mac_bytes, total_bytes FROM plan_days WHERE plan_id = ?1 AND day >= ?2";
  if (beforeDay) sql += " AND day < ?3";
  SqliteStatement query(connection(), sql);
  query.bind(1, planID).bind(2, fromDay);
  if (beforeDay) query.bind(3, *beforeDay);
  PlanTotals totals;
  while (query.step()) {
    totals.macBytes = std::min(totals.macBytes + query.count(0), kMaxStoredCount);
    totals.totalBytes = std::min(totals.totalBytes + query.count(1), kMaxStoredCount);
  }
  return totals;
}

void UsageStore::addCorrection(const std::string& planID, const PlanCorrection& correction,
                               const std::set<PlanAlertKind>& markingAlerts, const std::string& cycleStart) {
  std::lock_guard guard(lock_);
  connection().transaction([&] {
    insertCorrection(planID, correction);
    insertAlerts(planID, cycleStart, markingAlerts);
  });
}

std::optional<PlanCorrection> UsageStore::latestCorrection(const std::string& planID) {
  std::lock_guard guard(lock_);
  SqliteStatement query(connection(),
                        "SELECT at, used_bytes, counted_bytes, cycle_start FROM plan_corrections WHERE plan_id = ?1\n"
                        "ORDER BY at DESC, rowid DESC LIMIT 1");
  query.bind(1, planID);
  if (!query.step()) return std::nullopt;
  return PlanCorrection(Date(query.real(0)), query.count(1), query.count(2), query.text(3));
}

std::optional<DishCursor> UsageStore::dishCursor(const std::string& dishID) {
  std::lock_guard guard(lock_);
  return readDishCursor(dishID);
}

bool UsageStore::commitDishRead(const std::string& planID, const std::map<std::string, std::uint64_t>& bytesByDay,
                                const std::vector<DateInterval>& gaps, const DishCursor& cursor,
                                const std::optional<DishCursor>& expecting) {
  std::lock_guard guard(lock_);
  bool committed = false;
  connection().transaction([&] {
    const std::optional<DishCursor> current = readDishCursor(cursor.dishID);
    std::optional<DishCursor> expected = expecting;
    // Compare in the form the table holds: the counter limited to what SQLite stores.
    if (expected) expected->counter = std::min(expected->counter, kMaxStoredCount);
    if (current != expected) return;
    for (const auto& [day, bytes] : bytesByDay) upsertPlanDay(planID, day, 0, bytes);
    for (const DateInterval& gap : gaps) {
      SqliteStatement statement(connection(), kInsertGap);
      statement.bind(1, planID).bindReal(2, gap.start.seconds).bindReal(3, gap.end.seconds).run();
    }
    SqliteStatement statement(connection(), kUpsertCursor);
    statement.bind(1, cursor.dishID).bindCount(2, cursor.counter).bindReal(3, cursor.readAt.seconds).run();
    committed = true;
  });
  return committed;
}

std::set<PlanAlertKind> UsageStore::firedPlanAlerts(const std::string& planID, const std::string& cycleStart) {
  std::lock_guard guard(lock_);
  SqliteStatement query(connection(), "SELECT kind FROM plan_alerts WHERE plan_id = ?1 AND cycle_start = ?2");
  query.bind(1, planID).bind(2, cycleStart);
  std::set<PlanAlertKind> kinds;
  while (query.step()) {
    if (auto raw = query.text(0)) {
      if (auto kind = planAlertKind(*raw)) kinds.insert(*kind);
    }
  }
  return kinds;
}

void UsageStore::markPlanAlerts(const std::string& planID, const std::string& cycleStart,
                                const std::set<PlanAlertKind>& kinds) {
  std::lock_guard guard(lock_);
  if (kinds.empty()) return;
  connection().transaction([&] { insertAlerts(planID, cycleStart, kinds); });
}

std::optional<PlanCycleRecord> UsageStore::planCycle(const std::string& planID) {
  std::lock_guard guard(lock_);
  SqliteStatement query(connection(), "SELECT cycle_start, start_at, end_at, tz FROM plan_cycles WHERE plan_id = ?1");
  query.bind(1, planID);
  while (query.step()) {
    auto cycleStart = query.text(0);
    auto zone = query.text(3);
    if (!cycleStart || !zone) continue;
    const Date start(query.real(1));
    const Date end(std::max(query.real(1), query.real(2)));
    return PlanCycleRecord(PlanCycle(start, end), std::move(*cycleStart), std::move(*zone));
  }
  return std::nullopt;
}

void UsageStore::setPlanCycle(const std::string& planID, const PlanCycleRecord& record,
                              const std::optional<PlanCarry>& carrying) {
  std::lock_guard guard(lock_);
  connection().transaction([&] {
    if (carrying) {
      insertCorrection(planID, carrying->correction);
      insertAlerts(planID, record.cycleStart, carrying->kinds);
    }
    SqliteStatement statement(connection(), kUpsertCycle);
    statement.bind(1, planID).bind(2, record.cycleStart).bindReal(3, record.cycle.start.seconds);
    statement.bindReal(4, record.cycle.end.seconds).bind(5, record.timeZoneID).run();
  });
}

std::vector<DateInterval> UsageStore::planGaps(const std::string& planID, Date endingAfter) {
  std::lock_guard guard(lock_);
  SqliteStatement query(connection(),
                        "SELECT start, end FROM plan_gaps WHERE plan_id = ?1 AND end > ?2 ORDER BY start, end");
  query.bind(1, planID).bindReal(2, endingAfter.seconds);
  std::vector<DateInterval> gaps;
  while (query.step()) {
    const double start = query.real(0);
    gaps.push_back(DateInterval{Date(start), Date(std::max(start, query.real(1)))});
  }
  return gaps;
}

void UsageStore::prunePlanHistory(Date before, const Calendar& calendar) {
  std::lock_guard guard(lock_);
  const std::string key = PlanDay::key(before, PlanDay::calendar(calendar));
  SqliteConnection& db = connection();
  db.transaction([&] {
    SqliteStatement gaps(db, "DELETE FROM plan_gaps WHERE end < ?1");
    gaps.bindReal(1, before.seconds).run();
    SqliteStatement corrections(db, "DELETE FROM plan_corrections WHERE at < ?1");
    corrections.bindReal(1, before.seconds).run();
    SqliteStatement days(db, "DELETE FROM plan_days WHERE day < ?1");
    days.bind(1, key).run();
    SqliteStatement alerts(db, "DELETE FROM plan_alerts WHERE cycle_start < ?1");
    alerts.bind(1, key).run();
  });
}

}  // namespace vantry
