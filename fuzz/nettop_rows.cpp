// Feeds arbitrary tool output to the row parser and the block cutter (which must not
// crash). A row that parses must print back, as the tool writes it, to a row that parses
// to the same sample; a cgroup line that parses must write back to one that parses to the
// same process and path, and never to a row.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sampling/NettopParser.hpp"
#include "sampling/NettopStream.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view output(reinterpret_cast<const char*>(data), size);
  vantry::NettopStream::BlockCutter cutter;
  std::size_t start = 0;
  while (start <= output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(start, end - start);
    start = end + 1;

    if (auto sample = vantry::NettopParser::parseRow(line)) {
      std::string printed = sample->name + "." + std::to_string(sample->pid) + "," +
                            std::to_string(sample->bytesIn) + "," +
                            std::to_string(sample->bytesOut) + ",";
      auto again = vantry::NettopParser::parseRow(printed);
      if (!again || !(*again == *sample)) std::abort();
    }
    if (auto cgroup = vantry::NettopParser::parseCgroupLine(line)) {
      std::string written = vantry::NettopParser::cgroupLine(cgroup->first, cgroup->second);
      if (vantry::NettopParser::parseCgroupLine(written) != cgroup) std::abort();
      if (vantry::NettopParser::parseRow(written)) std::abort();
    }
    (void)cutter.feed(line);
  }
  return 0;
}
