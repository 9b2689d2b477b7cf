/*
 * Sums traffic per application, host, clock hour and flag in memory, then moves it in batches into
 * a bounded SQLite table. Deltas gather in waiting_, while arrivals_ holds pointers to the same
 * keys in order of arrival; the two must change together. write() takes a batch from the front of
 * arrivals_, stores it in one transaction and forgets it only after the commit, so a row is either
 * waiting or stored. Of the two queries, destinations() reads the table alone and busiest() adds
 * what still waits.
 */
#include "store/DestinationHistory.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>

#include "store/SqliteConnection.hpp"
#include "store/UsageStore.hpp"
#include "support/Saturating.hpp"

namespace vantry {
namespace {

// The primary key is also the conflict target of kInsertRow, so the two must name the same
// columns. A database that already has the table does not run this text, so a column added here
// would not reach it.
constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS destinations(\n"
    "    app_id TEXT NOT NULL, hour INTEGER NOT NULL, restricted INTEGER NOT NULL, host TEXT NOT NULL,\n"
    "    bytes_in INTEGER NOT NULL, bytes_out INTEGER NOT NULL,\n"
    "    PRIMARY KEY(app_id, hour, restricted, host))";
// The primary key starts with app_id and so cannot serve a range of hours across all applications,
// which prune() and an unfiltered destinations() ask for.
constexpr const char* kCreateIndex = "CREATE INDEX IF NOT EXISTS destinations_hour ON destinations(hour)";

// Changes nothing when the row is missing; write() reads that from the change count.
constexpr const char* kAddToRow =
    "UPDATE destinations SET bytes_in = bytes_in + ?5, bytes_out = bytes_out + ?6\n"
    "WHERE app_id = ?1 AND hour = ?2 AND restricted = ?3 AND host = ?4";
// Adds to the row if it exists. The "" row needs this, since it is written without a look whether
// it is there.
constexpr const char* kInsertRow =
    "INSERT INTO destinations(app_id, hour, restricted, host, bytes_in, bytes_out) VALUES(?1, ?2, ?3, ?4, ?5, ?6)\n"
    "ON CONFLICT(app_id, hour, restricted, host) DO UPDATE SET\n"
    "    bytes_in = bytes_in + excluded.bytes_in, bytes_out = bytes_out + excluded.bytes_out";
// The "" row is left out, so it takes none of the perHour_ places.
constexpr const char* kCountRows =
    "SELECT COUNT(*) FROM destinations WHERE app_id = ?1 AND hour = ?2 AND restricted = ?3 AND host <> ''";
// Among rows of equal size the host that sorts last is chosen, so the choice does not depend on
// storage order.
constexpr const char* kSmallestRow =
    "SELECT host, bytes_in, bytes_out FROM destinations\n"
    "WHERE app_id = ?1 AND hour = ?2 AND restricted = ?3 AND host <> ''\n"
    "ORDER BY bytes_in + bytes_out, host DESC LIMIT 1";
constexpr const char* kDeleteRow =
    "DELETE FROM destinations WHERE app_id = ?1 AND hour = ?2 AND restricted = ?3 AND host = ?4";

// Rounds down to the start of the hour: 7384.5 gives 2 * 3600 = 7200. The floor matters below
// zero, where -1 gives -3600 and a plain cast would give 0.
std::int64_t hourKey(Date at) { return static_cast<std::int64_t>(std::floor(at.seconds / 3600.0)) * 3600; }

// Preparing a statement on a missing table throws, so the readers, prune() and clear() ask this
// first.
bool hasTable(SqliteConnection& db) {
  SqliteStatement query(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'destinations'");
  return query.step();
}

// Serves both kAddToRow and kInsertRow, which therefore have to number their six parameters alike.
void addTo(SqliteConnection& db, const char* sql, const std::string& appID, std::int64_t hour, bool restricted,
           const std::string& host, std::uint64_t bytesIn, std::uint64_t bytesOut) {
  SqliteStatement statement(db, sql, StatementReuse::cached);
  statement.bind(1, appID).bindInteger(2, hour).bindInteger(3, restricted ? 1 : 0).bind(4, host);
  statement.bindCount(5, bytesIn).bindCount(6, bytesOut).run();
}

}  // namespace

DestinationHistory::DestinationHistory(UsageStore& store, std::size_t perHour)
    : store_(store), perHour_(perHour == 0 ? 1 : perHour) {
  store_.withConnection([&](SqliteConnection& db) {
    if (hasTable(db)) return;
    // A read-only look at a file without the table simply finds no rows.
    if (sqlite3_db_readonly(db.handle(), "main") == 1) return;
    // Both or neither: if the table were left without its index, the check above would find the
    // table next time and the index would never be made.
    db.transaction([&] {
      db.execute(kCreateTable);
      db.execute(kCreateIndex);
    });
  });
}

DestinationHistory::~DestinationHistory() {
  try {
    flush();
  } catch (const UsageStoreError&) {
    // Nothing to tell it to: the bytes stay in the hourly usage all the same.
  }
}

// A stored Key is turned into a KeyView before hashing, so a lookup by view finds it. The flag
// becomes the lowest bit, so the two flags of one destination never share a hash.
std::size_t DestinationHistory::KeyHash::operator()(KeyView key) const noexcept {
  std::size_t hash = std::hash<std::string_view>()(key.appID);
  hash = hash * 31 + std::hash<std::string_view>()(key.host);
  hash = hash * 31 + std::hash<std::int64_t>()(key.hour);
  return hash * 2 + (key.restricted ? 1 : 0);
}

void DestinationHistory::add(const std::vector<DestinationDelta>& deltas, Date at, bool restricted) {
  const std::int64_t hour = hourKey(at);
  for (const DestinationDelta& delta : deltas) {
    auto entry = waiting_.find(KeyView(delta.appID, delta.host, hour, restricted));
    if (entry == waiting_.end()) {
      entry = waiting_.emplace(Key{delta.appID, delta.host, hour, restricted}, Waiting{}).first;
      // Only a new key is queued. A delta for a key already waiting is summed into its entry and
      // keeps the earlier place in the queue.
      arrivals_.push_back(&entry->first);
    }
    entry->second.bytesIn = saturatingAdd(entry->second.bytesIn, delta.bytesIn);
    entry->second.bytesOut = saturatingAdd(entry->second.bytesOut, delta.bytesOut);
  }
  // By now all deltas are in waiting_. If this throws, the caller must not add them again, or they
  // would count twice.
  write(kRowsPerWrite);
}

void DestinationHistory::flush() { write(waiting_.size()); }

void DestinationHistory::write(std::size_t limit) {
  const std::size_t count = std::min(limit, arrivals_.size());
  if (count == 0) return;
  std::vector<WaitingRows::iterator> batch;
  batch.reserve(count);
  // The loop only collects iterators, and nothing is inserted before they are used, so they stay
  // valid through the transaction.
  for (std::size_t n = 0; n < count; ++n) batch.push_back(waiting_.find(KeyView(*arrivals_[n])));
  store_.withConnection([&](SqliteConnection& db) {
    db.transaction([&] {
      for (const auto& entry : batch) {
        const Key& key = entry->first;
        const Waiting& bytes = entry->second;
        addTo(db, kAddToRow, key.appID, key.hour, key.restricted, key.host, bytes.bytesIn, bytes.bytesOut);
        // A host that already has its row just grows, even when the hour is full. This must
        // directly follow the update, as the next change to the database would replace the count.
        if (sqlite3_changes(db.handle()) > 0) continue;
        std::size_t kept = 0;
        {
          SqliteStatement count(db, kCountRows, StatementReuse::cached);
          count.bind(1, key.appID).bindInteger(2, key.hour).bindInteger(3, key.restricted ? 1 : 0);
          if (count.step()) kept = static_cast<std::size_t>(count.count(0));
        }
        if (kept < perHour_) {
          addTo(db, kInsertRow, key.appID, key.hour, key.restricted, key.host, bytes.bytesIn, bytes.bytesOut);
          continue;
        }
        // Full: a newcomer larger than the smallest kept destination takes its place, and
        // the smallest one's bytes go to "other"; a smaller one goes to "other" itself.
        std::string smallest;
        std::uint64_t smallestIn = 0, smallestOut = 0;
        {
          SqliteStatement query(db, kSmallestRow, StatementReuse::cached);
          query.bind(1, key.appID).bindInteger(2, key.hour).bindInteger(3, key.restricted ? 1 : 0);
          if (query.step()) {
            smallest = query.text(0).value_or("");
            smallestIn = query.count(1);
            smallestOut = query.count(2);
          }
        }
        const std::uint64_t newcomer = saturatingAdd(bytes.bytesIn, bytes.bytesOut);
        // With the hour full and a smallest row of 300 bytes, a newcomer of 500 takes its place
        // and the 300 move to ""; a newcomer of 300 goes to "" itself, since a tie keeps the
        // stored row. Either way the hour's total is unchanged. A displaced host that returns
        // starts again as a newcomer, so its row may show less than its whole traffic.
        if (!smallest.empty() && newcomer > saturatingAdd(smallestIn, smallestOut)) {
          SqliteStatement remove(db, kDeleteRow, StatementReuse::cached);
          remove.bind(1, key.appID).bindInteger(2, key.hour).bindInteger(3, key.restricted ? 1 : 0).bind(4, smallest).run();
          addTo(db, kInsertRow, key.appID, key.hour, key.restricted, "", smallestIn, smallestOut);
          addTo(db, kInsertRow, key.appID, key.hour, key.restricted, key.host, bytes.bytesIn, bytes.bytesOut);
        } else {
          addTo(db, kInsertRow, key.appID, key.hour, key.restricted, "", bytes.bytesIn, bytes.bytesOut);
        }
      }
    });
  });
  // Written: they wait no longer (a failure above leaves every one waiting).
  arrivals_.erase(arrivals_.begin(), arrivals_.begin() + static_cast<std::ptrdiff_t>(count));
  // Erasing one entry leaves the iterators to the others valid. The pointers in arrivals_ went
  // first, so none is left to a key that is gone.
  for (const auto& entry : batch) waiting_.erase(entry);
}

std::vector<DestinationRecord> DestinationHistory::destinations(Date from, Date until,
                                                                const std::optional<std::string>& appID) {
  return store_.withConnection([&](SqliteConnection& db) {
    std::vector<DestinationRecord> records;
    if (!hasTable(db)) return records;
    // The upper bound is bound rounded up to a whole second: an `until` of 7200.5 becomes 7201 and
    // takes in hour 7200, while 7200 exactly leaves it out.
    std::string sql =
        "SELECT app_id, hour, restricted, host, bytes_in, bytes_out FROM destinations WHERE hour >= ?1 AND hour < ?2";
    if (appID) sql += " AND app_id = ?3";
    sql += " ORDER BY hour, app_id, restricted, host";
    SqliteStatement query(db, sql);
    // The hours holding a moment of [from, until): from the hour of `from` to before `until`.
    query.bindInteger(1, hourKey(from)).bindInteger(2, static_cast<std::int64_t>(std::ceil(until.seconds)));
    if (appID) query.bind(3, *appID);
    while (query.step()) {
      records.push_back({query.text(0).value_or(""), Date(static_cast<double>(query.integer(1))), query.integer(2) != 0,
                         query.text(3).value_or(""), query.count(4), query.count(5)});
    }
    return records;
  });
}

std::vector<std::pair<std::string, std::uint64_t>> DestinationHistory::busiest(Date from, Date until,
                                                                               const std::string& appID,
                                                                               std::size_t count) {
  // Sums both flags of a host together. The map's order by host also settles ties, because the
  // sort below is stable.
  std::map<std::string, std::uint64_t> sums;
  for (const DestinationRecord& record : destinations(from, until, appID)) {
    std::uint64_t& sum = sums[record.host];
    sum = saturatingAdd(sum, saturatingAdd(record.bytesIn, record.bytesOut));
  }
  const std::int64_t first = hourKey(from);
  for (const auto& [key, bytes] : waiting_) {
    // The same hours as destinations() selects. A row leaves waiting_ once it is stored, so no
    // bytes are counted twice.
    if (key.appID != appID || key.hour < first || static_cast<double>(key.hour) >= until.seconds) continue;
    std::uint64_t& sum = sums[key.host];
    sum = saturatingAdd(sum, saturatingAdd(bytes.bytesIn, bytes.bytesOut));
  }
  std::vector<std::pair<std::string, std::uint64_t>> ranked(sums.begin(), sums.end());
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  if (ranked.size() > count) ranked.resize(count);
  return ranked;
}

void DestinationHistory::prune(Date olderThan) {
  // Has to come before the erase from waiting_: this test reads the keys through pointers that the
  // erase would leave dangling.
  std::erase_if(arrivals_, [&](const Key* key) { return key->hour < hourKey(olderThan); });
  std::erase_if(waiting_, [&](const auto& entry) { return entry.first.hour < hourKey(olderThan); });
  store_.withConnection([&](SqliteConnection& db) {
    if (!hasTable(db)) return;
    SqliteStatement statement(db, "DELETE FROM destinations WHERE hour < ?1");
    statement.bindInteger(1, hourKey(olderThan)).run();
  });
}

void DestinationHistory::clear() {
  // The waiting rows go too, or the next write() would put traffic from before the clearing back
  // into the table.
  arrivals_.clear();
  waiting_.clear();
  store_.withConnection([&](SqliteConnection& db) {
    if (!hasTable(db)) return;
    db.execute("DELETE FROM destinations");
  });
}

}  // namespace vantry
