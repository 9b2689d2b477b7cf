// No client can stall the dashboard: clients that trickle their headers or connect and
// send nothing, of the companion's user or of another, while a page keeps asking for the
// live view; bodies over the limit refused before they are sent. Verdicts are the answers
// the page gets and the connections the server closes, with outer limits only.
#include <gtest/gtest.h>

#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "dashboard/Dashboard.hpp"
#include "dashboard/DashboardAccess.hpp"

namespace vantry {
namespace {

using namespace std::chrono_literals;

constexpr uid_t kStranger = 54322;  // a user other than the companion's

// A connection to 127.0.0.1:`port` from a socket made with `uid` as this thread's
// file-system user (the kernel records it as the socket's owner), from `source` (another
// loopback address is another peer); -1 when it fails.
int connectAs(int port, std::optional<uid_t> uid = std::nullopt, std::uint32_t source = INADDR_LOOPBACK) {
  int previous = -1;
  if (uid) previous = setfsuid(*uid);
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (uid) setfsuid(static_cast<uid_t>(previous));
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(source);
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
    close(fd);
    return -1;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool sendText(int fd, const std::string& text) {
  return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// What the server sent until it closed the connection, or until `limit` passed.
std::string readUntilClosed(int fd, std::chrono::milliseconds limit, bool* closed = nullptr) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buffer[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd entry{fd, POLLIN, 0};
    if (poll(&entry, 1, 100) <= 0) continue;
    const ssize_t received = recv(fd, buffer, sizeof buffer, 0);
    if (received <= 0) {
      if (closed) *closed = true;
      return text;
    }
    text.append(buffer, static_cast<std::size_t>(received));
  }
  return text;
}

// One whole answer on a connection that stays open: its head and Content-Length bytes;
// empty when the connection closed or `limit` passed first.
std::string readAnswer(int fd, std::chrono::milliseconds limit) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buffer[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    const auto head = text.find("\r\n\r\n");
    if (head != std::string::npos) {
      const auto field = text.find("Content-Length: ");
      const std::size_t length = field < head ? std::stoul(text.substr(field + 16)) : 0;
      if (text.size() >= head + 4 + length) return text;
    }
    pollfd entry{fd, POLLIN, 0};
    if (poll(&entry, 1, 100) <= 0) continue;
    const ssize_t received = recv(fd, buffer, sizeof buffer, 0);
    if (received <= 0) return "";
    text.append(buffer, static_cast<std::size_t>(received));
  }
  return "";
}

class DashboardLimitsTest : public ::testing::Test {
 protected:
  void start(DashboardLimits limits = {}) {
    folder_ = std::filesystem::temp_directory_path() / ("vantry-dashboard-limits-" + std::to_string(getpid()));
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    paths_.configFile = folder_ / "config.json";
    paths_.database = folder_ / "usage.sqlite";
    dashboard_ = std::make_unique<Dashboard>(paths_, 0, Calendar::utc(), limits);
    cookie_ = dashboardCookieName(dashboard_->port()) + "=" + *readToken(DashboardFiles::forPaths(paths_).token);
  }
  void TearDown() override {
    dashboard_.reset();
    std::filesystem::remove_all(folder_);
  }

  // Loads the page and its live view `times` over, each on a new connection as a fresh
  // page load would; the statuses seen that were not 200 (0: no answer within the outer
  // limit).
  std::vector<int> pageLoads(int times) {
    std::vector<int> failures;
    for (int i = 0; i < times; ++i) {
      httplib::Client client("127.0.0.1", dashboard_->port());
      client.set_connection_timeout(30, 0);
      client.set_read_timeout(30, 0);
      for (const char* path : {"/", "/api/live"}) {
        const auto answer = client.Get(path, {{"Cookie", cookie_}});
        const int status = answer ? answer->status : 0;
        if (status != 200) failures.push_back(status);
      }
    }
    return failures;
  }

