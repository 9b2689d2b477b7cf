#include "store/StoreRecovery.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <limits>
#include <set>
#include <system_error>

#include "store/SqliteConnection.hpp"
#include "store/UsageDays.hpp"
#include "support/AtomicFile.hpp"

namespace vantry::StoreRecovery {

namespace {

namespace fs = std::filesystem;

constexpr const char* kDamagedInfix = ".damaged-";
constexpr const char* kRecoveredSuffix = ".recovered";
const char* const kCompanions[] = {"-wal", "-shm"};

fs::path withSuffix(const fs::path& path, const std::string& suffix) { return fs::path(path.string() + suffix); }

std::string utcStamp(Date now) {
  const std::time_t seconds = static_cast<std::time_t>(now.seconds);
  std::tm parts{};
  ::gmtime_r(&seconds, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
  return text;
}

std::vector<std::string> columnsOf(SqliteConnection& connection, const std::string& table) {
  std::vector<std::string> columns;
  SqliteStatement info(connection, "SELECT name FROM pragma_table_info(?1)");
  info.bind(1, table);
  while (info.step()) {
    if (auto name = info.text(0)) columns.push_back(*name);
  }
  return columns;
}

std::string quoted(const std::string& name) {
  std::string text = "\"";
  for (char c : name) text += c == '"' ? std::string("\"\"") : std::string(1, c);
  return text + "\"";
}

// How a recovered row joins the rows already there.
std::string insertFor(const std::string& table, const std::vector<std::string>& columns) {
  std::string names, values;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    names += (i ? ", " : "") + quoted(columns[i]);
    values += (i ? ", ?" : "?") + std::to_string(i + 1);
  }
  const std::string insert = "INSERT INTO " + quoted(table) + "(" + names + ") VALUES(" + values + ")";
  const std::set<std::string> have(columns.begin(), columns.end());
  if (table == "usage" && have.contains("bytes_in") && have.contains("bytes_out")) {
    return insert + " ON CONFLICT(app_id, hour, restricted) DO UPDATE SET bytes_in = bytes_in + excluded.bytes_in, "
                    "bytes_out = bytes_out + excluded.bytes_out";
  }
  if (table == "apps" && have.contains("path")) {
    return insert + " ON CONFLICT(app_id) DO UPDATE SET path = COALESCE(apps.path, excluded.path)";
  }
  return "INSERT OR IGNORE INTO " + quoted(table) + "(" + names + ") VALUES(" + values + ")";
}

// Reads the rows of `table` in rowid order, handing each to `take`. A read that fails on
// a damaged page is retried past it: probes further and further on find the next part
// that reads, then a search between the last failing and the first good probe finds
// where that part begins, so little that can be read is skipped.
void readRows(sqlite3* source, const std::string& table, const std::vector<std::string>& columns,
              const std::function<void(sqlite3_stmt*)>& take, std::uint64_t& stretches) {
  std::string names;
  for (std::size_t i = 0; i < columns.size(); ++i) names += (i ? ", " : "") + quoted(columns[i]);
  const std::string sql = "SELECT rowid, " + names + " FROM " + quoted(table) + " WHERE rowid > ?1 ORDER BY rowid";
  // Reads from `after` on; the last rowid read, and whether it ended on damage.
  auto readFrom = [&](std::int64_t after, bool keep, std::int64_t& last) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(source, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      sqlite3_finalize(statement);
      return false;
    }
    sqlite3_bind_int64(statement, 1, after);
    int result = SQLITE_ROW;
    bool any = false;
    while ((result = sqlite3_step(statement)) == SQLITE_ROW) {
      last = sqlite3_column_int64(statement, 0);
      any = true;
      if (!keep) break;
      take(statement);
    }
    sqlite3_finalize(statement);
    return result == SQLITE_DONE || (!keep && any);
  };
  constexpr std::int64_t kLowest = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kHighest = std::numeric_limits<std::int64_t>::max();
  std::int64_t last = kLowest;
  while (true) {
    const std::int64_t from = last;
    if (readFrom(last, true, last)) return;  // read to the end
    ++stretches;
    if (last == from && from < kHighest) ++last;  // never the same failing read twice
    // Probe forward from the damage until a read gets at least one row past it.
    std::int64_t bad = last, good = 0;
    bool found = false;
    for (std::int64_t step = 1; !found && bad < kHighest; step = step > kHighest / 2 ? kHighest : step * 2) {
      const std::int64_t probe = bad > kHighest - step ? kHighest : bad + step;
      std::int64_t first = probe;
      if (readFrom(probe, false, first)) {
        good = probe;
        found = true;
      } else {
        bad = probe;
      }
      if (probe == kHighest) break;
    }
    if (!found) return;  // nothing readable after the damage
    while (good - bad > 1) {
      const std::int64_t middle = bad + (good - bad) / 2;
      std::int64_t first = middle;
      if (readFrom(middle, false, first)) {
        good = middle;
      } else {
        bad = middle;
      }
    }
    last = good;
  }
}

}  // namespace

bool isDamage(int code) {
  const int primary = code & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

std::optional<std::string> damage(const fs::path& database) {
  std::error_code ignored;
  if (!fs::exists(database, ignored)) return std::nullopt;
  try {
    SqliteConnection connection(database, SqliteAccess::readOnly);
    sqlite3_stmt* statement = nullptr;
    int result = sqlite3_prepare_v2(connection.handle(), "PRAGMA quick_check(1)", -1, &statement, nullptr);
    std::optional<std::string> problem;
    if (result == SQLITE_OK && (result = sqlite3_step(statement)) == SQLITE_ROW) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
      if (!text || std::string(text) != "ok") problem = text ? std::string(text) : std::string("damaged");
    } else if (isDamage(result) || isDamage(sqlite3_errcode(connection.handle()))) {
      problem = sqlite3_errmsg(connection.handle());
    }
    sqlite3_finalize(statement);
    return problem;
  } catch (const UsageStoreError& error) {
    if (isDamage(error.code())) return error.message();
    return std::nullopt;  // not damage: opening it for real says what is wrong
  }
}

