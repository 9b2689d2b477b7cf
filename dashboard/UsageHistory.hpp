// The dashboard's view of the stored usage: per application and in total, by day and by
// hour, received and sent apart, limited networks apart. Reads the usage database over a
// connection of its own and keeps finished hours in memory, so an answer rereads only the
// last two hours. Any thread; every operation holds the object's lock. Operations raise
// UsageStoreError when the database cannot be read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/SqliteConnection.hpp"
#include "support/Calendar.hpp"
#include "support/Date.hpp"
#include "support/Mutex.hpp"

namespace vantry {

struct TrafficCell {
  std::uint64_t rx = 0;
  std::uint64_t tx = 0;
  std::uint64_t rxLimited = 0;  // the part of rx on limited networks
  std::uint64_t txLimited = 0;

  void add(std::uint64_t in, std::uint64_t out, bool limited);
  void subtract(std::uint64_t in, std::uint64_t out, bool limited);
  void add(const TrafficCell& other);
  std::uint64_t total() const { return rx + tx; }
  friend bool operator==(const TrafficCell&, const TrafficCell&) = default;
};

struct AppHistoryTotal {
  std::string id;
  std::string name;
  TrafficCell bytes;
};

class UsageHistory {
 public:
  UsageHistory(std::filesystem::path database, Calendar calendar);

  UsageHistory(const UsageHistory&) = delete;
  UsageHistory& operator=(const UsageHistory&) = delete;

  // The last `days` days up to the day of `now` (oldest first), for one application or,
  // without one, in total with every application's sums over those days (busiest first).
  nlohmann::json daily(Date now, int days, const std::optional<std::string>& appID);

  // Each hour of the day holding `day`, for one application or in total.
  nlohmann::json hourly(Date now, Date day, const std::optional<std::string>& appID);

  // Every application's bytes over all the history read so far, ordered by id.
  std::vector<AppHistoryTotal> appTotals(Date now);

  // A plan's cycle day by day from `start` to `end` (its counted bytes per day and their
  // running sum) with the corrections made in it.
  nlohmann::json planCycle(const std::string& planID, Date start, Date end);

 private:
  struct AppHistory {
    std::string name;
    // By local midnight (seconds since 1970), ascending: a vector rather than a map, as
    // answers walk every application's days and new days arrive at the end.
    std::vector<std::pair<std::int64_t, TrafficCell>> days;
    TrafficCell all;
  };
  struct Row {
    std::string app;
    std::int64_t hour = 0;
    bool limited = false;
    std::uint64_t in = 0, out = 0;
  };

  void refresh(Date now) REQUIRES(mutex_);
  void apply(const Row& row, bool adding) REQUIRES(mutex_);
  std::int64_t dayOf(std::int64_t hour) REQUIRES(mutex_);
  void loadNames() REQUIRES(mutex_);

  const std::filesystem::path database_;
  const Calendar calendar_;
  Mutex mutex_;
  std::optional<SqliteConnection> connection_ GUARDED_BY(mutex_);
  std::unordered_map<std::string, AppHistory> apps_ GUARDED_BY(mutex_);
  std::map<std::int64_t, TrafficCell> totalHours_ GUARDED_BY(mutex_);
  std::map<std::int64_t, TrafficCell> totalDays_ GUARDED_BY(mutex_);
  std::unordered_map<std::int64_t, std::int64_t> dayOfHour_ GUARDED_BY(mutex_);
  std::vector<Row> tail_ GUARDED_BY(mutex_);                 // rows of hours that may still grow
  std::optional<std::int64_t> tailFrom_ GUARDED_BY(mutex_);  // first hour of the tail; absent before the first read
  bool namesStale_ GUARDED_BY(mutex_) = true;
};

}  // namespace vantry
