/*
 * Turns stored usage rows into a traffic report and prints it as a table, JSON or CSV. runReport
 * settles the plan, opens the store if the database exists, gets the time buckets from
 * reportBuckets and reads the rows that cover them; buildUsageReport then sums the rows per bucket
 * and per application, and writeUsageReport prints the result. Buckets are half-open and follow
 * the local calendar, so a day may last 23 or 25 hours. The summary differs from the other
 * periods: its two buckets, today and the last seven days, overlap and are addressed by index.
 */
#include "cli/UsageReport.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iomanip>
#include <sstream>

#include <nlohmann/json.hpp>

#include "cli/CommandError.hpp"
#include "cli/ConfigCommands.hpp"
#include "plans/PlanCycle.hpp"
#include "plans/PlanDay.hpp"
#include "plans/PlanHistory.hpp"
#include "support/Csv.hpp"
#include "support/Format.hpp"
#include "support/Saturating.hpp"
#include "support/Utf8.hpp"

namespace vantry {

namespace {

constexpr double kHourSeconds = 3600;
constexpr double kWeekSeconds = 604800;
// An hourly report longer than this is surely a typing slip, and would print thousands of lines.
constexpr double kMaxHourlySeconds = 31 * 86400.0;
constexpr int kMaxDays = 3660;

// Accepts exactly ten characters that give three numbers. The %c catches trailing text:
// 2025-03-05x converts four items instead of three. The length test turns away 2025-3-5, which
// sscanf alone would accept. A day for which the calendar gives no midnight ends in the same
// UsageError; option only names the flag in that message.
Date parseDay(const std::string& text, const char* option, const Calendar& calendar) {
  int year = 0, month = 0, day = 0;
  char rest = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d%c", &year, &month, &day, &rest) == 3 && text.size() == 10) {
    if (auto midnight = calendar.midnight(year, month, day)) return *midnight;
  }
  throw UsageError(std::string(option) + " takes a day as YYYY-MM-DD, for example 2025-03-05, not \"" + text + "\"");
}

// Steps three hours past the expected midnight and then goes back to the start of that day, so a
// clock change of an hour cannot leave the result on the wrong day. With the 86400-second
// fallback, a 25-hour day first lands on 23:00 of the same day; three more hours make it 02:00 of
// the next, whose start is returned.
Date nextDay(Date midnight, const Calendar& calendar) {
  return calendar.startOfDay(calendar.addingDays(midnight, 1).value_or(midnight + 86400) + kHourSeconds * 3);
}

std::string monthLabel(Date date, const Calendar& calendar) { return PlanDay::key(date, calendar).substr(0, 7); }

std::string hourLabel(Date date, const Calendar& calendar) {
  char text[16];
  std::snprintf(text, sizeof text, "%02d:00", calendar.parts(date).hour);
  return text;
}

// Cuts [from, to) into local months, or into the plan's cycles when resetDay is given.
std::vector<ReportBucket> monthBuckets(Date from, Date to, const Calendar& calendar, int planResetDay) {
  std::vector<ReportBucket> buckets;
  Date start = from;
  while (start.seconds < to.seconds) {
    Date end;
    std::string label;
    // A cycle or month that began before start keeps its own label, while the bucket begins at
    // start: with --since in the middle of a month, the first bucket is labelled with the whole
    // month but covers only the rest of it.
    if (planResetDay > 0) {
      const PlanCycle cycle = PlanCycle::containing(start, planResetDay, calendar);
      end = cycle.end;
      label = PlanDay::key(cycle.start, calendar);
    } else {
      const DateParts parts = calendar.parts(start);
      // The month is added to its first day rather than to start, which keeps a start on the 31st
      // out of the arithmetic: the next month may have no such day.
      const Date monthStart = calendar.midnight(parts.year, parts.month, 1).value_or(start);
      end = calendar.addingMonths(monthStart, 1).value_or(to);
      end = calendar.startOfDay(end + kHourSeconds * 3);
      label = monthLabel(monthStart, calendar);
    }
    if (!(end.seconds > start.seconds)) break;  // a calendar that does not advance
    buckets.push_back({label, start, Date(std::min(end.seconds, to.seconds)), {}, std::nullopt});
    start = end;
  }
  return buckets;
}

nlohmann::json trafficJson(const Traffic& traffic) {
  return {{"in", traffic.in},           {"out", traffic.out},
          {"total", traffic.total()},   {"limitedIn", traffic.limitedIn},
          {"limitedOut", traffic.limitedOut}, {"limited", traffic.limited()}};
}

// Counts characters, not bytes, so that names with accented letters still line up; setw would
// count bytes. Longer text is cut: at width 12, a 3-character text gets 9 spaces and a
// 20-character one keeps its first 12.
std::string padded(const std::string& text, std::size_t width) {
  const std::size_t count = utf8::characterCount(text);
  if (count >= width) return utf8::prefixCharacters(text, width);
  return text + std::string(width - count, ' ');
}

const char* periodText(ReportPeriod period) {
  switch (period) {
    case ReportPeriod::summary: return "summary";
    case ReportPeriod::hourly: return "hourly";
    case ReportPeriod::daily: return "daily";
    case ReportPeriod::monthly: return "monthly";
  }
  return "summary";
}

void writeTrafficColumns(std::ostream& out, const Traffic& traffic) {
  out << std::setw(11) << Format::bytes(traffic.in) << std::setw(11) << Format::bytes(traffic.out) << std::setw(11)
      << Format::bytes(traffic.total()) << std::setw(11) << Format::bytes(traffic.limited());
}

void writeTrafficHeader(std::ostream& out, const std::string& first, std::size_t width, bool planned = false) {
  out << padded(first, width) << std::setw(11) << "Received" << std::setw(11) << "Sent" << std::setw(11) << "Total"
      << std::setw(11) << "Limited";
  if (planned) out << std::setw(11) << "Plan";
  out << "\n";
}

}  // namespace

