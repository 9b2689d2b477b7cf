// The live table as a terminal shows it: `vantry run` inside a tmux server of the test's
// own, read back with capture-pane at 80x24 and again after a resize to 200x50.
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "VantryProgram.hpp"

namespace vantry::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kApps = 40;

class LiveViewTest : public VantryHome {
 protected:
  void SetUp() override {
    VantryHome::SetUp();
    socket_ = "vantry-live-" + std::to_string(getpid());
  }
  void TearDown() override {
    tmux({"kill-server"});
    VantryHome::TearDown();
  }

  // Runs tmux on the test's own server; its standard output, or absent when it failed.
  std::optional<std::string> tmux(std::vector<std::string> args) {
    args.insert(args.begin(), {"tmux", "-f", "/dev/null", "-L", socket_});
    const fs::path out = outputFolder() / "tmux.out";
    const pid_t pid = fork();
    if (pid == 0) {
      const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(o, 1);
      dup2(null, 2);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execvp("tmux", argv.data());
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return slurpFile(out);
  }

  std::vector<std::string> screen() {
    std::vector<std::string> lines;
    std::istringstream text(tmux({"capture-pane", "-p", "-J", "-t", "live"}).value_or(""));
    std::string line;
    while (std::getline(text, line)) lines.push_back(line);
    while (!lines.empty() && lines.back().find_first_not_of(' ') == std::string::npos) lines.pop_back();
    return lines;
  }

  static bool holds(const std::vector<std::string>& lines, std::string_view text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; });
  }

  // How many application rows the screen shows and how many its "+N more" line counts.
  static std::pair<int, int> rowsShownAndMore(const std::vector<std::string>& lines) {
    int shown = 0, more = 0;
    for (const auto& line : lines) {
      if (line.starts_with("long-named-app-")) ++shown;
      if (line.starts_with("+") && line.find(" more") != std::string::npos) more = std::stoi(line.substr(1));
    }
    return {shown, more};
  }

  // Every line fits the width (a wrapped line would be joined by -J into a longer one),
  // the screen's first line is the header, and the screen is filled to at most its height.
  void expectFits(const std::vector<std::string>& lines, std::size_t columns, std::size_t rows) {
    ASSERT_FALSE(lines.empty());
    EXPECT_LE(lines.size(), rows);
    for (const auto& line : lines) EXPECT_LE(utf8Count(line), columns) << line;
    EXPECT_EQ(lines.front(), "Restricted: turned on by hand");
    EXPECT_FALSE(holds(lines, "Turned on by hand")) << "the header says it once";
    const auto [shown, more] = rowsShownAndMore(lines);
    EXPECT_EQ(shown + more, kApps) << "every application shown or counted";
    EXPECT_TRUE(holds(lines, "l: Turn off limits   q: quit"));
  }

  static std::size_t utf8Count(const std::string& text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
      return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
  }

  std::string socket_;
};

TEST_F(LiveViewTest, TheTableFitsTheTerminalAndFollowsAResize) {
  ASSERT_TRUE(tmux({"-V"}).has_value()) << "tmux is missing (scripts/setup.sh installs it)";
  {
    std::ofstream log(home_ / "log.csv");
    for (int block = 0; block < 4; ++block) {
      log << ",bytes_in,bytes_out,\n";
      for (int i = 0; i < kApps; ++i) {
        log << "long-named-app-" << (i < 10 ? "0" : "") << i << "-with-a-name-longer-than-any-column." << 90000 + i
            << "," << (i + 1) * 100000 * (block + 1) << ",1000,\n";
      }
    }
  }
  // Alerts at 1 MB give the notices area something to show.
  ASSERT_EQ(vantry({"config", "set", "alertBytes", "1MB"}).status, 0);
  std::string command = "env";
  for (const auto& variable : environment()) {
    if (variable.starts_with("VANTRY_") || variable.starts_with("PATH=")) command += " '" + variable + "'";
  }
  command += " TERM=xterm " + kVantryProgram.string() + " run --source " + (home_ / "log.csv").string() +
             " --interval 1 --limits-on 2>" + (home_ / "run.err").string();
  ASSERT_TRUE(tmux({"new-session", "-d", "-s", "live", "-x", "80", "-y", "24", command}).has_value());

  ASSERT_TRUE(waitUntil([&] {
    const auto lines = screen();
    return holds(lines, "Notices") && rowsShownAndMore(lines).first > 0 && rowsShownAndMore(lines).second > 0;
  }, 20s)) << slurpFile(home_ / "run.err") << "\n" << tmux({"capture-pane", "-p", "-t", "live"}).value_or("");
  auto small = screen();
  expectFits(small, 80, 24);
  const auto smallMore = rowsShownAndMore(small).second;
  // The notices area lists the latest notices with their times ("08:15  ...").
  const auto notices = std::find(small.begin(), small.end(), "Notices");
  ASSERT_NE(notices, small.end());
  ASSERT_NE(notices + 1, small.end());
  EXPECT_EQ((notices + 1)->size() > 7 && (*(notices + 1))[2] == ':' && (notices + 1)->substr(5, 2) == "  ", true)
      << *(notices + 1);

  ASSERT_TRUE(tmux({"resize-window", "-t", "live", "-x", "200", "-y", "50"}).has_value());
  ASSERT_TRUE(waitUntil([&] {
    const auto lines = screen();
    return holds(lines, "Status") && rowsShownAndMore(lines).second < smallMore;
  }, 10s)) << tmux({"capture-pane", "-p", "-t", "live"}).value_or("");
  expectFits(screen(), 200, 50);

  ASSERT_TRUE(tmux({"send-keys", "-t", "live", "q"}).has_value());
  EXPECT_TRUE(waitUntil([&] { return !tmux({"has-session", "-t", "live"}).has_value(); }, 10s)) << "q quits";

  const auto listed = vantry({"notices", "--json"});
  ASSERT_EQ(listed.status, 0);
  EXPECT_FALSE(nlohmann::json::parse(listed.out)["notices"].empty());
  struct stat info {};
  ASSERT_EQ(stat((home_ / "notices.jsonl").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_NE(vantry({"notices"}).out.find("MB"), std::string::npos);
}

}  // namespace
}  // namespace vantry::testing
