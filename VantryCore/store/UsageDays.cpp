#include "store/UsageDays.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>

namespace vantry {

namespace {

// The recorded day of an hourly row's hour, as SQL: the span holding it, or the hour
// itself for an hour outside every span (it is then summed on its own).
std::string dayOf(std::string_view hour) {
  const std::string h(hour);
  return "COALESCE((SELECT CASE WHEN end > " + h + " THEN day END FROM usage_day_spans WHERE day <= " + h +
         " ORDER BY day DESC LIMIT 1), " + h + ")";
}

std::string addTo(std::string_view row) {
  const std::string r(row);
  return "INSERT INTO usage_days(day, app_id, restricted, bytes_in, bytes_out, hours)\n"
         "    VALUES(" + dayOf(r + ".hour") + ", " + r + ".app_id, " + r + ".restricted, " + r + ".bytes_in, " + r +
         ".bytes_out, 1)\n"
         "    ON CONFLICT(day, app_id, restricted) DO UPDATE SET bytes_in = bytes_in + excluded.bytes_in,\n"
         "        bytes_out = bytes_out + excluded.bytes_out, hours = hours + 1;\n";
}

std::string takeFrom(std::string_view row) {
  const std::string r(row);
  const std::string key = "day = " + dayOf(r + ".hour") + " AND app_id = " + r + ".app_id AND restricted = " + r +
                          ".restricted";
  return "UPDATE usage_days SET bytes_in = bytes_in - " + r + ".bytes_in, bytes_out = bytes_out - " + r +
         ".bytes_out, hours = hours - 1 WHERE " + key + ";\n" +
         "DELETE FROM usage_days WHERE " + key + " AND hours <= 0;\n";
}

std::vector<std::string> schema() {
  const std::string sameKey = "OLD.app_id IS NEW.app_id AND OLD.hour IS NEW.hour AND OLD.restricted IS NEW.restricted";
  return {
      "CREATE TABLE IF NOT EXISTS usage_day_zone(zone TEXT NOT NULL)",
      "CREATE TABLE IF NOT EXISTS usage_day_spans(day INTEGER PRIMARY KEY, end INTEGER NOT NULL)",
      "CREATE TABLE IF NOT EXISTS usage_days(day INTEGER NOT NULL, app_id TEXT NOT NULL, restricted INTEGER NOT NULL, "
      "bytes_in INTEGER NOT NULL, bytes_out INTEGER NOT NULL, hours INTEGER NOT NULL, "
      "PRIMARY KEY(day, app_id, restricted)) WITHOUT ROWID",
      "CREATE TRIGGER IF NOT EXISTS usage_days_insert AFTER INSERT ON usage BEGIN\n" + addTo("NEW") + "END",
      "CREATE TRIGGER IF NOT EXISTS usage_days_delete AFTER DELETE ON usage BEGIN\n" + takeFrom("OLD") + "END",
      // The store's own upserts only change the bytes of a row: one update of its day.
      "CREATE TRIGGER IF NOT EXISTS usage_days_update AFTER UPDATE ON usage WHEN " + sameKey + " BEGIN\n" +
          "UPDATE usage_days SET bytes_in = bytes_in + (NEW.bytes_in - OLD.bytes_in),\n"
          "    bytes_out = bytes_out + (NEW.bytes_out - OLD.bytes_out)\n"
          "    WHERE day = " + dayOf("NEW.hour") + " AND app_id = NEW.app_id AND restricted = NEW.restricted;\n"
          "END",
      // A row moved to another hour, application or flag leaves its old day for its new one.
      "CREATE TRIGGER IF NOT EXISTS usage_days_move AFTER UPDATE ON usage WHEN NOT (" + sameKey + ") BEGIN\n" +
          takeFrom("OLD") + addTo("NEW") + "END",
  };
}

constexpr const char* kSchemaNames[] = {"usage_day_zone",   "usage_day_spans",  "usage_days",      "usage_days_insert",
                                        "usage_days_delete", "usage_days_update", "usage_days_move"};

constexpr double kHour = 3600;
// New days are laid out this far past the hour being written, so that a running store
// extends its days about once a month.
constexpr std::int64_t kDaysAhead = 40 * 86400;
// Days are laid out over at most this stretch; hours beyond it are summed one by one.
constexpr std::int64_t kMostCovered = 4000LL * 86400;
// Hours laid out into days at all: from 1970 to the year 3000.
constexpr std::int64_t kLastPlausibleHour = 32503680000LL;

std::int64_t ceilHour(Date date) { return static_cast<std::int64_t>(std::ceil(date.seconds / kHour)) * 3600; }

// The local day holding `hour`: from the first hour at or after its midnight to the first
// hour at or after the next midnight (a midnight off the hour belongs to the day it starts).
UsageDaySpan spanOf(const Calendar& calendar, std::int64_t hour) {
  const Date midnight = calendar.startOfDay(Date(static_cast<double>(hour)));
  // Every day lasts less than 36 hours, so this lands in the next day whatever daylight
  // saving does; a skipped day is simply not there.
  const Date next = calendar.startOfDay(midnight + 36 * kHour);
  UsageDaySpan span{ceilHour(midnight), ceilHour(next)};
  if (span.day > hour) span.day = hour - hour % 3600;  // only for an hour off the clock hour
  if (span.end <= hour) span.end = span.day + 3600;
  return span;
}

bool complete(SqliteConnection& db) {
  SqliteStatement query(db, "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('usage_day_zone', 'usage_day_spans', "
                            "'usage_days', 'usage_days_insert', 'usage_days_delete', 'usage_days_update', "
                            "'usage_days_move')");
  return query.step() && query.integer(0) == static_cast<std::int64_t>(std::size(kSchemaNames));
}

std::optional<std::string> recordedZone(SqliteConnection& db) {
  SqliteStatement query(db, "SELECT zone FROM usage_day_zone LIMIT 1");
  if (!query.step()) return std::nullopt;
  return query.text(0);
}

// Whether every hourly row is summed once: a writer that bypassed the triggers leaves the
// counts apart.
bool inStep(SqliteConnection& db) {
  SqliteStatement query(db, "SELECT (SELECT COUNT(*) FROM usage) = (SELECT COALESCE(SUM(hours), 0) FROM usage_days)");
  return query.step() && query.integer(0) == 1;
}

std::optional<UsageDaySpan> readCoverage(SqliteConnection& db) {
  SqliteStatement first(db, "SELECT day FROM usage_day_spans ORDER BY day LIMIT 1");
  if (!first.step()) return std::nullopt;
  const std::int64_t day = first.integer(0);
  SqliteStatement last(db, "SELECT end FROM usage_day_spans ORDER BY day DESC LIMIT 1");
  if (!last.step()) return std::nullopt;
  return UsageDaySpan{day, last.integer(0)};
}

// Lays out the days from the one holding `from` while they start before `until`. When
// `until` is the first day already laid out, the last new day ends there, so that the
// days never overlap. Returns the spans added.
enum class Meeting { open, existingDay };
std::vector<UsageDaySpan> addSpans(SqliteConnection& db, const Calendar& calendar, std::int64_t from,
                                   std::int64_t until, Meeting meeting) {
  std::vector<UsageDaySpan> added;
  UsageDaySpan span = spanOf(calendar, from);
  while (span.day < until) {
    if (meeting == Meeting::existingDay) span.end = std::min(span.end, until);
    SqliteStatement insert(db, "INSERT OR IGNORE INTO usage_day_spans(day, end) VALUES(?1, ?2)",
                           StatementReuse::cached);
    insert.bindInteger(1, span.day).bindInteger(2, span.end).run();
    added.push_back(span);
    const UsageDaySpan next = spanOf(calendar, span.end);
    if (next.day < span.end) break;  // a calendar that does not advance
    span = next;
  }
  return added;
}

bool isOverflow(const UsageStoreError& error) { return error.message().find("overflow") != std::string::npos; }

// Sums the hourly rows of [day, end) into one row per application and flag keyed `day`.
void sumInto(SqliteConnection& db, const UsageDaySpan& span) {
  try {
    SqliteStatement insert(db,
                           "INSERT INTO usage_days(day, app_id, restricted, bytes_in, bytes_out, hours)\n"
                           "SELECT ?1, app_id, restricted, SUM(bytes_in), SUM(bytes_out), COUNT(*) FROM usage\n"
                           "WHERE hour >= ?1 AND hour < ?2 GROUP BY app_id, restricted",
                           StatementReuse::cached);
    insert.bindInteger(1, span.day).bindInteger(2, span.end).run();
  } catch (const UsageStoreError& error) {
    if (!isOverflow(error)) throw;
    // SUM refuses to overflow where the triggers' additions go on in floating point; add
    // row by row as they do, so that the sums equal what the triggers would have kept.
    SqliteStatement insert(db,
                           "INSERT INTO usage_days(day, app_id, restricted, bytes_in, bytes_out, hours)\n"
                           "SELECT ?1, app_id, restricted, bytes_in, bytes_out, 1 FROM usage\n"
                           "WHERE hour >= ?1 AND hour < ?2 AND true\n"
                           "ON CONFLICT(day, app_id, restricted) DO UPDATE SET bytes_in = bytes_in + excluded.bytes_in,\n"
                           "    bytes_out = bytes_out + excluded.bytes_out, hours = hours + 1");
    insert.bindInteger(1, span.day).bindInteger(2, span.end).run();
  }
}

// Sums the hours of newly laid-out days again: rows summed on their own while no day
// held them move into their day.
void resum(SqliteConnection& db, const std::vector<UsageDaySpan>& spans) {
  if (spans.empty()) return;
  SqliteStatement clear(db, "DELETE FROM usage_days WHERE day >= ?1 AND day < ?2");
  clear.bindInteger(1, spans.front().day).bindInteger(2, spans.back().end).run();
  for (const UsageDaySpan& span : spans) sumInto(db, span);
}

}  // namespace

UsageDays UsageDays::prepare(SqliteConnection& db, const std::optional<Calendar>& zone, const Calendar& fallbackZone) {
  // Decided first without the write lock: on an up-to-date file an open writes nothing.
  auto decide = [&]() -> std::optional<Calendar> {
    if (!complete(db)) return zone.value_or(fallbackZone);
    const std::optional<std::string> recorded = recordedZone(db);
    std::optional<Calendar> wanted = zone;
    if (!wanted && recorded) wanted = Calendar::make(*recorded);
    if (!wanted) wanted = fallbackZone;
    if (!recorded || *recorded != wanted->identifier() || !inStep(db)) return wanted;
    return std::nullopt;
  };
  std::optional<Calendar> build = decide();
  if (!build) {
    UsageDays days(*recordedZone(db));
    // Rows another program wrote outside the laid-out days (an import, a copy) get their
    // days now, so that they are read as sums too.
    SqliteStatement range(db, "SELECT MIN(hour), MAX(hour) FROM usage WHERE hour >= 0 AND hour < ?1");
    range.bindInteger(1, kLastPlausibleHour);
    if (range.step() && !range.isNull(0)) {
      const auto first = static_cast<std::int64_t>(range.real(0));
      const auto last = static_cast<std::int64_t>(range.real(1));
      const std::optional<UsageDaySpan> laidOut = readCoverage(db);
      if (!laidOut || first < laidOut->day || last >= laidOut->end) {
        db.transaction([&] {
          days.cover(db, last);
          days.cover(db, std::max(first, last - kMostCovered));
        });
      }
    }
    return days;
  }
  std::string zoneID = build->identifier();
  db.transaction([&] {
    for (const std::string& statement : schema()) db.execute(statement.c_str());
    // Another process may have built them meanwhile.
    if (auto again = decide()) {
      rebuild(db, *again);
      zoneID = again->identifier();
    } else {
      zoneID = recordedZone(db).value_or(zoneID);
    }
  });
  return UsageDays(zoneID);
}

bool UsageDays::isDerivedTable(std::string_view table) {
  return table == "usage_days" || table == "usage_day_spans" || table == "usage_day_zone";
}

std::optional<UsageDays> UsageDays::ifUsable(SqliteConnection& db) {
  if (!complete(db) || !inStep(db)) return std::nullopt;
  auto zone = recordedZone(db);
  if (!zone) return std::nullopt;
  return UsageDays(*zone);
}

void UsageDays::rebuild(SqliteConnection& db, const Calendar& calendar) {
  db.execute("DELETE FROM usage_days");
  db.execute("DELETE FROM usage_day_spans");
  db.execute("DELETE FROM usage_day_zone");
  SqliteStatement setZone(db, "INSERT INTO usage_day_zone(zone) VALUES(?1)");
  setZone.bind(1, calendar.identifier()).run();

  SqliteStatement range(db, "SELECT MIN(hour), MAX(hour) FROM usage WHERE hour >= 0 AND hour < ?1");
  range.bindInteger(1, kLastPlausibleHour);
  std::vector<UsageDaySpan> spans;
  if (range.step() && !range.isNull(0)) {
    const auto last = static_cast<std::int64_t>(range.real(1));
    const auto first = std::max(static_cast<std::int64_t>(range.real(0)), last - kMostCovered);
    spans = addSpans(db, calendar, first, last + kDaysAhead, Meeting::open);
  }
  for (const UsageDaySpan& span : spans) sumInto(db, span);
  // Rows outside the days (far in the past, not a number of seconds) are summed one by one.
  const std::int64_t from = spans.empty() ? 0 : spans.front().day;
  const std::int64_t until = spans.empty() ? 0 : spans.back().end;
  SqliteStatement outside(db,
                          "INSERT INTO usage_days(day, app_id, restricted, bytes_in, bytes_out, hours)\n"
                          "SELECT hour, app_id, restricted, bytes_in, bytes_out, 1 FROM usage\n"
                          "WHERE NOT (hour >= ?1 AND hour < ?2)\n"
                          "ON CONFLICT(day, app_id, restricted) DO UPDATE SET bytes_in = bytes_in + excluded.bytes_in,\n"
                          "    bytes_out = bytes_out + excluded.bytes_out, hours = hours + 1");
  outside.bindInteger(1, from).bindInteger(2, until).run();
}

void UsageDays::cover(SqliteConnection& db, std::int64_t hour) {
  if (coverage_ && hour >= coverage_->day && hour < coverage_->end) return;
  coverage_ = readCoverage(db);
  if (coverage_ && hour >= coverage_->day && hour < coverage_->end) return;
  if (hour < 0 || hour >= kLastPlausibleHour) return;
  // New days are cut in the zone the file records, whichever zone this process is in.
  const std::optional<std::string> recorded = recordedZone(db);
  if (!recorded) return;
  const std::optional<Calendar> calendar = Calendar::make(*recorded);
  if (!calendar) return;
  zone_ = *recorded;
  std::vector<UsageDaySpan> added;
  if (!coverage_) {
    added = addSpans(db, *calendar, hour, hour + kDaysAhead, Meeting::open);
  } else if (hour >= coverage_->end) {
    if (hour - coverage_->day > kMostCovered) return;
    added = addSpans(db, *calendar, coverage_->end, hour + kDaysAhead, Meeting::open);
  } else {
    if (coverage_->end - hour > kMostCovered) return;
    added = addSpans(db, *calendar, hour, coverage_->day, Meeting::existingDay);
  }
  resum(db, added);
  coverage_ = readCoverage(db);
}

std::optional<std::int64_t> UsageDays::firstDayFrom(SqliteConnection& db, std::int64_t hour) const {
  SqliteStatement query(db, "SELECT day FROM usage_day_spans WHERE day >= ?1 ORDER BY day LIMIT 1",
                        StatementReuse::cached);
  query.bindInteger(1, hour);
  if (!query.step()) return std::nullopt;
  return query.integer(0);
}

std::vector<UsageDaySpan> UsageDays::spans(SqliteConnection& db, std::int64_t from, std::int64_t until) const {
  // A day is shorter than two, so a day overlapping `from` starts less than two days before it.
  SqliteStatement query(db,
                        "SELECT day, end FROM usage_day_spans WHERE day > ?1 - 172800 AND day < ?2 AND end > ?1 "
                        "ORDER BY day",
                        StatementReuse::cached);
  query.bindInteger(1, from).bindInteger(2, until);
  std::vector<UsageDaySpan> result;
  while (query.step()) result.push_back({query.integer(0), query.integer(1)});
  return result;
}

}  // namespace vantry
