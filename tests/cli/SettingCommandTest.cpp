// `vantry config get` and `config set`: values as users write them, checked by the
// configuration file's own reading rules.
#include <nlohmann/json.hpp>

#include "config/SettingKeys.hpp"
#include "VantryProgram.hpp"

namespace vantry::testing {
namespace {

// Checks setting values first through parseSettingText and settingText directly, then through
// `config set` and `config get` of the built program. A value goes from the user's text to a JSON
// value in config.json and back to a printed text, and what is printed must read back as the same
// value. The last tests change a setting from a second process while a companion runs on the same
// home. The companion takes up the new file in its own time, so those tests poll its output with a
// time limit.
TEST(SettingKeysTest, TextsReadAsUsersWriteThemAndPrintBackTheSame) {
  struct Case {
    SettingKind kind;
    const char* text;
    nlohmann::json value;
    const char* printed;
  };
  // KB, MB and GB are powers of ten and GiB is a power of two. Printing picks a unit that divides
  // the value without a rest: 1500000 is not a whole number of MB and becomes 1500KB/s, while
  // 1073741824 (1024 x 1024 x 1024) fits no decimal unit and is printed in bytes. In the same way
  // 600 seconds become 10m but 90 stay 90s.
  const Case cases[] = {
      {SettingKind::rate, "500KB/s", 500000, "500KB/s"},
      {SettingKind::rate, "1.5 MB/s", 1500000, "1500KB/s"},
      {SettingKind::rate, "15000", 15000, "15KB/s"},
      {SettingKind::rate, "1234", 1234, "1234 bytes/s"},
      {SettingKind::bytes, "50MB", 50000000, "50MB"},
      {SettingKind::bytes, "1.5gb", 1500000000, "1500MB"},
      {SettingKind::bytes, "1GiB", 1073741824, "1073741824 bytes"},
      {SettingKind::seconds, "10m", 600.0, "10m"},
      {SettingKind::seconds, "90", 90.0, "90s"},
      {SettingKind::seconds, "2h", 7200.0, "2h"},
      {SettingKind::toggle, "Off", false, "off"},
      {SettingKind::toggle, "yes", true, "on"},
      {SettingKind::count, "7", 7, "7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto value = parseSettingText(c.kind, c.text);
    ASSERT_TRUE(value.has_value());
    // JSON numbers compare by value here, so 600 and 600.0 count as equal; the test does not fix
    // which number type is stored.
    EXPECT_EQ(*value, c.value);
    EXPECT_EQ(settingText(c.kind, *value), c.printed);
    // Both sides are optionals, so a printed text that cannot be read back fails as an unequal
    // empty value.
    EXPECT_EQ(parseSettingText(c.kind, c.printed), value) << "what get prints, set takes";
  }
}

TEST(SettingKeysTest, EverySingleValueOfTheConfigurationHasAKey) {
  const nlohmann::json defaults = Config().toJson();
  std::size_t scalars = 0;
  for (const auto& [key, value] : defaults.items()) {
    // A null value is neither an object nor an array, so a setting that is unset by default is
    // counted and needs a key as well.
    if (value.is_object() || value.is_array()) continue;  // rules, plans and lists have commands of their own
    ++scalars;
    EXPECT_TRUE(findSettingKey(key).has_value()) << key;
  }
  // Each scalar was found above, so equal counts mean that the list of keys has nothing beyond
  // them.
  EXPECT_EQ(settingKeys().size(), scalars) << "no key without a configuration value";
}

class SettingCommandTest : public VantryHome {};

TEST_F(SettingCommandTest, SetSavesTheValueAndGetPrintsIt) {
  struct Case {
    const char* key;
    const char* text;
    nlohmann::json stored;
    const char* shown;
  };
  // The cases share one home and build on each other. "same" and "none" come right after a real
  // value for the same key, so storing null has to undo something and cannot pass merely because
  // the setting was never set.
  const Case cases[] = {
      {"slowBytesPerSecond", "500KB/s", 500000, "500KB/s"},
      {"slowUploadBytesPerSecond", "100KB/s", 100000, "100KB/s"},
      {"slowUploadBytesPerSecond", "same", nullptr, "same as slowBytesPerSecond"},
      {"metricsAddress", " 192.168.1.20:9464 ", "192.168.1.20:9464", "192.168.1.20:9464"},
      {"metricsAddress", "none", nullptr, "none"},
      {"slowBurstBytes", "20MB", 20000000, "20MB"},
      {"alertBytes", "300MB", 300000000, "300MB"},
      {"alertWindowSeconds", "5m", 300.0, "5m"},
      {"alertDailyBytes", "2GB", 2000000000, "2GB"},
      {"hotspotTrigger", "off", false, "off"},
      {"slowEnabled", "false", false, "off"},
      {"alertEscalationFactor", "3", 3, "3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const auto set = vantry({"config", "set", c.key, c.text});
    ASSERT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(set.out, std::string(c.key) + " = " + c.shown + "\n");
    const auto get = vantry({"config", "get", c.key});
    EXPECT_EQ(get.out, std::string(c.shown) + "\n");
    // The JSON from `config show` proves the stored value, which the printed text alone would not:
    // "same as slowBytesPerSecond" must be a null and not a copy of the other rate.
    EXPECT_EQ(nlohmann::json::parse(vantry({"config", "show"}).out)[c.key], c.stored);
  }
  const auto all = vantry({"config", "get"});
  // The first line was set by the first case and must have outlived the later edits. The second
  // setting was not touched in this test and is listed with its default.
  EXPECT_NE(all.out.find("slowBytesPerSecond = 500KB/s\n"), std::string::npos) << all.out;
  EXPECT_NE(all.out.find("showInDock = off\n"), std::string::npos) << all.out;
}

TEST_F(SettingCommandTest, BadValuesExitWithStatusTwoAndLeaveTheFileAlone) {
  // A saved value makes sure the file exists, so the comparison at the end has content to protect.
  ASSERT_EQ(vantry({"config", "set", "slowBurstBytes", "20MB"}).status, 0);
  const std::string before = slurpFile(home_ / "config.json");
  struct Case {
    const char* key;
    const char* text;
    const char* says;
  };
  // "1.5" without a unit would be a fraction of a byte, and 99999999999TB is about 10^23 bytes,
  // more than the 1.8 x 10^19 that 64 bits can hold. "rules" is part of the configuration but no
  // single value, so it is refused just like an unknown name.
  const Case cases[] = {
      {"slowBytesPerSecond", "0", "must be above 0"},  // the file would read 0 as its default
      {"slowBurstBytes", "0MB", "must be above 0"},
      {"slowBytesPerSecond", "fast", "takes a rate such as 500KB/s"},
      {"slowUploadBytesPerSecond", "0", "must be above 0"},
      {"slowUploadBytesPerSecond", "fast", "takes a rate such as 100KB/s, or same"},
      {"alertBytes", "-5MB", "takes an amount of data"},
      {"alertBytes", "1.5", "takes an amount of data"},
      {"alertBytes", "99999999999TB", "takes an amount of data"},
      {"alertWindowSeconds", "soon", "takes a duration"},
      {"hotspotTrigger", "maybe", "takes on or off"},
      {"alertFrontmostFactor", "2x", "takes a whole number"},
      {"rules", "{}", "there is no setting"},
      {"nosuch", "1", "there is no setting"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.text);
    const auto result = vantry({"config", "set", c.key, c.text});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
  }
  EXPECT_EQ(slurpFile(home_ / "config.json"), before);
  EXPECT_EQ(vantry({"config", "get", "nosuch"}).status, 2);
}

}  // namespace
}  // namespace vantry::testing

namespace vantry::testing {
namespace {

TEST_F(SettingCommandTest, ACompanionWhoseConfigurationTurnsUnreadableKeepsRunning) {
  runAsOthers();
  // The companion runs under uid 65534 and needs a home it can write, while the test's own user
  // can still save into it.
  ASSERT_EQ(chown(home_.c_str(), 65534, 65534), 0);
  auto run = start({"run", "--source", "none", "--json"}, 65534);
  // A complete first line of output shows that the companion is up, so the edit that follows meets
  // a running one and not its start.
  ASSERT_TRUE(waitUntil([&] { return run->out().find('\n') != std::string::npos; }, std::chrono::seconds(10)))
      << run->err();
  // Saved by another user, the new file is that user's alone.
  ASSERT_EQ(vantry({"config", "set", "alertBytes", "300MB"}).status, 0);
  ASSERT_TRUE(waitUntil([&] { return run->err().find("the configuration in force is kept") != std::string::npos; },
                        std::chrono::seconds(10)))
      << run->err();
  EXPECT_FALSE(run->wait(std::chrono::milliseconds(0)).has_value()) << "still running";
  EXPECT_EQ(vantry({"limits"}, 65534).status, 0) << "and still answering";
  run->signal(SIGTERM);
  EXPECT_EQ(run->wait(std::chrono::seconds(10)), 0) << run->err();
}

}  // namespace
}  // namespace vantry::testing

namespace vantry::testing {
namespace {

TEST_F(SettingCommandTest, ARunningCompanionTakesUpASetting) {
  {
    // Thirty seconds of a steady 5000 bytes a second, so that traffic still arrives after
    // the change.
    std::ofstream log(home_ / "steady.csv");
    // Each block is a header line and one row of 4000 bytes in and 1000 out, which makes the 5000
    // bytes a second.
    for (int block = 0; block < 32; ++block) log << ",bytes_in,bytes_out,\nvtsteady.3999003,4000,1000,\n";
  }
  auto run = start({"run", "--source", (home_ / "steady.csv").string(), "--interval", "1", "--limits-on", "--json"});
  // An empty list is printed without the opening brace, so this text appears only once an alert is
  // really in a snapshot.
  auto alerted = [&] { return run->out().find("\"alerts\":[{") != std::string::npos; };
  ASSERT_TRUE(waitUntil([&] { return run->out().find("vtsteady") != std::string::npos; }, std::chrono::seconds(10)))
      << run->err();
  // This must be checked before the change, or an alert seen later could not be put down to the
  // new threshold. At 1KB a single second of 5000 bytes is already above it.
  EXPECT_FALSE(alerted()) << "far below the default burst threshold";
  ASSERT_EQ(vantry({"config", "set", "alertBytes", "1KB"}).status, 0);
  EXPECT_TRUE(waitUntil(alerted, std::chrono::seconds(20))) << run->err();
  run->signal(SIGTERM);
  EXPECT_EQ(run->wait(std::chrono::seconds(10)), 0);
}

}  // namespace
}  // namespace vantry::testing
