// `vantry replay`: feeds a recorded usage-tool log through the block cutter and the
// pipeline on a simulated clock that ends now (or, for a log arriving through a pipe,
// starts now), into the usage store, then reports.
// Runs on the caller's thread.
#pragma once

#include <filesystem>
#include <ostream>

#include "platform/system/Paths.hpp"
#include "cli/Report.hpp"

namespace vantry {

struct ReplayOptions {
  std::filesystem::path log;
  double intervalSeconds = 2;  // simulated time between two blocks
  ReportFormat format = ReportFormat::table;
};

// Raises UsageError for an unreadable log and CommandFailure when the store fails.
int replay(const Paths& paths, const ReplayOptions& options, std::ostream& out, std::ostream& err);

}  // namespace vantry
