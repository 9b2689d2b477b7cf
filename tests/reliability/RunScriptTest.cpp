// The main-job command on a machine as a new user meets it: `scripts/run.sh` as root,
// invoked through sudo by an ordinary user, inside a network namespace of the test's own.
// It starts the filter and the companion (as that user) together, so a blocked program's
// download is refused from the first start, a paused program of the user's is paused and
// root's download is counted within 1 % by the user's companion; SIGTERM stops both,
// the paused program continues and no rule is left behind. The script installs what it
// runs under a prefix (one in the test's folder here), so the user's own terminal has a
// `vantry`; without root, or for any command but `run`, it uses the build as it is.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "Child.hpp"
#include "FilterProcess.hpp"
#include "TempFolder.hpp"
#include "TestNetwork.hpp"

namespace vantry {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::insideNamespace;
using testing::textOf;
using testing::ChildOptions;
using testing::TestNetwork;

constexpr uid_t kUser = 65534;  // nobody
constexpr std::size_t kFileBytes = 20'000'000;

std::filesystem::path sourceRoot() { return std::filesystem::path(VANTRY_FIXTURES).parent_path().parent_path().parent_path(); }

// The built programs copied into a tree of the test's own, laid out as a build tree, so
// that what the script does to them (the usage tool's group and capabilities) stays here.
std::filesystem::path copyOfTheBuild(const std::filesystem::path& into) {
  const std::filesystem::path build(VANTRY_BINARY_DIR);
  for (const char* program : {"bin/vantry", "bin/vantry-usage", "bin/VantryFilter"}) {
    std::filesystem::create_directories((into / program).parent_path());
    std::filesystem::copy_file(build / program, into / program);
  }
  return into;
}

// The last JSON snapshot line the companion printed; null before the first.
nlohmann::json lastSnapshot(const std::filesystem::path& output) {
  nlohmann::json last;
  std::istringstream lines(textOf(output));
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("{")) continue;
    auto parsed = nlohmann::json::parse(line, nullptr, false);
    if (!parsed.is_discarded()) last = parsed;
  }
  return last;
}

std::uint64_t todayOf(const nlohmann::json& snapshot, const std::string& prefix) {
  std::uint64_t bytes = 0;
  if (!snapshot.is_object()) return 0;
  for (const auto& row : snapshot["rows"]) {
    if (row["id"].get<std::string>().starts_with(prefix)) bytes += row["today"].get<std::uint64_t>();
  }
  return bytes;
}

