#include "platform/system/CommandPages.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <sstream>

#include <CLI/CLI.hpp>

#include "VantryVersion.hpp"

namespace vantry {

namespace {

std::string upper(std::string_view text) {
  std::string result(text);
  std::transform(result.begin(), result.end(), result.begin(), [](unsigned char c) { return std::toupper(c); });
  return result;
}

std::vector<const CLI::App*> visibleSubcommands(const CLI::App& app) {
  // Subcommands of the group "" are hidden from --help, and so from the page too.
  return app.get_subcommands([](const CLI::App* sub) { return !sub->get_group().empty(); });
}

std::vector<const CLI::Option*> visibleOptions(const CLI::App& app) {
  return app.get_options([](const CLI::Option* option) {
    return !option->get_positional() && !option->get_group().empty();
  });
}

std::vector<const CLI::Option*> positionals(const CLI::App& app) {
  return app.get_options([](const CLI::Option* option) { return option->get_positional(); });
}

bool takesValue(const CLI::Option& option) { return option.get_expected_max() > 0; }

// What stands for the option's value: the type CLI11 shows in --help, without the text
// of its checks ("INT:INT in [1 - 100000]" is "INT").
std::string valueName(const CLI::Option& option) {
  std::string type = option.get_type_name();
  if (const auto colon = type.find(':'); colon != std::string::npos) type.resize(colon);
  return type.empty() ? "VALUE" : type;
}

std::vector<std::string> flagNames(const CLI::Option& option) {
  std::vector<std::string> names;
  for (const auto& name : option.get_snames()) names.push_back("-" + name);
  for (const auto& name : option.get_lnames()) names.push_back("--" + name);
  return names;
}

std::string commandPath(const CLI::App& app, const std::string& parent) {
  return parent.empty() ? app.get_name() : parent + " " + app.get_name();
}

// Paragraphs separated by blank lines. A paragraph whose first line is followed by lines
// indented by two spaces is a term and its text; one of indented lines alone is shown as
// it stands; any other is filled text.
void writeParagraphs(std::ostringstream& out, std::string_view text) {
  std::vector<std::vector<std::string>> paragraphs(1);
  std::istringstream lines{std::string(text)};
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) {
      if (!paragraphs.back().empty()) paragraphs.emplace_back();
    } else {
      paragraphs.back().push_back(line);
    }
  }
  bool first = true;
  for (const auto& paragraph : paragraphs) {
    if (paragraph.empty()) continue;
    const auto indented = [](const std::string& line) { return line.starts_with("  "); };
    const bool body = std::all_of(paragraph.begin() + 1, paragraph.end(), indented);
    if (indented(paragraph.front()) && body) {
      out << (first ? "" : ".PP\n") << ".RS 4\n.nf\n";
      for (const auto& line : paragraph) out << roffText(std::string_view(line).substr(2)) << "\n";
      out << ".fi\n.RE\n";
    } else if (paragraph.size() > 1 && body) {
      out << ".TP\n" << roffText(paragraph.front()) << "\n";
      for (std::size_t i = 1; i < paragraph.size(); ++i) out << roffText(std::string_view(paragraph[i]).substr(2)) << "\n";
    } else {
      out << (first ? "" : ".PP\n");
      for (const auto& line : paragraph) out << roffText(line) << "\n";
    }
    first = false;
  }
}

void writeOption(std::ostringstream& out, const CLI::Option& option) {
  out << ".TP\n";
  const auto names = flagNames(option);
  for (std::size_t i = 0; i < names.size(); ++i) out << (i ? ", " : "") << "\\fB" << roffText(names[i]) << "\\fR";
  if (takesValue(option)) {
    const bool optional = option.get_expected_min() == 0;
    out << " " << (optional ? "[" : "") << "\\fI" << roffText(valueName(option)) << "\\fR" << (optional ? "]" : "");
  }
  out << "\n" << roffText(option.get_description());
  if (!option.get_default_str().empty()) out << " (default: " << roffText(option.get_default_str()) << ")";
  out << "\n";
}

void writePositional(std::ostringstream& out, const CLI::Option& option) {
  out << ".TP\n\\fI" << roffText(option.get_name()) << "\\fR\n" << roffText(option.get_description()) << "\n";
}

std::string synopsisOf(const CLI::App& app, const std::string& path) {
  std::string line = "\\fB" + roffText(path) + "\\fR";
  if (!visibleSubcommands(app).empty()) {
    line += app.get_require_subcommand_min() > 0 ? " \\fICOMMAND\\fR" : " [\\fICOMMAND\\fR]";
  }
  for (const CLI::Option* option : visibleOptions(app)) {
    if (!option->get_required()) continue;
    line += " \\fB" + roffText(flagNames(*option).back()) + "\\fR \\fI" + roffText(valueName(*option)) + "\\fR";
  }
  if (!visibleOptions(app).empty()) line += " [\\fIOPTIONS\\fR]";
  for (const CLI::Option* option : positionals(app)) {
    const std::string name = "\\fI" + roffText(option->get_name()) + "\\fR";
    line += option->get_required() ? " " + name : " [" + name + "]";
  }
  return line;
}

