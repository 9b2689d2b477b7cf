// The daily sums must answer exactly what the hourly rows answer: totals from any hour
// and reports cut at any local midnight, in zones with daylight saving and with
// midnights off the clock hour, after every kind of change to the hourly rows.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "store/StoreTestSupport.hpp"
#include "store/UsageStore.hpp"

namespace vantry {
namespace {

using testing::RawConnection;
using testing::TempFolder;

AppKey app(const std::string& id) {
  AppKey key;
  key.id = id;
  key.displayName = id;
  return key;
}

Calendar zone(const char* id) { return Calendar::make(id).value(); }

// Per application, the bytes of the hourly rows from `fromHour` on, as the plain hourly
// query gives them.
std::map<std::string, std::uint64_t> hourlyTotals(RawConnection& raw, std::int64_t fromHour, bool restrictedOnly) {
  std::map<std::string, std::uint64_t> sums;
  const std::string sql = "SELECT app_id, SUM(bytes_in + bytes_out) FROM usage WHERE hour >= " +
                          std::to_string(fromHour) + (restrictedOnly ? " AND restricted = 1" : "") +
                          " GROUP BY app_id";
  for (const auto& row : raw.rows(sql)) sums[row[0]] = std::stoull(row[1]);
  return sums;
}

using Buckets = std::map<std::tuple<std::size_t, std::string, bool>, std::pair<std::uint64_t, std::uint64_t>>;

// Sums records into the buckets [cuts[i], cuts[i+1]) by their hour, as a report does.
Buckets bucketed(const std::vector<UsageRecord>& records, const std::vector<Date>& cuts) {
  Buckets sums;
  for (const UsageRecord& record : records) {
    for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
      if (record.hour.seconds >= cuts[i].seconds && record.hour.seconds < cuts[i + 1].seconds) {
        auto& sum = sums[{i, record.appID, record.restricted}];
        sum.first += record.bytesIn;
        sum.second += record.bytesOut;
      }
    }
  }
  return sums;
}

// Local midnights from `days` before `around` to `days` after it.
std::vector<Date> midnights(const Calendar& calendar, Date around, int days) {
  std::vector<Date> cuts;
  for (int day = -days; day <= days; ++day) {
    cuts.push_back(calendar.startOfDay(calendar.addingDays(calendar.startOfDay(around) + 12 * 3600.0, day).value()));
  }
  return cuts;
}

// Every question the store answers from the daily sums, against the hourly rows.
void expectDaysMatchHours(UsageStore& store, const std::filesystem::path& path, const Calendar& calendar,
                          Date around) {
  RawConnection raw(path);
  std::vector<Date> starts = midnights(calendar, around, 4);
  for (double offset : {0.0, 1800.0, 3600.0, 5 * 3600.0, -7 * 86400.0}) starts.push_back(around + offset);
  for (const Date since : starts) {
    const std::int64_t fromHour = static_cast<std::int64_t>(std::floor(since.seconds / 3600)) * 3600;
    SCOPED_TRACE("totals since " + std::to_string(since.seconds));
    EXPECT_EQ(store.totals(since), hourlyTotals(raw, fromHour, false));
    EXPECT_EQ(store.totals(since, TrafficScope::restrictedOnly), hourlyTotals(raw, fromHour, true));
  }
  const std::vector<Date> cuts = midnights(calendar, around, 4);
  for (const auto& [from, until] : {std::pair{cuts.front(), cuts.back()}, std::pair{cuts[1] + 5400.0, cuts[6] - 3600.0},
                                    std::pair{cuts[2], cuts[3]}}) {
    SCOPED_TRACE("days from " + std::to_string(from.seconds) + " until " + std::to_string(until.seconds));
    std::vector<Date> bounds{from};
    for (Date cut : cuts) {
      if (cut.seconds > from.seconds && cut.seconds < until.seconds) bounds.push_back(cut);
    }
    bounds.push_back(until);
    EXPECT_EQ(bucketed(store.usageByDay(from, until, bounds), bounds), bucketed(store.usage(from, until), bounds));
  }
}

struct ZoneCase {
  const char* zone;
  int year, month, day;  // a day next to a daylight-saving change or an odd midnight
};

// Zones with a spring and an autumn change, a half-hour and a 45-minute offset, and a
// zone whose change is half an hour.
constexpr ZoneCase kZoneCases[] = {
    {"UTC", 2025, 3, 14},
    {"Europe/Berlin", 2025, 3, 30},
    {"Europe/Berlin", 2025, 10, 26},
    {"America/New_York", 2025, 11, 2},
    {"America/Santiago", 2025, 4, 6},  // its clocks go back at midnight
    {"Asia/Kolkata", 2025, 3, 14},
    {"Asia/Kathmandu", 2025, 3, 14},
    {"Australia/Lord_Howe", 2025, 4, 6},
};

class UsageDaysTest : public ::testing::Test {
 protected:
  std::filesystem::path path() const { return folder.file("usage.sqlite"); }