TEST(RunScript, AsRootItStartsFilterAndCompanionTogetherAndStopsBothCleanly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: network namespaces, the filter, another user";
  TempFolder temp;
  ASSERT_EQ(::chmod(temp.path().c_str(), 0755), 0);
  const auto tree = copyOfTheBuild(temp.path() / "build");
  const auto home = temp.path() / "home";
  std::filesystem::create_directories(home);
  ASSERT_EQ(::chown(home.c_str(), kUser, kUser), 0);
  const auto served = temp.path() / "served";
  std::filesystem::create_directories(served);
  std::ofstream(served / "file.bin") << std::string(kFileBytes, 'x');

  TestNetwork network;
  Child server(insideNamespace(network.server(), {"/usr/bin/python3", "-m", "http.server", "8080", "--bind",
                                                      TestNetwork::serverAddress, "--directory", served.string()}));
  const std::string url = std::string("http://") + TestNetwork::serverAddress + ":8080/file.bin";
  ASSERT_TRUE(testing::eventually([&] {
    return testing::runProgram(TestNetwork::inside(network.client(), {"curl", "-s", "-o", "/dev/null", url})) == 0;
  }, 20s)) << "the server never answered";

  // The user's rules, written as that user would with the same command: curl blocked, and
  // a program of the user's own paused while limits are on.
  const auto victim = temp.path() / ("victim" + std::to_string(::getpid()));
  std::filesystem::copy_file("/bin/sleep", victim);
  ASSERT_EQ(::chmod(victim.c_str(), 0755), 0);
  ChildOptions asUser{{{"VANTRY_HOME", home.string()}}, kUser, temp.path() / "rule.out"};
  const std::pair<std::string, std::string> userRules[] = {{"proc:curl", "block"},
                                                           {"proc:" + victim.filename().string(), "pause"}};
  for (const auto& [appID, action] : userRules) {
    Child rule({(tree / "bin/vantry").string(), "rule", appID, action}, asUser);
    ASSERT_EQ(rule.wait(30s), 0) << textOf(temp.path() / "rule.out");
  }
  Child paused({victim.string(), "600"}, ChildOptions{{}, kUser, std::nullopt});

  const auto output = temp.path() / "run.out";
  const auto filterLog = temp.path() / "filter.log";
  const auto prefix = temp.path() / "prefix";
  ChildOptions options{{{"SUDO_USER", "nobody"},
                        {"VANTRY_HOME", home.string()},
                        {"VANTRY_BUILD_DIR", tree.string()},
                        {"VANTRY_PREFIX", prefix.string()},
                        {"VANTRY_FILTER_SOCKET_FOLDER", (temp.path() / "run").string()},
                        {"VANTRY_FILTER_LOG", filterLog.string()}},
                       std::nullopt, output};
  Child script(insideNamespace(network.client(), {"/bin/bash", (sourceRoot() / "scripts/run.sh").string(), "run",
                                                      "--json", "--limits-on", "--interval", "1"}),
               options);
  ASSERT_TRUE(testing::eventually([&] {
    auto snapshot = lastSnapshot(output);
    return snapshot.is_object() && snapshot["enforcing"] == true && snapshot["filter"].is_object();
  }, 90s)) << textOf(output) << textOf(filterLog);

  const auto runText = textOf(output);
  EXPECT_NE(runText.find("Slow and Block: on"), std::string::npos) << runText;
  EXPECT_NE(runText.find("Counting: on"), std::string::npos) << runText;
  EXPECT_NE(runText.find("Pause and Quit: on for the programs of nobody only"), std::string::npos) << runText;

  EXPECT_TRUE(testing::eventually([&] { return testing::processState(paused.pid()) == 'T'; }, 30s))
      << "the user's program is paused while limits are on";

  // Blocked from the first start: curl's connection is refused.
  EXPECT_EQ(testing::runProgram(TestNetwork::inside(network.client(), {"curl", "-s", "-o", "/dev/null", "--max-time",
                                                                      "10", url})),
            7);
  // Counted, by the companion of an ordinary user, within 1 %: root's download shows in
  // its rows. The usage tool writes what it cannot count just before its first sample;
  // a download is only seen once that sample is taken, so the test waits for the file
  // and two snapshots more.
  const auto gapsFile = home / "vantry-usage-status.json";
  ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(gapsFile); }, 30s)) << textOf(output);
  EXPECT_EQ(textOf(gapsFile), R"({"notCounted":[]})") << "the tool counts everything";
  const auto lineCount = [&] {
    const auto text = textOf(output);
    return std::count(text.begin(), text.end(), '\n');
  };
  const auto before = lineCount();
  ASSERT_TRUE(testing::eventually([&] { return lineCount() >= before + 2; }, 30s));
  const std::string fetch = "import urllib.request; urllib.request.urlopen('" + url + "').read()";
  // A program is known by its executable's file name, also once it has exited.
  const std::string python = "proc:" + std::filesystem::canonical("/usr/bin/python3").filename().string();
  ASSERT_EQ(testing::runProgram(TestNetwork::inside(network.client(), {"/usr/bin/python3", "-c", fetch})), 0);
  EXPECT_TRUE(testing::eventually([&] { return todayOf(lastSnapshot(output), python) >= kFileBytes * 0.99; }, 30s))
      << lastSnapshot(output).dump() << "\n" << textOf(output).substr(0, 3000);
  EXPECT_LE(todayOf(lastSnapshot(output), python), kFileBytes * 1.01) << lastSnapshot(output).dump();
  const auto counted = todayOf(lastSnapshot(output), python);
  RecordProperty("countedBytes", std::to_string(counted));
  std::printf("20 MB download of root's, counted by nobody's companion: %llu\n", (unsigned long long)counted);

  // Installed: the user's terminal has a `vantry` that reaches this companion, and root's
  // `vantry limits` through sudo reaches it too.
  const auto installed = prefix / "bin";
  struct stat usage {};
  ASSERT_EQ(::stat((installed / "vantry-usage").c_str(), &usage), 0);
  EXPECT_EQ(usage.st_mode & 07777, 0750u);
  EXPECT_EQ(usage.st_gid, getgrnam("vantry")->gr_gid);
  const auto caps = temp.path() / "caps.txt";
  testing::runProgram({"/usr/sbin/getcap", (installed / "vantry-usage").string()}, caps.string());
  EXPECT_NE(textOf(caps).find("cap_net_admin"), std::string::npos) << textOf(caps);
  const auto asks = temp.path() / "limits.out";
  const auto byUser = Child({(installed / "vantry").string(), "limits"},
                            ChildOptions{{{"VANTRY_HOME", home.string()}}, kUser, asks})
                          .wait(30s);
  EXPECT_EQ(byUser, 0) << textOf(asks);
  Child byRoot({(installed / "vantry").string(), "limits"},
               ChildOptions{{{"VANTRY_HOME", home.string()}, {"SUDO_USER", "nobody"}}, std::nullopt, asks});
  EXPECT_EQ(byRoot.wait(30s), 0) << textOf(asks);
  std::istringstream answers(textOf(asks));
  int onLines = 0;
  for (std::string line; std::getline(answers, line);) {
    EXPECT_TRUE(line.starts_with("Limits are on: switched on by hand, since ")) << line;
    ++onLines;
  }
  EXPECT_EQ(onLines, 2) << "the user and root were both answered: " << textOf(asks);

  script.signal(SIGTERM);
  auto status = script.wait(60s);
  ASSERT_TRUE(status.has_value()) << "the script did not stop: " << textOf(output);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << textOf(output);
  EXPECT_NE(testing::processState(paused.pid()), std::optional<char>('T')) << "the paused program continues";
  EXPECT_TRUE(testing::processesMentioning((installed / "VantryFilter").string()).empty());
  EXPECT_TRUE(testing::processesMentioning((installed / "vantry").string() + " run").empty());

  const auto rules = temp.path() / "rules.txt";
  for (const char* program : {"iptables-save", "ip6tables-save"}) {
    testing::runProgram(TestNetwork::inside(network.client(), {program}), rules.string());
  }
  testing::runProgram(TestNetwork::inside(network.client(), {"nft", "list", "ruleset"}), rules.string());
  const auto left = textOf(rules);
  EXPECT_EQ(left.find("VANTRY"), std::string::npos) << left;
  EXPECT_EQ(left.find("vantry"), std::string::npos) << left;
  server.kill();
}

