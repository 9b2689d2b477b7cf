// ConfigurationService: each edit answers the command's texts and exit status as values,
// and tells its listener about a save exactly when the configuration changed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli/ConfigurationService.hpp"

namespace vantry {
namespace {

// Runs edits against a real configuration file in a scratch folder and compares three views of
// each: the returned ConfigEditResult, the file read back through loadConfig, and what the
// listener collected in heard_. The first test takes a table of edits through one shared file,
// emptying heard_ before each; the second points paths_ at a place that cannot be written before
// it asks for its service.
class ConfigurationServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time in separate folders; the
    // removal that follows clears what an earlier process with the same id may have left.
    folder_ = std::filesystem::temp_directory_path() / ("vantry-config-service-" + std::to_string(getpid()));
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    paths_.configFile = folder_ / "config.json";
    paths_.database = folder_ / "usage.sqlite";
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  // The listener captures the fixture itself, so a service made here must not report a save after
  // the fixture is gone.
  ConfigurationService service() {
    return ConfigurationService(paths_, {}, [this](const Config& saved) { heard_.push_back(saved); });
  }
  // Reads the file afresh on each call, so a comparison with it is a comparison with what is on
  // disk; anything loadConfig writes to the stream is dropped.
  Config file() {
    std::ostringstream ignored;
    return loadConfig(paths_, ignored);
  }

  std::filesystem::path folder_;
  Paths paths_;
  std::vector<Config> heard_;
};

TEST_F(ConfigurationServiceTest, EditsAnswerTheCommandsTextsAndStatusAndReportOnlyRealChanges) {
  struct Case {
    const char* name;
    std::function<ConfigEditResult(ConfigurationService&)> edit;
    int exitCode;
    std::string output;
    std::string diagnosticsStart;  // empty: none at all
    bool saves;
  };
  // Order matters: the cases share one file that is not reset between them. "the same setting
  // again" expects no save only because the case before it stored 40KB/s, and the repeated mark
  // leans on its predecessor likewise. The last case flips a flag, so it is a change whatever
  // value it finds.
  const std::vector<Case> cases = {
      {"a setting", [](auto& s) { return s.setSetting("slowBytesPerSecond", "40KB/s"); }, 0,
       "slowBytesPerSecond = 40KB/s\n", "", true},
      {"the same setting again", [](auto& s) { return s.setSetting("slowBytesPerSecond", "40KB/s"); }, 0,
       "slowBytesPerSecond = 40KB/s\n", "", false},
      {"an unknown setting", [](auto& s) { return s.setSetting("speed", "1"); }, 2, "",
       "vantry: there is no setting \"speed\"", false},
      {"a bad value", [](auto& s) { return s.setSetting("slowBytesPerSecond", "lots"); }, 2, "",
       "vantry: slowBytesPerSecond ", false},
      {"a network mark", [](auto& s) { return s.markNetwork("Cafe", NetworkMark::limited); }, 0,
       "Cafe: always limited\n", "", true},
      {"the same mark again", [](auto& s) { return s.markNetwork("Cafe", NetworkMark::limited); }, 0,
       "Cafe: always limited\n", "", false},
      {"a mark nothing here detects",
       [](auto& s) { return s.markNetwork("Far", NetworkMark::unlimited, std::vector<std::string>{"eth0"}); }, 0,
       "Far: never limited\n", "vantry: warning: no network called \"Far\" is known here", true},
      {"a missing rule", [](auto& s) { return s.removeRule("proc:nothing", std::nullopt); }, 2, "",
       "vantry: there is no rule for proc:nothing", false},
      {"settings from the editor",
       [](auto& s) { return s.editSettings([](Config& c) { c.hotspotTrigger = !c.hotspotTrigger; }); }, 0,
       "Settings saved.", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    heard_.clear();
    // A new service for each case carries nothing over from the previous object, so a repeated
    // edit meets the earlier one through the file.
    ConfigurationService edits = service();
    const ConfigEditResult result = c.edit(edits);
    EXPECT_EQ(result.exitCode, c.exitCode) << result.diagnostics;
    EXPECT_EQ(result.output, c.output);
    // An empty start needs its own check, since every string starts with "" and starts_with would
    // then pass with unexpected diagnostics.
    if (c.diagnosticsStart.empty()) {
      EXPECT_EQ(result.diagnostics, "");
    } else {
      EXPECT_TRUE(result.diagnostics.starts_with(c.diagnosticsStart)) << result.diagnostics;
    }
    EXPECT_EQ(result.saved.has_value(), c.saves);
    // Asserted rather than expected because front() below must not be called on an empty vector; a
    // failure here ends the test, so the later cases do not run.
    ASSERT_EQ(heard_.size(), c.saves ? 1u : 0u);
    if (c.saves) {
      EXPECT_EQ(heard_.front(), file()) << "the listener hears what the file holds";
      EXPECT_EQ(*result.saved, file());
    }
  }
}

// Where the file cannot be written (its folder is a file), the edit is the work's failure
// with the reason, nothing is reported saved, and the prefix comes off for a page.
TEST_F(ConfigurationServiceTest, AFileThatCannotBeWrittenIsAFailureWithItsReason) {
  // The temporary stream closes at the end of the statement, so the plain file exists before the
  // edit. A path that goes through a plain file fails even for root, which a folder without write
  // permission would not ensure.
  std::ofstream(folder_ / "not-a-folder") << "x";
  paths_.configFile = folder_ / "not-a-folder" / "config.json";
  ConfigurationService edits = service();
  const ConfigEditResult result = edits.setSetting("slowBytesPerSecond", "40KB/s");
  // Status 1 sets this failure apart from the 2 the table above expects for an unknown setting, a
  // bad value or a missing rule.
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.output, "");
  EXPECT_TRUE(result.diagnostics.starts_with("vantry: the change was not saved: ")) << result.diagnostics;
  EXPECT_TRUE(result.words().starts_with("the change was not saved: ")) << result.words();
  EXPECT_FALSE(result.saved);
  EXPECT_TRUE(heard_.empty());
}

}  // namespace
}  // namespace vantry
