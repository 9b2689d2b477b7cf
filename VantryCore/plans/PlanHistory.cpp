/*
 * Reads and writes plan history as rows in the usage database, with days and cycles identified by
 * text keys that SQL compares as strings. Every public method enters through the store's
 * withConnection, and those that write group their statements in one transaction, so related rows
 * land together or not at all. The helpers in the unnamed namespaces take an open connection and
 * start no transaction themselves, which lets several of them share one. Counts saturate at the
 * largest signed 64-bit integer instead of wrapping.
 */
#include "plans/PlanHistory.hpp"

#include <algorithm>

#include "plans/PlanDay.hpp"

namespace vantry {

namespace {

// The additions are written as "a > M - b ? M : a + b" so that they never overflow.
constexpr const char* kUpsertPlanDay =
    "INSERT INTO plan_days(plan_id, day, mac_bytes, total_bytes) VALUES(?1, ?2, ?3, ?4)\n"
    "ON CONFLICT(plan_id, day) DO UPDATE SET\n"
    "    mac_bytes = CASE WHEN mac_bytes > 9223372036854775807 - excluded.mac_bytes\n"
    "                     THEN 9223372036854775807 ELSE mac_bytes + excluded.mac_bytes END,\n"
    "    total_bytes = CASE WHEN total_bytes > 9223372036854775807 - excluded.total_bytes\n"
    "                       THEN 9223372036854775807 ELSE total_bytes + excluded.total_bytes END";

// A plain insert: corrections accumulate as separate rows, and latestCorrection picks among them.
constexpr const char* kInsertCorrection =
    "INSERT INTO plan_corrections(plan_id, at, used_bytes, counted_bytes, cycle_start) VALUES(?1, ?2, ?3, ?4, ?5)";
// OR IGNORE skips a row that would break a uniqueness constraint, so marking a kind again does not
// fail the transaction around it.
constexpr const char* kInsertAlert = "INSERT OR IGNORE INTO plan_alerts(plan_id, cycle_start, kind) VALUES(?1, ?2, ?3)";
constexpr const char* kInsertGap = "INSERT INTO plan_gaps(plan_id, start, end) VALUES(?1, ?2, ?3)";
// Unlike the day rows, a cursor is replaced and not added to: one row per dish holds the latest
// counter and read time.
constexpr const char* kUpsertCursor =
    "INSERT INTO dish_cursors(dish_id, counter, read_at) VALUES(?1, ?2, ?3)\n"
    "ON CONFLICT(dish_id) DO UPDATE SET counter = excluded.counter, read_at = excluded.read_at";
// One row per plan, so storing a new cycle overwrites the previous one.
constexpr const char* kUpsertCycle =
    "INSERT INTO plan_cycles(plan_id, cycle_start, start_at, end_at, tz) VALUES(?1, ?2, ?3, ?4, ?5)\n"
    "ON CONFLICT(plan_id) DO UPDATE SET cycle_start = excluded.cycle_start,\n"
    "    start_at = excluded.start_at, end_at = excluded.end_at, tz = excluded.tz";

// Each statement runs in a transaction or alone on the store's connection, under the
// store's lock, so a plan write never interleaves with a usage write.

void upsertPlanDay(SqliteConnection& db, const std::string& planID, const std::string& day, std::uint64_t macBytes,
                   std::uint64_t totalBytes) {
  // The first write of a day inserts the figures as given; later ones add to them. A row of (100,
  // 300) given (50, 70) becomes (150, 370).
  SqliteStatement statement(db, kUpsertPlanDay, StatementReuse::cached);
  statement.bind(1, planID).bind(2, day).bindCount(3, macBytes).bindCount(4, totalBytes).run();
}

void insertCorrection(SqliteConnection& db, const std::string& planID, const PlanCorrection& correction) {
  SqliteStatement statement(db, kInsertCorrection);
  statement.bind(1, planID).bindReal(2, correction.at.seconds).bindCount(3, correction.usedBytes);
  statement.bindCount(4, correction.countedBytes).bindOptional(5, correction.cycleStart).run();
}

// Inserts one row per kind, so the set is stored whole only because the callers wrap this in a
// transaction.
void insertAlerts(SqliteConnection& db, const std::string& planID, const std::string& cycleStart,
                  const std::set<PlanAlertKind>& kinds) {
  for (PlanAlertKind kind : kinds) {
    SqliteStatement statement(db, kInsertAlert);
    statement.bind(1, planID).bind(2, cycleStart).bind(3, rawValue(kind)).run();
  }
}

// Works on a connection already held, so commitDishRead can read the cursor inside the same
// transaction that replaces it.
std::optional<DishCursor> readDishCursor(SqliteConnection& db, const std::string& dishID) {
  SqliteStatement query(db, "SELECT counter, read_at FROM dish_cursors WHERE dish_id = ?1");
  query.bind(1, dishID);
  if (!query.step()) return std::nullopt;
  return DishCursor(dishID, query.count(0), Date(query.real(1)));
}

}  // namespace

PlanHistory::PlanHistory(UsageStore& store) : store_(store) {}

void PlanHistory::addPlanBytes(const std::string& planID, const std::string& day, std::uint64_t macBytes,
                               std::uint64_t totalBytes) {
  store_.withConnection([&](SqliteConnection& db) {
    db.transaction([&] { upsertPlanDay(db, planID, day, macBytes, totalBytes); });
  });
}

namespace {

// The three-column primary key is the conflict target of the upsert in addPlanAppBytes, so the two
// must change together. WITHOUT ROWID keeps rows in key order, which suits reads of one plan over
// a range of days.
constexpr const char* kCreatePlanAppDays =
    "CREATE TABLE IF NOT EXISTS plan_app_days(plan_id TEXT NOT NULL, day TEXT NOT NULL, app_id TEXT NOT NULL, "
    "bytes INTEGER NOT NULL, PRIMARY KEY(plan_id, day, app_id)) WITHOUT ROWID";

// The table exists only after a first write, and SQLite refuses to prepare a statement that names
// a missing table, so reads and deletes ask here first.
bool hasPlanAppDays(SqliteConnection& db) {
  SqliteStatement query(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'plan_app_days'");
  return query.step();
}

}  // namespace

void PlanHistory::addPlanAppBytes(const std::string& planID, const std::string& day,
                                  const std::map<std::string, std::uint64_t>& bytesByApp) {
  // Returning before the transaction also means that an empty map does not create the table.
  if (bytesByApp.empty()) return;
  store_.withConnection([&](SqliteConnection& db) {
    db.transaction([&] {
      // Made here rather than with the store's own tables, so a database that never counts
      // per-cycle allowances keeps exactly its tables.
      SqliteStatement(db, kCreatePlanAppDays).run();
      for (const auto& [app, bytes] : bytesByApp) {
        // Applications without traffic get no row, so they do not turn up in planAppTotals with a
        // zero.
        if (bytes == 0) continue;
        // When an integer addition overflows, SQLite yields a floating-point value instead of
        // wrapping. That value is larger than the limit, so min() still picks the integer limit.
        SqliteStatement statement(db,
                                  "INSERT INTO plan_app_days(plan_id, day, app_id, bytes) VALUES(?1, ?2, ?3, ?4) "
                                  "ON CONFLICT(plan_id, day, app_id) DO UPDATE SET bytes = min(bytes + excluded.bytes, "
                                  "9223372036854775807)",
                                  StatementReuse::cached);
        statement.bind(1, planID).bind(2, day).bind(3, app).bindCount(4, bytes).run();
      }
    });
  });
}

std::map<std::string, std::uint64_t> PlanHistory::planAppTotals(const std::string& planID, const std::string& fromDay,
                                                                const std::string& beforeDay) {
  return store_.withConnection([&](SqliteConnection& db) {
    std::map<std::string, std::uint64_t> totals;
    if (!hasPlanAppDays(db)) return totals;
    SqliteStatement query(db,
                          "SELECT app_id, bytes FROM plan_app_days WHERE plan_id = ?1 AND day >= ?2 AND day < ?3");
    // The range is half-open and compared as text: "2025-03-05" to "2025-04-05" takes in 5 March
    // to 4 April, so adjoining cycles never share a day.
    query.bind(1, planID).bind(2, fromDay).bind(3, beforeDay);
    while (query.step()) {
      auto& total = totals[query.text(0).value_or("")];
      // A new entry starts at 0. Two operands of at most 2^63 - 1 add up to at most 2^64 - 2,
      // which fits the unsigned type, so the cap is applied to a correct sum.
      total = std::min(total + query.count(1), kMaxStoredCount);
    }
    return totals;
  });
}

PlanTotals PlanHistory::planTotals(const std::string& planID, const std::string& fromDay,
                                   const std::optional<std::string>& beforeDay) {
  return store_.withConnection([&](SqliteConnection& db) {
    std::string sql = "SELECT mac_bytes, total_bytes FROM plan_days WHERE plan_id = ?1 AND day >= ?2";
    // The third placeholder exists only when an upper day is given, so the bind below must stay
    // under the same condition.
    if (beforeDay) sql += " AND day < ?3";
    SqliteStatement query(db, sql);
    query.bind(1, planID).bind(2, fromDay);
    if (beforeDay) query.bind(3, *beforeDay);
    PlanTotals totals;
    // Summed row by row with a cap at each step, because SQLite's own sum() raises an error when
    // integers overflow.
    while (query.step()) {
      totals.macBytes = std::min(totals.macBytes + query.count(0), kMaxStoredCount);
      totals.totalBytes = std::min(totals.totalBytes + query.count(1), kMaxStoredCount);
    }
    return totals;
  });
}

// `cycleStart` is the key the alerts are filed under; the correction carries its own optional key,
// and the two are not compared here.
void PlanHistory::addCorrection(const std::string& planID, const PlanCorrection& correction,
                                const std::set<PlanAlertKind>& markingAlerts, const std::string& cycleStart) {
  store_.withConnection([&](SqliteConnection& db) {
    db.transaction([&] {
      insertCorrection(db, planID, correction);
      insertAlerts(db, planID, cycleStart, markingAlerts);
    });
  });
}

std::optional<PlanCorrection> PlanHistory::latestCorrection(const std::string& planID) {
  return store_.withConnection([&](SqliteConnection& db) -> std::optional<PlanCorrection> {
    // For corrections with the same time, the higher rowid, normally the later insert, wins.
    SqliteStatement query(db,
                          "SELECT at, used_bytes, counted_bytes, cycle_start FROM plan_corrections WHERE plan_id = ?1\n"
                          "ORDER BY at DESC, rowid DESC LIMIT 1");
    query.bind(1, planID);
    if (!query.step()) return std::nullopt;
    return PlanCorrection(Date(query.real(0)), query.count(1), query.count(2), query.text(3));
  });
}

std::optional<DishCursor> PlanHistory::dishCursor(const std::string& dishID) {
  return store_.withConnection([&](SqliteConnection& db) { return readDishCursor(db, dishID); });
}

// The check on the cursor keeps a stretch of dish traffic from being counted twice. If two readers
// both start from counter 1000 and the first stores 1500, the second finds 1500 where it expects
// 1000, writes nothing and gets false.
bool PlanHistory::commitDishRead(const std::string& planID, const std::map<std::string, std::uint64_t>& bytesByDay,
                                 const std::vector<DateInterval>& gaps, const DishCursor& cursor,
                                 const std::optional<DishCursor>& expecting) {
  return store_.withConnection([&](SqliteConnection& db) {
    bool committed = false;
    db.transaction([&] {
      // Read inside the transaction, so that no other write can come between this comparison and
      // the updates below.
      const std::optional<DishCursor> current = readDishCursor(db, cursor.dishID);
      std::optional<DishCursor> expected = expecting;
      // Compare in the form the table holds: the counter limited to what SQLite stores.
      if (expected) expected->counter = std::min(expected->counter, kMaxStoredCount);
      // Leaves only the inner lambda: the transaction ends with nothing written and `committed`
      // still false.
      if (current != expected) return;
      // Dish traffic goes into the total column only; the 0 leaves mac_bytes as it was.
      for (const auto& [day, bytes] : bytesByDay) upsertPlanDay(db, planID, day, 0, bytes);
      for (const DateInterval& gap : gaps) {
        SqliteStatement statement(db, kInsertGap);
        statement.bind(1, planID).bindReal(2, gap.start.seconds).bindReal(3, gap.end.seconds).run();
      }
      // The cursor moves in the same transaction as the bytes it accounts for. Stored apart, a
      // failure between the two would lose those bytes or count them again.
      SqliteStatement statement(db, kUpsertCursor);
      statement.bind(1, cursor.dishID).bindCount(2, cursor.counter).bindReal(3, cursor.readAt.seconds).run();
      committed = true;
    });
    return committed;
  });
}

std::set<PlanAlertKind> PlanHistory::firedPlanAlerts(const std::string& planID, const std::string& cycleStart) {
  return store_.withConnection([&](SqliteConnection& db) {
    SqliteStatement query(db, "SELECT kind FROM plan_alerts WHERE plan_id = ?1 AND cycle_start = ?2");
    query.bind(1, planID).bind(2, cycleStart);
    std::set<PlanAlertKind> kinds;
    while (query.step()) {
      if (auto raw = query.text(0)) {
        // Text that is not a valid kind, such as "075" or "101", is passed over and does not fail
        // the read.
        if (auto kind = planAlertKind(*raw)) kinds.insert(*kind);
      }
    }
    return kinds;
  });
}

void PlanHistory::markPlanAlerts(const std::string& planID, const std::string& cycleStart,
                                 const std::set<PlanAlertKind>& kinds) {
  store_.withConnection([&](SqliteConnection& db) {
    if (kinds.empty()) return;
    db.transaction([&] { insertAlerts(db, planID, cycleStart, kinds); });
  });
}

std::optional<PlanCycleRecord> PlanHistory::planCycle(const std::string& planID) {
  return store_.withConnection([&](SqliteConnection& db) -> std::optional<PlanCycleRecord> {
    SqliteStatement query(db, "SELECT cycle_start, start_at, end_at, tz FROM plan_cycles WHERE plan_id = ?1");
    query.bind(1, planID);
    while (query.step()) {
      auto cycleStart = query.text(0);
      auto zone = query.text(3);
      // Without its key or zone a record is unusable, so the plan is answered as having no stored
      // cycle.
      if (!cycleStart || !zone) continue;
      const Date start(query.real(1));
      // Keeps end from preceding start; a reversed row becomes an empty cycle that contains no
      // date.
      const Date end(std::max(query.real(1), query.real(2)));
      return PlanCycleRecord(PlanCycle(start, end), std::move(*cycleStart), std::move(*zone));
    }
    return std::nullopt;
  });
}

void PlanHistory::setPlanCycle(const std::string& planID, const PlanCycleRecord& record,
                               const std::optional<PlanCarry>& carrying) {
  store_.withConnection([&](SqliteConnection& db) {
    db.transaction([&] {
      // The carried kinds are filed under the new cycle's key, in the transaction that stores the
      // cycle, so the new cycle is never stored without the marks that keep those alerts from
      // firing again.
      if (carrying) {
        insertCorrection(db, planID, carrying->correction);
        insertAlerts(db, planID, record.cycleStart, carrying->kinds);
      }
      SqliteStatement statement(db, kUpsertCycle);
      statement.bind(1, planID).bind(2, record.cycleStart).bindReal(3, record.cycle.start.seconds);
      statement.bindReal(4, record.cycle.end.seconds).bind(5, record.timeZoneID).run();
    });
  });
}

std::vector<DateInterval> PlanHistory::planGaps(const std::string& planID, Date endingAfter) {
  return store_.withConnection([&](SqliteConnection& db) {
    SqliteStatement query(db, "SELECT start, end FROM plan_gaps WHERE plan_id = ?1 AND end > ?2 ORDER BY start, end");
    query.bind(1, planID).bindReal(2, endingAfter.seconds);
    std::vector<DateInterval> gaps;
    while (query.step()) {
      const double start = query.real(0);
      // As with cycles, a stored end before the start is raised to it, so no interval has a
      // negative length.
      gaps.push_back(DateInterval{Date(start), Date(std::max(start, query.real(1)))});
    }
    return gaps;
  });
}

void PlanHistory::prunePlanHistory(Date before, const Calendar& calendar) {
  // Day rows are cut by key, the others by exact time. For 5 March 14:00, a correction made at
  // 13:00 that day goes, while the whole day row "2025-03-05" stays.
  const std::string key = PlanDay::key(before, PlanDay::calendar(calendar));
  store_.withConnection([&](SqliteConnection& db) {
    db.transaction([&] {
      SqliteStatement gaps(db, "DELETE FROM plan_gaps WHERE end < ?1");
      gaps.bindReal(1, before.seconds).run();
      SqliteStatement corrections(db, "DELETE FROM plan_corrections WHERE at < ?1");
      corrections.bindReal(1, before.seconds).run();
      SqliteStatement days(db, "DELETE FROM plan_days WHERE day < ?1");
      days.bind(1, key).run();
      // Judged by the cycle's first day alone: a cycle that began before the cutoff day loses its
      // marks even if it ends later.
      SqliteStatement alerts(db, "DELETE FROM plan_alerts WHERE cycle_start < ?1");
      alerts.bind(1, key).run();
      if (hasPlanAppDays(db)) {
        SqliteStatement appDays(db, "DELETE FROM plan_app_days WHERE day < ?1");
        appDays.bind(1, key).run();
      }
    });
  });
}

}  // namespace vantry