// Every subcommand below `app`, depth first, each under a heading of its whole path.
void writeCommands(std::ostringstream& out, const CLI::App& app, const std::string& path) {
  for (const CLI::App* sub : visibleSubcommands(app)) {
    const std::string subPath = commandPath(*sub, path);
    out << ".SS \"" << roffText(subPath) << "\"\n";
    out << synopsisOf(*sub, subPath) << "\n.PP\n" << roffText(sub->get_description()) << "\n";
    for (const CLI::Option* option : positionals(*sub)) writePositional(out, *option);
    for (const CLI::Option* option : visibleOptions(*sub)) {
      if (option != sub->get_help_ptr()) writeOption(out, *option);
    }
    writeCommands(out, *sub, subPath);
  }
}

void writeHeader(std::ostringstream& out, const PageInfo& info) {
  out << ".\\\" Written by `" << info.name << "` from its own command tree; do not edit.\n";
  out << ".TH \"" << upper(info.name) << "\" \"" << info.section << "\" \"\" \"Vantry " << vantryVersion()
      << "\" \"" << info.manual << "\"\n";
  out << ".SH NAME\n" << roffText(info.name) << " \\- " << roffText(info.summary) << "\n";
}

void writeSections(std::ostringstream& out, const PageInfo& info) {
  for (const auto& section : info.sections) {
    out << ".SH \"" << upper(section.title) << "\"\n";
    writeParagraphs(out, section.text);
  }
}

// --- completions ---------------------------------------------------------------------

struct Level {
  std::string path;                      // "" for the program itself
  std::vector<const CLI::App*> commands;
  std::vector<const CLI::Option*> options;
  std::vector<std::string> positionals;  // names in order
  const CLI::App* app = nullptr;
};

void collectLevels(const CLI::App& app, const std::string& path, std::vector<Level>& levels) {
  Level level{path, visibleSubcommands(app), visibleOptions(app), {}, &app};
  for (const CLI::Option* option : positionals(app)) level.positionals.push_back(option->get_name());
  levels.push_back(level);
  for (const CLI::App* sub : level.commands) collectLevels(*sub, path.empty() ? sub->get_name() : path + " " + sub->get_name(), levels);
}

std::string joinWords(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& word : words) text += (text.empty() ? "" : " ") + word;
  return text;
}

std::vector<std::string> commandNames(const Level& level) {
  std::vector<std::string> names;
  for (const CLI::App* sub : level.commands) names.push_back(sub->get_name());
  return names;
}

std::vector<std::string> optionNames(const Level& level, bool valuedOnly) {
  std::vector<std::string> names;
  for (const CLI::Option* option : level.options) {
    if (valuedOnly && !takesValue(*option)) continue;
    for (auto& name : flagNames(*option)) names.push_back(name);
  }
  return names;
}

// Shell words in single quotes.
std::string shellQuoted(std::string_view text) {
  std::string result = "'";
  for (char c : text) result += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return result + "'";
}

