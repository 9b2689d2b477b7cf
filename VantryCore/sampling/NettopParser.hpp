// Parser for the usage tool's comma-separated rows ("name.pid,bytes_in,bytes_out,"), and
// for the cgroup lines that may come before them (",cgroup,PID,PATH", the path with '%',
// ',' and control bytes %-escaped: never a row, so readers that do not know them skip
// them), and for the destination lines after them (",destination,PID,IN,OUT,ADDRESS,NAME":
// the process's bytes with one remote address, the name empty when none is known; an
// address is never a number, so these are never rows either). Stateless and pure;
// callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sampling/ProcessSample.hpp"

namespace vantry::NettopParser {

// The sample of one row; absent when the line is not a well-formed row.
std::optional<ProcessSample> parseRow(std::string_view line);

// The cgroup line for one process of a block.
std::string cgroupLine(std::int32_t pid, std::string_view path);
// The process and path of a cgroup line; absent for every other line.
std::optional<std::pair<std::int32_t, std::string>> parseCgroupLine(std::string_view line);

// The destination line of one process's bytes with one remote address.
std::string destinationLine(std::int32_t pid, const DestinationBytes& destination);
// The process and bytes of a destination line; absent for every other line.
std::optional<std::pair<std::int32_t, DestinationBytes>> parseDestinationLine(std::string_view line);

// The samples of every line that parses, in line order, each with the path of the block's
// cgroup line for its pid and the block's destination lines for it; other lines are
// skipped.
SampleBlock parseBlock(const std::vector<std::string>& lines);

}  // namespace vantry::NettopParser
