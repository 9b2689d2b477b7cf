// launchAtLogin acts: `vantry config set launchAtLogin on|off` and the start of `vantry
// run` write or remove the autostart entry of the user their environment names (a
// scratch HOME with no systemd user manager here), and say so; a VANTRY_HOME run leaves
// starting at login alone.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "VantryProgram.hpp"

namespace vantry::testing {
namespace {

class LaunchAtLoginCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() / ("vantry-login-" + std::to_string(getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home_);
    fs::create_directories(home_ / "out");
  }
  void TearDown() override { fs::remove_all(home_); }

  fs::path entry() const { return home_ / ".config/autostart/vantry.desktop"; }

  // The program with only this user's HOME (and `extra`): no runtime folder, so no user
  // manager, and none of the caller's XDG or Vantry variables.
  std::unique_ptr<StartedProgram> start(std::vector<std::string> args, std::vector<std::string> extra = {}) {
    args.insert(args.begin(), kVantryProgram.string());
    std::vector<std::string> env = {"HOME=" + home_.string(), "PATH=/usr/bin:/bin",
                                    "VANTRY_FILTER_SOCKET_FOLDER=" + (home_ / "sockets").string()};
    env.insert(env.end(), extra.begin(), extra.end());
    const auto n = std::to_string(++runs_);
    const fs::path out = home_ / "out" / ("out" + n), err = home_ / "out" / ("err" + n);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(open("/dev/null", O_RDONLY), 0);
      dup2(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
      dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    return std::make_unique<StartedProgram>(pid, out, err);
  }
  ProgramResult vantry(std::vector<std::string> args) {
    auto started = start(std::move(args));
    ProgramResult result;
    result.status = started->wait(std::chrono::seconds(20)).value_or(-1);
    result.out = started->out();
    result.err = started->err();
    return result;
  }

  fs::path home_;
  int runs_ = 0;
};

TEST_F(LaunchAtLoginCommandTest, ConfigSetWritesAndRemovesTheAutostartEntry) {
  const auto on = vantry({"config", "set", "launchAtLogin", "on"});
  ASSERT_EQ(on.status, 0) << on.err;
  EXPECT_EQ(on.out, "launchAtLogin = on\nStart at login: on, by the autostart entry " + entry().string() + "\n");
  ASSERT_TRUE(fs::exists(entry()));
  EXPECT_NE(slurpFile(entry()).find(" \"" + fs::canonical(kVantryProgram).string() + "\"\n"), std::string::npos)
      << slurpFile(entry());

  const auto off = vantry({"config", "set", "launchAtLogin", "off"});
  ASSERT_EQ(off.status, 0) << off.err;
  EXPECT_EQ(off.out, "launchAtLogin = off\nStart at login: off\n");
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_EQ(vantry({"config", "get", "launchAtLogin"}).out, "off\n");
}

TEST_F(LaunchAtLoginCommandTest, AnEntryThatCannotBeWrittenFailsTheCommand) {
  fs::create_directories(home_ / ".config");
  std::ofstream(home_ / ".config/autostart") << "a file where the folder should be";
  const auto on = vantry({"config", "set", "launchAtLogin", "on"});
  EXPECT_EQ(on.status, 1);
  EXPECT_NE(on.out.find("Start at login: off (cannot write " + entry().string()), std::string::npos) << on.out;
}

// The companion's start sets up what the configuration says (on by default) and its
// report says how; a run with VANTRY_HOME changes nothing outside that folder.
TEST_F(LaunchAtLoginCommandTest, TheStartSetsItUpAsTheConfigurationSaysAndReportsIt) {
  const auto waitForStart = [&](StartedProgram& run) {
    return waitUntil([&] { return run.err().find("Start at login: ") != std::string::npos ||
                                  run.err().find("Notices: ") != std::string::npos; },
                     std::chrono::seconds(60));
  };
  const std::vector<std::string> runArgs = {"run", "--source", "none", "--no-dashboard"};
  {
    auto run = start(runArgs);
    ASSERT_TRUE(waitForStart(*run)) << run->err();
    EXPECT_TRUE(waitUntil([&] { return run->err().find("Start at login: ") != std::string::npos; },
                          std::chrono::seconds(10)))
        << run->err();
    EXPECT_NE(run->err().find("vantry: Start at login: on, by the autostart entry " + entry().string() + ".\n"),
              std::string::npos)
        << run->err();
    EXPECT_TRUE(fs::exists(entry()));
    run->signal(SIGTERM);
    EXPECT_EQ(run->wait(std::chrono::seconds(30)), 0) << run->err();
  }
  ASSERT_EQ(vantry({"config", "set", "launchAtLogin", "off"}).status, 0);
  ASSERT_FALSE(fs::exists(entry()));
  {
    // Off in the configuration, but an entry left behind: the start removes it.
    fs::create_directories(entry().parent_path());
    std::ofstream(entry()) << "[Desktop Entry]\n";
    auto run = start(runArgs);
    ASSERT_TRUE(waitForStart(*run)) << run->err();
    EXPECT_TRUE(waitUntil([&] { return !fs::exists(entry()); }, std::chrono::seconds(10)));
    EXPECT_TRUE(waitUntil([&] { return run->err().find("vantry: Start at login: off.\n") != std::string::npos; },
                          std::chrono::seconds(10)))
        << run->err();
    run->signal(SIGTERM);
    EXPECT_EQ(run->wait(std::chrono::seconds(30)), 0) << run->err();
  }
  {
    const fs::path own = home_ / "own";
    fs::create_directories(own);
    auto run = start(runArgs, {"VANTRY_HOME=" + own.string()});
    ASSERT_TRUE(waitUntil([&] { return run->err().find("Notices: ") != std::string::npos; }, std::chrono::seconds(60)))
        << run->err();
    EXPECT_EQ(run->err().find("Start at login"), std::string::npos) << run->err();
    EXPECT_FALSE(fs::exists(entry()));  // its own configuration says on, by default
    run->signal(SIGTERM);
    EXPECT_EQ(run->wait(std::chrono::seconds(30)), 0) << run->err();
  }
}

}  // namespace
}  // namespace vantry::testing