std::uint64_t Traffic::total() const { return saturatingAdd(in, out); }
std::uint64_t Traffic::limited() const { return saturatingAdd(limitedIn, limitedOut); }

// With limitedOnly, in and out end up equal to limitedIn and limitedOut, because only restricted
// records get past the first line. Otherwise the limited figures are a part of in and out, not an
// addition to them.
void Traffic::add(const UsageRecord& record, bool limitedOnly) {
  if (limitedOnly && !record.restricted) return;
  in = saturatingAdd(in, record.bytesIn);
  out = saturatingAdd(out, record.bytesOut);
  if (record.restricted) {
    limitedIn = saturatingAdd(limitedIn, record.bytesIn);
    limitedOut = saturatingAdd(limitedOut, record.bytesOut);
  }
}

std::vector<ReportBucket> reportBuckets(const ReportRequest& request, Date now, const Calendar& calendar,
                                        std::optional<Date> earliest, int planResetDay) {
  const Date today = calendar.startOfDay(now);
  if (request.period == ReportPeriod::summary) {
    // Both ends lie one second past now, because an end is exclusive and a record stamped exactly
    // now must still count. The week goes back 604800 seconds from now, not to a midnight, so it
    // can start in the middle of an hour.
    return {{"today", today, now + 1, {}, std::nullopt}, {"7 days", now - kWeekSeconds, now + 1, {}, std::nullopt}};
  }
  if (request.days < 1 || request.days > kMaxDays) {
    throw UsageError("--daily takes a number of days from 1 to " + std::to_string(kMaxDays));
  }
  Date from, to;
  switch (request.period) {
    case ReportPeriod::hourly:
      from = request.day ? parseDay(*request.day, "--hourly", calendar) : today;
      to = nextDay(from, calendar);
      break;
    case ReportPeriod::daily:
      // Today is one of the days, hence 1 - days: 30 goes back 29 days and gives 30 buckets, while
      // 1 stays on today. Counting from three hours after midnight keeps the result on the
      // intended day when a clock change shifts it by an hour; startOfDay then takes it back to
      // midnight.
      from = calendar.startOfDay(calendar.addingDays(today + kHourSeconds * 3, 1 - request.days).value_or(today));
      to = nextDay(today, calendar);
      break;
    default: {
      const Date first = earliest.value_or(now);
      if (planResetDay > 0) {
        from = PlanCycle::containing(first, planResetDay, calendar).start;
        to = PlanCycle::containing(now, planResetDay, calendar).end;
      } else {
        const DateParts parts = calendar.parts(first);
        from = calendar.midnight(parts.year, parts.month, 1).value_or(calendar.startOfDay(first));
        to = nextDay(today, calendar);
      }
      break;
    }
  }
  // Replaces the start or end chosen above, including the start taken from an hourly day. The
  // until day is included whole, so the same day in both options gives a range of one day.
  if (request.since) from = parseDay(*request.since, "--since", calendar);
  if (request.until) to = nextDay(parseDay(*request.until, "--until", calendar), calendar);
  if (!(from.seconds < to.seconds)) throw UsageError("--since must be a day before --until");

  std::vector<ReportBucket> buckets;
  switch (request.period) {
    case ReportPeriod::hourly:
      if (to.seconds - from.seconds > kMaxHourlySeconds) {
        throw UsageError("an hourly report covers at most 31 days; narrow --since and --until");
      }
      // Steps in elapsed hours, not by the clock on the wall, so a day with a one-hour clock
      // change gets 23 or 25 buckets. The 25-hour limit below lets either keep its plain hour
      // labels.
      for (Date start = from; start.seconds < to.seconds; start = start + kHourSeconds) {
        buckets.push_back({hourLabel(start, calendar), start, Date(std::min(start.seconds + kHourSeconds, to.seconds)), {}, std::nullopt});
      }
      // Several days need the day in each label.
      if (to.seconds - from.seconds > 25 * kHourSeconds) {
        for (auto& bucket : buckets) bucket.label = PlanDay::key(bucket.start, calendar) + " " + bucket.label;
      }
      break;
    case ReportPeriod::daily:
      for (Date start = from; start.seconds < to.seconds;) {
        const Date end = nextDay(start, calendar);
        buckets.push_back({PlanDay::key(start, calendar), start, Date(std::min(end.seconds, to.seconds)), {}, std::nullopt});
        // --since can reach further back than the check on days allows, so the count is checked
        // again as the list grows: 3660 buckets pass, the 3661st raises the error.
        if (buckets.size() > static_cast<std::size_t>(kMaxDays)) {
          throw UsageError("a daily report covers at most " + std::to_string(kMaxDays) + " days");
        }
        start = end;
      }
      break;
    default:
      buckets = monthBuckets(from, to, calendar, planResetDay);
      break;
  }
  return buckets;
}

