// Counting survives a killed companion: the usage tool counts again what the companion
// took from it but never stored, so a download's bytes end up in the database however
// often the companion is killed in the middle of it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "Child.hpp"
#include "TempFolder.hpp"
#include "TestNetwork.hpp"
#include "support/AtomicFile.hpp"

namespace vantry {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::ChildOptions;
using testing::TestNetwork;
using testing::eventually;

// Bytes received over every application and hour, as a reader of the database sees them.
std::uint64_t storedBytesIn(const std::filesystem::path& database) {
  sqlite3* db = nullptr;
  std::uint64_t sum = 0;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 2000);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT COALESCE(SUM(bytes_in), 0) FROM usage", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      sum = static_cast<std::uint64_t>(sqlite3_column_int64(statement, 0));
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return sum;
}

std::string outputOf(const std::filesystem::path& file) {
  try {
    return readFile(file);
  } catch (const std::system_error&) {
    return "(no output)";
  }
}

// One TCP download from the server namespace to a thread of this process in the client
// namespace, read at a steady rate; its receive buffer is small, so the kernel's count
// follows what is read.
class PacedDownload {
 public:
  static constexpr std::uint16_t kPort = 9240;

  PacedDownload(const TestNetwork& network, std::uint64_t bytesPerSecond)
      : server_([this, &network] { serve(network.server()); }) {
    std::thread([&] {
      TestNetwork::enter(network.client());
      client_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int buffer = 256 * 1024;
      ::setsockopt(client_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
      sockaddr_in address = serverAddress();
      for (int attempt = 0; attempt < 250; ++attempt) {
        if (::connect(client_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return;
        std::this_thread::sleep_for(20ms);
      }
      ::close(client_);
      client_ = -1;
    }).join();
    if (client_ >= 0) reader_ = std::thread([this, bytesPerSecond] { read(bytesPerSecond); });
  }
  ~PacedDownload() {
    stop();
    server_.join();
  }

  bool connected() const { return client_ >= 0; }
  std::uint64_t received() const { return received_; }

  // Stops reading and closes the connection; what was read by then is final.
  void stop() {
    stopping_ = true;
    if (reader_.joinable()) reader_.join();
    if (client_ >= 0) ::close(client_);
    client_ = -1;
  }

 private:
  static sockaddr_in serverAddress() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kPort);
    ::inet_pton(AF_INET, TestNetwork::serverAddress, &address.sin_addr);
    return address;
  }

  void serve(const std::string& ns) {
    TestNetwork::enter(ns);
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address = serverAddress();
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 1) != 0) {
      ::close(listener);
      return;
    }
    const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    std::vector<char> chunk(65536, 'x');
    while (connection >= 0 && ::send(connection, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
    }
    if (connection >= 0) ::close(connection);
  }

  void read(std::uint64_t bytesPerSecond) {
    std::vector<char> buffer(64 * 1024);
    const auto start = std::chrono::steady_clock::now();
    while (!stopping_) {
      const ssize_t n = ::recv(client_, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      received_ += static_cast<std::uint64_t>(n);
      std::this_thread::sleep_until(start + std::chrono::microseconds(received_ * 1'000'000 / bytesPerSecond));
    }
  }

  std::thread server_;
  int client_ = -1;
  std::atomic<std::uint64_t> received_{0};
  std::atomic<bool> stopping_{false};
  std::thread reader_;
};

// The companion is killed ten times at random moments of a download of about 30 MB/s and
// started again each time; in the end the database holds what the client received, give
// or take one sampling interval's worth, over all the kills together.
TEST(CompanionKill, KillsDuringADownloadLoseAtMostOneSampleInAll) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces";
  const auto vantry = testing::builtProgram("bin/vantry");
  if (::access(testing::builtProgram("bin/vantry-usage").c_str(), X_OK) != 0) GTEST_SKIP() << "vantry-usage is not built";
  constexpr std::uint64_t kRate = 30'000'000;  // bytes per second
  constexpr int kIntervalSeconds = 1;
  constexpr int kKills = 10;

