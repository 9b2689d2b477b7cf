// Manual pages and shell completions written from a program's own CLI11 command tree, so
// that the page, the completions and `--help` all come from the same options and texts and
// cannot drift apart. Pure text functions of the tree; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace CLI {
class App;
}

namespace vantry {

// The version of this build of Vantry, as every program's `--version` prints it.
std::string_view vantryVersion();

// One section of prose a page adds after its options (FILES, EXIT STATUS, SEE ALSO...).
// Paragraphs are separated by blank lines; a line starting with "  " is shown as is.
struct PageSection {
  std::string title;
  std::string text;
};

struct PageInfo {
  std::string name;       // "vantry"
  int section = 1;        // 1 for user commands, 5 for files, 8 for system programs
  std::string summary;    // the NAME line after the dash
  std::string manual;     // "User Commands", "File Formats", "System Administration"
  std::vector<PageSection> sections;  // after DESCRIPTION, OPTIONS and COMMANDS
};

// A page in the man(7) macros of `app`: its description, its options (those of the group
// "" are hidden and left out, as in --help) and every subcommand, nested, with its
// positional arguments and options.
std::string manPage(const CLI::App& app, const PageInfo& info);

// A page without a command tree (a file format): DESCRIPTION from `description`, then
// the sections.
std::string manPage(const PageInfo& info, std::string_view description);

// The roff text of plain text: backslashes, leading dots and quotes and hyphens escaped.
std::string roffText(std::string_view text);

// Words a positional argument may take, offered by the completions: `command` is the
// subcommand's path below the program ("config set"), `argument` the positional's name.
struct CompletionWords {
  std::string command;
  std::string argument;
  std::vector<std::string> words;
};

enum class Shell { bash, zsh, fish };

// A completion script for `program` in `shell`: subcommands at every level, each level's
// options (and a file name after an option that takes a value), and `words` for the
// positionals named there.
std::string completionScript(const CLI::App& app, std::string_view program, Shell shell,
                             const std::vector<CompletionWords>& words = {});

}  // namespace vantry