UsageReport buildUsageReport(const ReportRequest& request, std::vector<ReportBucket> buckets,
                             const std::vector<UsageRecord>& records, const std::map<std::string, std::string>& names) {
  UsageReport report;
  report.period = request.period;
  report.scope = request.scope;
  report.buckets = std::move(buckets);
  const bool limitedOnly = request.scope == ReportScope::limitedOnly;
  const bool summary = request.period == ReportPeriod::summary;
  std::map<std::string, Traffic> byApp;
  std::map<std::string, Traffic> todayByApp;
  for (const UsageRecord& record : records) {
    if (request.app && record.appID != *request.app) continue;
    const double at = record.hour.seconds;
    bool counted = false;
    if (summary) {
      // Today and the week overlap: the applications are ranked by the week.
      const auto& today = report.buckets[0];
      const auto& week = report.buckets[1];
      // Records carry the hour they belong to, so the bucket's start is rounded down to a full
      // hour. With a start at 5400 seconds, the record at 3600 covers part of the window and is
      // counted whole; a comparison with 5400 would drop it.
      if (at >= std::floor(today.start.seconds / kHourSeconds) * kHourSeconds && at < today.end.seconds) {
        report.buckets[0].traffic.add(record, limitedOnly);
        todayByApp[record.appID].add(record, limitedOnly);
      }
      if (at >= std::floor(week.start.seconds / kHourSeconds) * kHourSeconds && at < week.end.seconds) {
        report.buckets[1].traffic.add(record, limitedOnly);
        // Only the week sets this: today lies inside it, so a record enters the application's
        // ranking once, not twice.
        counted = true;
      }
    } else {
      // Buckets are in time order and do not overlap: the last one starting at or before
      // the record's hour holds it.
      auto it = std::upper_bound(report.buckets.begin(), report.buckets.end(), at,
                                 [](double value, const ReportBucket& bucket) { return value < bucket.start.seconds; });
      // upper_bound gives the first bucket that starts after the record, so the one before it is
      // the candidate. A record older than the first bucket has no candidate, and one at or past
      // the candidate's end is left out.
      if (it != report.buckets.begin() && at < std::prev(it)->end.seconds) {
        std::prev(it)->traffic.add(record, limitedOnly);
        counted = true;
      }
    }
    if (counted) byApp[record.appID].add(record, limitedOnly);
  }
  for (auto& [id, traffic] : byApp) {
    // With limitedOnly, add passes over unrestricted records, but the map entry has been made by
    // then, so applications without counted bytes do turn up here.
    if (traffic.total() == 0) continue;
    // Summed before top cuts the list, so the total includes the applications left out.
    report.total.in = saturatingAdd(report.total.in, traffic.in);
    report.total.out = saturatingAdd(report.total.out, traffic.out);
    report.total.limitedIn = saturatingAdd(report.total.limitedIn, traffic.limitedIn);
    report.total.limitedOut = saturatingAdd(report.total.limitedOut, traffic.limitedOut);
    auto name = names.find(id);
    report.apps.push_back({id, name == names.end() || name->second.empty() ? id : name->second, traffic, todayByApp[id]});
  }
  // Equal totals fall back to the id, so the order, and with it what top keeps, does not vary from
  // run to run.
  std::sort(report.apps.begin(), report.apps.end(), [](const AppTraffic& a, const AppTraffic& b) {
    if (a.traffic.total() != b.traffic.total()) return a.traffic.total() > b.traffic.total();
    return a.id < b.id;
  });
  // With 12 applications and a top of 5, appsLeftOut becomes 7; it has to be computed before
  // resize shortens the list. A top of 0 keeps none.
  if (request.top && report.apps.size() > *request.top) {
    report.appsLeftOut = report.apps.size() - *request.top;
    report.apps.resize(*request.top);
  }
  return report;
}