  TempFolder folder;
  const auto home = folder.path() / "home";
  std::filesystem::create_directories(home);
  const auto database = home / "usage.sqlite";
  const auto socketCounts = home / "usage-sockets";
  TestNetwork network;
  std::optional<PacedDownload> download;

  ChildOptions options;
  options.environment["VANTRY_HOME"] = home.string();
  options.environment["VANTRY_FILTER_SOCKET_FOLDER"] = (folder.path() / "no-filter").string();
  // Through env, which finds ip on the path: the child is started without a search.
  std::vector<std::string> command = TestNetwork::inside(
      network.client(), {vantry.string(), "run", "--json", "--no-dashboard", "--interval",
                         std::to_string(kIntervalSeconds)});
  command.insert(command.begin(), "/usr/bin/env");
  // The usage tool saves its socket counts once per interval, the time on their third line.
  std::string lastSave;
  auto toolSaved = [&] {
    std::istringstream text(outputOf(socketCounts));
    std::string line;
    for (int n = 0; n < 3; ++n) std::getline(text, line);
    if (line == lastSave) return false;
    lastSave = line;
    return true;
  };
  auto intervalsPass = [&](int count) {
    for (int n = 0; n < count; ++n) {
      if (!eventually(toolSaved, 60s)) return false;  // an outer limit
    }
    return true;
  };

  const unsigned seed = std::random_device{}();
  std::printf("[ seed     ] %u\n", seed);
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delayMs(0, 2500);
  for (int kill = 0; kill < kKills; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill + 1));
    options.output = folder.path() / ("run-" + std::to_string(kill) + ".txt");
    const std::uint64_t before = storedBytesIn(database);
    Child run(command, options);
    if (!download) {
      // What a tool's first run finds on a socket is never counted: the download starts
      // once the first run is past its first interval.
      ASSERT_TRUE(intervalsPass(1)) << "the usage tool never counted: " << outputOf(*options.output);
      download.emplace(network, kRate);
      ASSERT_TRUE(download->connected());
    }
    ASSERT_TRUE(eventually([&] { return storedBytesIn(database) > before; }, 60s))
        << "the companion stored nothing: " << outputOf(*options.output);
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs(random)));
    run.kill();
    // Every other companion starts again only once the killed one's usage tool has gone,
    // as after a service manager's restart delay; the others start at once, beside it.
    if (kill % 2 == 1) {
      ASSERT_TRUE(eventually([&] { return testing::processesMentioning(socketCounts.string()).empty(); }, 60s))
          << "the killed companion's usage tool never ended";
    }
  }

  options.output = folder.path() / "last-run.txt";
  const std::uint64_t before = storedBytesIn(database);
  Child last(command, options);
  ASSERT_TRUE(eventually([&] { return storedBytesIn(database) > before; }, 60s))
      << "the last companion stored nothing: " << outputOf(*options.output);
  download->stop();
  const std::uint64_t received = download->received();
  // The connection's end reaches the tool with the socket's destroy notice; after that the
  // count settles within an interval or two.
  ASSERT_TRUE(intervalsPass(2));
  std::uint64_t stored = storedBytesIn(database);
  for (int interval = 0; interval < 10; ++interval) {
    ASSERT_TRUE(intervalsPass(1));
    const std::uint64_t now = storedBytesIn(database);
    if (now == stored) break;
    stored = now;
  }
  last.signal(SIGTERM);
  EXPECT_TRUE(last.wait(30s).has_value());

  std::printf("%d companion kills: received %llu, stored %llu (%+.1f MB)\n", kKills,
              static_cast<unsigned long long>(received), static_cast<unsigned long long>(stored),
              (static_cast<double>(stored) - static_cast<double>(received)) / 1e6);
  RecordProperty("received", std::to_string(received));
  RecordProperty("stored", std::to_string(stored));
  EXPECT_NEAR(static_cast<double>(stored), static_cast<double>(received), static_cast<double>(kRate * kIntervalSeconds));
}

}  // namespace
}  // namespace vantry
