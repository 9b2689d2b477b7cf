// Parser for the usage tool's comma-separated rows ("name.pid,bytes_in,bytes_out,").
// Stateless and pure; callable from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sampling/ProcessSample.hpp"

namespace vantry::NettopParser {

// The sample of one row; absent when the line is not a well-formed row.
std::optional<ProcessSample> parseRow(std::string_view line);

// The samples of every line that parses, in line order; other lines are skipped.
SampleBlock parseBlock(const std::vector<std::string>& lines);

}  // namespace vantry::NettopParser
