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
  // Where the reader keeps the receipt of the last block it has stored. With it, each block
  // carries its receipt line, a run resumes from the stored block and the resume file keeps
  // every block after it; without it, every block printed counts as stored.
  std::optional<std::string> committedFile;
  // Report every process start, program change, user change and end as it happens, on a
  // line of its own between the blocks' rows.
  bool processChanges = false;
  // Look up the names of remote addresses that no DNS answer or hello named, by reverse
  // DNS (which may send queries of its own).
  bool resolveDestinations = false;

  // What --help, --version and --man ask for: printed on standard output, status 0.
  struct Printout {
    std::string text;
  };

  // The options, the message to print when the command line is not accepted, or the text
  // asked for instead of a run.
  static std::variant<UsageToolOptions, std::string, Printout> parse(const std::vector<std::string>& arguments);
};

}  // namespace vantry::usage
