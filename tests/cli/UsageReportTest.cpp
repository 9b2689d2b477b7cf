// Report buckets and sums, from stored rows to what `vantry report` prints.
#include <gtest/gtest.h>

#include "cli/CommandError.hpp"
#include "cli/UsageReport.hpp"

#include <algorithm>
#include <sstream>

#include <nlohmann/json.hpp>

namespace vantry {
namespace {

// Tests a report in its two steps: reportBuckets turns a request into labelled ranges of time, and
// buildUsageReport spreads hourly rows over them and sums them by application. The last test adds
// the writing step and compares the CSV with the JSON of the same report. The present moment and
// the calendar are passed in, so the expected labels do not depend on the clock or the time zone
// of the machine. The small helpers build moments and rows, by default in UTC.
Calendar utc() { return Calendar::utc(); }

// Adds elapsed hours to midnight, which equals the hour on the clock only on days without a clock
// change. The date has to exist, because the result of midnight is used without a check.
Date at(int year, int month, int day, int hour, const Calendar& calendar = Calendar::utc()) {
  return *calendar.midnight(year, month, day) + hour * 3600.0;
}

UsageRecord record(std::string app, Date hour, bool restricted, std::uint64_t in, std::uint64_t out) {
  return {std::move(app), hour, restricted, in, out};
}

std::vector<std::string> labels(const std::vector<ReportBucket>& buckets) {
  std::vector<std::string> result;
  for (const auto& bucket : buckets) result.push_back(bucket.label);
  return result;
}

TEST(UsageReportTest, DailyBucketsSumReceivedSentAndLimitedApart) {
  ReportRequest request;
  request.period = ReportPeriod::daily;
  request.days = 3;
  const Date now = at(2025, 3, 5, 12);
  // The last two arguments are the earliest recorded moment and the reset day of a plan. Daily
  // reports work without either, hence the empty value and the 0.
  auto buckets = reportBuckets(request, now, utc(), std::nullopt, 0);
  ASSERT_EQ(labels(buckets), (std::vector<std::string>{"2025-03-03", "2025-03-04", "2025-03-05"}));

  // Rows at 23:00 on March 2 and at 00:00 on March 3 lie on either side of the first border, so a
  // range that starts an hour too early or too late changes the sums.
  const std::vector<UsageRecord> records = {
      record("proc:old", at(2025, 3, 2, 23), false, 1000, 1000),  // before the range
      record("proc:a", at(2025, 3, 3, 0), false, 100, 10),
      record("proc:a", at(2025, 3, 3, 23), true, 200, 20),
      record("proc:b", at(2025, 3, 5, 11), false, 5, 5),
  };
  const auto report = buildUsageReport(request, buckets, records, {{"proc:a", "Alpha"}});
  // Limited bytes are a part of the traffic and not an addition to it: 100 + 200 = 300 in and 10 +
  // 20 = 30 out, of which the limited row gives 200 and 20.
  EXPECT_EQ(report.buckets[0].traffic, (Traffic{300, 30, 200, 20}));
  // A day without rows keeps its bucket, with zeros, so the report has no gaps.
  EXPECT_EQ(report.buckets[1].traffic, Traffic{});
  EXPECT_EQ(report.buckets[2].traffic, (Traffic{5, 5, 0, 0}));
  // proc:old has rows only before the range, so it gets no entry at all, not even an empty one.
  ASSERT_EQ(report.apps.size(), 2u);
  EXPECT_EQ(report.apps[0].name, "Alpha");
  EXPECT_EQ(report.apps[1].name, "proc:b") << "without a stored name the id is shown";
  EXPECT_EQ(report.total, (Traffic{305, 35, 200, 20}));
}

TEST(UsageReportTest, ScopeAppAndTopNarrowTheReport) {
  ReportRequest request;
  request.period = ReportPeriod::daily;
  request.days = 1;
  const Date now = at(2025, 3, 5, 12);
  // The applications add up to 110 for proc:a, 50 for proc:b and 60 for proc:c. All differ, so the
  // order by size is clear, and together they make 220.
  const std::vector<UsageRecord> records = {
      record("proc:a", at(2025, 3, 5, 1), false, 100, 0), record("proc:a", at(2025, 3, 5, 2), true, 7, 3),
      record("proc:b", at(2025, 3, 5, 1), false, 50, 0),  record("proc:c", at(2025, 3, 5, 1), false, 60, 0),
  };
  struct Case {
    const char* name;
    ReportScope scope;
    std::optional<std::string> app;
    std::optional<std::size_t> top;
    std::vector<std::string> apps;
    std::size_t leftOut;
    std::uint64_t total;
  };
  // The limited scope keeps only the row of 7 + 3 = 10 bytes. Choosing an application lowers the
  // total to its 50, whereas `top` shortens only the list: proc:b is left out and counted, and the
  // total stays 220.
  const Case cases[] = {
      {"everything", ReportScope::all, std::nullopt, std::nullopt, {"proc:a", "proc:c", "proc:b"}, 0, 220},
      {"limited only", ReportScope::limitedOnly, std::nullopt, std::nullopt, {"proc:a"}, 0, 10},
      {"one app", ReportScope::all, "proc:b", std::nullopt, {"proc:b"}, 0, 50},
      {"top two", ReportScope::all, std::nullopt, 2, {"proc:a", "proc:c"}, 1, 220},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The request is shared by all cases, so each one sets all three narrowing fields; otherwise
    // the choice of one case would leak into the next.
    request.scope = c.scope;
    request.app = c.app;
    request.top = c.top;
    const auto report = buildUsageReport(request, reportBuckets(request, now, utc(), std::nullopt, 0), records, {});
    std::vector<std::string> ids;
    for (const auto& app : report.apps) ids.push_back(app.id);
    EXPECT_EQ(ids, c.apps);
    EXPECT_EQ(report.appsLeftOut, c.leftOut);
    EXPECT_EQ(report.total.total(), c.total) << "the total counts the applications cut by --top too";
  }
}

TEST(UsageReportTest, HourlyBucketsFollowTheLocalDayAcrossDaylightSaving) {
  const auto berlin = Calendar::make("Europe/Berlin");
  ASSERT_TRUE(berlin);
  ReportRequest request;
  request.period = ReportPeriod::hourly;
  request.day = "2025-03-30";  // clocks go from 02:00 to 03:00
  // The present moment is two days after the requested day, so the day is over and has all its
  // hours.
  const auto buckets = reportBuckets(request, at(2025, 4, 1, 12), *berlin, std::nullopt, 0);
  // The hour from 02:00 to 03:00 does not exist on this day: 24 - 1 = 23 buckets, and the one
  // after 01:00 is labelled 03:00.
  ASSERT_EQ(buckets.size(), 23u);
  EXPECT_EQ(buckets[1].label, "01:00");
  EXPECT_EQ(buckets[2].label, "03:00");
  EXPECT_EQ(buckets.back().end.seconds, berlin->midnight(2025, 3, 31)->seconds);
}

TEST(UsageReportTest, MonthlyBucketsAreCalendarMonthsOrThePlansCycles) {
  ReportRequest request;
  request.period = ReportPeriod::monthly;
  const Date now = at(2025, 3, 10, 12);
  // The history starts in the middle of January, yet the first bucket starts at the border before
  // it: January 1 for calendar months, January 5 for cycles with reset day 5.
  const Date earliest = at(2025, 1, 20, 5);
  EXPECT_EQ(labels(reportBuckets(request, now, utc(), earliest, 0)),
            (std::vector<std::string>{"2025-01", "2025-02", "2025-03"}));
  const auto cycles = reportBuckets(request, now, utc(), earliest, 5);
  EXPECT_EQ(labels(cycles), (std::vector<std::string>{"2025-01-05", "2025-02-05", "2025-03-05"}));
  EXPECT_EQ(cycles.back().end.seconds, at(2025, 4, 5, 0).seconds) << "the current cycle runs to its reset";

  // The two rows are one hour apart, on either side of the reset at 00:00 on February 5. The
  // different amounts, 1 and 10, show which bucket took which row.
  const std::vector<UsageRecord> records = {record("proc:a", at(2025, 2, 4, 23), false, 1, 0),
                                            record("proc:a", at(2025, 2, 5, 0), false, 10, 0)};
  const auto report = buildUsageReport(request, cycles, records, {});
  EXPECT_EQ(report.buckets[0].traffic.in, 1u);
  EXPECT_EQ(report.buckets[1].traffic.in, 10u) << "the reset moment belongs to the new cycle";
}

TEST(UsageReportTest, SinceAndUntilBoundTheRangeAndBadDaysAreRefused) {
  ReportRequest request;
  request.period = ReportPeriod::daily;
  request.since = "2025-02-27";
  request.until = "2025-03-01";
  // Both ends belong to the range, and it runs across the end of a February with 28 days.
  EXPECT_EQ(labels(reportBuckets(request, at(2025, 3, 10, 12), utc(), std::nullopt, 0)),
            (std::vector<std::string>{"2025-02-27", "2025-02-28", "2025-03-01"}));

  // The days must exist and be written with two-digit months and days. Either end is checked even
  // when the other is missing, and a range that runs backwards is refused although both its days
  // are good.
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> bad = {
      {"2025-02-30", std::nullopt}, {"yesterday", std::nullopt}, {"2025-3-1", std::nullopt},
      {"2025-03-02", "2025-03-01"}, {std::nullopt, "2025-13-01"},
  };
  for (const auto& [since, until] : bad) {
    SCOPED_TRACE(since.value_or("-") + " " + until.value_or("-"));
    request.since = since;
    request.until = until;
    EXPECT_THROW(reportBuckets(request, at(2025, 3, 10, 12), utc(), std::nullopt, 0), UsageError);
  }
}

}  // namespace
}  // namespace vantry