namespace {

// The columns of every CSV line, in order: what the record is, the JSON's period and
// application keys, then its traffic figures.
constexpr const char* kCsvColumns[] = {"record", "label", "start", "end", "planCountedBytes", "id", "name",
                                       "in", "out", "total", "limitedIn", "limitedOut", "limited", "today", "week"};

// One line in text form, apart from its traffic. The optional figures are strings, so that an
// empty field can tell "does not apply" from a zero.
struct CsvLine {
  std::string record, label, start, end, planCounted, id, name;
  Traffic traffic;
  std::string today, week;
};

// The order here must match kCsvColumns; nothing checks that a value sits under its own heading.
void writeCsvLine(std::ostream& out, const CsvLine& line) {
  out << Csv::record({line.record, line.label, line.start, line.end, line.planCounted, line.id, line.name,
                      std::to_string(line.traffic.in), std::to_string(line.traffic.out),
                      std::to_string(line.traffic.total()), std::to_string(line.traffic.limitedIn),
                      std::to_string(line.traffic.limitedOut), std::to_string(line.traffic.limited()), line.today,
                      line.week});
}

void writeCsvReport(const UsageReport& report, std::ostream& out) {
  const bool summary = report.period == ReportPeriod::summary;
  out << Csv::record(std::vector<std::string>(std::begin(kCsvColumns), std::end(kCsvColumns)));
  for (const auto& bucket : report.buckets) {
    CsvLine line{"period", bucket.label, std::to_string(static_cast<std::int64_t>(bucket.start.seconds)),
                 std::to_string(static_cast<std::int64_t>(bucket.end.seconds)),
                 bucket.planCountedBytes ? std::to_string(*bucket.planCountedBytes) : "", "", "", bucket.traffic, "", ""};
    writeCsvLine(out, line);
  }
  for (const auto& app : report.apps) {
    CsvLine line{"app", "", "", "", "", app.id, app.name, app.traffic,
                 summary ? std::to_string(app.today.total()) : "", summary ? std::to_string(app.traffic.total()) : ""};
    writeCsvLine(out, line);
  }
  // today and week are taken from the two summary buckets, so they also cover applications that
  // top left out.
  CsvLine total{"total", "", "", "", "", "", "", report.total,
                summary ? std::to_string(report.buckets[0].traffic.total()) : "",
                summary ? std::to_string(report.buckets[1].traffic.total()) : ""};
  writeCsvLine(out, total);
}

}  // namespace

