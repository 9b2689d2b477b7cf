/*
 * Turns stored hourly destination rows into a per-application, per-host traffic report and prints
 * it. runHostsReport settles the range of days, reads the rows and display names from the store
 * and passes them to buildHostsReport, whose result goes to writeHostsReport. An empty host name
 * stays empty through the whole build and gets its label during printing, because the sort depends
 * on that emptiness.
 */
#include "cli/HostsReport.hpp"

#include <algorithm>
#include <iomanip>

#include <nlohmann/json.hpp>

#include "cli/CommandError.hpp"
#include "support/Csv.hpp"
#include "support/Format.hpp"
#include "support/Saturating.hpp"
#include "support/Utf8.hpp"

namespace vantry {
namespace {

constexpr const char* kOtherLabel = "other";
constexpr const char* kPlacedOnly =
    "Only the traffic whose destination was seen is here; vantry report has each application's whole traffic.";

// Restricted bytes are counted in both pairs, so the limited figures are a part of in and out, not
// an addition to them. An unrestricted record of 50 in followed by a restricted one of 100 in and
// 20 out gives in 150, out 20, limitedIn 100, limitedOut 20.
void addRecord(Traffic& traffic, const DestinationRecord& record) {
  traffic.in = saturatingAdd(traffic.in, record.bytesIn);
  traffic.out = saturatingAdd(traffic.out, record.bytesOut);
  if (record.restricted) {
    traffic.limitedIn = saturatingAdd(traffic.limitedIn, record.bytesIn);
    traffic.limitedOut = saturatingAdd(traffic.limitedOut, record.bytesOut);
  }
}

void addTraffic(Traffic& sum, const Traffic& more) {
  sum.in = saturatingAdd(sum.in, more.in);
  sum.out = saturatingAdd(sum.out, more.out);
  sum.limitedIn = saturatingAdd(sum.limitedIn, more.limitedIn);
  sum.limitedOut = saturatingAdd(sum.limitedOut, more.limitedOut);
}

// Counts characters, since std::setw would count bytes and shift the columns after a name with
// accented letters. The early return also keeps width - count from wrapping below zero; text of
// full width or more gets no trailing space.
std::string padded(const std::string& text, std::size_t width) {
  const std::size_t count = utf8::characterCount(text);
  if (count >= width) return utf8::prefixCharacters(text, width);
  return text + std::string(width - count, ' ');
}

// Returns a reference to either the static label or the argument itself, so the argument has to
// outlive the result; the callers here pass fields of the report.
const std::string& hostLabel(const std::string& host) {
  static const std::string other = kOtherLabel;
  return host.empty() ? other : host;
}

nlohmann::json trafficJson(const Traffic& traffic) {
  return {{"in", traffic.in},           {"out", traffic.out},
          {"total", traffic.total()},   {"limitedIn", traffic.limitedIn},
          {"limitedOut", traffic.limitedOut}, {"limited", traffic.limited()}};
}

}  // namespace

HostsReport buildHostsReport(const std::vector<DestinationRecord>& records, const std::map<std::string, std::string>& names,
                             Date start, Date end, ReportScope scope, std::optional<std::size_t> top) {
  HostsReport report;
  report.start = start;
  report.end = end;
  report.scope = scope;
  std::map<std::string, std::map<std::string, Traffic>> byApp;
  for (const DestinationRecord& record : records) {
    // Keeps an hour that overlaps the range at all, with its bytes whole. With start 7200 and end
    // 10800, the hour at 3600 ends exactly at start and is dropped, one at 5400 is kept, and one
    // at 10800 is dropped.
    if (record.hour.seconds + 3600 <= start.seconds || record.hour.seconds >= end.seconds) continue;
    if (scope == ReportScope::limitedOnly && !record.restricted) continue;
    addRecord(byApp[record.appID][record.host], record);
  }
  for (auto& [id, hosts] : byApp) {
    AppHosts app;
    app.id = id;
    auto name = names.find(id);
    app.name = name == names.end() ? id : name->second;
    for (auto& [host, traffic] : hosts) {
      // A host without bytes gets no line, and an application left with no hosts is dropped below.
      if (traffic.total() == 0) continue;
      addTraffic(app.traffic, traffic);
      app.hosts.push_back({host, traffic});
    }
    if (app.hosts.empty()) continue;
    // The empty host goes last whatever its size: 900 bytes under it still come after a named host
    // with 5. Hosts leave the map in name order and the sort is stable, so equal totals keep that
    // order.
    std::stable_sort(app.hosts.begin(), app.hosts.end(), [](const HostTraffic& a, const HostTraffic& b) {
      if (a.host.empty() != b.host.empty()) return b.host.empty();
      return a.traffic.total() > b.traffic.total();
    });
    report.apps.push_back(std::move(app));
  }
  std::stable_sort(report.apps.begin(), report.apps.end(),
                   [](const AppHosts& a, const AppHosts& b) { return a.traffic.total() > b.traffic.total(); });
  // Cuts after the sort, so the applications dropped are the least busy. With 12 applications and
  // a top of 10, appsLeftOut is 2.
  if (top && report.apps.size() > *top) {
    report.appsLeftOut = report.apps.size() - *top;
    report.apps.resize(*top);
  }
  return report;
}

void writeHostsReport(const HostsReport& report, HostsFormat format, std::ostream& out) {
  if (format == HostsFormat::json) {
    nlohmann::json apps = nlohmann::json::array();
    for (const AppHosts& app : report.apps) {
      nlohmann::json hosts = nlohmann::json::array();
      for (const HostTraffic& host : app.hosts) {
        nlohmann::json entry = trafficJson(host.traffic);
        entry["host"] = hostLabel(host.host);
        // Tells the unnamed remainder apart from a host really called "other", as both carry the
        // same label.
        entry["other"] = host.host.empty();
        hosts.push_back(std::move(entry));
      }
      nlohmann::json entry = trafficJson(app.traffic);
      entry["id"] = app.id;
      entry["name"] = app.name;
      entry["destinations"] = std::move(hosts);
      apps.push_back(std::move(entry));
    }
    nlohmann::json document = {{"schemaVersion", 1},
                               {"start", static_cast<std::int64_t>(report.start.seconds)},
                               {"end", static_cast<std::int64_t>(report.end.seconds)},
                               {"scope", report.scope == ReportScope::limitedOnly ? "limited" : "all"},
                               {"apps", std::move(apps)},
                               {"appsLeftOut", report.appsLeftOut}};
    // By default dump() throws on a string that is not valid UTF-8; the replace handler puts
    // U+FFFD there instead, so an odd application name does not stop the report.
    out << document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    return;
  }
  if (format == HostsFormat::csv) {
    out << Csv::record({"app_id", "app_name", "host", "bytes_in", "bytes_out", "limited_in", "limited_out"});
    for (const AppHosts& app : report.apps) {
      for (const HostTraffic& host : app.hosts) {
        out << Csv::record({app.id, app.name, hostLabel(host.host), std::to_string(host.traffic.in),
                            std::to_string(host.traffic.out), std::to_string(host.traffic.limitedIn),
                            std::to_string(host.traffic.limitedOut)});
      }
    }
    return;
  }
  if (report.apps.empty()) {
    out << (report.scope == ReportScope::limitedOnly ? "No destinations on limited networks in this range.\n"
                                                     : "No destinations recorded in this range.\n");
    return;
  }
  // setw holds for one value, hence its repetition. Destination lines indent by 2 and pad to 38,
  // which makes the same 40 as here and keeps the figures aligned.
  out << padded("Application / destination", 40) << std::setw(11) << "Received" << std::setw(11) << "Sent"
      << std::setw(11) << "Total" << std::setw(11) << "Limited" << "\n";
  for (const AppHosts& app : report.apps) {
    out << padded(app.name, 40) << std::setw(11) << Format::bytes(app.traffic.in) << std::setw(11)
        << Format::bytes(app.traffic.out) << std::setw(11) << Format::bytes(app.traffic.total()) << std::setw(11)
        << Format::bytes(app.traffic.limited()) << "\n";
    for (const HostTraffic& host : app.hosts) {
      out << "  " << padded(hostLabel(host.host), 38) << std::setw(11) << Format::bytes(host.traffic.in)
          << std::setw(11) << Format::bytes(host.traffic.out) << std::setw(11) << Format::bytes(host.traffic.total())
          << std::setw(11) << Format::bytes(host.traffic.limited()) << "\n";
    }
  }
  if (report.appsLeftOut > 0) out << "+" << report.appsLeftOut << " more\n";
  // An application's line sums its destinations, which can be well below what it used.
  out << kPlacedOnly << "\n";
}

int runHostsReport(const Paths& paths, const ReportRequest& request, HostsFormat format, Date now,
                   const Calendar& calendar, std::ostream& out) {
  if (request.period == ReportPeriod::hourly || request.period == ReportPeriod::monthly) {
    throw UsageError("--hosts goes with a range of days (--since, --until), not --hourly or --monthly");
  }
  // Copies the request so that clearing the plan stays local; app, scope and top are still read
  // from the original.
  ReportRequest range = request;
  range.plan.reset();
  // The last 7 days when no day is named, else the days named.
  std::vector<ReportBucket> buckets = reportBuckets(range, now, calendar, std::nullopt, 0);
  Date start, end;
  // For a summary the second bucket is the one that holds the last 7 days, and at() throws if it
  // is absent. Other requests run from the first bucket's start to the last one's end.
  if (range.period == ReportPeriod::summary) {
    start = buckets.at(1).start;
    end = buckets.at(1).end;
  } else {
    start = buckets.front().start;
    end = buckets.back().end;
  }
  std::vector<DestinationRecord> records;
  std::map<std::string, std::string> names;
  std::error_code missing;
  if (std::filesystem::exists(paths.database, missing)) {
    // Nothing is printed until the reads are over, so a store error leaves no partial report
    // behind.
    try {
      UsageStore store(paths.database, StoreAccess::readOnly);
      records = DestinationHistory(store).destinations(start, end, request.app);
      for (const auto& key : store.knownApps()) names[key.id] = key.displayName;
    } catch (const UsageStoreError& error) {
      throw CommandFailure("cannot read the usage database " + paths.database.string() + " (" + error.message() +
                           "); check that the file is readable");
    }
  }
  writeHostsReport(buildHostsReport(records, names, start, end, request.scope, request.top), format, out);
  return kExitOK;
}

}  // namespace vantry
