// The usage tool's main loop: every interval it reads the kernel's socket tables, the
// destroyed TCP sockets and the captured UDP bytes, and prints a header line followed by
// one "name.pid,bytes_in,bytes_out," row per process with traffic, each after the cgroup
// line of its process where the kernel named the cgroup. Runs on one thread.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string_view>

#include "sampling/UsageFormat.hpp"
#include "usage/UsageToolOptions.hpp"

namespace vantry::usage {

class UsageTool {
 public:
  static constexpr std::string_view kHeader = usageformat::kHeader;
  // Printed once before the first header by a run that resumed its predecessor's counts.
  static constexpr std::string_view kResumedMark = usageformat::kResumedMark;
  // Blocks after the last stored one that the resume file keeps at most; beyond them the
  // oldest go, and a successor can no longer count them again.
  static constexpr std::size_t kMaxUnstoredBlocks = 32;

  UsageTool(UsageToolOptions options, std::FILE* output, std::FILE* diagnostics);

  // Runs until the sample count is reached or the output can no longer be written;
  // returns the exit status.
  int run();

 private:
  UsageToolOptions options_;
  std::FILE* output_;
  std::FILE* diagnostics_;
};

}  // namespace vantry::usage
