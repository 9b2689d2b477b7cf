// Another person's programs on the same machine: the companion runs as one user
// (nobody), a second login user (vantry-other) runs a program of the same name, and
// the usage tool's rows are played back from a log naming real processes of both.
#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "VantryProgram.hpp"

namespace vantry::testing {
namespace {

using namespace std::chrono_literals;

constexpr uid_t kCompanionUser = 65534;

char stateOf(pid_t pid) {
  const std::string stat = slurpFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return 0;
  return stat[close + 2];
}

class OtherUsersTest : public VantryHome {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run programs as two users";
    const passwd* other = ::getpwnam("vantry-other");
    if (other == nullptr) GTEST_SKIP() << "the user vantry-other is missing (scripts/test.sh creates it)";
    otherUser_ = other->pw_uid;
    VantryHome::SetUp();
    runAsOthers();
    ASSERT_EQ(::chown(home_.c_str(), kCompanionUser, kCompanionUser), 0);
    programName_ = "secvapp" + std::to_string(getpid());
    const fs::path program = outputFolder() / programName_;
    fs::copy_file("/bin/sleep", program, fs::copy_options::overwrite_existing);
    // Readable, so that its owner may read its /proc entries (an unreadable program is not dumpable).
    fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
  }
  void TearDown() override {
    for (pid_t pid : {ownPid_, otherPid_}) {
      if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
    VantryHome::TearDown();
  }

  pid_t startProgramAs(uid_t uid) {
    const std::string path = (outputFolder() / programName_).string();
    const pid_t pid = fork();
    if (pid == 0) {
      if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(126);
      execl(path.c_str(), path.c_str(), "120", static_cast<char*>(nullptr));
      _exit(127);
    }
    EXPECT_TRUE(waitUntil([&] {
      struct stat info {};
      return ::stat(("/proc/" + std::to_string(pid)).c_str(), &info) == 0 && info.st_uid == uid &&
             slurpFile("/proc/" + std::to_string(pid) + "/comm").starts_with("secvapp");
    }, 10s));
    return pid;
  }

  // A usage-tool log in which `pid` downloads 3.6 MB in four blocks.
  fs::path logFor(pid_t pid) {
    const fs::path log = outputFolder() / "usage.csv";
    std::ofstream out(log);
    // The stream delivers a block once the next one begins, and drops the first.
    out << ",bytes_in,bytes_out,\n";
    for (int block = 0; block < 4; ++block) out << ",bytes_in,bytes_out,\n" << programName_ << "." << pid << ",900000,0,\n";
    // Quiet blocks after the download, so the companion settles on what it counted.
    for (int block = 0; block < 3; ++block) out << ",bytes_in,bytes_out,\n";
    fs::permissions(log, fs::perms::owner_all | fs::perms::others_read);
    return log;
  }

  std::uint64_t metered(const StartedProgram& run) {
    std::istringstream lines(run.out());
    std::string line;
    std::uint64_t bytes = 0;
    while (std::getline(lines, line)) {
      const auto snapshot = nlohmann::json::parse(line, nullptr, false);
      if (snapshot.is_object()) bytes += snapshot.value("sampleBytes", std::uint64_t{0});
    }
    return bytes;
  }

  std::map<std::string, std::uint64_t> todayByApp() { return testing::todayByApp(vantry({"report", "--json"}, kCompanionUser)); }

  uid_t otherUser_ = 0;
  std::string programName_;
  pid_t ownPid_ = -1, otherPid_ = -1;
};

// The other user's download goes to a row of that user, not to the companion user's
// program of the same name, and does not pass that program's allowance; the same bytes
// from the companion user's own process do pass it and stop the process.
TEST_F(OtherUsersTest, AnotherUsersDownloadIsKeptApartAndNeverStopsThisUsersProgram) {
  const std::string id = "proc:" + programName_;
  const auto rule = vantry({"rule", id, "pause", "--allowance", "1"}, kCompanionUser);
  ASSERT_EQ(rule.status, 0) << rule.err;
  ownPid_ = startProgramAs(kCompanionUser);
  otherPid_ = startProgramAs(otherUser_);

  {
    SCOPED_TRACE("the download is the other user's");
    auto run = start({"run", "--source", logFor(otherPid_).string(), "--interval", "1", "--limits-on", "--json"},
                     kCompanionUser);
    ASSERT_TRUE(waitUntil([&] { return metered(*run) == 3'600'000; }, 60s)) << run->out() << run->err();
    // Two more snapshots: the engine has reconciled on every block that carried bytes.
    auto snapshots = [&] {
      const std::string out = run->out();
      return std::count(out.begin(), out.end(), '\n');
    };
    const auto seen = snapshots();
    ASSERT_TRUE(waitUntil([&] { return snapshots() >= seen + 2; }, 30s));
    EXPECT_NE(stateOf(ownPid_), 'T') << "this user's idle program was stopped for another user's bytes";
    EXPECT_NE(stateOf(otherPid_), 'T') << "another user's program was stopped";
    run->signal(SIGTERM);
    EXPECT_EQ(run->wait(30s), 0) << run->err();
    const auto today = todayByApp();
    EXPECT_EQ(today.contains(id) ? today.at(id) : 0, 0u) << "charged to this user's program";
    const std::string otherRow = "user:" + std::to_string(otherUser_);
    EXPECT_EQ(today.contains(otherRow) ? today.at(otherRow) : 0, 3'600'000u) << "kept apart for that user";
  }
  {
    SCOPED_TRACE("the same download is this user's own");
    auto run = start({"run", "--source", logFor(ownPid_).string(), "--interval", "1", "--limits-on", "--json"},
                     kCompanionUser);
    EXPECT_TRUE(waitUntil([&] { return stateOf(ownPid_) == 'T'; }, 60s)) << run->out() << run->err();
    EXPECT_NE(stateOf(otherPid_), 'T') << "another user's program was stopped";
    run->signal(SIGTERM);
    EXPECT_EQ(run->wait(30s), 0) << run->err();
    EXPECT_TRUE(waitUntil([&] { return stateOf(ownPid_) != 'T'; }, 30s)) << "continued when limits ended";
  }
}

}  // namespace
}  // namespace vantry::testing
