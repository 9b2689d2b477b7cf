// `vantry report`: traffic per hour, day, month or plan cycle, and per application, read
// from the usage store opened read-only. Building the report from stored rows is a pure
// function; printing it is a table for people or one JSON object. Caller's thread only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/system/Paths.hpp"
#include "cli/Report.hpp"
#include "store/UsageStore.hpp"
#include "support/Calendar.hpp"
#include "support/Date.hpp"

namespace vantry {

enum class ReportPeriod { summary, hourly, daily, monthly };

struct ReportRequest {
  ReportPeriod period = ReportPeriod::summary;
  std::optional<std::string> day;    // hourly: the day as YYYY-MM-DD (default today)
  int days = 30;                      // daily: how many days up to today
  std::optional<std::string> plan;   // monthly: cut by this plan's cycles (id or name)
  std::optional<std::size_t> top;    // at most this many applications
  std::optional<std::string> app;    // only this application
  std::optional<std::string> since;  // YYYY-MM-DD, from the start of that day
  std::optional<std::string> until;  // YYYY-MM-DD, through the end of that day
  ReportScope scope = ReportScope::all;
  ReportFormat format = ReportFormat::table;
};

// Received and sent bytes, all of them and the part on limited networks.
struct Traffic {
  std::uint64_t in = 0;
  std::uint64_t out = 0;
  std::uint64_t limitedIn = 0;
  std::uint64_t limitedOut = 0;

  std::uint64_t total() const;
  std::uint64_t limited() const;
  // Adds the record's bytes (saturating); with `limitedOnly`, records off limited
  // networks are not counted.
  void add(const UsageRecord& record, bool limitedOnly);

  friend bool operator==(const Traffic&, const Traffic&) = default;
};

// A stretch of time the report sums over, [start, end), with the label people see.
struct ReportBucket {
  std::string label;
  Date start;
  Date end;
  Traffic traffic;
  std::optional<std::uint64_t> planCountedBytes;  // a plan's cycle: what its history counted
};

struct AppTraffic {
  std::string id;
  std::string name;
  Traffic traffic;  // over the whole range (summary: the last 7 days)
  Traffic today;    // summary only: since local midnight
};

struct UsageReport {
  ReportPeriod period = ReportPeriod::summary;
  ReportScope scope = ReportScope::all;
  std::vector<ReportBucket> buckets;  // in time order; summary: today, then the last 7 days
  std::vector<AppTraffic> apps;       // busiest first over the whole range (summary: the week)
  std::size_t appsLeftOut = 0;        // applications with traffic cut by `top`
  Traffic total;
};

// The buckets a request asks for at `now`, in time order. `earliest` is the first stored
// hour (monthly reports start in its month); a `planResetDay` of 1...31 cuts a monthly
// report by that plan's cycles instead of calendar months. Raises UsageError for a
// malformed day, an empty or too long range.
std::vector<ReportBucket> reportBuckets(const ReportRequest& request, Date now, const Calendar& calendar,
                                        std::optional<Date> earliest, int planResetDay);

// Sums `records` into the buckets and per application. Records outside every bucket are
// ignored; `names` gives display names by app id (the id itself otherwise).
UsageReport buildUsageReport(const ReportRequest& request, std::vector<ReportBucket> buckets,
                             const std::vector<UsageRecord>& records, const std::map<std::string, std::string>& names);

// As a table, one JSON object, or CSV (RFC 4180: CRLF line ends, fields with a comma, a
// quote or a line break quoted, quotes doubled): a header line, then one line per period,
// per application and the total, told apart by the "record" column and carrying the same
// figures under the same names as the JSON; a field that does not apply is empty.
void writeUsageReport(const UsageReport& report, ReportFormat format, std::ostream& out);

// Opens the store read-only and prints the report. Raises UsageError for a bad request
// and CommandFailure when the database cannot be read. A missing database reports no
// traffic.
int runReport(const Paths& paths, const ReportRequest& request, Date now, const Calendar& calendar,
              std::ostream& out, std::ostream& err);

}  // namespace vantry