  std::string request(const std::string& head) {
    return head + "Host: 127.0.0.1:" + std::to_string(dashboard_->port()) + "\r\nCookie: " + cookie_ +
           "\r\nX-Vantry-Request: 1\r\nContent-Type: application/json\r\n";
  }

  std::filesystem::path folder_;
  Paths paths_;
  std::unique_ptr<Dashboard> dashboard_;
  std::string cookie_;
};

// Clients that send a header line now and then, as many as the pool of threads a plain
// server has, and more than that which connect and send nothing.
TEST_F(DashboardLimitsTest, PageIsServedWhileClientsTrickleHeadersOrSendNothing) {
  DashboardLimits limits;
  limits.requestDeadline = 3s;  // short, so the test sees the trickling clients cut off
  start(limits);
  const int port = dashboard_->port();

  std::vector<int> trickling;
  for (int i = 0; i < 16; ++i) {
    const int fd = connectAs(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendText(fd, "GET /api/live HTTP/1.1\r\n"));
    trickling.push_back(fd);
  }
  std::atomic<bool> done = false;
  std::thread trickle([&] {
    // One header line per connection every half second, for as long as the server reads.
    while (!done) {
      for (int fd : trickling) sendText(fd, "X-Slow: 1\r\n");
      std::this_thread::sleep_for(500ms);
    }
  });
  std::vector<int> silent;
  for (int i = 0; i < 500; ++i) {
    const int fd = connectAs(port);
    if (fd >= 0) silent.push_back(fd);
  }
  EXPECT_GE(silent.size(), 400u);

  EXPECT_EQ(pageLoads(20), std::vector<int>{}) << "every page load answered while the attack goes on";
  // Each trickling client is cut off at its deadline, with no answer to its endless request.
  for (int fd : trickling) {
    bool closed = false;
    const std::string answer = readUntilClosed(fd, 60s, &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(answer.find("200 OK"), std::string::npos) << answer;
  }
  EXPECT_EQ(pageLoads(5), std::vector<int>{});
  done = true;
  trickle.join();
  for (int fd : trickling) close(fd);
  for (int fd : silent) close(fd);
}

TEST_F(DashboardLimitsTest, OnePeerBusyOnAllItsPlacesLeavesTheOthersTheirs) {
  DashboardLimits limits;
  limits.maxConnections = 12;
  limits.maxPerPeer = 8;
  start(limits);
  const int port = dashboard_->port();
  constexpr std::uint32_t kOtherPeer = INADDR_LOOPBACK + 1;  // 127.0.0.2
  // Connections served once (so each holds its place) that have begun another request and
  // are not idle: none can be closed for room.
  const auto busy = [&](std::uint32_t source) {
    const int fd = connectAs(port, std::nullopt, source);
    EXPECT_GE(fd, 0);
    sendText(fd, request("GET /api/live HTTP/1.1\r\n") + "\r\n");
    EXPECT_TRUE(readAnswer(fd, 60s).starts_with("HTTP/1.1 200 "));
    sendText(fd, request("GET /api/live HTTP/1.1\r\n"));
    return fd;
  };
  std::vector<int> held;
  for (std::size_t i = 0; i < limits.maxPerPeer; ++i) held.push_back(busy(INADDR_LOOPBACK));
  const int refused = connectAs(port);
  EXPECT_TRUE(readUntilClosed(refused, 60s).starts_with("HTTP/1.1 503 "));
  close(refused);

  // Another peer is still served, up to the places left in all.
  const int page = connectAs(port, std::nullopt, kOtherPeer);
  sendText(page, request("GET /api/live HTTP/1.1\r\n") + "Connection: close\r\n\r\n");
  EXPECT_TRUE(readUntilClosed(page, 60s).starts_with("HTTP/1.1 200 "));
  close(page);
  for (std::size_t i = limits.maxPerPeer; i < limits.maxConnections; ++i) held.push_back(busy(kOtherPeer));
  const int overTheTotal = connectAs(port, std::nullopt, kOtherPeer + 1);
  EXPECT_TRUE(readUntilClosed(overTheTotal, 60s).starts_with("HTTP/1.1 503 ")) << "every place is busy";
  close(overTheTotal);
  // The busy ones end their requests and every place is free again.
  for (int fd : held) sendText(fd, "Connection: close\r\n\r\n");
  for (int fd : held) {
    EXPECT_TRUE(readUntilClosed(fd, 60s).starts_with("HTTP/1.1 200 "));
    close(fd);
  }
  EXPECT_EQ(pageLoads(3), std::vector<int>{});
}

TEST_F(DashboardLimitsTest, AnotherUsersConnectionsAreClosedAtOnceAndHoldNoPlace) {
  if (geteuid() != 0) GTEST_SKIP() << "another user's socket needs root to make";
  start();
  const int port = dashboard_->port();
  std::vector<int> theirs;
  for (int i = 0; i < 300; ++i) {
    const int fd = connectAs(port, kStranger);
    ASSERT_GE(fd, 0);
    if (i % 2 == 0) sendText(fd, request("GET /api/live HTTP/1.1\r\n"));  // half start a request
    theirs.push_back(fd);
  }
  for (int fd : theirs) {
    SCOPED_TRACE(fd);
    bool closed = false;
    const std::string answer = readUntilClosed(fd, 60s, &closed);
    EXPECT_TRUE(closed);
    if (!answer.empty()) {
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 403 ")) << answer;
    }
  }
  EXPECT_EQ(pageLoads(10), std::vector<int>{});
  for (int fd : theirs) close(fd);
}

TEST_F(DashboardLimitsTest, BodiesOverTheLimitAreRefusedBeforeTheyAreSent) {
  start();
  struct Case {
    const char* name;
    std::string head;  // request line and the headers after the common ones
    std::string status;
  };
  const std::vector<Case> cases = {
      {"a gigabyte announced", "POST /api/rule HTTP/1.1\r\nContent-Length: 1073741824\r\n", "413"},
      {"a gigabyte announced, continue asked", "POST /api/rule HTTP/1.1\r\nContent-Length: 1073741824\r\nExpect: 100-continue\r\n", "413"},
      {"one byte over", "POST /api/rule HTTP/1.1\r\nContent-Length: 65537\r\n", "413"},
      {"no length", "POST /api/rule HTTP/1.1\r\n", "411"},
      {"chunked", "POST /api/rule HTTP/1.1\r\nTransfer-Encoding: chunked\r\n", "411"},
      {"a length that is not a number", "POST /api/rule HTTP/1.1\r\nContent-Length: lots\r\n", "400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = connectAs(dashboard_->port());
    ASSERT_GE(fd, 0);
    // Only the head, and a few bytes of the body: the answer cannot wait for the rest.
    const std::string head = c.head.substr(0, c.head.find("\r\n") + 2);
    const std::string rest = c.head.substr(head.size());
    ASSERT_TRUE(sendText(fd, request(head) + rest + "\r\n{\"app\":"));
    bool closed = false;
    const std::string answer = readUntilClosed(fd, 60s, &closed);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + c.status + " ")) << answer;
    EXPECT_EQ(answer.find("100 Continue"), std::string::npos) << answer;
    EXPECT_TRUE(closed) << "the unread body is never taken for a request";
    close(fd);
  }
  EXPECT_TRUE(std::filesystem::exists(paths_.configFile) == false) << "no rule was written";

  // A body within the limit reaches the handler.
  const int fd = connectAs(dashboard_->port());
  const std::string body = R"({"app":"proc:curl","action":"block"})";
  ASSERT_TRUE(sendText(fd, request("POST /api/rule HTTP/1.1\r\n") + "Connection: close\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body));
  EXPECT_TRUE(readUntilClosed(fd, 60s).starts_with("HTTP/1.1 200 "));
  close(fd);
}

}  // namespace
}  // namespace vantry
