// A data plan that reaches its limit percent switches limits on in a running companion:
// the real usage tool counts a real download into the plan, the companion starts a
// limited session naming the plan before the next sample, and the real filter slows the
// download to the slow rate. Everything runs in the test's own namespaces.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Child.hpp"
#include "TempFolder.hpp"
#include "TestNetwork.hpp"

namespace vantry {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::insideNamespace;
using testing::ipProgram;
using testing::textOf;
using testing::ChildOptions;
using testing::TestNetwork;
using testing::eventually;

constexpr std::uint64_t kLimitBytes = 30'000'000;  // 50 % of a 0.06 GB plan
constexpr std::uint64_t kSlowRate = 200'000;


std::vector<nlohmann::json> snapshots(const std::filesystem::path& output) {
  std::vector<nlohmann::json> all;
  std::istringstream lines(textOf(output));
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("{")) continue;
    auto parsed = nlohmann::json::parse(line, nullptr, false);
    if (parsed.is_object()) all.push_back(std::move(parsed));
  }
  return all;
}

bool slowsCurl(const nlohmann::json& snapshot) {
  if (!snapshot["filter"].is_object()) return false;
  for (const auto& id : snapshot["filter"]["slowed"]) {
    if (id == "proc:curl") return true;
  }
  return false;
}

