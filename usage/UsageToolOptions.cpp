#include "usage/UsageToolOptions.hpp"

#include <CLI/CLI.hpp>

namespace vantry::usage {

std::variant<UsageToolOptions, std::string> UsageToolOptions::parse(
    const std::vector<std::string>& arguments) {
  CLI::App app{"vantry-usage: per-process network bytes, one block of rows per interval"};
  UsageToolOptions options;
  std::string columns = "bytes_in,bytes_out";
  // Rows are always per process, in deltas, with plain numbers: the flags are accepted
  // for the command line's sake.
  app.add_flag("-P")->description("one row per process");
  app.add_flag("-d")->description("values are deltas since the previous sample");
  app.add_flag("-x")->description("plain numbers");
  app.add_option("-L", options.samples, "number of samples (0: unlimited)")
      ->check(CLI::NonNegativeNumber);
  app.add_option("-s", options.intervalSeconds, "seconds between samples")
      ->check(CLI::Range(1, 86400));
  app.add_option("-J", columns, "columns (only bytes_in,bytes_out)");
  app.add_option("--resume-file", options.resumeFile,
                 "file of per-socket counts saved every interval; a run started soon after another "
                 "resumes from it and says so before its first header");
  app.add_option("--committed-file", options.committedFile,
                 "file in which the reader keeps the receipt of the last block it has stored; a "
                 "resumed run starts from that block, so blocks printed but not stored are counted again");
  std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    return app.help();
  } catch (const CLI::ParseError& error) {
    return std::string(error.what());
  }
  if (columns != "bytes_in,bytes_out") {
    return "-J: only the columns bytes_in,bytes_out are available";
  }
  return options;
}

}  // namespace vantry::usage
