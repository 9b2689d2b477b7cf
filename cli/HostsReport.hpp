// `vantry report --hosts`: each application's traffic by destination over a range of days,
// read from the usage store opened read-only. Building the report from stored rows is a
// pure function; printing it is a table, one JSON object or CSV. Caller's thread only.
#pragma once

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "cli/UsageReport.hpp"
#include "store/DestinationHistory.hpp"

namespace vantry {

enum class HostsFormat { table, json, csv };

struct HostTraffic {
  std::string host;  // "" for the traffic beyond the destinations kept per hour
  Traffic traffic;
};

struct AppHosts {
  std::string id;
  std::string name;
  Traffic traffic;                  // the sum of its destinations
  std::vector<HostTraffic> hosts;   // busiest first, "other" last
};

struct HostsReport {
  Date start;
  Date end;
  ReportScope scope = ReportScope::all;
  std::vector<AppHosts> apps;  // busiest first
  std::size_t appsLeftOut = 0;
};

// Sums `records` of [start, end) per application and host; `names` gives display names
// by app id (the id itself otherwise); `top` keeps the busiest applications.
HostsReport buildHostsReport(const std::vector<DestinationRecord>& records, const std::map<std::string, std::string>& names,
                             Date start, Date end, ReportScope scope, std::optional<std::size_t> top);

void writeHostsReport(const HostsReport& report, HostsFormat format, std::ostream& out);

// Prints the destinations of the request's days (the last 7 days when it names none), of
// one application with `request.app`. Raises UsageError for a bad range and CommandFailure
// when the database cannot be read. A missing database reports no traffic.
int runHostsReport(const Paths& paths, const ReportRequest& request, HostsFormat format, Date now,
                   const Calendar& calendar, std::ostream& out);

}  // namespace vantry
