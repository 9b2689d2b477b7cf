// Parser for the usage tool's comma-separated rows ("name.pid,bytes_in,bytes_out,"), and
// for the cgroup lines that may come before them (",cgroup,PID,PATH", the path with '%',
// ',' and control bytes %-escaped: never a row, so readers that do not know them skip
// them). Stateless and pure; callable from any thread.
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

// The samples of every line that parses, in line order, each with the path of the block's
// cgroup line for its pid; other lines are skipped.
SampleBlock parseBlock(const std::vector<std::string>& lines);

}  // namespace vantry::NettopParser
