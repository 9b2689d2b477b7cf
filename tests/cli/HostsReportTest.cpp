// The hosts report built from stored destination rows: sums over the range, order, the
// "other" row, the limited scope and the three printed forms.
#include "cli/HostsReport.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

namespace vantry {
namespace {

// Both tests build reports from the same rows in memory, dated relative to this start so that some
// fall outside the two hours asked for. The first checks the report's values: sums, order, names
// and the limited scope. The second passes one report to writeHostsReport in each format and
// checks pieces of the text, then the table for a report without rows.
constexpr double kStart = 1'799'056'800;

// Each row holds the application, the time, whether the traffic was limited, the host, bytes in
// and bytes out.
const std::vector<DestinationRecord> kRecords = {
    {"web", Date(kStart - 3600), false, "old.test", 999, 999},  // before the range
    {"web", Date(kStart), false, "video.test", 1000, 10},
    {"web", Date(kStart), true, "video.test", 500, 5},
    {"web", Date(kStart), false, "", 5000, 0},  // other: last however large
    {"web", Date(kStart + 3600), false, "cdn.test", 2000, 0},
    {"mail", Date(kStart), true, "imap.test", 10, 10},
    {"mail", Date(kStart + 7200), false, "imap.test", 1, 1},  // from the range's end on
};

TEST(HostsReport, SumsEachApplicationsHostsBusiestFirstWithOtherLast) {
  // The range includes its start and excludes its end: with old.test counted, web would show 9499
  // bytes in, and with the last row mail would show 11.
  const HostsReport report =
      buildHostsReport(kRecords, {{"web", "Web Browser"}}, Date(kStart), Date(kStart + 7200), ReportScope::all, std::nullopt);
  ASSERT_EQ(report.apps.size(), 2u);
  EXPECT_EQ(report.apps[0].id, "web");
  EXPECT_EQ(report.apps[0].name, "Web Browser");
  // Bytes in are 1000 + 500 + 5000 + 2000 = 8500 and out 10 + 5 = 15. The limited 500 and 5 are a
  // part of those totals, not an addition to them.
  EXPECT_EQ(report.apps[0].traffic, (Traffic{8500, 15, 500, 5}));
  std::vector<std::string> hosts;
  for (const auto& host : report.apps[0].hosts) hosts.push_back(host.host);
  // cdn.test with 2000 comes before video.test, whose two rows merge into 1500.
  EXPECT_EQ(hosts, (std::vector<std::string>{"cdn.test", "video.test", ""}));
  EXPECT_EQ(report.apps[0].hosts[1].traffic, (Traffic{1500, 15, 500, 5}));
  // The names given cover only web, so mail is shown by its id.
  EXPECT_EQ(report.apps[1].name, "mail");
  EXPECT_EQ(report.apps[1].traffic, (Traffic{10, 10, 10, 10}));

  // Only limited rows count here, which leaves web 500 in and mail 10. The final 1 keeps the
  // busiest application, and mail is counted in appsLeftOut; web keeps one host because only
  // video.test has a limited row.
  const HostsReport limited =
      buildHostsReport(kRecords, {}, Date(kStart), Date(kStart + 7200), ReportScope::limitedOnly, 1);
  ASSERT_EQ(limited.apps.size(), 1u);
  EXPECT_EQ(limited.apps[0].id, "web");
  EXPECT_EQ(limited.apps[0].hosts.size(), 1u);
  EXPECT_EQ(limited.appsLeftOut, 1u);
}

TEST(HostsReport, PrintsATableJsonAndCsv) {
  const HostsReport report = buildHostsReport(kRecords, {{"web", "Web, the browser"}}, Date(kStart), Date(kStart + 7200),
                                              ReportScope::all, std::nullopt);
  std::ostringstream table, json, csv;
  writeHostsReport(report, HostsFormat::table, table);
  writeHostsReport(report, HostsFormat::json, json);
  writeHostsReport(report, HostsFormat::csv, csv);
  // The line break and two spaces in the search tie the match to the start of an indented line.
  EXPECT_NE(table.str().find("\n  video.test"), std::string::npos) << table.str();
  EXPECT_NE(table.str().find("\n  other"), std::string::npos) << table.str();
  // Regression: the application's line, the sum of its destinations, read as all it used.
  EXPECT_TRUE(table.str().ends_with("\nOnly the traffic whose destination was seen is here; vantry report has each "
                                    "application's whole traffic.\n"))
      << table.str();

  const auto document = nlohmann::json::parse(json.str());
  // Index 2 is the row with the empty host, which gets a printed name and a flag of its own.
  EXPECT_EQ(document["apps"][0]["destinations"][2]["host"], "other");
  EXPECT_EQ(document["apps"][0]["destinations"][2]["other"], true);
  EXPECT_EQ(document["apps"][0]["destinations"][1]["in"], 1500);

  std::istringstream lines(csv.str());
  std::string header, first;
  std::getline(lines, header);
  std::getline(lines, first);
  // getline splits at the line feed and leaves the carriage return, so the \r shows that lines end
  // in CRLF.
  EXPECT_EQ(header, "app_id,app_name,host,bytes_in,bytes_out,limited_in,limited_out\r");
  // The comma in the application's name forces the quotes; without them the row would gain a
  // column.
  EXPECT_EQ(first, "web,\"Web, the browser\",cdn.test,2000,0,0,0\r");

  std::ostringstream empty;
  writeHostsReport(buildHostsReport({}, {}, Date(kStart), Date(kStart + 1), ReportScope::all, std::nullopt),
                   HostsFormat::table, empty);
  // The whole text is compared, so the closing note required above must not appear here.
  EXPECT_EQ(empty.str(), "No destinations recorded in this range.\n");
}

}  // namespace
}  // namespace vantry
