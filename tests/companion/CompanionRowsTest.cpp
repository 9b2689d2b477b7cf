// The companion's rows as `vantry run` prints them: an application with a rule and no
// traffic yet is named as it will be once it has traffic.
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "VantryProgram.hpp"

namespace vantry::testing {
namespace {

using namespace std::chrono_literals;

class CompanionRowsTest : public VantryHome {};

TEST_F(CompanionRowsTest, ARuleWithoutTrafficIsNamedByItsDesktopEntry) {
  const auto data = outputFolder() / "data";
  fs::create_directories(data / "applications");
  std::ofstream(data / "applications" / "org.example.Viewer.desktop")
      << "[Desktop Entry]\nType=Application\nName=Viewer\n";
  // The programs started here inherit it; it is taken back when the test ends.
  struct DataHome {
    explicit DataHome(const fs::path& folder) { ::setenv("XDG_DATA_HOME", folder.c_str(), 1); }
    ~DataHome() { ::unsetenv("XDG_DATA_HOME"); }
  } dataHome(data);
  ASSERT_EQ(vantry({"rule", "org.example.Viewer", "block"}).status, 0);
  ASSERT_EQ(vantry({"rule", "org.example.Unknown", "block"}).status, 0);

  auto run = start({"run", "--source", "none", "--json", "--no-dashboard"});
  std::map<std::string, std::string> names;
  EXPECT_TRUE(waitUntil([&] {
    std::istringstream lines(run->out());
    for (std::string line; std::getline(lines, line);) {
      const auto snapshot = nlohmann::json::parse(line, nullptr, false);
      if (!snapshot.is_object()) continue;
      for (const auto& row : snapshot["rows"]) names[row["id"]] = row["name"];
    }
    return names.size() >= 2;
  }, 20s)) << run->err();
  run->signal(SIGTERM);
  run->wait(10s);
  EXPECT_EQ(names["org.example.Viewer"], "Viewer");
  EXPECT_EQ(names["org.example.Unknown"], "org.example.Unknown") << "without an entry the id is all there is";
}

}  // namespace
}  // namespace vantry::testing
