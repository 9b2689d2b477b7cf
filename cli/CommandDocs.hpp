// The `vantry` program's manual pages and shell completions, written from its own command
// tree and settings table: `vantry --man [vantry|vantry-config]` and
// `vantry --completion bash|zsh|fish`, which the build runs to make the installed files.
// Call from the main thread.
#pragma once

#include <optional>
#include <ostream>
#include <string>

#include "platform/system/CommandPages.hpp"

namespace CLI {
class App;
}

namespace vantry {

// vantry(1): every subcommand and option of `app`, with the program's files and statuses.
std::string vantryManPage(const CLI::App& app);

// vantry-config(5): the configuration file, every setting with its kind and default.
std::string configManPage();

// The completion script of `app` for `shell`, which also offers the setting keys after
// `config get` and `config set` and the words of rule actions and limit switches.
std::string vantryCompletion(const CLI::App& app, Shell shell);

// When the arguments ask for a page or a completion script (hidden from --help), writes
// it to `out` and returns the exit status; absent for any other command line.
std::optional<int> writeCommandDocs(const CLI::App& app, int argc, char** argv, std::ostream& out,
                                    std::ostream& err);

}  // namespace vantry
