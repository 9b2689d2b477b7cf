// The usage tool's text format, shared by the tool that writes it and the stream that reads
// it: a header line before each block of rows, and a mark before the first header from a run
// that resumed its predecessor's counts.
#pragma once

#include <string_view>

namespace vantry::usageformat {

inline constexpr std::string_view kHeader = ",bytes_in,bytes_out,";
inline constexpr std::string_view kResumedMark = ",resumed,";

}  // namespace vantry::usageformat
