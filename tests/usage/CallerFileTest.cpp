// The tool's capabilities let it read any file; a member of its group who names another
// user's socket credits must not get a run resumed from them. The tool is copied with its
// capabilities, runnable by one group, and run as the second test user against the
// credits a run of nobody saved in nobody's private folder.
#include "usage/CallerFile.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TempFolder.hpp"
#include "platform/system/Spawn.hpp"
#include "platform/system/UniqueFd.hpp"
#include "support/AtomicFile.hpp"
#include "usage/UsageTool.hpp"

namespace vantry::usage {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kVictim = 65534;  // nobody, group nogroup
const std::string kTool = VANTRY_BINARY_DIR "/bin/vantry-usage";

class CallerFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the tool as two users";
    if (std::system("command -v setcap >/dev/null") != 0) GTEST_SKIP() << "setcap is not installed";
    if (::access(kTool.c_str(), X_OK) != 0) GTEST_SKIP() << "vantry-usage is not built";
    const passwd* other = ::getpwnam("vantry-other");
    if (other == nullptr) GTEST_SKIP() << "the user vantry-other is missing (scripts/test.sh creates it)";
    attacker_ = other->pw_uid;
    ASSERT_EQ(::chmod(temp_.path().c_str(), 0755), 0);
    victimFolder_ = temp_.path() / "victim";
    attackerFolder_ = temp_.path() / "attacker";
    fs::create_directories(victimFolder_);
    fs::create_directories(attackerFolder_);
    ASSERT_EQ(::chown(victimFolder_.c_str(), kVictim, kVictim), 0);
    ASSERT_EQ(::chmod(victimFolder_.c_str(), 0700), 0);
    ASSERT_EQ(::chown(attackerFolder_.c_str(), attacker_, attacker_), 0);
    // One copy per user, each runnable by that user's group alone, as the package's copy is
    // by the group vantry.
    for (const uid_t user : {kVictim, attacker_}) {
      const fs::path copy = toolFor(user);
      fs::copy_file(kTool, copy);
      ASSERT_EQ(::chown(copy.c_str(), 0, user), 0);
      ASSERT_EQ(::chmod(copy.c_str(), 0750), 0);
      ASSERT_EQ(std::system(("setcap cap_net_admin,cap_net_raw,cap_bpf,cap_perfmon,cap_sys_ptrace,"
                             "cap_dac_read_search+ep " + copy.string()).c_str()),
                0);
    }
  }

  fs::path toolFor(uid_t user) const { return temp_.path() / ("vantry-usage-" + std::to_string(user)); }

  // The tool's output for one sample as `user`, reading its credits from `credits`.
  std::string sampleAs(uid_t user, const fs::path& credits, const std::string& name) {
    const fs::path out = temp_.path() / (name + ".out");
    UniqueFd outFd(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    UniqueFd errFd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    SpawnOptions options;
    options.argv = {toolFor(user).string(), "-P", "-d", "-x", "-L", "1", "-s", "1", "--resume-file", credits.string()};
    options.user = user;
    options.group = static_cast<gid_t>(user);
    options.groups = std::vector<gid_t>{};
    options.descriptors = {{1, outFd.get()}, {2, errFd.get()}};
    auto child = spawnProcess(options);
    const auto status = child.wait(std::chrono::seconds(60));
    EXPECT_TRUE(status.has_value()) << name << ": the tool did not finish";
    return readFile(out);
  }
  static bool resumed(const std::string& output) {
    return output.starts_with(std::string(UsageTool::kResumedMark) + "\n");
  }

  TempFolder temp_;
  uid_t attacker_ = 0;
  fs::path victimFolder_, attackerFolder_;
};

TEST_F(CallerFileTest, AnotherUsersCreditsAreNeverResumedFromWhateverWayTheyAreNamed) {
  // nobody's own run saves its credits in its private folder; its next run resumes from them.
  const fs::path credits = victimFolder_ / "usage-sockets";
  sampleAs(kVictim, credits, "victim-first");
  ASSERT_TRUE(fs::exists(credits));
  ASSERT_TRUE(resumed(sampleAs(kVictim, credits, "victim-again"))) << "the owner's own run resumes";

  // A link in a folder the attacker owns, and a hard link that root made there for the
  // test (the kernel's protected_hardlinks keeps the attacker from making one).
  const fs::path symbolic = attackerFolder_ / "symbolic";
  const fs::path hard = attackerFolder_ / "hard";
  fs::create_symlink(credits, symbolic);
  fs::create_hard_link(credits, hard);
  struct Case {
    const char* name;
    fs::path path;
  };
  const std::vector<Case> cases = {
      {"the file itself", credits},
      {"a symbolic link to it", symbolic},
      {"a hard link to it", hard},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string output = sampleAs(attacker_, c.path, "attacker");
    EXPECT_FALSE(resumed(output)) << output.substr(0, 200);
    EXPECT_TRUE(output.starts_with(",bytes_in,bytes_out,")) << "it counts as a fresh run: " << output.substr(0, 200);
  }
}

}  // namespace
}  // namespace vantry::usage