// JSON and CSV are written in full even when there is no traffic, with bytes as plain integers;
// the table then shrinks to one sentence.
void writeUsageReport(const UsageReport& report, ReportFormat format, std::ostream& out) {
  const bool summary = report.period == ReportPeriod::summary;
  if (format == ReportFormat::csv) {
    writeCsvReport(report, out);
    return;
  }
  if (format == ReportFormat::json) {
    nlohmann::json periods = nlohmann::json::array();
    for (const auto& bucket : report.buckets) {
      nlohmann::json entry = trafficJson(bucket.traffic);
      entry["label"] = bucket.label;
      entry["start"] = static_cast<std::int64_t>(bucket.start.seconds);
      entry["end"] = static_cast<std::int64_t>(bucket.end.seconds);
      if (bucket.planCountedBytes) entry["planCountedBytes"] = *bucket.planCountedBytes;
      periods.push_back(std::move(entry));
    }
    nlohmann::json apps = nlohmann::json::array();
    for (const auto& app : report.apps) {
      nlohmann::json entry = trafficJson(app.traffic);
      entry["id"] = app.id;
      entry["name"] = app.name;
      if (summary) {
        entry["today"] = app.today.total();
        entry["week"] = app.traffic.total();
      }
      apps.push_back(std::move(entry));
    }
    nlohmann::json document = {{"schemaVersion", 1},
                               {"period", periodText(report.period)},
                               {"scope", report.scope == ReportScope::limitedOnly ? "limited" : "all"},
                               {"periods", periods},
                               {"apps", apps},
                               {"appsLeftOut", report.appsLeftOut},
                               {"total", trafficJson(report.total)}};
    if (summary) {
      document["today"] = report.buckets[0].traffic.total();
      document["week"] = report.buckets[1].traffic.total();
    }
    // Stored names may hold bytes that are not UTF-8; they are replaced, not fatal.
    out << document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    return;
  }

  const bool limited = report.scope == ReportScope::limitedOnly;
  if (report.total.total() == 0) {
    if (summary) {
      out << (limited ? "No traffic on limited networks in the last 7 days.\n" : "No traffic recorded in the last 7 days.\n");
    } else {
      out << (limited ? "No traffic on limited networks in this range.\n" : "No traffic recorded in this range.\n");
    }
    return;
  }
  if (summary) {
    out << padded("Application", 32) << std::setw(10) << "Today" << std::setw(10) << "7 days" << std::setw(11)
        << "Received" << std::setw(11) << "Sent" << std::setw(11) << "Limited" << "\n";
    for (const auto& app : report.apps) {
      out << padded(app.name, 32) << std::setw(10) << Format::bytes(app.today.total()) << std::setw(10)
          << Format::bytes(app.traffic.total()) << std::setw(11) << Format::bytes(app.traffic.in) << std::setw(11)
          << Format::bytes(app.traffic.out) << std::setw(11) << Format::bytes(app.traffic.limited()) << "\n";
    }
    if (report.appsLeftOut > 0) out << "+" << report.appsLeftOut << " more\n";
    out << padded("Total", 32) << std::setw(10) << Format::bytes(report.buckets[0].traffic.total()) << std::setw(10)
        << Format::bytes(report.total.total()) << std::setw(11) << Format::bytes(report.total.in) << std::setw(11)
        << Format::bytes(report.total.out) << std::setw(11) << Format::bytes(report.total.limited()) << "\n";
    return;
  }
  const char* first = report.period == ReportPeriod::hourly ? "Hour"
                      : report.period == ReportPeriod::daily ? "Day"
                                                             : "Month";
  // Leaves at least two spaces after a label: up to 10 characters the column stays 12 wide, and a
  // 16-character label makes it 18.
  std::size_t width = 12;
  for (const auto& bucket : report.buckets) width = std::max(width, utf8::characterCount(bucket.label) + 2);
  // runReport sets the plan figure in every bucket or in none, so the first one decides on the
  // extra column.
  const bool planned = !report.buckets.empty() && report.buckets.front().planCountedBytes.has_value();
  writeTrafficHeader(out, first, width, planned);
  for (const auto& bucket : report.buckets) {
    out << padded(bucket.label, width);
    writeTrafficColumns(out, bucket.traffic);
    if (bucket.planCountedBytes) out << std::setw(11) << Format::bytes(*bucket.planCountedBytes);
    out << "\n";
  }
  out << padded("Total", width);
  writeTrafficColumns(out, report.total);
  out << "\n\n";
  writeTrafficHeader(out, "Application", 32);
  for (const auto& app : report.apps) {
    out << padded(app.name, 32);
    writeTrafficColumns(out, app.traffic);
    out << "\n";
  }
  if (report.appsLeftOut > 0) out << "+" << report.appsLeftOut << " more\n";
}

