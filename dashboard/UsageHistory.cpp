/*
 * Tallies the usage table's hourly rows in memory and answers history queries from them, mostly as
 * JSON. daily(), hourly() and appTotals() take the mutex, then call refresh(), which reads the
 * recent rows and puts them through apply() into the tallies per application, hour and day.
 * hourly() for one application and planCycle() query the database directly. The private methods
 * take no lock themselves, so whoever calls them must hold the mutex.
 */
#include "dashboard/UsageHistory.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "support/Saturating.hpp"

namespace vantry {

namespace {

constexpr std::int64_t kHour = 3600;

// The start of the hour holding `date`: 7300 gives 7200. Floor, not a cast alone, keeps times
// before 1970 right: -1 gives -3600, where truncation would give 0.
std::int64_t hourKey(Date date) { return static_cast<std::int64_t>(std::floor(date.seconds / 3600.0)) * kHour; }

nlohmann::json cellJson(const TrafficCell& cell) {
  return {{"rx", cell.rx}, {"tx", cell.tx}, {"rxLimited", cell.rxLimited}, {"txLimited", cell.txLimited}};
}

using DayCells = std::vector<std::pair<std::int64_t, TrafficCell>>;

bool dayBefore(const std::pair<std::int64_t, TrafficCell>& entry, std::int64_t day) { return entry.first < day; }

// Finds or makes the cell of `day` in a vector sorted by day. The last entry is tried first, as
// rows of one day tend to come together; otherwise a binary search finds the place, and inserting
// there keeps the order that daily() searches by. The reference holds only until the next
// insertion into the same vector.
TrafficCell& cellOf(DayCells& days, std::int64_t day) {
  if (!days.empty() && days.back().first == day) return days.back().second;
  auto it = std::lower_bound(days.begin(), days.end(), day, dayBefore);
  if (it == days.end() || it->first != day) it = days.insert(it, {day, TrafficCell{}});
  return it->second;
}

// The zero padding matters beyond display: planCycle() compares these labels with the stored days
// as text, and only padded dates sort as text in calendar order.
std::string dayLabel(const Calendar& calendar, Date day) {
  const DateParts parts = calendar.parts(day);
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", parts.year, parts.month, parts.day);
  return text;
}

}  // namespace

void TrafficCell::add(std::uint64_t in, std::uint64_t out, bool limited) {
  rx = saturatingAdd(rx, in);
  tx = saturatingAdd(tx, out);
  if (limited) {
    rxLimited = saturatingAdd(rxLimited, in);
    txLimited = saturatingAdd(txLimited, out);
  }
}

// Takes off at most what is there, so a count stops at 0 instead of wrapping round to a huge
// unsigned value.
void TrafficCell::subtract(std::uint64_t in, std::uint64_t out, bool limited) {
  rx -= std::min(rx, in);
  tx -= std::min(tx, out);
  if (limited) {
    rxLimited -= std::min(rxLimited, in);
    txLimited -= std::min(txLimited, out);
  }
}

void TrafficCell::add(const TrafficCell& other) {
  rx = saturatingAdd(rx, other.rx);
  tx = saturatingAdd(tx, other.tx);
  rxLimited = saturatingAdd(rxLimited, other.rxLimited);
  txLimited = saturatingAdd(txLimited, other.txLimited);
}

UsageHistory::UsageHistory(std::filesystem::path database, Calendar calendar)
    : database_(std::move(database)), calendar_(std::move(calendar)) {}

// Remembers the answer per hour, so the calendar is asked once for an hour however many
// applications have rows in it. An hour that spans midnight counts wholly towards the day it
// starts in.
std::int64_t UsageHistory::dayOf(std::int64_t hour) {
  auto [it, inserted] = dayOfHour_.try_emplace(hour, 0);
  if (inserted) it->second = static_cast<std::int64_t>(calendar_.startOfDay(Date(static_cast<double>(hour))).seconds);
  return it->second;
}

// Books one row into four tallies at once: the application's day and its whole history, and the
// hour and day over all applications. Taking a row out must use the same values that put it in, or
// the four drift apart. Cells that fall to 0 stay in place.
void UsageHistory::apply(const Row& row, bool adding) {
  auto [it, inserted] = apps_.try_emplace(row.app);
  if (inserted) namesStale_ = true;
  AppHistory& app = it->second;
  const std::int64_t day = dayOf(row.hour);
  for (TrafficCell* cell : {&cellOf(app.days, day), &app.all, &totalHours_[row.hour], &totalDays_[day]}) {
    if (adding) {
      cell->add(row.in, row.out, row.limited);
    } else {
      cell->subtract(row.in, row.out, row.limited);
    }
  }
}

// Fills in names for ids that already have usage; rows for other ids are passed over. An id
// without a name shows as itself. refresh() calls this only after apply() has met a new id, which
// saves reading the table on each query.
void UsageHistory::loadNames() {
  SqliteStatement statement(*connection_, "SELECT app_id, name FROM apps");
  while (statement.step()) {
    const auto id = statement.text(0);
    if (!id) continue;
    if (auto it = apps_.find(*id); it != apps_.end()) it->second.name = statement.text(1).value_or(*id);
  }
  for (auto& [id, app] : apps_) {
    if (app.name.empty()) app.name = id;
  }
  namesStale_ = false;
}

// The first call has no tail and reads the whole table; later ones read from the old tail start.
// At 10:30 the tail starts at 9:00. At 11:05 the rows from 9:00 on are read, the old ones for 9:00
// and 10:00 are taken out, the fresh ones go in, and the tail moves to 10:00.
void UsageHistory::refresh(Date now) {
  // Opened on first use. The timeout is in milliseconds: SQLite waits up to two seconds for
  // another connection's lock before it reports busy.
  if (!connection_) {
    connection_.emplace(database_);
    connection_->execute("PRAGMA busy_timeout = 2000");
  }
  // Hours before the tail are finished: the pipeline only adds to the hour it samples in.
  // The tail (the previous and the current hour) is read again and replaces what it added.
  const std::int64_t from = tailFrom_.value_or(std::numeric_limits<std::int64_t>::min());
  // Rows are gathered in full before any tally changes, so a query that throws midway leaves the
  // tallies and `tail_` in step.
  std::vector<Row> rows;
  SqliteStatement statement(*connection_,
                            "SELECT app_id, hour, restricted, bytes_in, bytes_out FROM usage WHERE hour >= ?1",
                            StatementReuse::cached);
  statement.bindInteger(1, from);
  while (statement.step()) {
    rows.push_back({statement.text(0).value_or(""), statement.integer(1), statement.integer(2) != 0,
                    statement.count(3), statement.count(4)});
  }
  for (const auto& row : tail_) apply(row, false);
  tail_.clear();
  const std::int64_t newTail = hourKey(now) - kHour;
  for (auto& row : rows) {
    // Applied before the move below, which may leave the row's application id empty.
    apply(row, true);
    if (row.hour >= newTail) tail_.push_back(std::move(row));
  }
  // Rows of hours between the old and the new tail start are kept as added: finished now.
  tailFrom_ = newTail;
  if (namesStale_) loadNames();
}

// Covers `days` calendar days ending with today: 7 starts six days back. Days without traffic
// appear as zeros, so the series has no gaps.
nlohmann::json UsageHistory::daily(Date now, int days, const std::optional<std::string>& appID) {
  MutexLock lock(mutex_);
  refresh(now);
  const Date today = calendar_.startOfDay(now);
  const Date first = calendar_.addingDays(today, -(days - 1)).value_or(today);
  const auto firstKey = static_cast<std::int64_t>(first.seconds);

  // Stays null for an id without usage; the answer is then all zeros with the id as its name, not
  // an error.
  const AppHistory* app = nullptr;
  if (appID) {
    if (auto it = apps_.find(*appID); it != apps_.end()) app = &it->second;
  }
  const DayCells none;
  nlohmann::json series = nlohmann::json::array();
  TrafficCell sum;
  for (int i = 0; i < days; ++i) {
    // Stepped by the calendar and brought to the start of the day, to match the keys dayOf()
    // makes. Adding 86400 seconds would miss them after a clock change, when a day has 23 or 25
    // hours.
    const Date day = calendar_.addingDays(first, i).value_or(first);
    const auto key = static_cast<std::int64_t>(calendar_.startOfDay(day).seconds);
    TrafficCell cell;
    if (appID) {
      const DayCells& days = app ? app->days : none;
      auto it = std::lower_bound(days.begin(), days.end(), key, dayBefore);
      if (it != days.end() && it->first == key) cell = it->second;
    } else if (auto it = totalDays_.find(key); it != totalDays_.end()) {
      cell = it->second;
    }
    sum.add(cell);
    nlohmann::json entry = cellJson(cell);
    entry["start"] = key;
    entry["label"] = dayLabel(calendar_, day);
    series.push_back(std::move(entry));
  }
  nlohmann::json answer = {{"range", days}, {"series", series}, {"sum", cellJson(sum)}};
  answer["app"] = appID ? nlohmann::json(*appID) : nlohmann::json(nullptr);
  if (appID) {
    answer["name"] = app ? app->name : *appID;
    return answer;
  }
  // Without an application the answer also ranks those with traffic in the range, summed from the
  // first day on.
  std::vector<AppHistoryTotal> ranked;
  ranked.reserve(apps_.size());
  for (const auto& [id, history] : apps_) {
    TrafficCell cell;
    for (auto it = std::lower_bound(history.days.begin(), history.days.end(), firstKey, dayBefore);
         it != history.days.end(); ++it) {
      cell.add(it->second);
    }
    if (cell.total() > 0) ranked.push_back({id, history.name, cell});
  }
  // Ties go by id, so applications with equal bytes keep their order from one call to the next.
  std::sort(ranked.begin(), ranked.end(), [](const AppHistoryTotal& a, const AppHistoryTotal& b) {
    if (a.bytes.total() != b.bytes.total()) return a.bytes.total() > b.bytes.total();
    return a.id < b.id;
  });
  nlohmann::json apps = nlohmann::json::array();
  for (const auto& entry : ranked) {
    nlohmann::json item = cellJson(entry.bytes);
    item["id"] = entry.id;
    item["name"] = entry.name;
    apps.push_back(std::move(item));
  }
  answer["apps"] = std::move(apps);
  return answer;
}

nlohmann::json UsageHistory::hourly(Date now, Date day, const std::optional<std::string>& appID) {
  MutexLock lock(mutex_);
  refresh(now);
  const Date start = calendar_.startOfDay(day);
  const Date end = calendar_.addingDays(start, 1).value_or(start + 86400);
  std::map<std::int64_t, TrafficCell> hours;
  if (appID) {
    // One application's hours come straight from the database (its own index range).
    SqliteStatement statement(*connection_,
                              "SELECT hour, restricted, bytes_in, bytes_out FROM usage "
                              "WHERE app_id = ?1 AND hour >= ?2 AND hour < ?3",
                              StatementReuse::cached);
    // The start is rounded down because rows are keyed by the start of their hour; the end is
    // exclusive.
    statement.bind(1, *appID).bindInteger(2, hourKey(start)).bindInteger(3, static_cast<std::int64_t>(end.seconds));
    while (statement.step()) {
      // An hour can have separate rows for limited and unlimited traffic, so they are added up,
      // not assigned.
      hours[statement.integer(0)].add(statement.count(2), statement.count(3), statement.integer(1) != 0);
    }
  } else {
    for (auto it = totalHours_.lower_bound(hourKey(start)); it != totalHours_.end() && it->first < end.seconds; ++it) {
      hours[it->first] = it->second;
    }
  }
  nlohmann::json series = nlohmann::json::array();
  TrafficCell sum;
  // Steps through elapsed time up to the next midnight, not through clock readings. When clocks go
  // back an hour, the repeated hour gets an entry of its own with the same label but another
  // `start`.
  for (std::int64_t hour = hourKey(start); hour < end.seconds; hour += kHour) {
    TrafficCell cell;
    if (auto it = hours.find(hour); it != hours.end()) cell = it->second;
    sum.add(cell);
    nlohmann::json entry = cellJson(cell);
    entry["start"] = hour;
    entry["label"] = std::to_string(calendar_.parts(Date(static_cast<double>(hour))).hour) + ":00";
    series.push_back(std::move(entry));
  }
  nlohmann::json answer = {{"range", "day"}, {"day", dayLabel(calendar_, start)}, {"series", series},
                           {"sum", cellJson(sum)}};
  answer["app"] = appID ? nlohmann::json(*appID) : nlohmann::json(nullptr);
  return answer;
}

// Counts the whole history, not a range, and unlike the ranking in daily() keeps applications
// whose total is 0.
std::vector<AppHistoryTotal> UsageHistory::appTotals(Date now) {
  MutexLock lock(mutex_);
  refresh(now);
  std::vector<AppHistoryTotal> result;
  result.reserve(apps_.size());
  for (const auto& [id, app] : apps_) result.push_back({id, app.name, app.all});
  std::sort(result.begin(), result.end(), [](const AppHistoryTotal& a, const AppHistoryTotal& b) { return a.id < b.id; });
  return result;
}

// Needs no refresh(), as the plan tables are read afresh each time, but must therefore open the
// connection itself if it is the first call.
nlohmann::json UsageHistory::planCycle(const std::string& planID, Date start, Date end) {
  MutexLock lock(mutex_);
  if (!connection_) {
    connection_.emplace(database_);
    connection_->execute("PRAGMA busy_timeout = 2000");
  }
  // The query sets no upper bound; days past the end are dropped because the loop below never asks
  // for them.
  std::map<std::string, std::uint64_t> byDay;
  SqliteStatement days(*connection_, "SELECT day, total_bytes FROM plan_days WHERE plan_id = ?1 AND day >= ?2",
                       StatementReuse::cached);
  days.bind(1, planID).bind(2, dayLabel(calendar_, start));
  while (days.step()) {
    if (auto day = days.text(0)) byDay[*day] = days.count(1);
  }
  nlohmann::json series = nlohmann::json::array();
  std::uint64_t used = 0;
  // Starts at midnight of the first day and leaves out `end`. `used` is the running total: days of
  // 5, none and 3 bytes give 5, 5 and 8.
  for (Date day = calendar_.startOfDay(start); day < end;) {
    const std::string label = dayLabel(calendar_, day);
    const auto it = byDay.find(label);
    const std::uint64_t bytes = it == byDay.end() ? 0 : it->second;
    used = saturatingAdd(used, bytes);
    series.push_back({{"label", label}, {"bytes", bytes}, {"used", used}});
    const auto next = calendar_.addingDays(day, 1);
    // Ends the loop when the calendar cannot give a later day, which would otherwise repeat
    // forever.
    if (!next || *next <= day) break;
    day = *next;
  }
  // Corrections are listed beside the series and not worked into `used`. They are picked by exact
  // time, so one made on the first day before `start` is left out.
  nlohmann::json corrections = nlohmann::json::array();
  SqliteStatement rows(*connection_,
                       "SELECT at, used_bytes, counted_bytes FROM plan_corrections WHERE plan_id = ?1 AND at >= ?2 "
                       "AND at < ?3 ORDER BY at",
                       StatementReuse::cached);
  rows.bind(1, planID).bindReal(2, start.seconds).bindReal(3, end.seconds);
  while (rows.step()) {
    corrections.push_back({{"at", rows.real(0)},
                           {"label", dayLabel(calendar_, Date(rows.real(0)))},
                           {"usedBytes", rows.count(1)},
                           {"countedBytes", rows.count(2)}});
  }
  return {{"plan", planID}, {"series", series}, {"corrections", corrections}};
}

}  // namespace vantry
