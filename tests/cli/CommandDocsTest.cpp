// The manual pages and completions the build writes: every subcommand and option of the
// real command tree is offered by the bash, zsh and fish completions, run in those shells;
// the pages render without a warning and carry the tree's own help texts; every program
// answers --version.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "TempFolder.hpp"
#include "cli/Cli.hpp"
#include "config/SettingKeys.hpp"
#include "platform/system/CommandPages.hpp"

namespace vantry {
namespace {

namespace fs = std::filesystem;

// Pages and completions are read from share and programs from bin below this folder, so the build
// must have written them before these tests run.
const fs::path kBuild(VANTRY_BINARY_DIR);

// A file that cannot be opened reads as empty text. A check that something does not occur would
// then pass, which is why the page test asserts first that the file exists.
std::string textOf(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Output {
  // Stays -1 when the command could not be started or was ended by a signal.
  int status = -1;
  std::string text;  // standard output and error together
};

// The command goes through the system shell, and the added redirection binds to its last part
// only. All output is read before pclose, which waits for the child: a child facing a full pipe
// that nobody reads would never end.
Output run(const std::string& command) {
  Output output;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.text.append(buffer, n);
  const int status = ::pclose(pipe);
  output.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return output;
}

// Relies on the shell's own command -v, which fails when the name is not found. The name is not
// quoted, so pass plain words only.
bool haveProgram(const std::string& name) { return run("command -v " + name).status == 0; }

// One level of the real command tree: its path below `vantry`, its subcommands and the
// names of its options as --help lists them.
struct Level {
  std::string path;
  std::set<std::string> commands;
  std::set<std::string> options;
};

// Walks the tree depth first, a parent before its children, and joins names with spaces: config,
// then config set. The root has the empty path. Hidden subcommands, those with an empty group, are
// left out together with everything below them.
void collect(const CLI::App& app, const std::string& path, std::vector<Level>& levels) {
  Level level{path, {}, {}};
  const auto subs = app.get_subcommands([](const CLI::App* sub) { return !sub->get_group().empty(); });
  for (const CLI::App* sub : subs) level.commands.insert(sub->get_name());
  for (const CLI::Option* option : app.get_options()) {
    // Options that can be given by position are left out, as are hidden ones. Completions offer
    // positionals as words, not as options.
    if (option->get_positional() || option->get_group().empty()) continue;
    for (const auto& name : option->get_lnames()) level.options.insert("--" + name);
    for (const auto& name : option->get_snames()) level.options.insert("-" + name);
  }
  levels.push_back(level);
  for (const CLI::App* sub : subs) collect(*sub, path.empty() ? sub->get_name() : path + " " + sub->get_name(), levels);
}

// Only strings are copied out, so the levels stay valid after withCommandTree has returned.
std::vector<Level> realTree() {
  std::vector<Level> levels;
  withCommandTree([&](const CLI::App& app) { collect(app, "", levels); });
  return levels;
}

std::set<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::set<std::string> result;
  for (std::string word; in >> word;) result.insert(word);
  return result;
}

// What a shell offers after "vantry PATH " (words) and after "vantry PATH -" (options),
// per level, by lines "KIND|PATH|words" that `query` prints.
struct Offered {
  std::map<std::string, std::set<std::string>> commands, options;
};

// Asks all questions in one script and one shell process, two per level. A level config gives a
// line like "|config|..." for its words and "-|config|..." for its options; the text before the
// first bar tells which set the line fills.
Offered offeredBy(const std::string& shell, const std::string& prelude,
                  const std::function<std::string(const std::string& path, const std::string& current)>& query,
                  const std::vector<Level>& levels, const fs::path& folder) {
  std::string script = prelude;
  for (const auto& level : levels) {
    script += query(level.path, "") + "\n" + query(level.path, "-") + "\n";
  }
  const auto file = folder / ("query." + shell);
  // The temporary stream closes at the end of this statement, so the script is complete on disk
  // before the shell reads it.
  std::ofstream(file) << script;
  const Output output = run(shell + " " + file.string());
  EXPECT_EQ(output.status, 0) << output.text;
  Offered offered;
  std::istringstream lines(output.text);
  for (std::string line; std::getline(lines, line);) {
    const auto bar = line.find('|');
    const auto second = line.find('|', bar + 1);
    // Lines without two bars, such as a warning on standard error, are skipped. With no bar at all
    // the second search starts again at 0 and finds nothing either.
    if (bar == std::string::npos || second == std::string::npos) continue;
    const std::string kind = line.substr(0, bar);
    const std::string path = line.substr(bar + 1, second - bar - 1);
    (kind == "-" ? offered.options : offered.commands)[path] = words(line.substr(second + 1));
  }
  return offered;
}

void expectOffersTheTree(const Offered& offered, const std::vector<Level>& levels) {
  for (const auto& level : levels) {
    SCOPED_TRACE("vantry " + level.path);
    // Beside the subcommands, a level may offer the words of its positionals.
    const auto commands = offered.commands.count(level.path) ? offered.commands.at(level.path) : std::set<std::string>{};
    // std::includes needs sorted ranges, which std::set provides.
    EXPECT_TRUE(std::includes(commands.begin(), commands.end(), level.commands.begin(), level.commands.end()))
        << testing::PrintToString(commands);
    if (!level.commands.empty()) {
      // Where there are subcommands the match must be exact, so a word that the tree no longer has
      // fails as well.
      EXPECT_EQ(commands, level.commands);
    }
    // A level the shell printed no line for counts as offering nothing, and so fails if it has
    // options.
    EXPECT_EQ(offered.options.count(level.path) ? offered.options.at(level.path) : std::set<std::string>{},
              level.options);
  }
}

// Builds the command line up to the cursor. The quotes keep an empty last word as an argument: for
// config and nothing typed the result is vantry config '', which asks for what may follow and not
// for completions of config itself.
std::string words(const std::string& path, const std::string& current) {
  return "vantry " + path + (path.empty() ? "" : " ") + "'" + current + "'";
}

TEST(CommandDocsTest, BashOffersEverySubcommandAndOptionOfTheRealTree) {
  if (!haveProgram("bash")) GTEST_SKIP() << "bash is not installed";
  const auto levels = realTree();
  // A nearly empty tree would satisfy the comparisons below without testing anything.
  ASSERT_GT(levels.size(), 10u);
  TempFolder temp;
  // Sets what bash sets before it calls a completion function. COMP_CWORD counts from 0, so the
  // word under the cursor is the number of words less one: vantry config '' has three words and
  // index 2.
  const std::string prelude = "source " + (kBuild / "share/vantry.bash").string() +
                              "\nq() { local kind=$1 path=$2; shift 2; COMP_WORDS=(\"$@\");"
                              " COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _vantry; echo \"$kind|$path|${COMPREPLY[*]}\"; }\n";
  const auto offered = offeredBy("bash", prelude, [](const std::string& path, const std::string& current) {
    return "q '" + current + "' '" + path + "' " + words(path, current);
  }, levels, temp.path());
  expectOffersTheTree(offered, levels);
}

TEST(CommandDocsTest, ZshOffersEverySubcommandAndOptionOfTheRealTree) {
  if (!haveProgram("zsh")) GTEST_SKIP() << "zsh is not installed";
  const auto levels = realTree();
  TempFolder temp;
  // The completion function itself, run outside the line editor: compadd and _files are
  // replaced by functions that print what they were given.
  const std::string prelude = "compdef() { :; }\n_files() { :; }\n"
                              "compadd() { [[ $1 == -- ]] && shift; reply=(\"$@\"); }\n"
                              "source " + (kBuild / "share/_vantry").string() +
                              "\nq() { local kind=$1 at=$2; shift 2; reply=(); words=(\"$@\"); CURRENT=${#words};"
                              " _vantry; echo \"$kind|$at|${reply[*]}\"; }\n";
  const auto offered = offeredBy("zsh", prelude, [](const std::string& path, const std::string& current) {
    return "q '" + current + "' '" + path + "' " + words(path, current);
  }, levels, temp.path());
  expectOffersTheTree(offered, levels);
}

TEST(CommandDocsTest, FishOffersEverySubcommandAndOptionOfTheRealTree) {
  if (!haveProgram("fish")) GTEST_SKIP() << "fish is not installed";
  const auto levels = realTree();
  TempFolder temp;
  // Fish answers complete -C with a word, a tab and a description per line; the replacement cuts
  // from the tab on, leaving the bare words.
  const std::string prelude = "source " + (kBuild / "share/vantry.fish").string() +
                              "\nfunction q\n  set -l found (complete -C \"$argv[3]\" | string replace -r '\\t.*' '')\n"
                              "  echo \"$argv[1]|$argv[2]|$found\"\nend\n";
  const auto offered = offeredBy("fish", prelude, [](const std::string& path, const std::string& current) {
    // Fish takes the line to complete as a single argument, so it is put in double quotes here
    // instead of being split by the words helper.
    return "q '" + current + "' '" + path + "' \"vantry " + path + (path.empty() ? "" : " ") + current + "\"";
  }, levels, temp.path());
  expectOffersTheTree(offered, levels);
}

TEST(CommandDocsTest, CompletionsOfferTheSettingKeysAndTheWordsOfPositionals) {
  if (!haveProgram("bash")) GTEST_SKIP() << "bash is not installed";
  std::set<std::string> keys;
  for (const auto& setting : settingKeys()) keys.insert(std::string(setting.key));
  // Five questions, each answered by exactly one line. The echo prints an empty line when nothing
  // is offered, which keeps the answers in step with the questions.
  const std::string script =
      "source " + (kBuild / "share/vantry.bash").string() +
      "\nq() { COMP_WORDS=(\"$@\"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _vantry; echo \"${COMPREPLY[*]}\"; }\n"
      "q vantry config set ''\nq vantry config set slowEnabled ''\nq vantry rule --network Home proc:x ''\n"
      "q vantry report --top ''\nq vantry limits o\n";
  TempFolder temp;
  std::ofstream(temp.path() / "q.bash") << script;
  const Output output = run("bash " + (temp.path() / "q.bash").string());
  ASSERT_EQ(output.status, 0) << output.text;
  std::istringstream lines(output.text);
  std::vector<std::string> answers;
  for (std::string line; std::getline(lines, line);) answers.push_back(line);
  ASSERT_EQ(answers.size(), 5u) << output.text;
  EXPECT_EQ(words(answers[0]), keys);
  EXPECT_EQ(answers[1], "");  // the value: nothing offered, bash falls back to file names
  // The completion has to step over --network and its value: only then is proc:x the first
  // positional and the empty word the second.
  EXPECT_EQ(words(answers[2]), (std::set<std::string>{"allow", "none", "quit", "pause", "custom", "block"}));
  EXPECT_EQ(answers[3], "");  // the value of --top is not a subcommand
  // The typed o narrows the offer to the words that begin with it.
  EXPECT_EQ(words(answers[4]), (std::set<std::string>{"on", "off"}));
}

TEST(CommandDocsTest, PagesRenderWithoutWarningsAndCarryTheHelpTexts) {
  if (!haveProgram("groff")) GTEST_SKIP() << "groff is not installed";
  for (const char* page : {"vantry.1", "vantry-config.5", "vantry-usage.8", "VantryFilter.8"}) {
    SCOPED_TRACE(page);
    const auto file = kBuild / "share" / page;
    ASSERT_TRUE(fs::exists(file));
    // With -z groff formats the page but prints nothing, and -ww turns on its warnings, so
    // whatever text comes back is a complaint.
    const Output rendered = run("groff -man -Tutf8 -ww -z " + file.string());
    EXPECT_EQ(rendered.status, 0);
    EXPECT_EQ(rendered.text, "");
    EXPECT_EQ(textOf(file).find(kBuild.string()), std::string::npos) << "the page names the build folder";
  }
  const std::string vantry = textOf(kBuild / "share/vantry.1");
  std::size_t descriptions = 0;
  withCommandTree([&](const CLI::App& root) {
    // Held in a std::function so that the lambda can call itself for the subcommands.
    std::function<void(const CLI::App&, const std::string&)> visit = [&](const CLI::App& app, const std::string& path) {
      for (const CLI::Option* option : app.get_options()) {
        // Unlike the completion levels, this includes positionals, since the page has to describe
        // them too.
        if (option->get_group().empty() || option->get_description().empty()) continue;
        EXPECT_NE(vantry.find(roffText(option->get_description())), std::string::npos) << option->get_description();
        ++descriptions;
      }
      // The filter accepts every subcommand, so hidden ones need a heading and their description
      // in the page as well.
      for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
        const std::string subPath = path + " " + sub->get_name();
        // The heading holds the full path, for example vantry config set, so equal names at
        // different levels stay distinct.
        EXPECT_NE(vantry.find(".SS \"" + roffText(subPath) + "\"\n"), std::string::npos) << subPath;
        EXPECT_NE(vantry.find(roffText(sub->get_description())), std::string::npos) << sub->get_description();
        visit(*sub, subPath);
      }
    };
    visit(root, "vantry");
  });
  // Guards against a walk that finds no options and therefore checks nothing.
  EXPECT_GT(descriptions, 40u);
  const std::string config = textOf(kBuild / "share/vantry-config.5");
  for (const auto& setting : settingKeys()) {
    // The key must be the tag of its paragraph and the description must follow directly; more text
    // may come after it.
    EXPECT_NE(config.find(".TP\n" + roffText(setting.key) + "\n" + roffText(setting.description)), std::string::npos)
        << setting.key;
  }
  // Regression: a kind of value the page had no words for read "Takes ; default none".
  EXPECT_EQ(config.find("Takes ;"), std::string::npos) << config;
}

TEST(CommandDocsTest, EveryProgramAnswersVersionAndHelpOnStandardOutput) {
  for (const char* program : {"vantry", "vantry-usage", "VantryFilter"}) {
    SCOPED_TRACE(program);
    const auto path = (kBuild / "bin" / program).string();
    const Output version = run(path + " --version");
    EXPECT_EQ(version.status, 0);
    // The comparison is exact and covers both streams, so a stray warning on standard error fails
    // it too.
    EXPECT_EQ(version.text, std::string(program) + " " + std::string(vantryVersion()) + "\n");
    // The parentheses keep the inner redirection apart from the 2>&1 that run adds. Without them
    // that later redirection would win and send standard error back into the text.
    const Output help = run("(" + path + " --help 2>/dev/null)");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.text.find("--version"), std::string::npos) << help.text;
  }
}

TEST(CommandDocsTest, RoffTextEscapesWhatRoffWouldRead) {
  // A dot or quote starts a request only at the beginning of a line, so it gets a \& there, also
  // after a newline inside the text, while the dot in mid.dle stays as it is.
  const struct {
    const char* plain;
    const char* roff;
  } cases[] = {
      {"--top N", "\\-\\-top N"},
      {".hidden", "\\&.hidden"},
      {"'quoted", "\\&'quoted"},
      {"a\\b", "a\\eb"},
      {"one\n.two", "one\n\\&.two"},
      {"mid.dle", "mid.dle"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain);
    EXPECT_EQ(roffText(c.plain), c.roff);
  }
}

}  // namespace
}  // namespace vantry
