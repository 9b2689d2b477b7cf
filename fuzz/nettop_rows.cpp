// Feeds arbitrary text to the usage tool's row parser, one line per "\n". Every row that
// parses must parse the same again when written back in the tool's own form, and a
// block must hold exactly the rows that parse on their own.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "sampling/NettopParser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = text.find('\n', start);
    lines.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }

  vantry::SampleBlock expected;
  for (const auto& line : lines) {
    const auto sample = vantry::NettopParser::parseRow(line);
    if (!sample) continue;
    expected.push_back(*sample);
    const std::string written = sample->name + "." + std::to_string(sample->pid) + "," +
                                std::to_string(sample->bytesIn) + "," + std::to_string(sample->bytesOut) + ",";
    if (vantry::NettopParser::parseRow(written) != sample) std::abort();
  }
  if (vantry::NettopParser::parseBlock(lines) != expected) std::abort();
  return 0;
}