  // Five days of rows around `around`: three applications, every hour, part restricted,
  // sizes that differ by hour so that a row summed into the wrong day shows.
  static void fill(UsageStore& store, Date around) {
    const Date first = around - 3 * 86400.0;
    for (int hour = 0; hour < 6 * 24; ++hour) {
      const Date at = first + hour * 3600.0 + 60;
      std::vector<UsageDelta> deltas;
      for (int a = 0; a < 3; ++a) {
        if ((hour + a) % 5 == 0) continue;  // not every app every hour
        deltas.push_back({app("com.app" + std::to_string(a)), 1000u + hour * 7u + a, 10u + hour});
      }
      store.add(deltas, at, hour % 4 == 1);
    }
  }

  TempFolder folder;
};

TEST_F(UsageDaysTest, DailySumsAnswerWhatTheHourlyRowsAnswerAcrossZoneChangesAndEveryKindOfEdit) {
  int index = 0;
  for (const ZoneCase& c : kZoneCases) {
    SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.month) + "/" + std::to_string(c.day));
    const Calendar calendar = zone(c.zone);
    const Date around = calendar.midnight(c.year, c.month, c.day).value() + 3 * 3600.0;
    const auto file = folder.file("case" + std::to_string(index++) + ".sqlite");
    UsageStore store(file, calendar);
    fill(store, around);
    {
      SCOPED_TRACE("as recorded");
      expectDaysMatchHours(store, file, calendar, around);
    }
    RawConnection raw(file);
    const std::string hour = std::to_string(static_cast<long long>(std::floor(around.seconds / 3600)) * 3600);
    // A clock correction moves an hour's rows to the hour before; a split marks part of a
    // day restricted; another program adds, changes and deletes rows of its own.
    raw.exec("UPDATE usage SET hour = hour - 3600, app_id = 'com.moved' WHERE hour = " + hour + " AND app_id = 'com.app1'");
    raw.exec("UPDATE usage SET restricted = 1 - restricted WHERE hour BETWEEN " + hour + " - 30000 AND " + hour);
    raw.exec("INSERT INTO usage VALUES('com.other', " + hour + " + 7200, 0, 5, 6)");
    raw.exec("UPDATE usage SET bytes_in = bytes_in * 3 WHERE app_id = 'com.app2' AND hour > " + hour);
    raw.exec("DELETE FROM usage WHERE app_id = 'com.app0' AND hour > " + hour + " + 86400");
    {
      SCOPED_TRACE("after edits by another program");
      expectDaysMatchHours(store, file, calendar, around);
    }
    store.prune(around - 86400.0 - 1800);
    {
      SCOPED_TRACE("after pruning");
      expectDaysMatchHours(store, file, calendar, around);
    }
  }
}

TEST_F(UsageDaysTest, WholeDaysComeAsOneRecordPerApplicationAndFlag) {
  const Calendar berlin = zone("Europe/Berlin");
  UsageStore store(path(), berlin);
  const Date start = berlin.midnight(2025, 3, 29).value();  // 29 March to 1 April, over the change
  for (double at = start.seconds; at < start.seconds + 72 * 3600 - 3600; at += 3600) {
    store.add(app("com.a"), 1, 1, Date(at), false);
  }
  const Date end = berlin.midnight(2025, 4, 1).value();
  const auto cuts = midnights(berlin, start + 86400.0, 1);
  const auto records = store.usageByDay(start, end, cuts);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].hour, start);
  EXPECT_EQ(records[0].bytesIn, 24u);
  EXPECT_EQ(records[1].bytesIn, 23u);  // the day the clocks went forward
  EXPECT_EQ(records[2].bytesIn, 24u);
  // A cut inside a day gives that day's hours one by one.
  EXPECT_EQ(store.usageByDay(start, end, {start + 6 * 3600.0}).size(), 2u + 24u);
}

