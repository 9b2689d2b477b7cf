// Comma-separated values as RFC 4180 writes them: a field holding a comma, a double quote,
// a carriage return or a line feed is quoted, its quotes doubled; records end in CRLF.
// Pure; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vantry::Csv {

std::string field(std::string_view text);
// One record, its fields written with field() and joined by commas, ending in CRLF.
std::string record(const std::vector<std::string>& fields);

}  // namespace vantry::Csv
