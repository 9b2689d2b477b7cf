// The usage tool's command line, which is the macOS tool's logging form:
// "-P -L <samples> -s <seconds> -d -x -J bytes_in,bytes_out". Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vantry::usage {

struct UsageToolOptions {
  int intervalSeconds = 1;
  int samples = 0;  // 0: unlimited
  // Where each run saves its per-socket counts and the next run resumes from them.
  std::optional<std::string> resumeFile;

  // The options, or the message to print when the command line is not accepted.
  static std::variant<UsageToolOptions, std::string> parse(const std::vector<std::string>& arguments);
};

}  // namespace vantry::usage