std::string identifier(std::string_view program) {
  std::string name(program);
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

// The tables both POSIX-like scripts share: subcommands, options and options taking a
// value per command path, and words per positional (path and index).
std::string caseTables(const std::vector<Level>& levels, const std::string& fn,
                       const std::vector<CompletionWords>& words) {
  std::ostringstream out;
  auto table = [&](const char* name, auto&& wordsOf) {
    out << fn << "_" << name << "() {\n  case \"$1\" in\n";
    for (const auto& level : levels) {
      const std::string text = joinWords(wordsOf(level));
      if (!text.empty()) out << "    " << shellQuoted(level.path) << ") echo " << shellQuoted(text) << " ;;\n";
    }
    out << "  esac\n}\n";
  };
  table("commands", [](const Level& level) { return commandNames(level); });
  table("options", [](const Level& level) { return optionNames(level, false); });
  table("valued", [](const Level& level) { return optionNames(level, true); });
  out << fn << "_values() {\n  case \"$1/$2\" in\n";
  for (const auto& level : levels) {
    for (std::size_t i = 0; i < level.positionals.size(); ++i) {
      for (const auto& entry : words) {
        if (entry.command == level.path && entry.argument == level.positionals[i]) {
          out << "    " << shellQuoted(level.path + "/" + std::to_string(i)) << ") echo " << shellQuoted(joinWords(entry.words))
              << " ;;\n";
        }
      }
    }
  }
  out << "  esac\n}\n";
  return out.str();
}

std::string bashScript(const std::vector<Level>& levels, std::string_view program,
                       const std::vector<CompletionWords>& words) {
  const std::string fn = "_" + identifier(program);
  std::ostringstream out;
  out << "# bash completion for " << program << ", written by `" << program << " --completion bash`\n"
      << caseTables(levels, fn, words) << fn << "() {\n"
      << "  local cur=${COMP_WORDS[COMP_CWORD]} path= word i n=0 skip=\n"
      << "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
      << "    word=${COMP_WORDS[i]}\n"
      << "    if [[ -n $skip ]]; then skip=; continue; fi\n"
      << "    if [[ $word == -* ]]; then\n"
      << "      [[ $word != *=* && \" $(" << fn << "_valued \"$path\") \" == *\" $word \"* ]] && skip=1\n"
      << "      continue\n"
      << "    fi\n"
      << "    if [[ \" $(" << fn << "_commands \"$path\") \" == *\" $word \"* ]]; then\n"
      << "      path=${path:+$path }$word\n"
      << "      n=0\n"
      << "    else\n"
      << "      n=$((n + 1))\n"
      << "    fi\n"
      << "  done\n"
      << "  COMPREPLY=()\n"
      << "  # The value of an option: file names, as bash offers by default.\n"
      << "  [[ -n $skip ]] && return 0\n"
      << "  if [[ $cur == -* ]]; then\n"
      << "    COMPREPLY=($(compgen -W \"$(" << fn << "_options \"$path\")\" -- \"$cur\"))\n"
      << "  else\n"
      << "    COMPREPLY=($(compgen -W \"$(" << fn << "_commands \"$path\") $(" << fn
      << "_values \"$path\" \"$n\")\" -- \"$cur\"))\n"
      << "  fi\n"
      << "}\n"
      << "complete -o default -F " << fn << " " << program << "\n";
  return out.str();
}

std::string zshScript(const std::vector<Level>& levels, std::string_view program,
                      const std::vector<CompletionWords>& words) {
  const std::string fn = "_" + identifier(program);
  std::ostringstream out;
  // `path` and `words` are zsh's own arrays: the command path is `at` here.
  out << "#compdef " << program << "\n"
      << "# zsh completion for " << program << ", written by `" << program << " --completion zsh`\n"
      << caseTables(levels, fn, words) << fn << "() {\n"
      << "  local at= word i n=0 skip=\n"
      << "  for ((i = 2; i < CURRENT; i++)); do\n"
      << "    word=${words[i]}\n"
      << "    if [[ -n $skip ]]; then skip=; continue; fi\n"
      << "    if [[ $word == -* ]]; then\n"
      << "      [[ $word != *=* && \" $(" << fn << "_valued \"$at\") \" == *\" $word \"* ]] && skip=1\n"
      << "      continue\n"
      << "    fi\n"
      << "    if [[ \" $(" << fn << "_commands \"$at\") \" == *\" $word \"* ]]; then\n"
      << "      at=${at:+$at }$word\n"
      << "      n=0\n"
      << "    else\n"
      << "      n=$((n + 1))\n"
      << "    fi\n"
      << "  done\n"
      << "  if [[ -n $skip ]]; then _files; return; fi\n"
      << "  local -a choices\n"
      << "  if [[ ${words[CURRENT]} == -* ]]; then\n"
      << "    choices=($(" << fn << "_options \"$at\"))\n"
      << "  else\n"
      << "    choices=($(" << fn << "_commands \"$at\") $(" << fn << "_values \"$at\" \"$n\"))\n"
      << "  fi\n"
      << "  if (( ${#choices} )); then compadd -- \"${choices[@]}\"; else _files; fi\n"
      << "}\n"
      << "if [[ $zsh_eval_context[-1] == loadautofunc ]]; then " << fn << " \"$@\"; else compdef " << fn << " "
      << program << "; fi\n";
  return out.str();
}

std::string fishScript(const std::vector<Level>& levels, std::string_view program,
                       const std::vector<CompletionWords>& words) {
  const std::string fn = "__" + identifier(program);
  std::ostringstream out;
  out << "# fish completion for " << program << ", written by `" << program << " --completion fish`\n";
  auto table = [&](const char* name, auto&& wordsOf) {
    out << "function " << fn << "_" << name << "\n    switch \"$argv[1]\"\n";
    for (const auto& level : levels) {
      const auto list = wordsOf(level);
      if (list.empty()) continue;
      out << "        case " << shellQuoted(level.path) << "\n            printf '%s\\n'";
      for (const auto& word : list) out << " " << shellQuoted(word);
      out << "\n";
    }
    out << "    end\nend\n";
  };
  table("commands", [](const Level& level) { return commandNames(level); });
  table("valued", [](const Level& level) { return optionNames(level, true); });
  // The command path of the line being completed, then how many positionals follow it.
  out << "function " << fn << "_where\n"
      << "    set -l tokens (commandline -opc)\n"
      << "    set -e tokens[1]\n"
      << "    set -l at ''\n"
      << "    set -l n 0\n"
      << "    set -l skip 0\n"
      << "    for word in $tokens\n"
      << "        if test $skip = 1\n            set skip 0\n            continue\n        end\n"
      << "        if string match -q -- '-*' $word\n"
      << "            if not string match -q -- '*=*' $word; and contains -- $word (" << fn << "_valued \"$at\")\n"
      << "                set skip 1\n"
      << "            end\n"
      << "            continue\n"
      << "        end\n"
      << "        if contains -- $word (" << fn << "_commands \"$at\")\n"
      << "            set at (string trim -- \"$at $word\")\n"
      << "            set n 0\n"
      << "        else\n"
      << "            set n (math $n + 1)\n"
      << "        end\n"
      << "    end\n"
      << "    printf '%s\\n' \"$at\" $n $skip\n"
      << "end\n"
      << "function " << fn << "_at\n"
      << "    set -l where (" << fn << "_where)\n"
      << "    test \"$where[1]\" = \"$argv[1]\"; and test $where[3] = 0\n"
      << "    and begin; test (count $argv) -lt 2; or test $where[2] = $argv[2]; end\n"
      << "end\n"
      << "complete -c " << program << " -f\n";
  for (const auto& level : levels) {
    const std::string at = fn + "_at " + shellQuoted(level.path);
    for (const CLI::App* sub : level.commands) {
      out << "complete -c " << program << " -n " << shellQuoted(at) << " -a " << shellQuoted(sub->get_name()) << " -d "
          << shellQuoted(sub->get_description()) << "\n";
    }
    for (const CLI::Option* option : level.options) {
      out << "complete -c " << program << " -n " << shellQuoted(at);
      for (const auto& name : option->get_snames()) out << " -s " << shellQuoted(name);
      for (const auto& name : option->get_lnames()) out << " -l " << shellQuoted(name);
      if (takesValue(*option)) out << " -r -F";
      out << " -d " << shellQuoted(option->get_description()) << "\n";
    }
    for (std::size_t i = 0; i < level.positionals.size(); ++i) {
      for (const auto& entry : words) {
        if (entry.command != level.path || entry.argument != level.positionals[i]) continue;
        out << "complete -c " << program << " -n " << shellQuoted(fn + "_at " + shellQuoted(level.path) + " " + std::to_string(i))
            << " -a " << shellQuoted(joinWords(entry.words)) << "\n";
      }
    }
  }
  return out.str();
}

}  // namespace

