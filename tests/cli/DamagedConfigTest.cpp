// A damaged configuration file costs nothing: commands say where it is damaged and leave
// it be, a running companion keeps the configuration in force and says so until the file
// reads again, and only the start of a companion or `config repair` sets it aside, under
// a dated name that never replaces an earlier copy.
#include <nlohmann/json.hpp>

#include <regex>

#include "VantryProgram.hpp"

namespace vantry::testing {
namespace {

using namespace std::chrono_literals;

class DamagedConfigTest : public VantryHome {
 protected:
  fs::path config() const { return home_ / "config.json"; }

  // The files set aside in the home, by name.
  std::vector<std::string> setAside() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(home_)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("config.json.") && name.ends_with(".bad")) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // The file with a second comma after the text `after`, and the place of that comma as
  // "FILE:LINE:COLUMN".
  std::pair<std::string, std::string> withStrayComma(const std::string& text, const std::string& after) {
    const auto at = text.find(after);
    EXPECT_NE(at, std::string::npos) << after;
    const auto comma = at + after.size();
    std::string damaged = text;
    damaged.insert(comma, ",,");
    const auto lineStart = damaged.rfind('\n', comma);
    const auto line = 1 + std::count(damaged.begin(), damaged.begin() + static_cast<std::ptrdiff_t>(comma), '\n');
    const auto column = comma - (lineStart == std::string::npos ? 0 : lineStart + 1) + 1;
    return {damaged, config().string() + ":" + std::to_string(line) + ":" + std::to_string(column + 1)};
  }

  void overwrite(const std::string& text) {
    std::ofstream(config(), std::ios::binary | std::ios::trunc) << text;
  }

  static std::vector<nlohmann::json> lines(const std::string& out) {
    std::vector<nlohmann::json> result;
    std::istringstream stream(out);
    std::string line;
    while (std::getline(stream, line)) {
      auto value = nlohmann::json::parse(line, nullptr, false);
      if (!value.is_discarded()) result.push_back(std::move(value));
    }
    return result;
  }

  static bool keepsTheRule(const nlohmann::json& snapshot) {
    for (const auto& row : snapshot["rows"]) {
      if (row["id"] == "proc:wget") return row["action"] == "block" && row["hasRule"] == true;
    }
    return false;
  }