// An ordinary user's `run.sh ARGS` on a build root made: no rebuild (which cannot write
// there), the command runs as it is; flags alone are `run`'s.
TEST(RunScript, WithoutRootItRunsTheExistingBuildAndFlagsAloneGoToRun) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: another user on a build root owns";
  TempFolder temp;
  ASSERT_EQ(::chmod(temp.path().c_str(), 0755), 0);
  copyOfTheBuild(temp.path() / "build" / "release");
  const auto home = temp.path() / "home";
  std::filesystem::create_directories(home);
  ASSERT_EQ(::chown(home.c_str(), kUser, kUser), 0);
  const auto output = temp.path() / "run.out";
  const ChildOptions asUser{{{"VANTRY_HOME", home.string()},
                             {"VANTRY_BUILD_ROOT", (temp.path() / "build").string()},
                             {"VANTRY_FILTER_SOCKET_FOLDER", (home / "sockets").string()}},
                            kUser, output};
  const auto script = (sourceRoot() / "scripts/run.sh").string();

  Child limits({"/bin/bash", script, "limits"}, asUser);
  const auto status = limits.wait(60s);
  ASSERT_TRUE(status.has_value()) << textOf(output);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << textOf(output);
  EXPECT_NE(textOf(output).find("no companion is running"), std::string::npos) << textOf(output);
  EXPECT_EQ(textOf(output).find("CMake"), std::string::npos) << textOf(output);

  std::filesystem::remove(output);
  Child run({"/bin/bash", script, "--limits-on", "--source", "none", "--json", "--no-dashboard", "--interval", "1"},
            asUser);
  EXPECT_TRUE(testing::eventually([&] {
    const auto snapshot = lastSnapshot(output);
    return snapshot.is_object() && snapshot["enforcing"] == true;
  }, 60s)) << textOf(output);
  run.signal(SIGTERM);
  EXPECT_TRUE(run.wait(30s).has_value()) << textOf(output);
}

// A second main job while one runs: its filter stops at once, and the script says so
// instead of taking the first filter's line in the shared log for its own start.
TEST(RunScript, AFilterThatCannotStartIsReportedThoughTheLogHoldsAnEarlierStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: network namespaces and the filter";
  TempFolder temp;
  const auto tree = copyOfTheBuild(temp.path() / "build");
  const auto folder = temp.path() / "run";
  const auto filterLog = temp.path() / "filter.log";
  testing::FilterProcess first(folder, tree / "bin/vantry", filterLog);
  ASSERT_TRUE(first.waitUntilListening()) << textOf(filterLog);
  ASSERT_TRUE(testing::eventually([&] {
    const auto log = textOf(filterLog);
    return log.find("netfilter flow host on queues") != std::string::npos ||
           log.find("no flow host on this machine") != std::string::npos;
  }, 60s)) << textOf(filterLog);

  testing::TestNamespace second;
  const auto output = temp.path() / "run.out";
  Child script(second.inside({"/bin/bash", (sourceRoot() / "scripts/run.sh").string(), "run", "--source", "none",
                              "--json", "--no-dashboard", "--interval", "1"}),
               ChildOptions{{{"SUDO_USER", ""},
                             {"VANTRY_HOME", (temp.path() / "home").string()},
                             {"VANTRY_BUILD_DIR", tree.string()},
                             {"VANTRY_PREFIX", (temp.path() / "prefix").string()},
                             {"VANTRY_FILTER_SOCKET_FOLDER", folder.string()},
                             {"VANTRY_FILTER_LOG", filterLog.string()}},
                            std::nullopt, output});
  EXPECT_TRUE(testing::eventually([&] { return lastSnapshot(output).is_object(); }, 60s)) << textOf(output);
  EXPECT_NE(textOf(output).find("run: the filter did not start: VantryFilter: another VantryFilter is already running"),
            std::string::npos)
      << textOf(output);
  script.signal(SIGTERM);
  EXPECT_TRUE(script.wait(30s).has_value()) << textOf(output);
}

}  // namespace
}  // namespace vantry
