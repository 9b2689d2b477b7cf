// The usage tool tells what it cannot count: run without privileges it names UDP and
// other users' processes in the file the companion reads; run as root it names nothing.
#include "platform/netlink/CountingGaps.hpp"

#include <gtest/gtest.h>

#include <grp.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "TempFolder.hpp"

namespace vantry::usage {
namespace {

const std::string kTool = VANTRY_BINARY_DIR "/bin/vantry-usage";

// Runs one sample of the tool as `uid`, in a fresh network namespace, with its gaps written to `status`; the gaps read back.
std::optional<std::vector<CountingGap>> gapsOfOneRun(const std::filesystem::path& tool, uid_t uid,
                                                     const std::filesystem::path& status) {
  const pid_t child = ::fork();
  if (child == 0) {
    // In a network namespace of its own, so the tool captures nothing of the machine's.
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(125);
    if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(126);
    ::setenv(CountingGaps::kFileVariable, status.c_str(), 1);
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    ::execl(tool.c_str(), tool.c_str(), "-P", "-L", "1", "-s", "1", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int result = 0;
  ::waitpid(child, &result, 0);
  if (!WIFEXITED(result) || WEXITSTATUS(result) != 0) return std::nullopt;
  std::ifstream in(status);
  std::ostringstream text;
  text << in.rdbuf();
  return CountingGaps::fromJSON(text.str());
}

bool names(const std::vector<CountingGap>& gaps, const std::string& what) {
  return std::any_of(gaps.begin(), gaps.end(), [&](const CountingGap& gap) { return gap.what == what; });
}

TEST(CountingGaps, WithoutPrivilegesTheToolNamesWhatGoesUncountedAndAsRootNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "compares a root run with an unprivileged one";
  if (::access(kTool.c_str(), X_OK) != 0) GTEST_SKIP() << "vantry-usage is not built";
  TempFolder temp;
  ASSERT_EQ(::chmod(temp.path().c_str(), 0777), 0);
  // A copy, so that no capability the build tree's tool may carry applies.
  const auto tool = temp.path() / "vantry-usage";
  std::filesystem::copy_file(kTool, tool);
  ASSERT_EQ(::chmod(tool.c_str(), 0755), 0);

  auto unprivileged = gapsOfOneRun(tool, 65534, temp.path() / "nobody.json");
  ASSERT_TRUE(unprivileged.has_value());
  EXPECT_TRUE(names(*unprivileged, "UDP"));
  EXPECT_TRUE(names(*unprivileged, "other users' processes"));
  for (const auto& gap : *unprivileged) EXPECT_FALSE(gap.reason.empty()) << gap.what;

  auto root = gapsOfOneRun(tool, 0, temp.path() / "root.json");
  ASSERT_TRUE(root.has_value());
  EXPECT_FALSE(names(*root, "UDP"));
  EXPECT_FALSE(names(*root, "other users' processes"));
}

TEST(CountingGaps, ReadingKeepsWhatIsWholeAndRefusesWhatIsNoList) {
  const std::vector<CountingGap> gaps = {{"UDP", "socket: Operation not permitted"}, {"a \"quoted\" part", "x"}};
  EXPECT_EQ(CountingGaps::fromJSON(CountingGaps::toJSON(gaps)), gaps);
  EXPECT_EQ(CountingGaps::fromJSON(CountingGaps::toJSON({})), std::vector<CountingGap>{});
  EXPECT_EQ(CountingGaps::fromJSON(R"({"notCounted":[{"what":"UDP"},{"what":"TCP","reason":"r"},7]})"),
            (std::vector<CountingGap>{{"TCP", "r"}}));
  for (const char* text : {"", "[]", R"({"notCounted":{}})", "{\"notCounted\":[", R"({"other":[]})"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(CountingGaps::fromJSON(text));
  }
}

}  // namespace
}  // namespace vantry::usage