  static std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
};

// Regression: a read-only command moved the damaged file away, and the running companion
// then took up the defaults (rules, slow rate and plans gone) without a word.
TEST_F(DamagedConfigTest, CommandsOnADamagedFileUnderARunningCompanionChangeNothing) {
  ASSERT_EQ(vantry({"rule", "proc:wget", "block"}).status, 0);
  ASSERT_EQ(vantry({"config", "set", "slowBytesPerSecond", "500KB/s"}).status, 0);
  ASSERT_EQ(vantry({"plan", "add", "Home", "--cap", "100", "--wifi", "HomeNet"}).status, 0);
  const std::string good = slurpFile(config());

  auto run = start({"run", "--source", "none", "--json"});
  ASSERT_TRUE(waitUntil([&] { return !lines(run->out()).empty() && keepsTheRule(lines(run->out()).back()); }, 20s))
      << run->err();

  const auto [damaged, place] = withStrayComma(good, "\"block\"");
  overwrite(damaged);
  ASSERT_TRUE(waitUntil([&] { return count(run->err(), "vantry: The configuration file") == 1; }, 20s)) << run->err();

  const std::vector<std::vector<std::string>> reading = {
      {"rules"},        {"config", "show"}, {"config", "get"}, {"config", "get", "slowBytesPerSecond"},
      {"plan", "list"}, {"network", "list"}, {"report", "--monthly", "--plan", "Home"}, {"filter", "push"},
  };
  const std::vector<std::vector<std::string>> changing = {
      {"rule", "proc:curl", "quit"},  {"unrule", "proc:wget"},      {"config", "set", "alertBytes", "1MB"},
      {"ignore-alerts", "proc:wget"}, {"plan", "remove", "Home"},   {"network", "limit", "Cafe"},
      {"plan", "add", "Away", "--cap", "5", "--wifi", "AwayNet"},
  };
  for (const auto* commands : {&reading, &changing}) {
    for (const auto& command : *commands) {
      std::string text;
      for (const auto& word : command) text += word + " ";
      SCOPED_TRACE(text);
      const ProgramResult result = vantry(command);
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(result.out, "") << "nothing is shown as if it were the configuration";
      EXPECT_NE(result.err.find(place + ": syntax error"), std::string::npos) << result.err;
      EXPECT_EQ(slurpFile(config()), damaged);
      EXPECT_EQ(setAside(), std::vector<std::string>{});
    }
  }

  // A second damage is reported too; by then the companion has looked at the file after
  // every command above, and never left the configuration in force.
  overwrite(withStrayComma(good, "\"HomeNet\"").first);
  ASSERT_TRUE(waitUntil([&] { return count(run->err(), "vantry: The configuration file") == 2; }, 20s)) << run->err();
  ASSERT_TRUE(waitUntil([&] { return !lines(run->out()).back()["configProblem"].is_null(); }, 20s));
  bool damageShown = false;
  for (const auto& snapshot : lines(run->out())) {
    EXPECT_TRUE(keepsTheRule(snapshot)) << snapshot.dump();
    if (!snapshot["configProblem"].is_null()) {
      damageShown = true;
      EXPECT_NE(snapshot["configProblem"].get<std::string>().find("line "), std::string::npos);
    }
  }
  EXPECT_TRUE(damageShown);

  // Mended, the file is in force again and the lasting notice ends.
  overwrite(good + "\n");
  ASSERT_TRUE(waitUntil([&] { return lines(run->out()).back()["configProblem"].is_null(); }, 20s)) << run->err();
  const auto notices = nlohmann::json::parse(vantry({"notices", "--json"}).out);
  std::vector<std::string> said;
  for (const auto& notice : notices["notices"]) {
    if (notice["category"] == "config") said.push_back(notice["body"]);
  }
  ASSERT_EQ(said.size(), 2u) << notices.dump();
  EXPECT_NE(said[0].find("the configuration in force is kept"), std::string::npos);
  EXPECT_NE(said[1].find("reads again"), std::string::npos);
  EXPECT_EQ(vantry({"config", "get", "slowBytesPerSecond"}).out, "500KB/s\n");
  run->signal(SIGTERM);
  EXPECT_EQ(run->wait(10s), 0) << run->err();
}

// Each copy set aside keeps its own dated name; the second damage never replaces the
// first. The companion's start sets a damaged file aside and says so; `config repair`
// does the same on demand and leaves a file that reads alone.
TEST_F(DamagedConfigTest, CopiesSetAsideAreDatedAndNeverReplaced) {
  overwrite("{\"rules\": {\"proc:first\": {\"action\": \"block\"},}}");
  const ProgramResult repaired = vantry({"config", "repair"});
  EXPECT_EQ(repaired.status, 0);
  EXPECT_NE(repaired.out.find(config().string() + ":1:"), std::string::npos) << repaired.out;
  overwrite("{\"rules\": {\"proc:second\": {\"action\": \"block\"}}");
  auto run = start({"run", "--source", "none", "--json"});
  ASSERT_TRUE(waitUntil([&] { return !lines(run->out()).empty(); }, 20s)) << run->err();
  EXPECT_NE(run->err().find("set aside as"), std::string::npos) << run->err();
  run->signal(SIGTERM);
  EXPECT_EQ(run->wait(10s), 0) << run->err();
  overwrite("not even JSON");
  EXPECT_EQ(vantry({"config", "repair"}).status, 0);

  const auto names = setAside();
  ASSERT_EQ(names.size(), 3u);
  std::vector<std::string> contents;
  for (const auto& name : names) {
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(config\.json\.\d{4}-\d\d-\d\dT\d{6}Z(-\d+)?\.bad)"))) << name;
    contents.push_back(slurpFile(home_ / name));
  }
  std::sort(contents.begin(), contents.end());
  EXPECT_EQ(contents, (std::vector<std::string>{"not even JSON", "{\"rules\": {\"proc:first\": {\"action\": \"block\"},}}",
                                                "{\"rules\": {\"proc:second\": {\"action\": \"block\"}}"}));
  EXPECT_FALSE(fs::exists(config()));
  const ProgramResult sound = vantry({"config", "repair"});
  EXPECT_EQ(sound.status, 0);
  EXPECT_NE(sound.out.find("nothing was changed"), std::string::npos);
  EXPECT_EQ(setAside().size(), 3u);
}

}  // namespace
}  // namespace vantry::testing