TEST_F(UsageDaysTest, AnOlderFileGetsItsDailySumsOnOpenAndAReadOnlyLookFallsBackToHours) {
  const Calendar berlin = zone("Europe/Berlin");
  const Date around = berlin.midnight(2025, 10, 26).value() + 3 * 3600.0;
  {
    UsageStore store(path(), berlin);
    fill(store, around);
  }
  {
    // The file as an older version left it: the hourly rows without any daily sums.
    RawConnection raw(path());
    raw.exec("DROP TABLE usage_days; DROP TABLE usage_day_spans; DROP TABLE usage_day_zone");
  }
  {
    UsageStore reader(path(), StoreAccess::readOnly);
    expectDaysMatchHours(reader, path(), berlin, around);
  }
  UsageStore store(path(), berlin);
  RawConnection raw(path());
  EXPECT_NE(raw.scalar("SELECT COUNT(*) FROM usage_days"), "0");
  expectDaysMatchHours(store, path(), berlin, around);
  const auto cuts = midnights(berlin, around, 1);
  EXPECT_LT(store.usageByDay(cuts.front(), cuts.back(), cuts).size(), store.usage(cuts.front(), cuts.back()).size() / 3);
}

TEST_F(UsageDaysTest, RowsAnotherProgramImportedAreLaidOutIntoDaysAtTheNextOpen) {
  const Calendar berlin = zone("Europe/Berlin");
  const Date around = berlin.midnight(2025, 3, 30).value() + 3 * 3600.0;
  { UsageStore create(path(), berlin); }
  {
    // Three days of hourly rows, written straight into the table before any day exists.
    RawConnection raw(path());
    const auto first = static_cast<long long>(around.seconds) / 3600 * 3600 - 86400;
    raw.exec("WITH RECURSIVE h(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM h WHERE n < 71) "
             "INSERT INTO usage SELECT 'com.imported', " + std::to_string(first) + " + n * 3600, n % 2, n, 1 FROM h");
  }
  UsageStore store(path());
  expectDaysMatchHours(store, path(), berlin, around);
  const auto cuts = midnights(berlin, around, 1);
  EXPECT_LT(store.usageByDay(cuts.front(), cuts.back(), cuts).size(), store.usage(cuts.front(), cuts.back()).size() / 3);
}

TEST_F(UsageDaysTest, OpeningInAnotherZoneCutsTheDaysAgainAndOtherOpenersKeepTheFilesZone) {
  const Calendar berlin = zone("Europe/Berlin");
  const Calendar newYork = zone("America/New_York");
  const Date around = newYork.midnight(2025, 11, 2).value() + 3 * 3600.0;
  {
    UsageStore store(path(), berlin);
    fill(store, around);
  }
  RawConnection raw(path());
  {
    UsageStore plain(path());  // keeps the zone the file records
    EXPECT_EQ(raw.scalar("SELECT zone FROM usage_day_zone"), "Europe/Berlin");
  }
  UsageStore store(path(), newYork);
  EXPECT_EQ(raw.scalar("SELECT zone FROM usage_day_zone"), "America/New_York");
  fill(store, around + 86400.0);
  expectDaysMatchHours(store, path(), newYork, around);
  const auto cuts = midnights(newYork, around, 2);
  EXPECT_LT(store.usageByDay(cuts.front(), cuts.back(), cuts).size(), store.usage(cuts.front(), cuts.back()).size() / 3);
}

TEST_F(UsageDaysTest, RowsReplacedBehindTheTriggersAreFoundAndSummedAgainAtTheNextOpen) {
  const Calendar utc = Calendar::utc();
  const Date around = utc.midnight(2025, 3, 14).value() + 3 * 3600.0;
  {
    UsageStore store(path(), utc);
    fill(store, around);
    // REPLACE deletes the old row without the delete trigger (recursive triggers are off).
    RawConnection raw(path());
    raw.exec("INSERT OR REPLACE INTO usage SELECT app_id, hour, restricted, 1, 1 FROM usage");
  }
  UsageStore store(path());
  expectDaysMatchHours(store, path(), utc, around);
}

TEST_F(UsageDaysTest, HoursFarFromTheLaidOutDaysAreStillCountedExactly) {
  const Calendar utc = Calendar::utc();
  const Date around = utc.midnight(2025, 3, 14).value() + 3 * 3600.0;
  UsageStore store(path(), utc);
  fill(store, around);
  // Written where no day is laid out: before 1970, after the year 3000, off the hour.
  RawConnection raw(path());
  raw.exec("INSERT INTO usage VALUES('com.far', -7200, 0, 3, 4), ('com.far', 40000000000, 1, 5, 6), "
           "('com.far', " + std::to_string(static_cast<long long>(around.seconds) + 1234) + ", 0, 7, 8)");
  store.add(app("com.late"), 9, 9, around + 20 * 86400.0, false);  // past the laid-out days
  EXPECT_EQ(store.totals(Date(-86400)), hourlyTotals(raw, -86400, false));
  expectDaysMatchHours(store, path(), utc, around);
  expectDaysMatchHours(store, path(), utc, around + 20 * 86400.0);
}

}  // namespace
}  // namespace vantry
