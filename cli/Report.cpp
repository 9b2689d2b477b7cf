/*
 * Writes each application's usage for today and the last 7 days, as a table or as one JSON object.
 * report computes the totals from the store and passes them to writeReport, which picks the pair
 * of maps for the scope, builds and sorts the lines, sums them and prints the result in the chosen
 * format. openUsageStore opens the store such a report reads, turning a failure into a
 * CommandFailure that names the folder to check.
 */
#include "cli/Report.hpp"

#include <algorithm>
#include <iomanip>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/CommandError.hpp"
#include "store/UsageStore.hpp"
#include "support/AtomicFile.hpp"
#include "support/Format.hpp"
#include "support/Saturating.hpp"
#include "support/Utf8.hpp"

namespace vantry {

namespace {

struct Line {
  std::string id;
  std::string name;
  std::uint64_t today = 0;
  std::uint64_t week = 0;
};

std::uint64_t valueOf(const std::map<std::string, std::uint64_t>& map, const std::string& id) {
  auto it = map.find(id);
  return it == map.end() ? 0 : it->second;
}

// Pads or cuts to exactly `width` characters, counted as characters and not bytes so that accented
// names still line up: at width 32 a 5-character name gets 27 spaces and a 40-character one loses
// its last 8.
std::string padded(const std::string& text, std::size_t width) {
  const std::size_t count = utf8::characterCount(text);
  if (count >= width) return utf8::prefixCharacters(text, width);
  return text + std::string(width - count, ' ');
}

}  // namespace

void writeReport(const Totals& totals, ReportScope scope, ReportFormat format, std::ostream& out) {
  const bool limited = scope == ReportScope::limitedOnly;
  const auto& today = limited ? totals.todayRestricted : totals.today;
  const auto& week = limited ? totals.weekRestricted : totals.week;
  std::vector<Line> lines;
  // The week's map decides which applications appear; today's map only adds a figure, 0 when the
  // id is absent there.
  for (const auto& [id, bytes] : week) {
    if (bytes == 0 && valueOf(today, id) == 0) continue;
    auto known = totals.known.find(id);
    lines.push_back({id, known == totals.known.end() ? id : known->second.displayName, valueOf(today, id), bytes});
  }
  // Largest week first, then largest today: 500 and 20 comes before 500 and 10. The id settles
  // full ties, so equal figures print in the same order on each run.
  std::sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) {
    if (a.week != b.week) return a.week > b.week;
    if (a.today != b.today) return a.today > b.today;
    return a.id < b.id;
  });
  std::uint64_t todaySum = 0, weekSum = 0;
  for (const auto& line : lines) {
    // Saturating, so huge counts stop at the maximum instead of wrapping round to a small total.
    todaySum = saturatingAdd(todaySum, line.today);
    weekSum = saturatingAdd(weekSum, line.week);
  }

  if (format == ReportFormat::json) {
    nlohmann::json apps = nlohmann::json::array();
    for (const auto& line : lines) {
      apps.push_back({{"id", line.id}, {"name", line.name}, {"today", line.today}, {"week", line.week}});
    }
    nlohmann::json document = {{"scope", limited ? "limited" : "all"},
                               {"apps", apps},
                               {"today", todaySum},
                               {"week", weekSum}};
    // Stored names may hold bytes that are not UTF-8; they are replaced, not fatal.
    out << document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    return;
  }
  // JSON output has already returned, with an empty `apps` array in this case; only the table is
  // replaced by a sentence.
  if (lines.empty()) {
    out << (limited ? "No traffic on limited networks in the last 7 days.\n"
                    : "No traffic recorded in the last 7 days.\n");
    return;
  }
  // setw lasts for one output only, so it is repeated before each figure.
  out << padded("Application", 32) << std::setw(10) << "Today" << std::setw(10) << "7 days" << "\n";
  for (const auto& line : lines) {
    out << padded(line.name, 32) << std::setw(10) << Format::bytes(line.today) << std::setw(10)
        << Format::bytes(line.week) << "\n";
  }
  out << padded("Total", 32) << std::setw(10) << Format::bytes(todaySum) << std::setw(10)
      << Format::bytes(weekSum) << "\n";
}

std::shared_ptr<UsageStore> openUsageStore(const std::filesystem::path& database) {
  try {
    createFolders(database.parent_path());  // the user's alone, as the companion makes it
  } catch (const std::system_error&) {
    // Opening the database says what is wrong with its folder.
  }
  try {
    return std::make_shared<UsageStore>(database);
  } catch (const UsageStoreError& error) {
    throw CommandFailure("cannot open the usage database " + database.string() + " (" + error.message() +
                         "); check that you may write to " + database.parent_path().string());
  }
}

void report(UsageStore& store, Date now, const Calendar& calendar, ReportScope scope,
            ReportFormat format, std::ostream& out) {
  writeReport(Totals::compute(store, now, calendar), scope, format, out);
}

}  // namespace vantry