namespace vantry {
namespace {

// A small RFC 4180 reader: records split at CRLF outside quotes, fields at commas.
std::vector<std::vector<std::string>> readCsv(const std::string& text) {
  // Starts with one record that holds one empty field, so records.back().back() exists from the
  // first character on, and an empty text gives that one record.
  std::vector<std::vector<std::string>> records(1, std::vector<std::string>(1));
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      // Inside quotes a doubled quote stands for one, and the index skips the second. This must be
      // tested before the single quote, which would otherwise end the field at the first half of
      // the pair.
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        records.back().back() += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        // Commas and line breaks within quotes are plain content, so a name that contains CRLF
        // stays in one field of one record.
        records.back().back() += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      records.back().emplace_back();
    } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      ++i;
      // The CRLF at the very end opens no further record, so the number of records equals the
      // number of lines written.
      if (i + 1 < text.size()) records.emplace_back(1);
    } else {
      if (c == '\n' || c == '\r') ADD_FAILURE() << "a bare line break outside quotes is not RFC 4180";
      records.back().back() += c;
    }
  }
  return records;
}

TEST(UsageReportCsvTest, TheSameFiguresAsTheJsonWithAwkwardNamesQuoted) {
  for (const ReportPeriod period : {ReportPeriod::daily, ReportPeriod::summary}) {
    SCOPED_TRACE(period == ReportPeriod::daily ? "daily" : "summary");
    ReportRequest request;
    request.period = period;
    request.days = 2;
    const Date now = at(2025, 3, 5, 12);
    const std::vector<UsageRecord> records = {record("proc:a", at(2025, 3, 4, 1), true, 200, 20),
                                              record("proc:b", at(2025, 3, 5, 11), false, 5, 7)};
    const auto report = buildUsageReport(request, reportBuckets(request, now, utc(), std::nullopt, 0), records,
                                         {{"proc:a", "Shop, \"Deals\"\r\nPro"}});
    std::ostringstream csv, json;
    writeUsageReport(report, ReportFormat::csv, csv);
    writeUsageReport(report, ReportFormat::json, json);
    const auto document = nlohmann::json::parse(json.str());
    const auto lines = readCsv(csv.str());
    // One header line, one line for each period and each application, and one line for the total.
    ASSERT_EQ(lines.size(), 1 + document["periods"].size() + document["apps"].size() + 1);
    const std::vector<std::string>& header = lines[0];
    // Equal lengths are asserted first, because column() takes a position from the header and uses
    // it in any line.
    for (const auto& line : lines) ASSERT_EQ(line.size(), header.size());
    // Looks a field up by its header name, so the test does not depend on the order of the
    // columns. The name must be in the header, since a missing one would give a position past the
    // end.
    const auto column = [&](const std::vector<std::string>& line, const std::string& name) {
      return line[std::find(header.begin(), header.end(), name) - header.begin()];
    };
    // Row 0 is the header. The lines follow in the order of the JSON, periods before applications,
    // and one counter runs through both loops to end on the total.
    std::size_t row = 1;
    for (const auto& periodEntry : document["periods"]) {
      EXPECT_EQ(column(lines[row], "record"), "period");
      EXPECT_EQ(column(lines[row], "label"), periodEntry["label"].get<std::string>());
      EXPECT_EQ(column(lines[row], "total"), std::to_string(periodEntry["total"].get<std::uint64_t>()));
      ++row;
    }
    for (const auto& app : document["apps"]) {
      EXPECT_EQ(column(lines[row], "record"), "app");
      EXPECT_EQ(column(lines[row], "name"), app["name"].get<std::string>()) << "quoted name read back whole";
      for (const char* key : {"in", "out", "total", "limitedIn", "limitedOut", "limited"}) {
        EXPECT_EQ(column(lines[row], key), std::to_string(app[key].get<std::uint64_t>())) << key;
      }
      // Where the JSON has no week for an application, the CSV keeps the column and leaves the
      // field empty, so the lines stay equally long.
      EXPECT_EQ(column(lines[row], "week"), app.contains("week") ? std::to_string(app["week"].get<std::uint64_t>()) : "");
      ++row;
    }
    EXPECT_EQ(column(lines[row], "record"), "total");
    EXPECT_EQ(column(lines[row], "total"), std::to_string(document["total"]["total"].get<std::uint64_t>()));
  }
}

}  // namespace
}  // namespace vantry
