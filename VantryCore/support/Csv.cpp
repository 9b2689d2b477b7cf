/*
 * Quotes single fields and joins them into records, so that a comma or line break inside a value
 * never splits it.
 */
#include "support/Csv.hpp"

namespace vantry::Csv {

std::string field(std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
  std::string quoted = "\"";
  for (char c : text) {
    // An inner quote is doubled: a"b becomes "a""b".
    if (c == '"') quoted += '"';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

std::string record(const std::vector<std::string>& fields) {
  std::string line;
  for (std::size_t n = 0; n < fields.size(); ++n) {
    if (n > 0) line += ',';
    line += field(fields[n]);
  }
  line += "\r\n";
  return line;
}

}  // namespace vantry::Csv