int runReport(const Paths& paths, const ReportRequest& request, Date now, const Calendar& calendar, std::ostream& out,
              std::ostream& err) {
  int resetDay = 0;
  std::string planID;
  if (request.plan) {
    if (request.period != ReportPeriod::monthly) throw UsageError("--plan goes with --monthly");
    const Config config = loadConfig(paths, err);
    std::vector<const DataPlan*> matches;
    for (const auto& plan : config.plans) {
      if (plan.id == *request.plan || plan.name == *request.plan) matches.push_back(&plan);
    }
    if (matches.empty()) throw UsageError("there is no plan " + *request.plan + " (see vantry plan list)");
    if (matches.size() > 1) throw UsageError("several plans are named " + *request.plan + "; give the plan's id");
    // A reset day of 0 means calendar months to reportBuckets, so the clamp keeps a configured 0
    // from being taken for that. The id is copied below because matches points into config, which
    // ends with this block.
    resetDay = std::clamp(matches.front()->resetDay, 1, 31);
    planID = matches.front()->id;
  }
  std::error_code missing;
  const bool exists = std::filesystem::exists(paths.database, missing);
  std::vector<UsageRecord> records;
  std::map<std::string, std::string> names;
  std::vector<ReportBucket> buckets;
  try {
    std::unique_ptr<UsageStore> store;
    if (exists) store = std::make_unique<UsageStore>(paths.database, StoreAccess::readOnly);
    const bool monthly = request.period == ReportPeriod::monthly;
    std::optional<Date> earliest;
    if (store && monthly) earliest = store->firstHour(Date(0), now + kHourSeconds);
    buckets = reportBuckets(request, now, calendar, earliest, resetDay);
    if (store && !buckets.empty()) {
      Date from = buckets.front().start, to = buckets.front().end;
      // Every bucket edge is a cut: a day is read as one sum only where it falls in one bucket.
      std::vector<Date> cuts;
      for (const auto& bucket : buckets) {
        from = Date(std::min(from.seconds, bucket.start.seconds));
        to = Date(std::max(to.seconds, bucket.end.seconds));
        // The summary's starts are rounded down to the hour just as buildUsageReport rounds them.
        // The two must agree, or one day's sum could span the edge by which the records are later
        // sorted into buckets.
        cuts.push_back(request.period == ReportPeriod::summary
                           ? Date(std::floor(bucket.start.seconds / kHourSeconds) * kHourSeconds)
                           : bucket.start);
        cuts.push_back(bucket.end);
      }
      if (monthly) {
        // Monthly buckets can reach into the future or, with --since, before the epoch; the read
        // is limited to the time from 0 to one hour past now. For a range that starts later than
        // that, from is no longer below to and nothing is read.
        from = Date(std::max(from.seconds, 0.0));
        to = Date(std::min(to.seconds, now.seconds + kHourSeconds));
      }
      if (from.seconds < to.seconds) records = store->usageByDay(from, to, cuts);
    }
    if (store) {
      for (const auto& key : store->knownApps()) names[key.id] = key.displayName;
    }
    if (!planID.empty()) {
      // The plan's own history counts the traffic on its network (all devices, for a dish).
      const Calendar planCalendar = PlanDay::calendar(calendar);
      for (auto& bucket : buckets) {
        // Without a store the figure is 0, not empty, so JSON and CSV still carry it. The
        // request's application filter and scope do not narrow this figure.
        bucket.planCountedBytes = store ? PlanHistory(*store)
                                              .planTotals(planID, PlanDay::key(bucket.start, planCalendar),
                                                          PlanDay::key(bucket.end, planCalendar))
                                              .totalBytes
                                        : 0;
      }
    }
  } catch (const UsageStoreError& error) {
    throw CommandFailure("cannot read the usage database " + paths.database.string() + " (" + error.message() +
                         "); check that the file is readable");
  }
  writeUsageReport(buildUsageReport(request, std::move(buckets), records, names), request.format, out);
  return kExitOK;
}

}  // namespace vantry
