// The usage report: today's and the last seven days' bytes per application, read from the
// usage store, as a table for people or as one JSON object. Runs on the caller's thread.
#pragma once

#include <filesystem>
#include <memory>
#include <ostream>

#include "restriction/Totals.hpp"
#include "support/Calendar.hpp"
#include "support/Date.hpp"

namespace vantry {

class UsageStore;

enum class ReportScope { all, limitedOnly };
enum class ReportFormat { table, json, csv };

// Writes the report of the totals at `now`. Applications without traffic in the scope
// are left out; the busiest week comes first. (csv is written as the table here.)
void writeReport(const Totals& totals, ReportScope scope, ReportFormat format, std::ostream& out);

// Opens (creating its folder and file when needed) the usage database; raises
// CommandFailure with the store's description when it cannot.
std::shared_ptr<UsageStore> openUsageStore(const std::filesystem::path& database);

// Opens the store read-only in spirit (nothing is written but the schema of a new file)
// and writes the report. Raises UsageStoreError.
void report(UsageStore& store, Date now, const Calendar& calendar, ReportScope scope,
            ReportFormat format, std::ostream& out);

}  // namespace vantry