std::string_view vantryVersion() { return VANTRY_VERSION; }

std::string roffText(std::string_view text) {
  std::string result;
  bool lineStart = true;
  for (char c : text) {
    if (lineStart && (c == '.' || c == '\'')) result += "\\&";
    if (c == '\\') {
      result += "\\e";
    } else if (c == '-') {
      result += "\\-";
    } else {
      result += c;
    }
    lineStart = c == '\n';
  }
  return result;
}

std::string manPage(const CLI::App& app, const PageInfo& info) {
  std::ostringstream out;
  writeHeader(out, info);
  out << ".SH SYNOPSIS\n" << synopsisOf(app, info.name) << "\n";
  out << ".SH DESCRIPTION\n";
  writeParagraphs(out, app.get_description());
  if (!app.get_footer().empty()) {
    out << ".PP\n";
    writeParagraphs(out, app.get_footer());
  }
  out << ".SH OPTIONS\n";
  for (const CLI::Option* option : visibleOptions(app)) writeOption(out, *option);
  for (const CLI::Option* option : positionals(app)) writePositional(out, *option);
  if (!visibleSubcommands(app).empty()) {
    out << ".SH COMMANDS\n";
    writeCommands(out, app, info.name);
  }
  writeSections(out, info);
  return out.str();
}

std::string manPage(const PageInfo& info, std::string_view description) {
  std::ostringstream out;
  writeHeader(out, info);
  out << ".SH DESCRIPTION\n";
  writeParagraphs(out, description);
  writeSections(out, info);
  return out.str();
}

std::string completionScript(const CLI::App& app, std::string_view program, Shell shell,
                             const std::vector<CompletionWords>& words) {
  std::vector<Level> levels;
  collectLevels(app, "", levels);
  switch (shell) {
    case Shell::bash: return bashScript(levels, program, words);
    case Shell::zsh: return zshScript(levels, program, words);
    case Shell::fish: return fishScript(levels, program, words);
  }
  return {};
}

}  // namespace vantry
