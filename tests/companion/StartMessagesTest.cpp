// What `vantry run` and `vantry filter status` say when something stands in the way, run
// as a user meets them: each message names the real cause.
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "cli/FilterCommands.hpp"
#include "VantryProgram.hpp"

namespace vantry::testing {
namespace {

using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;

class StartMessagesTest : public VantryHome {
 protected:
  // Starts the companion with `args`, waits for `text` on its error stream, stops it.
  std::string errorsOfRun(std::vector<std::string> args, std::optional<uid_t> uid, const std::string& text) {
    args.insert(args.begin(), {"run", "--json", "--no-dashboard"});
    auto run = start(args, uid);
    waitUntil([&] { return run->err().find(text) != std::string::npos || run->wait(0ms).has_value(); }, 30s);
    run->signal(SIGTERM);
    run->wait(10s);
    return run->err();
  }
};

TEST_F(StartMessagesTest, AUsageToolThatIsThereButMayNotBeRunSaysWhoMayRunIt) {
  runAsOthers();
  fs::permissions(home_, fs::perms::all);
  const auto tool = outputFolder() / "vantry-usage";
  fs::copy_file("/bin/true", tool);
  ASSERT_EQ(::chown(tool.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(tool.c_str(), 0750), 0);
  struct Case {
    const char* name;
    std::string tool;
    std::string said;
  } cases[] = {
      {"group only", tool.string(),
       "vantry: Counting: off: the usage tool " + tool.string() +
           " may not be run by nobody: it is mode 0750, owner root, group root, and nobody is not in group root; "
           "nothing is counted until it may be run (see cli/README.md)."},
      {"missing", (outputFolder() / "no-such-tool").string(),
       "vantry: Counting: off: the usage tool " + (outputFolder() / "no-such-tool").string() +
           " is missing; nothing is counted until it is there."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto err = errorsOfRun({"--usage-tool", c.tool}, kNobody, "Counting: ");
    EXPECT_NE(err.find(c.said), std::string::npos) << err;
  }
}

TEST_F(StartMessagesTest, AHomeWhereTheFoldersCannotBeMadeNamesTheFolder) {
  runAsOthers();
  const auto readOnlyHome = outputFolder() / "home";
  fs::create_directories(readOnlyHome);
  ASSERT_EQ(::chmod(readOnlyHome.c_str(), 0555), 0);
  // The XDG folders under HOME, not VANTRY_HOME: env drops it for this run.
  const auto vantryCopy = program_.string();
  program_ = "/usr/bin/env";
  const auto result = vantry({"-u", "VANTRY_HOME", "HOME=" + readOnlyHome.string(), vantryCopy, "run", "--json",
                              "--no-dashboard", "--source", "none"},
                             kNobody);
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("vantry: cannot make the folder " + (readOnlyHome / ".local/share/vantry").string() +
                            ": Permission denied"),
            std::string::npos)
      << result.err;
  EXPECT_EQ(result.err.find("instance lock"), std::string::npos) << result.err;
}

// Regression: the data and runtime folders were made with the umask's 0755, so other
// users could follow when the usage database and its journal were written.
TEST_F(StartMessagesTest, TheFoldersTheCompanionMakesAreItsUsersAlone) {
  runAsOthers();
  const auto home = outputFolder() / "home";
  fs::create_directories(home);
  ASSERT_EQ(::chown(home.c_str(), kNobody, kNobody), 0);
  const auto vantryCopy = program_.string();
  program_ = "/usr/bin/env";
  auto run = start({"-u", "VANTRY_HOME", "HOME=" + home.string(), vantryCopy, "run", "--json", "--no-dashboard",
                    "--source", "none"},
                   kNobody);
  const auto data = home / ".local/share/vantry";
  EXPECT_TRUE(waitUntil([&] { return fs::exists(data / "usage.sqlite") || run->wait(0ms).has_value(); }, 30s));
  run->signal(SIGTERM);
  run->wait(10s);
  for (const auto& folder : {home / ".local", home / ".local/share", data, home / ".config/vantry"}) {
    SCOPED_TRACE(folder.string());
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0) << run->err();
    EXPECT_EQ(info.st_mode & 07777, 0700u);
  }
}

// The filter lists a refusal for 5 s; the companion asks it every few seconds. What the
// policy blocks is blocked all the while, and `filter status` says so.
TEST(FilterStatusRecordTest, WhatThePolicyBlocksIsBlockedThoughNoRefusalIsRecent) {
  FilterPolicy policy;
  policy.active = true;
  policy.choices = {{"proc:curl", AppChoice::block}, {"proc:wget", AppChoice::slow}, {"proc:apt", AppChoice::allow}};
  const FilterStatus quiet{{"proc:wget"}, {}};
  const auto described = describeFilterStatusRecord(filterStatusRecord(quiet, policy, Date{1'700'000'000}));
  ASSERT_TRUE(described.has_value());
  EXPECT_TRUE(described->starts_with("Slowed: proc:wget\nBlocked: proc:curl\nRefused in the 5 s before ")) << *described;
  EXPECT_TRUE(described->ends_with(": none\n")) << *described;

  policy.active = false;
  const auto off = describeFilterStatusRecord(filterStatusRecord(FilterStatus{}, policy, Date{1'700'000'000}));
  EXPECT_TRUE(off && off->starts_with("Slowed: none\nBlocked: none\n")) << off.value_or("absent");

  EXPECT_EQ(describeFilterStatusRecord(R"({"slowed":[],"blocked":["proc:curl"]})"),
            "Slowed: none\nBlocked: proc:curl\n")
      << "an older companion's record";
  EXPECT_EQ(describeFilterStatusRecord("{"), std::nullopt);
}

}  // namespace
}  // namespace vantry::testing
