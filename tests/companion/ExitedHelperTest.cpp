// A helper an application started inside its own unit, whose rows arrive after it has
// exited: the companion counts it as that application, by the cgroup the usage tool
// reported beside its row. The tool's rows are played back from a log.
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "VantryProgram.hpp"
#include "sampling/NettopParser.hpp"

namespace vantry::testing {
namespace {

using namespace std::chrono_literals;

class ExitedHelperTest : public VantryHome {
 protected:
  // A pid that no process has now: a child that has exited and been collected.
  static pid_t exitedPid() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
  }

  std::map<std::string, std::uint64_t> todayByApp() { return testing::todayByApp(vantry({"report", "--json"})); }
};

TEST_F(ExitedHelperTest, AnExitedHelperInAnApplicationsUnitIsCountedAsThatApplication) {
  const pid_t inUnit = exitedPid();
  const pid_t elsewhere = exitedPid();
  const fs::path log = outputFolder() / "usage.csv";
  {
    std::ofstream out(log);
    // The stream delivers a block once the next one begins, and drops the first.
    out << ",bytes_in,bytes_out,\n,bytes_in,bytes_out,\n"
        << NettopParser::cgroupLine(inUnit, "/user.slice/app.slice/app-org.example.Viewer-7.scope") << "\n"
        << "curl." << inUnit << ",500000,2000,\n"
        << "curl." << elsewhere << ",1000,10,\n";
    for (int block = 0; block < 3; ++block) out << ",bytes_in,bytes_out,\n";
  }
  auto run = start({"run", "--source", log.string(), "--interval", "1", "--json"});
  auto metered = [&] {
    std::istringstream lines(run->out());
    std::uint64_t bytes = 0;
    for (std::string line; std::getline(lines, line);) {
      const auto snapshot = nlohmann::json::parse(line, nullptr, false);
      if (snapshot.is_object()) bytes += snapshot.value("sampleBytes", std::uint64_t{0});
    }
    return bytes;
  };
  ASSERT_TRUE(waitUntil([&] { return metered() == 503'010; }, 60s)) << run->out() << run->err();
  run->signal(SIGTERM);
  EXPECT_EQ(run->wait(30s), 0) << run->err();
  const auto today = todayByApp();
  EXPECT_EQ(today.contains("org.example.Viewer") ? today.at("org.example.Viewer") : 0, 502000u);
  EXPECT_EQ(today.contains("proc:curl") ? today.at("proc:curl") : 0, 1010u) << "a helper of no application";
}

}  // namespace
}  // namespace vantry::testing