TEST(PlanLimitRun, APlanAtItsPercentSlowsARunningDownloadWithinOneSample) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces";
  for (const char* program : {"bin/vantry", "bin/vantry-usage", "bin/VantryFilter"}) {
    if (::access(testing::builtProgram(program).c_str(), X_OK) != 0) GTEST_SKIP() << program << " is not built";
  }
  const auto vantry = testing::builtProgram("bin/vantry");
  TempFolder folder;
  const auto home = folder.path() / "home";
  const auto sockets = folder.path() / "run";
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(sockets);
  TestNetwork network;
  // The plan follows the network by its connection; without NetworkManager, as here, a
  // connection is known by its interface. The default route makes it the current network.
  const std::string link = "vtfc" + std::to_string(::getpid());
  ASSERT_EQ(testing::runProgram({ipProgram(), "-n", network.client(), "route", "add", "default", "via",
                                 TestNetwork::serverAddress}),
            0);

  ChildOptions edit{{{"VANTRY_HOME", home.string()}}, std::nullopt, folder.path() / "edits.txt"};
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"plan", "add", "Home", "--cap", "0.06", "--connection", link, "--limit-at", "50"},
        {"config", "set", "slowBurstBytes", "1MB"},
        {"config", "set", "slowBytesPerSecond", "200KB/s"}}) {
    std::vector<std::string> command = {vantry.string()};
    command.insert(command.end(), args.begin(), args.end());
    Child step(command, edit);
    ASSERT_EQ(step.wait(30s), 0) << textOf(folder.path() / "edits.txt");
  }

  const auto served = folder.path() / "served";
  std::filesystem::create_directories(served);
  { std::ofstream(served / "big.bin"); }
  std::filesystem::resize_file(served / "big.bin", 400'000'000);
  Child server(insideNamespace(network.server(), {"/usr/bin/python3", "-m", "http.server", "8080", "--bind",
                                                  TestNetwork::serverAddress, "--directory", served.string()}));
  const std::string url = std::string("http://") + TestNetwork::serverAddress + ":8080/big.bin";
  // The server answers before anything is counted (a HEAD request moves no body).
  ASSERT_TRUE(eventually([&] {
    return testing::runProgram(insideNamespace(network.client(), {"/usr/bin/curl", "-s", "-I", "-o", "/dev/null", url})) == 0;
  }, 30s)) << "the server never answered";

  const auto filterLog = folder.path() / "filter.log";
  Child filter(insideNamespace(network.client(), {testing::builtProgram("bin/VantryFilter").string(), "--socket-folder",
                                                  sockets.string(), "--trusted-client", vantry.string(),
                                                  "--companion-user", std::to_string(::getuid()), "--log-level", "warn"}),
               ChildOptions{{}, std::nullopt, filterLog});
  const auto output = folder.path() / "run.txt";
  Child run(insideNamespace(network.client(), {vantry.string(), "run", "--json", "--no-dashboard", "--interval", "1"}),
            ChildOptions{{{"VANTRY_HOME", home.string()}, {"VANTRY_FILTER_SOCKET_FOLDER", sockets.string()}},
                         std::nullopt, output});
  // The filter takes the companion's policies and the usage tool has sampled twice.
  ASSERT_TRUE(eventually([&] {
    const auto all = snapshots(output);
    int samples = 0;
    for (const auto& s : all) samples += s["filter"].is_object() ? 1 : 0;
    return samples >= 2;
  }, 90s)) << textOf(output).substr(0, 3000) << "\nfilter: " << textOf(filterLog);
  ASSERT_FALSE(snapshots(output).back()["enforcing"].get<bool>()) << "nothing limits before the plan fills";
  const std::size_t before = snapshots(output).size();

  Child curl(insideNamespace(network.client(), {"/usr/bin/curl", "-s", "-o", "/dev/null", "--limit-rate", "6M",
                                                "--max-time", "120", url}));
  const auto summary = [&] {
    std::string text;
    for (const auto& s : snapshots(output)) {
      text += std::to_string(s.value("sampleBytes", std::uint64_t{0})) + " " + s["header"].dump() + " " +
              s["filter"].dump() + " " + s["plans"].dump() + "\n";
    }
    return text;
  };
  ASSERT_TRUE(eventually([&] { return slowsCurl(snapshots(output).back()); }, 90s)) << summary();
  // A few samples of the slowed download.
  const auto slowedAt = snapshots(output).size();
  ASSERT_TRUE(eventually([&] { return snapshots(output).size() >= slowedAt + 12; }, 60s));
  curl.kill();
  run.signal(SIGTERM);
  ASSERT_TRUE(run.wait(30s).has_value());

  // The sample that carried the plan past its percent, and the first limited snapshot.
  const auto all = snapshots(output);
  std::uint64_t counted = 0;
  std::optional<std::size_t> crossed, limited;
  for (std::size_t i = before; i < all.size(); ++i) {
    counted += all[i].value("sampleBytes", std::uint64_t{0});
    if (!crossed && counted >= kLimitBytes) crossed = i;
    if (!limited && all[i]["reason"] == "planLimit") limited = i;
  }
  ASSERT_TRUE(crossed.has_value());
  ASSERT_TRUE(limited.has_value()) << summary();
  EXPECT_GE(*limited, *crossed) << "limits went on before the plan reached its percent";
  int samplesBetween = 0;
  for (std::size_t i = *crossed + 1; i < *limited; ++i) samplesBetween += all[i].value("sampleBytes", 0) > 0 ? 1 : 0;
  EXPECT_EQ(samplesBetween, 0) << "the limit waited for further samples";
  EXPECT_EQ(all[*limited]["header"], "Limited: Home plan is at 50 %");
  EXPECT_EQ(all[*limited]["planLimit"]["planName"], "Home");

  // Before the limit the download ran at its own pace; once slowed, at the slow rate.
  std::vector<std::uint64_t> fast, slow;
  for (std::size_t i = before; i <= *crossed; ++i) {
    if (all[i].value("sampleBytes", 0) > 0) fast.push_back(all[i]["sampleBytes"].get<std::uint64_t>());
  }
  std::size_t firstSlowed = *limited;
  while (firstSlowed < all.size() && !slowsCurl(all[firstSlowed])) ++firstSlowed;
  for (std::size_t i = firstSlowed + 3; i < all.size(); ++i) {
    if (all[i].value("sampleBytes", 0) > 0) slow.push_back(all[i]["sampleBytes"].get<std::uint64_t>());
  }
  ASSERT_GE(slow.size(), 4u);
  std::uint64_t slowSum = 0;
  for (auto bytes : slow) slowSum += bytes;
  const double slowRate = static_cast<double>(slowSum) / static_cast<double>(slow.size());
  const double fastRate = fast.empty() ? 0 : static_cast<double>(*std::max_element(fast.begin(), fast.end()));
  std::printf("plan limit: crossed at snapshot %zu, limited at %zu, %d samples between; %.0f B/s before, %.0f B/s slowed\n",
              *crossed, *limited, samplesBetween, fastRate, slowRate);
  RecordProperty("slowedBytesPerSecond", std::to_string(static_cast<long long>(slowRate)));
  EXPECT_GT(fastRate, 2'000'000.0) << "the download ran fast before the limit";
  EXPECT_LT(slowRate, kSlowRate * 2.0) << "slowed to the slow rate";
}

}  // namespace
}  // namespace vantry