fs::path setAside(const fs::path& database, Date now) {
  const std::string base = database.string() + kDamagedInfix + utcStamp(now);
  fs::path kept = base;
  for (int n = 2; fs::exists(kept) || fs::exists(withSuffix(kept, kCompanions[0])); ++n) {
    kept = base + "-" + std::to_string(n);
  }
  // The write-ahead log goes with the file it belongs to; the database goes last, so a
  // failure half-way leaves it where the store looks for it.
  for (const char* companion : kCompanions) {
    std::error_code error;
    if (fs::exists(withSuffix(database, companion), error)) fs::rename(withSuffix(database, companion), withSuffix(kept, companion));
  }
  fs::rename(database, kept);
  return kept;
}

std::vector<fs::path> unrecovered(const fs::path& database) {
  std::vector<fs::path> kept;
  std::error_code error;
  const std::string prefix = database.filename().string() + kDamagedInfix;
  for (const auto& entry : fs::directory_iterator(database.parent_path(), error)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix) || name.ends_with("-wal") || name.ends_with("-shm") ||
        name.ends_with(kRecoveredSuffix)) {
      continue;
    }
    if (!fs::exists(withSuffix(entry.path(), kRecoveredSuffix))) kept.push_back(entry.path());
  }
  // The dated names sort in time order.
  std::sort(kept.begin(), kept.end());
  return kept;
}

Recovered recover(const fs::path& damaged, const fs::path& database) {
  // The kept file stays as it was: SQLite reads a copy, which may replay its log.
  const fs::path work = withSuffix(database, ".recovering");
  for (const char* companion : {"", "-wal", "-shm"}) fs::remove(withSuffix(work, companion));
  fs::copy_file(damaged, work);
  if (fs::exists(withSuffix(damaged, "-wal"))) fs::copy_file(withSuffix(damaged, "-wal"), withSuffix(work, "-wal"));
  struct RemoveWork {
    fs::path path;
    ~RemoveWork() {
      std::error_code ignored;
      for (const char* companion : {"", "-wal", "-shm"}) fs::remove(withSuffix(path, companion), ignored);
    }
  } removeWork{work};

  Recovered recovered;
  sqlite3* source = nullptr;
  if (sqlite3_open_v2(work.c_str(), &source, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close(source);
    source = nullptr;
  }
  std::vector<std::string> tables;
  if (source) {
    sqlite3_stmt* list = nullptr;
    if (sqlite3_prepare_v2(source, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'", -1,
                           &list, nullptr) == SQLITE_OK) {
      while (sqlite3_step(list) == SQLITE_ROW) {
        if (const auto* name = sqlite3_column_text(list, 0)) tables.emplace_back(reinterpret_cast<const char*>(name));
      }
    }
    sqlite3_finalize(list);
  }

  SqliteConnection target(database);
  target.execute("PRAGMA busy_timeout=2000");
  for (const std::string& table : tables) {
    // The daily sums follow from the hourly rows copied: their triggers keep them.
    if (UsageDays::isDerivedTable(table)) continue;
    // Only what both files have: the fresh store's schema is the one kept.
    const std::vector<std::string> wanted = columnsOf(target, table);
    std::vector<std::string> columns;
    sqlite3_stmt* probe = nullptr;
    for (const std::string& column : wanted) {
      const std::string sql = "SELECT " + quoted(column) + " FROM " + quoted(table) + " LIMIT 0";
      if (sqlite3_prepare_v2(source, sql.c_str(), -1, &probe, nullptr) == SQLITE_OK) columns.push_back(column);
      sqlite3_finalize(probe);
      probe = nullptr;
    }
    if (columns.empty()) continue;
    const std::string insert = insertFor(table, columns);
    std::uint64_t& copied = recovered.rowsByTable[table];
    target.transaction([&] {
      sqlite3_stmt* raw = nullptr;
      if (sqlite3_prepare_v2(target.handle(), insert.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
        sqlite3_finalize(raw);
        throw target.error(sqlite3_errcode(target.handle()));
      }
      struct Finalize {
        sqlite3_stmt* statement;
        ~Finalize() { sqlite3_finalize(statement); }
      } finalize{raw};
      readRows(source, table, columns, [&](sqlite3_stmt* row) {
        // Values are copied as they are, whatever their type.
        for (std::size_t i = 0; i < columns.size(); ++i) {
          sqlite3_bind_value(raw, static_cast<int>(i + 1), sqlite3_column_value(row, static_cast<int>(i + 1)));
        }
        const int result = sqlite3_step(raw);
        sqlite3_reset(raw);
        sqlite3_clear_bindings(raw);
        if (result != SQLITE_DONE) throw target.error(result);
        ++copied;
      }, recovered.unreadableStretches);
    });
  }
  sqlite3_close(source);

  std::string note = "recovered into " + database.string() + "\n";
  for (const auto& [table, rows] : recovered.rowsByTable) note += table + " " + std::to_string(rows) + "\n";
  writeFileAtomically(withSuffix(damaged, kRecoveredSuffix), note);
  return recovered;
}

}  // namespace vantry::StoreRecovery
