// How `vantry run` shows a pipeline snapshot: a table of lines for a terminal, or one
// JSON object for a pipe. Holds the small display memory (rate bands) between redraws;
// used from the companion's main loop only.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "filter/FilterPolicy.hpp"
#include "platform/netlink/CountingGaps.hpp"
#include "presentation/RateBandMemory.hpp"
#include "restriction/PipelineSnapshot.hpp"
#include "platform/system/TerminalWatch.hpp"

namespace vantry {

// What the companion knows besides the snapshot.
struct ViewContext {
  std::optional<FilterStatus> filter;      // absent when the filter is not running
  std::optional<std::string> filterHolder; // the other companion the filter obeys, described
  std::uint64_t burstBytes = 50'000'000;   // the slowing burst allowance
  std::map<std::string, std::uint64_t> ownBursts;  // applications with a burst of their own
  std::vector<std::string> planLines;      // one line per data plan
  std::optional<std::string> planError;    // the plan tracker's store or dish failure
  std::optional<std::string> limitsNote;   // e.g. how to switch limits
  std::vector<std::string> notices;        // the latest notices with their times, oldest first
  std::optional<TerminalSize> terminal;    // the table is cut to fit it when known
  std::vector<std::string> startLines;     // which parts run, shown under the header
  std::vector<usage::CountingGap> notCounted;  // what the usage tool cannot count, and why
  std::optional<std::string> storeNotice;  // a damaged database kept and not yet recovered
  std::optional<std::string> configProblem;  // while the configuration file does not read
  std::vector<std::string> ruleProblems;     // custom rules whose steps cannot run here
};

class SnapshotView {
 public:
  // Rows shown on a terminal beyond those with a rule, an action or a status.
  static constexpr std::int64_t kVisibleRows = 15;

  // The lines of the live table: the header and status lines, the rows, the notices, the
  // error line and the note last. With a terminal size no line is wider than the terminal
  // and there are no more lines than it has rows: rows that do not fit are summed up in a
  // "+N more" line. The notices give way to the rows: entirely when that lets every row
  // fit, else down to a few rows beside them.
  std::vector<std::string> table(const PipelineSnapshot& snapshot, const ViewContext& context);

  // The snapshot as one JSON object (rows in pipeline order, each with its status line).
  static nlohmann::json json(const PipelineSnapshot& snapshot, const ViewContext& context);

 private:
  std::map<std::string, Presentation::RateBandMemory> bands_;
};

// "lowDataMode", "hotspot", "manual", "userMarked" or "planLimit".
std::string reasonText(RestrictionReason reason);
// The engine's status as a word ("unlimited", "paused", ...).
std::string statusKindText(const AppStatus& status);

}  // namespace vantry
