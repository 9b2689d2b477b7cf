/*
 * Declares the command line on a CLI11 app whose options are bound to local variables, so parsing
 * fills them in place. The parse then ends in one of three ways: a message, which main prints to
 * stderr with status 2, a text for stdout with status 0, or the filled options, which start the
 * run. Checks that CLI11 does not make itself come after the parse.
 */
#include "usage/UsageToolOptions.hpp"

#include <CLI/CLI.hpp>

#include "platform/system/CommandPages.hpp"

namespace vantry::usage {

namespace {

// The status 2 described here is what main returns when parse yields a message, so change both
// together.
const std::vector<PageSection> kPageSections = {
    {"Exit status", "0 after the samples asked for, 1 when the kernel's counters cannot be read, 2 for a command "
                    "line it does not accept."},
    {"See also", "vantry(1), VantryFilter(8)"},
};

}  // namespace

std::variant<UsageToolOptions, std::string, UsageToolOptions::Printout> UsageToolOptions::parse(
    const std::vector<std::string>& arguments) {
  CLI::App app{"vantry-usage: per-process network bytes, one block of rows per interval", "vantry-usage"};
  app.footer(
      "It reads every socket's byte counters from the kernel (sock_diag, with destroy notifications for "
      "connections that end between samples), names each connection's process with small BPF programs, and "
      "prints one CSV block per interval for vantry(1), which starts it. It needs root, or its file "
      "capabilities (cap_net_admin, cap_net_raw, cap_bpf, cap_perfmon, cap_sys_ptrace, cap_dac_read_search), "
      "which the package sets; only root and the group vantry may run it.");
  app.set_version_flag("--version", "vantry-usage " + std::string(vantryVersion()), "Print the version and exit");
  bool man = false;
  // The empty group keeps this flag out of the --help text.
  app.add_flag("--man", man, "Print the manual page")->group("");
  UsageToolOptions options;
  std::string columns = "bytes_in,bytes_out";
  // Rows are always per process, in deltas, with plain numbers: the flags are accepted
  // for the command line's sake.
  app.add_flag("-P")->description("one row per process");
  app.add_flag("-d")->description("values are deltas since the previous sample");
  app.add_flag("-x")->description("plain numbers");
  app.add_option("-L", options.samples, "number of samples (0: unlimited)")
      ->check(CLI::NonNegativeNumber);
  // Both bounds are accepted: 1 and 86400 (one day) pass, while 0 and 86401 end as a parse error.
  app.add_option("-s", options.intervalSeconds, "seconds between samples")
      ->check(CLI::Range(1, 86400));
  app.add_option("-J", columns, "columns (only bytes_in,bytes_out)");
  app.add_flag("--resolve-destinations", options.resolveDestinations,
               "name remote addresses that no DNS answer or TLS or QUIC hello named by reverse DNS lookups");
  app.add_option("--resume-file", options.resumeFile,
                 "file of per-socket counts saved every interval; a run started soon after another "
                 "resumes from it and says so before its first header");
  app.add_option("--committed-file", options.committedFile,
                 "file in which the reader keeps the receipt of the last block it has stored; a "
                 "resumed run starts from that block, so blocks printed but not stored are counted again");
  app.add_flag("--process-changes", options.processChanges,
               "report process starts, program and user changes and ends as they happen");
  // CLI11's vector overload takes the arguments last first, so "-s 5" must arrive as "5", "-s".
  std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
  try {
    // The help and version exceptions derive from ParseError, so their handlers must stay ahead of
    // the general one, or --help would end with status 2.
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    return Printout{app.help()};
  } catch (const CLI::CallForVersion& version) {
    return Printout{std::string(version.what()) + "\n"};
  } catch (const CLI::ParseError& error) {
    return std::string(error.what());
  }
  if (man) {
    return Printout{manPage(app, {"vantry-usage", 8, "per-process network byte counts for vantry",
                                  "System Administration", kPageSections})};
  }
  // The match is exact: "bytes_out,bytes_in" is refused too. With --man this check is never
  // reached.
  if (columns != "bytes_in,bytes_out") {
    return "-J: only the columns bytes_in,bytes_out are available";
  }
  return options;
}

}  // namespace vantry::usage
