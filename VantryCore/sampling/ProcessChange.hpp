// A change of the machine's processes as the usage tool reports it between its blocks: a
// process started (forked), replaced its program (exec), changed its user or group, or
// ended, or the report lost changes or stopped. The tool writes one line per change
// (",proc,KIND,PID[,PARENT]"); a reader that does not know the lines skips them as rows
// that do not parse. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantry {

struct ProcessChange {
  // lost: changes went unreported; stopped: no more are reported until a new start.
  enum class Kind { started, replaced, credentials, ended, lost, stopped };
  Kind kind = Kind::replaced;
  std::int32_t pid = 0;     // the process (0 for lost and stopped)
  std::int32_t parent = 0;  // started: the process that forked it

  // The line the usage tool writes for this change.
  std::string line() const;
  // The change a line reports; absent for every other line.
  static std::optional<ProcessChange> fromLine(std::string_view line);

  friend bool operator==(const ProcessChange&, const ProcessChange&) = default;
};

}  // namespace vantry
