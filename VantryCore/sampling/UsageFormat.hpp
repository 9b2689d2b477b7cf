// The usage tool's text format, shared by the tool that writes it and the stream that reads
// it: a header line before each block of rows, a mark before the first header from a run
// that resumed its predecessor's counts, and the prefix of the lines that report process
// changes as they happen.
#pragma once

#include <string_view>

namespace vantry::usageformat {

inline constexpr std::string_view kHeader = ",bytes_in,bytes_out,";
inline constexpr std::string_view kResumedMark = ",resumed,";
inline constexpr std::string_view kProcessPrefix = ",proc,";

}  // namespace vantry::usageformat
