#include "config/ConfigFile.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/AtomicFile.hpp"

namespace vantry {
namespace {

namespace fs = std::filesystem;

const Date kAt(1'800'000'000);  // 2027-01-15 08:00:00 UTC

class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, not a literal pointer: mkdtemp replaces the X characters in place, and the
    // array then holds the real folder name.
    char pattern[] = "/tmp/vantry-config-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    // Permissions come back before the removal, since entries of a folder without write permission
    // cannot be deleted. The error_code forms keep the cleanup from throwing.
    fs::permissions(dir_, fs::perms::owner_all, ec);
    for (auto& entry : fs::recursive_directory_iterator(dir_, ec)) fs::permissions(entry.path(), fs::perms::owner_all, ec);
    fs::remove_all(dir_, ec);
  }
  void write(const fs::path& path, const std::string& text) {
    // Binary mode keeps the bytes as given. The temporary stream closes at the end of the
    // statement, so the file is complete when the caller goes on.
    std::ofstream(path, std::ios::binary) << text;
  }
  std::string read(const fs::path& path) { return readFile(path); }

  fs::path dir_;
};

TEST_F(ConfigFileTest, MissingFileGivesDefaultsAndCreatesNothing) {
  ConfigFile file(dir_ / "config.json");
  ConfigLoad load = file.load(kAt);
  EXPECT_EQ(load.config, Config());
  EXPECT_FALSE(load.recoveredFromCorruption);
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(ConfigFileTest, DamagedContentIsSetAsideAndDefaultsAnswered) {
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"NotJson", "this is not json"},
      {"StrictKeyOfWrongKind", R"({"alertBytes": "many"})"},
      {"TruncatedJson", R"({"rules": {"a": )"},
      {"InvalidUtf8", "{\"rules\": {\"\xff\": {}}}"},
      {"TooLarge", "{\"pad\": \"" + std::string(ConfigFile::kMaxFileBytes, 'x') + "\"}"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    ConfigFile file(dir_ / "config.json");
    write(file.url(), test.content);
    ConfigLoad load = file.load(kAt);
    EXPECT_EQ(load.config, Config());
    EXPECT_TRUE(load.recoveredFromCorruption);
    EXPECT_TRUE(load.damage.has_value());
    EXPECT_FALSE(fs::exists(file.url()));
    EXPECT_EQ(load.backup, dir_ / "config.json.2027-01-15T080000Z.bad");
    EXPECT_EQ(read(dir_ / "config.json.2027-01-15T080000Z.bad"), test.content);
    fs::remove(dir_ / "config.json.2027-01-15T080000Z.bad");
  }
}

// What a command shows the user: the fault and where it is, for faults of syntax and of
// the configuration's own rules alike.
TEST_F(ConfigFileTest, DamageSaysWhatIsWrongAndWhere) {
  struct Case {
    const char* name;
    std::string content;
    std::optional<std::size_t> line, column;
    std::string says;
  } cases[] = {
      {"StrayComma", "{\n  \"alertBytes\": 5,,\n  \"slowEnabled\": true\n}", 2, 19, "unexpected ','"},
      {"TrailingComma", "{\n  \"alertBytes\": 5,\n}\n", 3, 1, "unexpected '}'"},
      {"CutShort", "{\"rules\": {", 1, 12, "unexpected end of input"},
      {"StrictKeyOfWrongKind", "{\n  \"slowEnabled\": true,\n    \"alertBytes\": \"many\"\n}", 3, 5,
       "Wrong kind of value for key alertBytes"},
      {"UnreadableRule", "{\"rules\": {\n \"proc:x\": {\"relaunchOnLeave\": \"yes\"}}}", 2, 2, "Rule proc:x"},
      {"NotAnObject", "[1, 2]", std::nullopt, std::nullopt, "The configuration is not an object"},
      // Found by the fuzzer: the parser throws out of range, not a parse error, for this.
      {"NumberBeyondEveryType", "{\"alertBytes\": 444e444444}", std::nullopt, std::nullopt, "number overflow"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    ConfigFile file(dir_ / "config.json");
    write(file.url(), test.content);
    const auto checked = file.check();
    ASSERT_TRUE(std::holds_alternative<ConfigDamage>(checked));
    const auto& damage = std::get<ConfigDamage>(checked);
    EXPECT_EQ(damage.line, test.line);
    EXPECT_EQ(damage.column, test.column);
    EXPECT_NE(damage.description.find(test.says), std::string::npos) << damage.description;
    EXPECT_EQ(damage.description.find("json.exception"), std::string::npos) << damage.description;
    EXPECT_EQ(read(file.url()), test.content) << "checking changes nothing";
  }
}

// Regression: a save over a damaged file set it aside first and wrote the defaults, so a
// stray comma cost every rule. Now the damaged file stays until it is mended or set aside.
TEST_F(ConfigFileTest, SaveNeverWritesOverADamagedFile) {
  ConfigFile file(dir_ / "config.json");
  write(file.url(), "half a fi");
  EXPECT_EQ(file.read(), std::nullopt);
  try {
    file.save(Config());
    ADD_FAILURE() << "saved over the damaged file";
  } catch (const ConfigFileDamaged& damaged) {
    EXPECT_EQ(damaged.damage().line, 1u);
  }
  EXPECT_EQ(read(file.url()), "half a fi");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1) << "nothing set aside";

  ASSERT_TRUE(file.setAsideIfDamaged(kAt).has_value());
  file.save(Config());
  EXPECT_EQ(file.read(), Config());
  EXPECT_FALSE(file.setAsideIfDamaged(kAt).has_value()) << "a sound file stays";
  EXPECT_EQ(read(file.backupURL(kAt)), "half a fi");
}

// Sets a damaged file aside in a folder that may not be written; 0 when load() says why,
// leaves the file and answers the defaults, else the number of the failed check.
int folderThatRefusesTheBackupScenario() {
  char pattern[] = "/tmp/vantry-config-aside-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const fs::path dir = pattern;
  ConfigFile file(dir / "config.json");
  std::ofstream(file.url()) << "half a fi";
  if (::chmod(dir.c_str(), 0500) != 0) return 2;
  const ConfigLoad load = file.load(kAt);
  int failure = 0;
  if (!load.recoveredFromCorruption || !load.backupFailure || load.backup) failure = 3;
  if (failure == 0 && !(load.config == Config())) failure = 4;
  if (failure == 0 && readFile(file.url()) != "half a fi") failure = 5;
  std::error_code ec;
  fs::permissions(dir, fs::perms::owner_all, ec);
  fs::remove_all(dir, ec);
  return failure;
}

TEST_F(ConfigFileTest, DamagedFileIsNeverLostWhenItCannotBeSetAside) {
  if (::geteuid() != 0) {
    EXPECT_EQ(folderThatRefusesTheBackupScenario(), 0);
    return;
  }
  // Permissions do not bind root: run the scenario as an unprivileged user in a child.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
    ::_exit(folderThatRefusesTheBackupScenario());
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Regression: the second damaged file replaced the first copy, which was then lost.
TEST_F(ConfigFileTest, ASecondBackupNeverReplacesTheFirst) {
  ConfigFile file(dir_ / "config.json");
  write(file.url(), "first bad");
  EXPECT_TRUE(file.load(kAt).recoveredFromCorruption);
  write(file.url(), "second bad");
  EXPECT_EQ(file.load(kAt).backup, dir_ / "config.json.2027-01-15T080000Z-2.bad");
  write(file.url(), "third bad");
  EXPECT_EQ(file.load(kAt + 1).backup, dir_ / "config.json.2027-01-15T080001Z.bad");
  EXPECT_EQ(read(file.backupURL(kAt)), "first bad");
  EXPECT_EQ(read(file.backupURL(kAt, 2)), "second bad");
  EXPECT_EQ(read(file.backupURL(kAt + 1)), "third bad");
  EXPECT_FALSE(fs::exists(file.url()));
}

TEST_F(ConfigFileTest, EmptyObjectReadsAsDefaultsWithoutRecovery) {
  ConfigFile file(dir_ / "config.json");
  write(file.url(), "{}");
  ConfigLoad load = file.load(kAt);
  EXPECT_EQ(load.config, Config());
  EXPECT_FALSE(load.recoveredFromCorruption);
  EXPECT_TRUE(fs::exists(file.url()));
  EXPECT_FALSE(fs::exists(file.backupURL(kAt)));
}

TEST_F(ConfigFileTest, SaveCreatesFoldersAndReadsBackEqual) {
  ConfigFile file(dir_ / "a" / "b" / "config.json");
  Config config;
  config.rules["com.example.z"] = AppRule(LimitAction::pause, true, std::nullopt, std::nullopt, 1000);
  config.rules["com.example.a"] = AppRule(LimitAction::custom, false, Step::shell("say hi"),
                                          Step::shortcut("Back"), std::nullopt);
  config.plans = {DataPlan("p", "Home", 2.5, 9, PlanAttachment::wifi("Home"))};
  config.slowEnabled = false;
  file.save(config);

  ConfigLoad load = file.load(kAt);
  EXPECT_FALSE(load.recoveredFromCorruption);
  EXPECT_EQ(load.config, config);

  // Pretty-printed, one member per line, members sorted by key.
  std::string text = read(file.url());
  EXPECT_NE(text.find("\n  \"alertBytes\": 200000000,\n  \"alertDailyBytes\""), std::string::npos);
  EXPECT_LT(text.find("\"com.example.a\""), text.find("\"com.example.z\""));
  EXPECT_LT(text.find("\"showInDock\""), text.find("\"slowBurstBytes\""));
}

TEST_F(ConfigFileTest, SaveWhereNoFolderCanBeCreatedReportsTheError) {
  // A plain file stands where a parent folder is needed, so the folder beneath it cannot be
  // created.
  write(dir_ / "plain", "a file, not a folder");
  ConfigFile file(dir_ / "plain" / "sub" / "config.json");
  EXPECT_THROW(file.save(Config()), std::system_error);
  EXPECT_EQ(read(dir_ / "plain"), "a file, not a folder");
}

// Saves into a folder that is then made read-only; answers 0 when the second save fails
// with std::system_error and the old file still loads, else the number of the failed check.
int unwritableFolderScenario() {
  char pattern[] = "/tmp/vantry-config-ro-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  fs::path dir = pattern;
  ConfigFile file(dir / "locked" / "config.json");
  Config old;
  old.alertBytes = 1;
  int failure = 0;
  try {
    file.save(old);
  } catch (const std::system_error&) {
    failure = 2;
  }
  if (failure == 0 && ::chmod((dir / "locked").c_str(), 0500) != 0) failure = 3;
  if (failure == 0) {
    Config changed;
    changed.alertBytes = 2;
    try {
      file.save(changed);
      failure = 4;
    } catch (const std::system_error&) {
    }
    if (failure == 0 && !(file.load(kAt).config == old)) failure = 5;
    try {
      ConfigFile(dir / "locked" / "sub" / "config.json").save(changed);
      if (failure == 0) failure = 6;
    } catch (const std::system_error&) {
    }
  }
  std::error_code ec;
  fs::permissions(dir / "locked", fs::perms::owner_all, ec);
  fs::remove_all(dir, ec);
  return failure;
}

TEST_F(ConfigFileTest, SaveIntoAnUnwritableFolderFailsAndKeepsTheOldFile) {
  if (::geteuid() != 0) {
    EXPECT_EQ(unwritableFolderScenario(), 0);
    return;
  }
  // Permissions do not bind root: run the scenario as an unprivileged user in a child.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first: after setuid the process no longer has the right to change it. 100
    // lies outside the scenario's own numbers 1 to 6, so a failed switch of user can be told
    // apart.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
    ::_exit(unwritableFolderScenario());
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child that crashed has no exit status to trust, so this is checked before the number is
  // read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(ConfigFileTest, HugeAndDeeplyNestedFilesNeverCrashTheReader) {
  const std::size_t depth = 2'000'000;
  struct Case {
    const char* name;
    std::string content;
    bool recovered;
  } cases[] = {
      // Deep junk under a key nobody reads: the configuration itself is fine.
      {"DeepJunkIsIgnored",
       "{\"junk\": " + std::string(depth, '[') + std::string(depth, ']') + ", \"alertBytes\": 5}",
       false},
      {"DeepObjectsAreIgnored",
       [&] {
         std::string s = "{\"alertBytes\": 5, \"x\": ";
         for (int i = 0; i < 200000; ++i) s += "{\"k\":";
         s += "1";
         s += std::string(200000, '}');
         return s + "}";
       }(),
       false},
      // Deep nesting in a strict key is still a value of the wrong kind.
      {"DeepStrictValueIsWrongKind",
       "{\"alertBytes\": " + std::string(depth, '[') + std::string(depth, ']') + "}", true},
      {"UnbalancedBrackets", std::string(depth, '['), true},
      {"WrongTypesEverywhere",
       R"({"rules": {"a": {"action": 1, "enterStep": [], "dailyCapBytes": {}}},
           "alertDailyBytes": [], "ignoredAlertApps": {}, "plans": [1, "x", null, {}],
           "slowEnabled": 3})",
       false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    ConfigFile file(dir_ / "config.json");
    write(file.url(), test.content);
    ConfigLoad load = file.load(kAt);
    EXPECT_EQ(load.recoveredFromCorruption, test.recovered);
    if (!test.recovered && std::string(test.name) != "WrongTypesEverywhere") {
      EXPECT_EQ(load.config.alertBytes, 5u);
    }
    fs::remove(file.url());
    fs::remove(file.backupURL(kAt));
  }
}

}  // namespace
}  // namespace vantry
