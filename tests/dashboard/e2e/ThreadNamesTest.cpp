// A real companion with its dashboard names each of its threads after its job: only the
// main thread keeps the program's name (what `killall vantry` and `pgrep -x vantry` find),
// and every other name is one the program gives. Its event loop and the dashboard's small
// pool keep it to a handful of threads.
#include <gtest/gtest.h>

#include <unistd.h>

#include <set>

#include "dashboard/e2e/EndToEnd.hpp"

namespace vantry::e2e {
namespace {

// The name of every thread of `pid` but its main one, as the kernel shows it.
std::multiset<std::string> threadNames(pid_t pid) {
  std::multiset<std::string> names;
  std::error_code error;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    if (task.path().filename() == std::to_string(pid)) continue;
    std::string name = slurp(task.path() / "comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    if (!name.empty()) names.insert(name);
  }
  return names;
}

TEST(ThreadNamesTest, EveryThreadOfARunningCompanionIsNamedAfterItsJob) {
  const fs::path home = fs::temp_directory_path() / ("vantry-threads-" + std::to_string(getpid()));
  fs::remove_all(home);
  fs::create_directories(home);
  {
    Companion companion(home, fs::path(VANTRY_FIXTURES) / "dashboard-log.csv");
    ASSERT_TRUE(companion.url()) << companion.errors();
    // A request starts a worker of the dashboard's pool.
    httplib::Client client("127.0.0.1", companion.port());
    client.set_read_timeout(30);
    const auto page = client.Get("/", {{"Cookie", companion.cookie()}});
    ASSERT_TRUE(page) << httplib::to_string(page.error());

    const std::set<std::string> running = {"plan-worker", "dash-listen", "dash-http"};
    std::multiset<std::string> names;
    const bool allStarted = waitFor([&] {
      names = threadNames(companion.pid());
      for (const auto& name : running)
        if (!names.contains(name)) return false;
      return true;
    }, 30s);
    std::string shown;
    for (const auto& name : names) shown += " [" + name + "]";
    ASSERT_TRUE(allStarted) << shown;

    std::string processName = slurp(fs::path("/proc") / std::to_string(companion.pid()) / "comm");
    EXPECT_EQ(processName, "vantry\n") << "the main thread runs the loop under the program's name";
    // The main thread and the others: the loop's sources post to it rather than each
    // keeping a thread, and the dashboard keeps no crowd of idle workers.
    EXPECT_LE(names.size() + 1, 8u) << shown;
    const std::set<std::string> jobs = {"plan-worker",   "net-watch",     "notify-post", "usage-replay",
                                        "usage-reader",  "dash-listen",   "dash-http",   "udp-capture",
                                        "connect-watch", "tcp-destroyed", "conn-resolver", "channel",
                                        "filter-link"};
    for (const auto& name : names) {
      SCOPED_TRACE(name);
      EXPECT_NE(name, "vantry") << shown;
      EXPECT_TRUE(jobs.contains(name)) << shown;
    }
    EXPECT_EQ(companion.stop(), 0) << companion.errors();
  }
  fs::remove_all(home);
}

// A page's burst of connections (a browser opens several) is served by as many workers
// at once; once the connections have gone, the workers beyond a few end again, so a
// companion that served a page keeps no crowd of sleeping threads.
TEST(ThreadNamesTest, WorkersOfABurstOfConnectionsEndOnceTheyIdle) {
  const fs::path home = fs::temp_directory_path() / ("vantry-burst-" + std::to_string(getpid()));
  fs::remove_all(home);
  fs::create_directories(home);
  {
    Companion companion(home, fs::path(VANTRY_FIXTURES) / "dashboard-log.csv");
    ASSERT_TRUE(companion.url()) << companion.errors();
    auto workers = [&] {
      const auto names = threadNames(companion.pid());
      return names.count("dash-http");
    };
    {
      // Each kept-alive connection holds its worker until it closes.
      std::vector<std::unique_ptr<httplib::Client>> clients;
      for (int i = 0; i < 6; ++i) {
        clients.push_back(std::make_unique<httplib::Client>("127.0.0.1", companion.port()));
        clients.back()->set_keep_alive(true);
        clients.back()->set_read_timeout(30);
        const auto page = clients.back()->Get("/", {{"Cookie", companion.cookie()}});
        ASSERT_TRUE(page) << httplib::to_string(page.error());
      }
      EXPECT_TRUE(waitFor([&] { return workers() >= 6; }, 30s)) << workers();
    }
    std::size_t left = 0;
    EXPECT_TRUE(waitFor([&] {
      left = threadNames(companion.pid()).size() + 1;
      return left <= 8;
    }, 60s)) << left << " threads";
    EXPECT_EQ(companion.stop(), 0) << companion.errors();
  }
  fs::remove_all(home);
}

}  // namespace
}  // namespace vantry::e2e
