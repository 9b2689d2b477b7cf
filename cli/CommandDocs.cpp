/*
 * Builds the program's reference pages and shell completion scripts as text, and answers the
 * hidden arguments that ask for them. writeCommandDocs looks at the raw arguments, picks a page or
 * script builder and writes the finished text to the output stream. The page about the commands
 * and the completion script are made from the CLI11 tree passed in, while the configuration page
 * is made from the settings table and a default Config. Nothing here reads the user's
 * configuration file, so the output does not depend on it.
 */
#include "cli/CommandDocs.hpp"

#include <string_view>

#include <CLI/CLI.hpp>

#include "cli/CommandError.hpp"
#include "config/SettingKeys.hpp"

namespace vantry {

namespace {

// The text lands in the middle of a sentence, after "Takes " and before "; default ", so it has no
// capital letter and no full stop.
const char* kindText(SettingKind kind) {
  switch (kind) {
    case SettingKind::toggle: return "on or off";
    case SettingKind::bytes: return "an amount of data: 50MB, 1.5GB, 500KB, 200000000 (KiB, MiB, GiB are binary)";
    case SettingKind::rate: return "a rate: 500KB/s, 2MB/s, 15000 (bytes per second)";
    case SettingKind::rateOrSame: return "a rate: 100KB/s, 2MB/s, 15000 (bytes per second), or same";
    case SettingKind::textOrNone: return "a text, or none";
    case SettingKind::seconds: return "a duration: 600, 90s, 10m, 1h";
    case SettingKind::count: return "a whole number";
  }
  // Reached only by a value outside the listed kinds. With no default label in the switch, a
  // compiler can warn when a new kind is left out.
  return "";
}

// Built on the first call and kept for the life of the process, so the returned reference stays
// valid. Entries use the same layout as configManPage: a term, its text on a line indented by two
// spaces, and an empty line before the next term.
const std::vector<PageSection>& vantrySections() {
  static const std::vector<PageSection> sections = {
      {"Exit status", "0 when the command did what it was asked, 1 when it failed, 2 for bad input (an unknown "
                      "command, a wrong option or value)."},
      {"Environment",
       "VANTRY_HOME\n  every file in this one folder instead of the XDG folders\n\n"
       "XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_RUNTIME_DIR\n  where the configuration, the data and the lock live"},
      {"Files",
       "~/.config/vantry/config.json\n  the configuration, see vantry-config(5)\n\n"
       "~/.local/share/vantry/usage.sqlite\n  the usage per application and hour, and the plans' history\n\n"
       "~/.local/share/vantry/dashboard-token\n  the web dashboard's token, new on every run (mode 0600)\n\n"
       "~/.local/share/vantry/notices.jsonl\n  the last 200 notices\n\n"
       "$XDG_RUNTIME_DIR/vantry.lock\n  held by the running companion; its command socket is beside it"},
      {"See also", "vantry-config(5), vantry-usage(8), VantryFilter(8)"},
  };
  return sections;
}

// The setting keys follow the settings table by themselves, but the rule actions and the switch
// words are written out here and must be changed by hand when the commands accept others.
std::vector<CompletionWords> completionWords() {
  std::vector<std::string> keys;
  for (const auto& setting : settingKeys()) keys.emplace_back(setting.key);
  return {{"config get", "KEY", keys},
          {"config set", "KEY", keys},
          {"rule", "ACTION", {"allow", "none", "quit", "pause", "custom", "block"}},
          {"limits", "SWITCH", {"on", "off"}}};
}

}  // namespace

std::string vantryManPage(const CLI::App& app) {
  return manPage(app, {"vantry", 1, "per-application network data meter and limiter", "User Commands", vantrySections()});
}

std::string configManPage() {
  std::string text =
      "The configuration of vantry(1) is one JSON object in ~/.config/vantry/config.json "
      "($XDG_CONFIG_HOME/vantry/config.json, or config.json in $VANTRY_HOME when that is set). "
      "The running companion reads it again when it changes. A damaged file is set aside by "
      "vantry config repair.\n\n"
      "The settings below are read and changed with vantry config get KEY and vantry config set KEY VALUE, "
      "which take values with their units and refuse a value the file would not keep. Rules, data plans "
      "and network marks are kept in the same file and changed with vantry rule, vantry plan and "
      "vantry network.";
  PageInfo info{"vantry-config", 5, "the configuration file of vantry", "File Formats", {}};
  std::string settings;
  // Defaults are taken from a freshly made Config, so the page follows the code. Each key in the
  // settings table must be present in this object: the lookup below is on a const json, which
  // cannot add a missing key.
  const nlohmann::json defaults = Config{}.toJson();
  for (const auto& setting : settingKeys()) {
    if (!settings.empty()) settings += "\n\n";
    settings += std::string(setting.key) + "\n  " + std::string(setting.description) + ".\n  Takes " +
                kindText(setting.kind) + "; default " +
                settingText(setting.kind, defaults[std::string(setting.key)]) + ".";
  }
  info.sections.push_back({"Settings", settings});
  info.sections.push_back({"See also", "vantry(1)"});
  return manPage(info, text);
}

std::string vantryCompletion(const CLI::App& app, Shell shell) {
  return completionScript(app, "vantry", shell, completionWords());
}

std::optional<int> writeCommandDocs(const CLI::App& app, int argc, char** argv, std::ostream& out,
                                    std::ostream& err) {
  // With no argument after the program name there is nothing to match, and argv[1] must not be
  // read as text.
  if (argc < 2) return std::nullopt;
  const std::string_view first = argv[1];
  const std::string_view second = argc > 2 ? argv[2] : "";
  // The page name is optional: `--man` alone has an argc of 2 and gives the vantry page. With
  // further arguments the line is left to the caller.
  if (first == "--man" && argc <= 3) {
    if (second.empty() || second == "vantry") {
      out << vantryManPage(app);
      return kExitOK;
    }
    if (second == "vantry-config") {
      out << configManPage();
      return kExitOK;
    }
    err << "vantry: --man takes vantry or vantry-config\n";
    return kExitUsage;
  }
  // Unlike `--man`, the shell must be given: `--completion` alone has an argc of 2, matches
  // nothing here and ends as absent.
  if (first == "--completion" && argc == 3) {
    const std::pair<std::string_view, Shell> shells[] = {{"bash", Shell::bash}, {"zsh", Shell::zsh}, {"fish", Shell::fish}};
    for (const auto& [name, shell] : shells) {
      if (second == name) {
        out << vantryCompletion(app, shell);
        return kExitOK;
      }
    }
    err << "vantry: --completion takes bash, zsh or fish\n";
    return kExitUsage;
  }
  return std::nullopt;
}

}  // namespace vantry
