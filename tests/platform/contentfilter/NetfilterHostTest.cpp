// The filter on real traffic: a client and an HTTP server in network namespaces of the
// test's own, the filter process running in the client's namespace, policies pushed over
// its control channel.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pwd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <fstream>
#include <condition_variable>
#include <future>
#include <mutex>
#include <sstream>
#include <sys/wait.h>

#include <spdlog/sinks/ostream_sink.h>

#include "platform/control/ControlClient.hpp"
#include "FilterEngine.hpp"
#include "filter/FilterNames.hpp"
#include "filter/PolicyBuilder.hpp"
#include "restriction/RestrictionState.hpp"
#include "FilterProvider.hpp"
#include "PolicyOwnership.hpp"
#include "TempFolder.hpp"
#include "platform/contentfilter/LinuxFlowDescriber.hpp"
#include "platform/contentfilter/ProcessOrigins.hpp"
#include "platform/process/SystemProcessInfoSource.hpp"
#include "platform/contentfilter/NetfilterFlowHost.hpp"
#include "TestNetwork.hpp"
#include "TestCgroup.hpp"

namespace vantry {
namespace {

using testing::TestNetwork;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t httpPort = 8080;
constexpr std::uint64_t burstBytes = 1'000'000;
constexpr std::uint64_t slowRate = 200'000;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string ownExecutable() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// The app id the filter gives this test process (it downloads as itself).
std::string ownAppID() {
  return "proc:" + std::filesystem::path(ownExecutable()).filename().string();
}

// An IPv4 or IPv6 socket address for a numeric address text.
sockaddr_storage socketAddress(const char* text, std::uint16_t port) {
  sockaddr_storage storage{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (::inet_pton(AF_INET, text, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
  } else if (::inet_pton(AF_INET6, text, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
  }
  return storage;
}

// What the server received of one upload: (seconds since its first body byte, body
// bytes so far), about ten a second, and the last one at the end.
struct Received {
  std::uint64_t body = 0;
  std::vector<std::pair<double, std::uint64_t>> progress;

  // Body bytes per second after the first `burst`, less what the bucket refilled while
  // the burst itself was arriving (as Download::meteredRateAfterBurst).
  double meteredRateAfterBurst(std::uint64_t burst, double refillPerSecond) const {
    double afterBurst = -1;
    for (const auto& [at, bytes] : progress) {
      if (bytes >= burst) {
        afterBurst = at;
        break;
      }
    }
    if (afterBurst < 0 || progress.empty()) return 0;
    const double total = progress.back().first;
    return (static_cast<double>(body - burst) - refillPerSecond * afterBurst) / (total - afterBurst);
  }
};

// Serves "GET /<n>" with n bytes and takes "PUT /<n>" uploads of n bytes, one thread per
// connection, inside the server namespace.
class HttpServer {
 public:
  explicit HttpServer(const std::string& ns) {
    std::promise<void> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, ns, &ready] {
      TestNetwork::enter(ns);
      listeners_[0] = listenOn(TestNetwork::serverAddress);
      listeners_[1] = listenOn(TestNetwork::serverAddress6);
      ready.set_value();
      acceptLoop();
    });
    started.wait();
  }
  ~HttpServer() {
    stopping_ = true;
    thread_.join();
    for (auto& connection : connections_) connection.join();
    for (int listener : listeners_) ::close(listener);
  }

 private:
  static int listenOn(const char* address) {
    sockaddr_storage storage = socketAddress(address, httpPort);
    int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), sizeof storage) != 0 || ::listen(fd, 16) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  void acceptLoop() {
    while (!stopping_) {
      pollfd fds[2] = {{listeners_[0], POLLIN, 0}, {listeners_[1], POLLIN, 0}};
      if (::poll(fds, 2, 100) <= 0) continue;
      for (const pollfd& fd : fds) {
        if (!(fd.revents & POLLIN)) continue;
        int connection = ::accept4(fd.fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection >= 0) connections_.emplace_back([this, connection] { serve(connection); });
      }
    }
  }

  void serve(int connection) {
    std::string request;
    char buffer[1024];
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    std::uint64_t size = 0;
    std::istringstream(request.substr(request.find('/') + 1)) >> size;
    if (request.starts_with("PUT ")) {
      receive(connection, size, request.size() - (request.find("\r\n\r\n") + 4));
      return;
    }
    std::string header = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) +
                         "\r\nConnection: close\r\n\r\n";
    sendAll(connection, header.data(), header.size());
    std::vector<char> chunk(64 * 1024, 'v');
    for (std::uint64_t sent = 0; sent < size && !stopping_;) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), size - sent));
      if (!sendAll(connection, chunk.data(), n)) break;
      sent += n;
    }
    ::close(connection);
  }

  // Reads an upload's body (`already` bytes of it came with the request) and answers once
  // all of it arrived.
  void receive(int connection, std::uint64_t size, std::uint64_t already) {
    Received received;
    received.body = already;
    const auto start = Clock::now();
    double lastSample = -1;
    std::vector<char> buffer(64 * 1024);
    while (received.body < size && !stopping_) {
      pollfd poller{connection, POLLIN, 0};
      if (::poll(&poller, 1, 100) <= 0) continue;
      const ssize_t n = ::recv(connection, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      received.body += static_cast<std::uint64_t>(n);
      const double now = secondsSince(start);
      if (now - lastSample >= 0.1) {
        received.progress.emplace_back(now, received.body);
        lastSample = now;
      }
    }
    received.progress.emplace_back(secondsSince(start), received.body);
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    sendAll(connection, answer.data(), answer.size());
    ::close(connection);
    std::lock_guard lock(uploadMutex_);
    uploads_.push_back(std::move(received));
    uploadDone_.notify_all();
  }

 public:
  // The first upload that ended at or after the `index`th, waiting up to `limit` seconds
  // (an outer limit) for it; absent when none came.
  std::optional<Received> upload(std::size_t index, double limit = 90) {
    std::unique_lock lock(uploadMutex_);
    uploadDone_.wait_for(lock, std::chrono::duration<double>(limit), [&] { return uploads_.size() > index; });
    if (uploads_.size() <= index) return std::nullopt;
    return uploads_[index];
  }

 private:
  bool sendAll(int connection, const char* data, std::size_t size) {
    while (size > 0) {
      ssize_t n = ::send(connection, data, size, MSG_NOSIGNAL);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  std::atomic<bool> stopping_{false};
  std::mutex uploadMutex_;
  std::condition_variable uploadDone_;
  std::vector<Received> uploads_;  // guarded by uploadMutex_, in the order they ended
  int listeners_[2] = {-1, -1};  // IPv4, IPv6
  std::thread thread_;
  std::vector<std::thread> connections_;  // touched by the accepting thread only
};

// Echoes UDP datagrams on port 9000 inside the server namespace.
class UdpEcho {
 public:
  static constexpr std::uint16_t port = 9000;

  explicit UdpEcho(const std::string& ns) {
    std::promise<void> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, ns, &ready] {
      TestNetwork::enter(ns);
      sockaddr_storage address = socketAddress(TestNetwork::serverAddress, port);
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(sockaddr_in));
      ready.set_value();
      char buffer[2048];
      while (!stopping_) {
        pollfd poller{fd, POLLIN, 0};
        if (::poll(&poller, 1, 100) <= 0) continue;
        sockaddr_storage from{};
        socklen_t length = sizeof from;
        ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n > 0) ::sendto(fd, buffer, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), length);
      }
      ::close(fd);
    });
    started.wait();
  }
  ~UdpEcho() {
    stopping_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// One datagram to the echo server from a fresh connected socket in the client namespace:
// 0 when the echo came back, else the errno of the failed receive.
int udpRoundTrip(const std::string& clientNamespace) {
  int result = 0;
  std::thread([&] {
    TestNetwork::enter(clientNamespace);
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    timeval limit{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_storage address = socketAddress(TestNetwork::serverAddress, UdpEcho::port);
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(sockaddr_in));
    char buffer[64] = "ping";
    ::send(fd, buffer, 4, 0);
    result = ::recv(fd, buffer, sizeof buffer, 0) == 4 ? 0 : errno;
    ::close(fd);
  }).join();
  return result;
}

struct Download {
  int connectError = 0;            // errno of a failed connect, else 0
  double connectSeconds = 0;       // how long connecting took (or failing to)
  int readError = 0;               // errno when receiving failed, else 0
  std::uint64_t body = 0;          // body bytes received
  double afterBurst = -1;          // seconds from the request until the burst had arrived
  double total = -1;               // seconds from the request until the end
  std::vector<std::pair<double, std::uint64_t>> progress;  // (seconds, body bytes), ~10/s

  // Body bytes per second after the burst.
  double rateAfterBurst() const {
    return static_cast<double>(body - burstBytes) / (total - afterBurst);
  }
  // The same, less what the bucket refilled while the burst itself was arriving (it
  // passes right after the burst and would make a slow start look like a fast rate).
  double meteredRateAfterBurst(double refillPerSecond) const {
    double refilled = refillPerSecond * afterBurst;
    return (static_cast<double>(body - burstBytes) - refilled) / (total - afterBurst);
  }
  std::uint64_t bytesAt(double seconds) const {
    std::uint64_t bytes = 0;
    for (const auto& [at, received] : progress) {
      if (at <= seconds) bytes = received;
    }
    return bytes;
  }
};

// Downloads `size` bytes from the server, as this process, from inside the client
// namespace; gives up after `timeout` seconds. `bodySoFar`, when given, follows the body
// bytes as they arrive.
Download download(const std::string& clientNamespace, std::uint64_t size, double timeout = 60,
                  const char* server = TestNetwork::serverAddress,
                  std::atomic<std::uint64_t>* bodySoFar = nullptr) {
  Download result;
  std::thread worker([&] {
    TestNetwork::enter(clientNamespace);
    sockaddr_storage address = socketAddress(server, httpPort);
    int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{static_cast<time_t>(timeout), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    auto start = Clock::now();
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      result.connectError = errno;
      result.connectSeconds = secondsSince(start);
      ::close(fd);
      return;
    }
    result.connectSeconds = secondsSince(start);
    std::string request = "GET /" + std::to_string(size) + " HTTP/1.1\r\nHost: test\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    start = Clock::now();
    std::vector<char> buffer(64 * 1024);
    std::string header;
    bool inBody = false;
    double lastSample = -1;
    while (result.body < size && secondsSince(start) < timeout) {
      ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n < 0) result.readError = errno;
      if (n <= 0) break;
      std::size_t offset = 0;
      if (!inBody) {
        header.append(buffer.data(), static_cast<std::size_t>(n));
        auto end = header.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        inBody = true;
        offset = static_cast<std::size_t>(n) - (header.size() - end - 4);
      }
      result.body += static_cast<std::size_t>(n) - offset;
      if (bodySoFar != nullptr) *bodySoFar = result.body;
      double now = secondsSince(start);
      if (result.afterBurst < 0 && result.body >= burstBytes) result.afterBurst = now;
      if (now - lastSample >= 0.1) {
        result.progress.emplace_back(now, result.body);
        lastSample = now;
      }
    }
    result.total = secondsSince(start);
    result.progress.emplace_back(result.total, result.body);
    ::close(fd);
  });
  worker.join();
  return result;
}

// Uploads `size` bytes to the server as this process from inside the client namespace;
// true once the server answered that all of them arrived.
bool upload(const std::string& clientNamespace, std::uint64_t size, double timeout = 90) {
  bool answered = false;
  std::thread worker([&] {
    TestNetwork::enter(clientNamespace);
    sockaddr_storage address = socketAddress(TestNetwork::serverAddress, httpPort);
    int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{static_cast<time_t>(timeout), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return;
    }
    const std::string request = "PUT /" + std::to_string(size) + " HTTP/1.1\r\nHost: test\r\nContent-Length: " +
                                std::to_string(size) + "\r\n\r\n";
    bool sent = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    std::vector<char> chunk(64 * 1024, 'u');
    for (std::uint64_t done = 0; sent && done < size;) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), size - done));
      const ssize_t written = ::send(fd, chunk.data(), n, MSG_NOSIGNAL);
      if (written <= 0) sent = false;
      else done += static_cast<std::uint64_t>(written);
    }
    char answer[256];
    answered = sent && ::recv(fd, answer, sizeof answer, 0) > 0 && std::string_view(answer, 12) == "HTTP/1.1 200";
    ::close(fd);
  });
  worker.join();
  return answered;
}

// iptables-save and ip6tables-save of a namespace, both tables, concatenated.
std::string firewallRules(const std::string& ns, const std::filesystem::path& scratch) {
  auto file = scratch / "rules.txt";
  std::filesystem::remove(file);
  for (const char* program : {"iptables-save", "ip6tables-save"}) {
    testing::runProgram(TestNetwork::inside(ns, {program, "-c"}), file.string());
  }
  testing::runProgram(TestNetwork::inside(ns, {"nft", "list", "ruleset"}), file.string());
  std::ifstream in(file);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// The rules without what traffic and time change (counters, comments with dates). Digits
// of addresses and queue numbers go too, which only makes the comparison coarser.
std::string rulesWithoutCounters(const std::string& rules) {
  std::string kept;
  std::istringstream lines(rules);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("#")) continue;
    // iptables-save -c writes counters as "[packets:bytes]", nft as "packets N bytes M":
    // every digit goes, the words around them stay.
    line.erase(std::remove_if(line.begin(), line.end(), [](unsigned char c) { return std::isdigit(c); }),
               line.end());
    kept += line + "\n";
  }
  return kept;
}

// The filter process inside the client namespace.
class FilterProcess {
 public:
  // `companionUser`: the user the companion runs as, when the filter is told.
  FilterProcess(const std::string& ns, const std::filesystem::path& folder, int run,
                std::optional<uid_t> companionUser = std::nullopt)
      : folder_(folder), log_((folder / ("filter-" + std::to_string(run) + ".log")).string()) {
    std::filesystem::create_directories(folder / "run");
    std::vector<std::string> arguments{std::string(VANTRY_BINARY_DIR) + "/bin/VantryFilter",
                                       "--socket-folder", (folder / "run").string(), "--trusted-client",
                                       ownExecutable(), "--log-level", "debug"};
    if (companionUser) arguments.insert(arguments.end(), {"--companion-user", std::to_string(*companionUser)});
    pid_ = testing::spawnProgram(TestNetwork::inside(ns, arguments), log_);
  }
  ~FilterProcess() {
    kill(SIGKILL);
    // A sanitizer build of the filter reports into its log; the test fails on any report.
    std::string text = log();
    EXPECT_EQ(text.find("Sanitizer"), std::string::npos) << text;
    EXPECT_EQ(text.find("runtime error:"), std::string::npos) << text;
  }

  // Waits until the control socket is there and the host has installed its rules (the
  // rules alone may be an earlier run's leftovers).
  bool waitReady() {
    auto start = Clock::now();
    while (secondsSince(start) < 60) {  // an outer limit
      if (std::filesystem::exists(socketPath()) &&
          log().find("netfilter flow host on queues") != std::string::npos) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  std::filesystem::path socketPath() const { return FilterNames::socketPath(folder_ / "run", "1"); }

  FilterStatus push(const FilterPolicy& policy) const {
    auto reply = ControlClient(socketPath()).push(policy);
    // The listener may still be coming up right after start (a minute at most).
    for (int attempt = 0; attempt < 1200 && std::holds_alternative<ControlError>(reply); ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      reply = ControlClient(socketPath()).push(policy);
    }
    if (auto* error = std::get_if<ControlError>(&reply)) {
      ADD_FAILURE() << "push failed: " << error->message;
      return FilterStatus{};
    }
    return std::get<FilterStatus>(reply);
  }

  // Sends `signal` and waits for the process; the exit code, or -1 when already gone.
  int kill(int signal) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, signal);
    int code = testing::waitProgram(pid_);
    pid_ = -1;
    return code;
  }

  // The exit code once the process ends on its own within `seconds`; absent if it runs on.
  std::optional<int> exitWithin(double seconds) {
    auto start = Clock::now();
    while (pid_ > 0 && secondsSince(start) < seconds) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
  }

  std::string log() const {
    std::ifstream in(log_);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  std::filesystem::path folder_;
  std::string log_;
  pid_t pid_ = -1;
};

FilterPolicy slowPolicy() {
  FilterPolicy policy = FilterPolicy::inactive();
  policy.active = true;
  policy.burstBytes = burstBytes;
  policy.slowBytesPerSecond = slowRate;
  return policy;
}

FilterPolicy policyWith(AppChoice choice) {
  FilterPolicy policy = slowPolicy();
  policy.choices[ownAppID()] = choice;
  return policy;
}

// Pushes the policy every few seconds so it stays fresh, until destroyed.
class Pusher {
 public:
  Pusher(const FilterProcess& filter, FilterPolicy policy)
      : thread_([this, &filter, policy] {
          std::unique_lock lock(mutex_);
          while (!done_) {
            lock.unlock();
            filter.push(policy);
            lock.lock();
            wake_.wait_for(lock, std::chrono::seconds(5), [this] { return done_; });
          }
        }) {}
  ~Pusher() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;  // guarded by mutex_
  std::thread thread_;
};

class NetfilterHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "needs root: creates network namespaces and firewall rules";
    }
    if (!std::filesystem::exists(std::string(VANTRY_BINARY_DIR) + "/bin/VantryFilter")) {
      GTEST_SKIP() << "the VantryFilter executable is not built";
    }
    network_ = std::make_unique<TestNetwork>();
    server_ = std::make_unique<HttpServer>(network_->server());
  }
  void TearDown() override {
    server_.reset();
    network_.reset();
  }

  std::unique_ptr<FilterProcess> startFilter(std::optional<uid_t> companionUser = std::nullopt) {
    auto filter = std::make_unique<FilterProcess>(network_->client(), scratch_.path(), ++runs_, companionUser);
    EXPECT_TRUE(filter->waitReady()) << filter->log();
    return filter;
  }

  TempFolder scratch_;
  int runs_ = 0;
  std::unique_ptr<TestNetwork> network_;
  std::unique_ptr<HttpServer> server_;
};

TEST_F(NetfilterHostTest, SlowsAnApplicationToItsRateAfterTheBurst) {
  auto filter = startFilter();
  Pusher pusher(*filter, slowPolicy());
  filter->push(slowPolicy());  // answered: the policy is in force
  Download result = download(network_->client(), 5'000'000);
  ASSERT_EQ(result.body, 5'000'000u) << filter->log();
  // The burst is not metered: it arrives sooner than the bucket's rate would allow.
  EXPECT_LT(result.afterBurst, static_cast<double>(burstBytes) / slowRate);
  // The rest never beats the bucket's rate; a slow machine may only make it slower, so
  // the lower bound is generous.
  EXPECT_LT(result.meteredRateAfterBurst(slowRate), slowRate * 1.10)
      << "burst arrived after " << result.afterBurst << " s\n" << filter->log();
  EXPECT_GT(result.meteredRateAfterBurst(slowRate), slowRate * 0.5) << filter->log();
  RecordProperty("rateAfterBurst", std::to_string(result.rateAfterBurst()));
  RecordProperty("burstSeconds", std::to_string(result.afterBurst));
  FilterStatus status = filter->push(slowPolicy());
  EXPECT_EQ(status.slowed, std::vector<std::string>{ownAppID()});
  EXPECT_TRUE(status.blocked.empty());
}

TEST_F(NetfilterHostTest, AToolInASystemFolderRunInASessionIsAnApplicationAndIsSlowed) {
  auto filter = startFilter();
  Pusher pusher(*filter, slowPolicy());
  filter->push(slowPolicy());  // answered: the policy is in force
  auto start = Clock::now();
  std::string url = std::string("http://") + TestNetwork::serverAddress + ":" +
                    std::to_string(httpPort) + "/2000000";
  int code = testing::runProgram(TestNetwork::inside(
      network_->client(), {"curl", "-s", "-o", "/dev/null", "--max-time", "30", url}));
  double seconds = secondsSince(start);
  EXPECT_EQ(code, 0);
  // The burst at once, then 1,000,000 bytes at 200,000 bytes per second: never sooner
  // than that; the upper bound is an outer limit only.
  EXPECT_GT(seconds, 4.5) << filter->log();
  EXPECT_LT(seconds, 20.0);
  EXPECT_EQ(filter->push(slowPolicy()).slowed, std::vector<std::string>{"proc:curl"});
}

// Runs `arguments` inside namespace `ns` as a member of `group`: the child joins the group
// before it starts the program, so every connection it makes is the group's.
int runInGroup(const TestCgroup& group, const std::string& ns, const std::vector<std::string>& arguments) {
  std::vector<std::string> command = TestNetwork::inside(ns, arguments);
  std::vector<char*> argv;
  for (auto& argument : command) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const std::string procs = group.procsFile();
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    int fd = ::open(procs.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 || ::write(fd, "0", 1) != 1) ::_exit(125);
    ::close(fd);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  return pid < 0 ? -1 : testing::waitProgram(pid);
}

// Every process of a desktop application's unit is that application: a rule on its
// desktop id blocks each of them, while the same program outside the unit is not.
TEST_F(NetfilterHostTest, ABlockOnADesktopIdBlocksEveryProcessOfItsUnit) {
  if (!TestCgroup::available()) GTEST_SKIP() << "needs a writable cgroup v2 hierarchy";
  TestCgroup scope("vantry-test-" + std::to_string(::getpid()) + "/app-gnome-org.example.Viewer-" +
                   std::to_string(::getpid()) + ".scope");
  ASSERT_TRUE(scope.ok());
  auto filter = startFilter();
  FilterPolicy policy = slowPolicy();
  policy.choices["org.example.Viewer"] = AppChoice::block;
  Pusher pusher(*filter, policy);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  const std::string url = std::string("http://") + TestNetwork::serverAddress + ":" +
                          std::to_string(httpPort) + "/1000";
  const std::vector<std::string> fetch = {"curl", "-s", "-o", "/dev/null", "--max-time", "10", url};
  const std::vector<std::string> connect = {
      "bash", "-c", std::string("exec 3<>/dev/tcp/") + TestNetwork::serverAddress + "/" + std::to_string(httpPort)};
  // curl exits with 7 when it cannot connect; bash's redirection fails with 1.
  EXPECT_EQ(runInGroup(scope, network_->client(), fetch), 7) << filter->log();
  EXPECT_EQ(runInGroup(scope, network_->client(), connect), 1) << filter->log();
  EXPECT_EQ(filter->push(policy).blocked, std::vector<std::string>{"org.example.Viewer"});
  // The same programs outside the unit are themselves, and not blocked.
  EXPECT_EQ(testing::runProgram(TestNetwork::inside(network_->client(), fetch)), 0) << filter->log();
  EXPECT_EQ(testing::runProgram(TestNetwork::inside(network_->client(), connect)), 0) << filter->log();
}

TEST_F(NetfilterHostTest, BlockedApplicationFailsAtOnceAndAllowedOneRunsAtFullSpeed) {
  auto filter = startFilter();
  {
    Pusher pusher(*filter, policyWith(AppChoice::block));
    filter->push(policyWith(AppChoice::block));  // answered: the policy is in force
    // Refused (a reset), not timed out: the error shows it failed at once.
    Download blocked = download(network_->client(), 1'000'000, 10);
    EXPECT_EQ(blocked.connectError, ECONNREFUSED) << std::strerror(blocked.connectError)
        << firewallRules(network_->client(), scratch_.path()) << filter->log();
    FilterStatus status = filter->push(policyWith(AppChoice::block));
    EXPECT_EQ(status.blocked, std::vector<std::string>{ownAppID()});
  }
  Pusher pusher(*filter, policyWith(AppChoice::allow));
  filter->push(policyWith(AppChoice::allow));  // answered: the policy is in force
  Download allowed = download(network_->client(), 5'000'000);
  ASSERT_EQ(allowed.connectError, 0);
  EXPECT_EQ(allowed.body, 5'000'000u);
  // Well above the slow rate, which a metered download never beats: an allowed
  // application is never metered.
  EXPECT_GT(allowed.rateAfterBurst(), 2.0 * slowRate);
  RecordProperty("allowedRate", std::to_string(allowed.rateAfterBurst()));
  EXPECT_TRUE(filter->push(policyWith(AppChoice::allow)).slowed.empty());
}

// A block of proc:curl is the companion user's rule for its own curl: another login
// user's curl is that user's application and runs on.
TEST_F(NetfilterHostTest, ABlockOfAProgramLeavesTheSameProgramOfAnotherUserAlone) {
  const passwd* other = ::getpwnam("vantry-other");
  if (other == nullptr) GTEST_SKIP() << "the user vantry-other is missing (scripts/test.sh creates it)";
  auto filter = startFilter(::geteuid());
  FilterPolicy policy = slowPolicy();
  policy.choices["proc:curl"] = AppChoice::block;
  Pusher pusher(*filter, policy);
  filter->push(policy);  // answered: the policy is in force
  const std::string url = std::string("http://") + TestNetwork::serverAddress + ":" + std::to_string(httpPort) + "/100000";
  auto curlAs = [&](std::optional<uid_t> uid) {
    std::vector<std::string> command;
    if (uid) {
      command = {"setpriv", "--reuid=" + std::to_string(*uid), "--regid=" + std::to_string(*uid), "--clear-groups"};
    }
    command.insert(command.end(), {"curl", "-s", "-o", "/dev/null", "--max-time", "30", url});
    return testing::runProgram(TestNetwork::inside(network_->client(), command));
  };
  EXPECT_EQ(curlAs(other->pw_uid), 0) << "another user's curl was blocked\n" << filter->log();
  EXPECT_NE(curlAs(std::nullopt), 0) << "the companion user's own curl ran\n" << filter->log();
  const FilterStatus status = filter->push(policy);
  EXPECT_EQ(status.blocked, std::vector<std::string>{"proc:curl"});
}

TEST_F(NetfilterHostTest, BlockedApplicationsUdpIsRefusedAndAllowedUdpEchoes) {
  UdpEcho echo(network_->server());
  auto filter = startFilter();
  filter->push(policyWith(AppChoice::block));
  // The rules answer with "administratively prohibited", which a connected socket reads
  // as an unreachable host (a dropped datagram would be a receive time-out instead).
  EXPECT_EQ(udpRoundTrip(network_->client()), EHOSTUNREACH);
  EXPECT_EQ(filter->push(policyWith(AppChoice::block)).blocked, std::vector<std::string>{ownAppID()});
  filter->push(policyWith(AppChoice::allow));
  EXPECT_EQ(udpRoundTrip(network_->client()), 0);
}

TEST_F(NetfilterHostTest, BlocksAndSlowsOverIPv6) {
  auto filter = startFilter();
  filter->push(policyWith(AppChoice::block));
  Download blocked = download(network_->client(), 1'000'000, 10, TestNetwork::serverAddress6);
  EXPECT_EQ(blocked.connectError, ECONNREFUSED) << std::strerror(blocked.connectError);
  filter->push(slowPolicy());
  Download slowed = download(network_->client(), 2'000'000, 60, TestNetwork::serverAddress6);
  ASSERT_EQ(slowed.body, 2'000'000u) << filter->log();
  EXPECT_LT(slowed.meteredRateAfterBurst(slowRate), slowRate * 1.10) << filter->log();
  EXPECT_GT(slowed.meteredRateAfterBurst(slowRate), slowRate * 0.5) << filter->log();
  RecordProperty("rateAfterBurst6", std::to_string(slowed.rateAfterBurst()));
  EXPECT_EQ(filter->push(slowPolicy()).slowed, std::vector<std::string>{ownAppID()});
}

TEST_F(NetfilterHostTest, BlockingAnApplicationResetsItsDownloadInProgress) {
  auto filter = startFilter();
  filter->push(slowPolicy());
  std::atomic<std::uint64_t> received{0};
  auto running = std::async(std::launch::async, [&] {
    return download(network_->client(), 20'000'000, 60, TestNetwork::serverAddress, &received);
  });
  // Block once the download is past its burst and being slowed (a minute at most).
  const auto limit = Clock::now() + std::chrono::seconds(60);
  while (received < burstBytes && Clock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GE(received.load(), burstBytes) << filter->log();
  auto blockedAt = Clock::now();
  filter->push(policyWith(AppChoice::block));
  Download result = running.get();
  EXPECT_LT(result.body, 20'000'000u);
  // Aborted locally, or reset by the rules: either way the application hears of it.
  EXPECT_THAT(result.readError, ::testing::AnyOf(ECONNABORTED, ECONNRESET))
      << std::strerror(result.readError);
  // Ended by the reset long before the slowed download or its time-out could end it.
  EXPECT_LT(secondsSince(blockedAt), 30.0);
  EXPECT_EQ(filter->push(policyWith(AppChoice::block)).blocked, std::vector<std::string>{ownAppID()});
}

TEST_F(NetfilterHostTest, DownloadReturnsToFullSpeedWhenThePolicyGoesStale) {
  auto filter = startFilter();
  filter->push(slowPolicy());
  auto pushed = Clock::now();
  Download result = download(network_->client(), 10'000'000, 50);
  double offset = secondsSince(pushed) - result.total;  // the request started this late
  ASSERT_EQ(result.body, 10'000'000u) << filter->log();
  // Slowed while the policy is fresh...
  double freshUntil = 28 - offset;
  EXPECT_LT(result.bytesAt(freshUntil), burstBytes + (freshUntil + 1) * slowRate * 1.1);
  // ...and released once it goes stale at 30 s: still slowed, the last 3,000,000 bytes
  // alone would take 15 s more, so ending by 40 s shows the release.
  EXPECT_LT(result.total + offset, 40.0);
  RecordProperty("releasedAfter", std::to_string(result.total + offset));
}

// A download opened from inside the client namespace and read from the test's own
// thread (a socket stays in the namespace it was made in), a step at a time, so that it
// stays open across changes of policy. Its receive buffer is small, so that little of
// what follows a step can pass the filter before the next one.
class OpenDownload {
 public:
  OpenDownload(const std::string& clientNamespace, std::uint64_t size) {
    std::thread([&] {
      TestNetwork::enter(clientNamespace);
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int buffer = 64 * 1024;
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
      sockaddr_storage address = socketAddress(TestNetwork::serverAddress, httpPort);
      if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(sockaddr_in)) != 0) {
        ::close(fd_);
        fd_ = -1;
      }
    }).join();
    std::string request = "GET /" + std::to_string(size) + " HTTP/1.1\r\nHost: test\r\n\r\n";
    if (fd_ >= 0) ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
  }
  ~OpenDownload() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenDownload(const OpenDownload&) = delete;
  OpenDownload& operator=(const OpenDownload&) = delete;

  // Reads `bytes` more; false when the connection failed or 20 s passed first.
  bool read(std::uint64_t bytes) {
    auto start = Clock::now();
    while (bytes > 0 && secondsSince(start) < 20) {
      std::uint64_t n = receive(bytes);
      if (n == 0 && failed_) return false;
      bytes -= std::min(bytes, n);
    }
    return bytes == 0;
  }
  // Reads as fast as the data comes for `seconds`; the bytes read.
  std::uint64_t readFor(double seconds) {
    std::uint64_t total = 0;
    auto start = Clock::now();
    while (secondsSince(start) < seconds && !failed_) total += receive(1u << 20);
    return total;
  }

 private:
  std::uint64_t receive(std::uint64_t most) {
    if (fd_ < 0) {
      failed_ = true;
      return 0;
    }
    pollfd poller{fd_, POLLIN, 0};
    if (::poll(&poller, 1, 100) <= 0) return 0;
    char chunk[16 * 1024];
    ssize_t n = ::recv(fd_, chunk, static_cast<std::size_t>(std::min<std::uint64_t>(most, sizeof chunk)), 0);
    if (n <= 0) {
      failed_ = true;
      return 0;
    }
    return static_cast<std::uint64_t>(n);
  }

  int fd_ = -1;
  bool failed_ = false;
};

// Waits until the filter's log holds `text` `count` times; false after 10 s.
bool waitForLog(const FilterProcess& filter, const std::string& text, std::size_t count = 1) {
  auto start = Clock::now();
  while (occurrences(filter.log(), text) < count) {
    if (secondsSince(start) > 10) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

constexpr const char* rejudgedLine = "flows released earlier are judged again";

// What a slowed flow may receive in 5 s: the burst, the rate, and a little that was in
// flight; a released one takes megabytes in that time.
constexpr std::uint64_t slowedWithinFive = burstBytes + 5 * slowRate * 13 / 10 + 200'000;

TEST_F(NetfilterHostTest, ADownloadStartedBeforeLimitsWereOnIsSlowedOnceTheyAre) {
  auto filter = startFilter();
  // An unlimited network: inactive policies, pushed as usual, change no rule.
  filter->push(FilterPolicy::inactive());
  OpenDownload download(network_->client(), 100'000'000);
  ASSERT_TRUE(download.read(2'000'000)) << filter->log();
  filter->push(FilterPolicy::inactive());
  EXPECT_EQ(occurrences(filter->log(), rejudgedLine), 0u) << filter->log();

  Pusher pusher(*filter, slowPolicy());
  ASSERT_TRUE(waitForLog(*filter, rejudgedLine)) << filter->log();
  const std::uint64_t within = download.readFor(5);
  EXPECT_LT(within, slowedWithinFive) << filter->log();
  EXPECT_GT(within, burstBytes / 2);
  EXPECT_EQ(filter->push(slowPolicy()).slowed, std::vector<std::string>{ownAppID()});
}

TEST_F(NetfilterHostTest, ADownloadOpenWhileTheFilterRestartedIsSlowedAgainByTheNewRun) {
  auto filter = startFilter();
  filter->push(slowPolicy());
  OpenDownload download(network_->client(), 100'000'000);
  ASSERT_TRUE(download.read(200'000)) << filter->log();
  filter->kill(SIGKILL);
  filter = startFilter();
  // Before its first policy the new run lets the flow's packets go for good...
  ASSERT_TRUE(download.read(2'000'000)) << filter->log();
  // ...and its first active policy has them judged again.
  Pusher pusher(*filter, slowPolicy());
  ASSERT_TRUE(waitForLog(*filter, rejudgedLine)) << filter->log();
  EXPECT_LT(download.readFor(5), slowedWithinFive) << filter->log();
  EXPECT_EQ(filter->push(slowPolicy()).slowed, std::vector<std::string>{ownAppID()});
}

TEST_F(NetfilterHostTest, KilledFilterLeavesTrafficFlowingAndCleanStopRemovesEveryRule) {
  auto filter = startFilter();
  filter->push(slowPolicy());
  filter->kill(SIGKILL);
  // The rules outlive the process; the queues' bypass lets their traffic through.
  EXPECT_NE(firewallRules(network_->client(), scratch_.path()).find("NFQUEUE"), std::string::npos);
  Download afterKill = download(network_->client(), 5'000'000, 60);
  EXPECT_EQ(afterKill.body, 5'000'000u);
  // Slowed, the 4,000,000 bytes after the burst would take 20 s.
  EXPECT_LT(afterKill.total, 10.0);

  // A new run removes the leftovers instead of stacking a second set.
  filter = startFilter();
  std::string rules = firewallRules(network_->client(), scratch_.path());
  EXPECT_EQ(occurrences(rules, "-A OUTPUT ! -o lo -j VANTRY"), 2u) << rules;  // IPv4 and IPv6
  EXPECT_EQ(occurrences(rules, "-A OUTPUT -j VANTRY"), 2u) << rules;
  EXPECT_EQ(filter->kill(SIGTERM), 0) << filter->log();
  rules = firewallRules(network_->client(), scratch_.path());
  EXPECT_EQ(rules.find("VANTRY"), std::string::npos) << rules;
  EXPECT_EQ(rules.find("vantry"), std::string::npos) << rules;
}

// Regression: a second filter on the same folder could not get the queues, served the
// channel anyway and removed the first one's socket on exit, leaving its rules unreachable.
TEST_F(NetfilterHostTest, SecondFilterOnTheSameFolderStopsAndLeavesTheFirstAlone) {
  auto filter = startFilter();
  filter->push(policyWith(AppChoice::block));
  ASSERT_EQ(download(network_->client(), 1'000'000, 10).connectError, ECONNREFUSED) << filter->log();
  const std::string rulesBefore = rulesWithoutCounters(firewallRules(network_->client(), scratch_.path()));

  FilterProcess second(network_->client(), scratch_.path(), ++runs_);
  auto code = second.exitWithin(20);
  ASSERT_TRUE(code.has_value()) << "the second filter keeps running: " << second.log();
  EXPECT_NE(*code, 0);
  EXPECT_NE(second.log().find("another VantryFilter is already running with the control folder"), std::string::npos)
      << second.log();

  EXPECT_EQ(rulesWithoutCounters(firewallRules(network_->client(), scratch_.path())), rulesBefore);
  EXPECT_TRUE(std::filesystem::exists(filter->socketPath()));
  EXPECT_EQ(filter->push(policyWith(AppChoice::block)).blocked, std::vector<std::string>{ownAppID()})
      << "the first filter is still reached";
  Download blocked = download(network_->client(), 1'000'000, 10);
  EXPECT_EQ(blocked.connectError, ECONNREFUSED) << std::strerror(blocked.connectError);
}

// What a second companion (a fresh run of this trusted program) met when it pushed.
enum class SecondCompanion { refusedNamingThisProcess = 10, applied = 11, other = 12 };

// The second companion is this test program started again to run only the test below,
// not a fork: a forked child of a process with other threads may find a lock of the
// allocator held forever.
SecondCompanion pushAsSecondCompanion(const std::filesystem::path& socket, const FilterPolicy& policy) {
  ::setenv("VANTRY_SECOND_COMPANION_SOCKET", socket.c_str(), 1);
  ::setenv("VANTRY_SECOND_COMPANION_POLICY", policy.toJSON().c_str(), 1);
  ::setenv("VANTRY_SECOND_COMPANION_HOLDER", std::to_string(::getpid()).c_str(), 1);
  const int status = testing::runProgram({std::filesystem::read_symlink("/proc/self/exe").string(),
                                          "--gtest_also_run_disabled_tests",
                                          "--gtest_filter=SecondCompanionRun.DISABLED_PushesTheGivenPolicy"});
  return static_cast<SecondCompanion>(status);
}

TEST(SecondCompanionRun, DISABLED_PushesTheGivenPolicy) {
  const char* socket = std::getenv("VANTRY_SECOND_COMPANION_SOCKET");
  const char* policyText = std::getenv("VANTRY_SECOND_COMPANION_POLICY");
  const char* holderText = std::getenv("VANTRY_SECOND_COMPANION_HOLDER");
  if (socket == nullptr || policyText == nullptr || holderText == nullptr) GTEST_SKIP() << "run by another test";
  auto policy = FilterPolicy::fromJSON(policyText);
  if (!std::holds_alternative<FilterPolicy>(policy)) ::_exit(static_cast<int>(SecondCompanion::other));
  auto reply = ControlClient(socket, 5).push(std::get<FilterPolicy>(policy));
  if (auto* owner = std::get_if<PolicyHolder>(&reply)) {
    ::_exit(static_cast<int>(owner->pid == std::stoi(holderText) && owner->uid == ::getuid()
                                 ? SecondCompanion::refusedNamingThisProcess
                                 : SecondCompanion::other));
  }
  ::_exit(static_cast<int>(std::holds_alternative<FilterStatus>(reply) ? SecondCompanion::applied
                                                                       : SecondCompanion::other));
}

// Regression: two companions pushing in turn made a blocked download fail and pass in
// turn every few seconds.
TEST_F(NetfilterHostTest, SecondCompanionIsRefusedAndTheBlockedFlowStaysBlocked) {
  auto filter = startFilter();
  Pusher pusher(*filter, policyWith(AppChoice::block));
  filter->push(policyWith(AppChoice::block));
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    EXPECT_EQ(pushAsSecondCompanion(filter->socketPath(), policyWith(AppChoice::allow)),
              SecondCompanion::refusedNamingThisProcess);
    Download blocked = download(network_->client(), 1'000'000, 10);
    EXPECT_EQ(blocked.connectError, ECONNREFUSED) << std::strerror(blocked.connectError) << filter->log();
  }
  EXPECT_EQ(filter->push(policyWith(AppChoice::block)).blocked, std::vector<std::string>{ownAppID()});
}

// The host inside this test process, for what only its counters and log show. Every
// call that runs rule commands is made from a thread inside the client namespace, so
// nothing ever touches the machine's own firewall. The process origins are made on the
// calling thread, outside that namespace, where the kernel's process events reach them.
// The downloads come from this process too, so its own flows are judged.
class InProcessFilter {
 public:
  InProcessFilter(const std::string& ns, NetfilterFlowHost::Options options,
                  std::optional<UserScope> users = std::nullopt)
      : ns_(ns), log_(std::make_shared<spdlog::logger>(
                     "filter", std::make_shared<spdlog::sinks::ostream_sink_mt>(logText_))),
        describer_(std::make_shared<SystemProcessInfoSource>(), users, LinuxFlowDescriber::OwnFlows::judged) {
    options.origins = origins_;
    inside([&] {
      host_ = std::make_unique<NetfilterFlowHost>(options, uptime_, log_);
      started_ = host_->startSystemExtensionMode(
          [this] { return std::make_shared<FilterProvider>(engine_, describer_, log_); });
    });
    // As the filter process does: released connections are judged again when a policy
    // starts acting or changes what they would get.
    engine_.setActivationHandler([this] { host_->policyBecameActive(); });
  }
  ~InProcessFilter() {
    inside([&] { host_.reset(); });
    queue_.stop();
  }

  bool started() const { return started_; }
  bool followsEvents() const { return origins_->followsEvents(); }
  FilterStatus apply(const FilterPolicy& policy) { return engine_.apply(policy); }
  NetfilterFlowHost::Counters counters() const { return host_->counters(); }
  std::string log() const { return logText_.str(); }
  double now() const { return uptime_.now(); }
  std::optional<SlowBucket> bucket(const std::string& appID) {
    return engine_.withState(
        [&](FilterEngine::State& state) { return state.flows.gate().bucket(appID); });
  }

 private:
  template <class Work>
  void inside(Work&& work) {
    std::thread([&] {
      TestNetwork::enter(ns_);
      work();
    }).join();
  }

  std::string ns_;
  std::ostringstream logText_;
  std::shared_ptr<spdlog::logger> log_;
  SystemUptime uptime_;
  AsioSerialQueue queue_{"com.harrowfen.vantry.filter.resume"};
  FilterEngine engine_{uptime_, queue_};
  std::shared_ptr<ProcessOrigins> origins_ = ProcessOrigins::ofThisMachine();
  LinuxFlowDescriber describer_;
  std::unique_ptr<NetfilterFlowHost> host_;
  bool started_ = false;
};

// What the identity-change helper tells by its exit status.
enum IdentityChange : int { firstRefused = 1, secondConnected = 2 };

// Run by the test below, as root inside the client namespace: connects to the server,
// then drops root to nobody ("uid") or executes bash in its place ("exec") and connects
// again from the same process. Its exit status has a bit for each outcome.
TEST(IdentityChangeRun, DISABLED_ConnectsChangesAndConnectsAgain) {
  const char* change = std::getenv("VANTRY_IDENTITY_CHANGE");
  if (change == nullptr) GTEST_SKIP() << "run by another test";
  const auto connectOnce = [] {
    sockaddr_storage address = socketAddress(TestNetwork::serverAddress, httpPort);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(sockaddr_in)) == 0;
    ::close(fd);
    return connected;
  };
  const int first = connectOnce() ? 0 : firstRefused;
  if (std::string(change) == "exec") {
    const std::string script = std::string("exec 3<>/dev/tcp/") + TestNetwork::serverAddress + "/" +
                               std::to_string(httpPort) + "; exit $(( $0 + " + std::to_string(secondConnected) + " ))";
    const std::string firstText = std::to_string(first);
    ::execl("/bin/bash", "bash", "-c", script.c_str(), firstText.c_str(), static_cast<char*>(nullptr));
    ::_exit(100);
  }
  if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
  ::_exit(first | (connectOnce() ? secondConnected : 0));
}

// A blocked program that changes user or executable is judged as its new self on its next
// connection from the same process: its kept identity goes with the kernel's event.
TEST_F(NetfilterHostTest, AProgramThatChangesUserOrExecutableIsJudgedAsItsNewSelf) {
  // nobody counts as a login user here, so that its programs are an application of their own.
  InProcessFilter filter(network_->client(), NetfilterFlowHost::Options{}, UserScope{0, 1000, 65534});
  ASSERT_TRUE(filter.started()) << filter.log();
  if (!filter.followsEvents()) GTEST_SKIP() << "no process events here\n" << filter.log();
  filter.apply(policyWith(AppChoice::block));
  for (const char* change : {"uid", "exec"}) {
    SCOPED_TRACE(change);
    ::setenv("VANTRY_IDENTITY_CHANGE", change, 1);
    const int status = testing::runProgram(TestNetwork::inside(
        network_->client(), {ownExecutable(), "--gtest_also_run_disabled_tests",
                             "--gtest_filter=IdentityChangeRun.DISABLED_ConnectsChangesAndConnectsAgain"}));
    EXPECT_EQ(status, firstRefused | secondConnected) << filter.log();
  }
  ::unsetenv("VANTRY_IDENTITY_CHANGE");
}

// The limits on held packets, by count and by bytes (a segmentation offload packet
// carries up to 64 KiB, so a few of them weigh as much as many wire-sized ones).
TEST_F(NetfilterHostTest, HoldLimitsDropAndReportPacketsButTheFlowStillCompletesSlowed) {
  struct Limits {
    const char* name;
    std::size_t perFlow;
    std::size_t total;
    std::size_t bytes;
  };
  const NetfilterFlowHost::Options defaults;
  const Limits cases[] = {
      {"packets", 4, 8, defaults.heldBytesTotal},
      {"bytes", defaults.heldPerFlow, defaults.heldTotal, 100'000},
  };
  for (const Limits& limits : cases) {
    SCOPED_TRACE(limits.name);
    NetfilterFlowHost::Options options;
    options.heldPerFlow = limits.perFlow;
    options.heldTotal = limits.total;
    options.heldBytesTotal = limits.bytes;
    InProcessFilter filter(network_->client(), options);
    ASSERT_TRUE(filter.started()) << filter.log();
    filter.apply(slowPolicy());
    Download result = download(network_->client(), 3'000'000, 30);
    EXPECT_EQ(result.body, 3'000'000u) << filter.log();
    // The sender's retransmissions make up for the dropped packets; the rate stays capped
    // (less what the bucket refilled while the burst was arriving).
    EXPECT_LT(result.meteredRateAfterBurst(slowRate), slowRate * 1.1);
    NetfilterFlowHost::Counters counters = filter.counters();
    EXPECT_GT(counters.held, 0u);
    EXPECT_GT(counters.overflowDrops, 0u);
    EXPECT_EQ(counters.lostMessages, 0u);
    EXPECT_NE(filter.log().find("hold limits reached"), std::string::npos);
    EXPECT_EQ(filter.apply(slowPolicy()).slowed, std::vector<std::string>{ownAppID()});
  }
}

// The sender's segmentation offload packets reach the filter whole (up to 64 KiB, far
// more than one piece of 16,384 bytes) and each is judged piece by piece to its end:
// the application's bucket is charged every payload byte of the download, once, also
// for the packets let go together by a batch verdict.
TEST_F(NetfilterHostTest, ADownloadInLargeSegmentsIsChargedEveryPayloadByteOnce) {
  InProcessFilter filter(network_->client(), NetfilterFlowHost::Options{});
  ASSERT_TRUE(filter.started()) << filter.log();
  FilterPolicy policy = slowPolicy();
  policy.burstBytes = 1'000'000'000'000;  // never in debt: nothing is held
  policy.slowBytesPerSecond = 1;          // and nothing worth counting is refilled
  filter.apply(policy);
  constexpr std::uint64_t size = 20'000'000;
  Download result = download(network_->client(), size, 30);
  ASSERT_EQ(result.body, size) << filter.log();
  std::optional<SlowBucket> bucket = filter.bucket(ownAppID());
  ASSERT_TRUE(bucket.has_value()) << filter.log();
  const double charged = static_cast<double>(bucket->capacity) - bucket->level;
  // The body, plus the request and the response's header (under 200 bytes), plus at
  // most a few bytes of refill over the download.
  EXPECT_GE(charged, static_cast<double>(size));
  EXPECT_LE(charged, static_cast<double>(size) + 200 + result.total + 2);
  // Fewer packets than wire-sized segments of the body alone would have been: the
  // queue hands over the large ones as they are, and lets runs of them go with one
  // batch verdict.
  const NetfilterFlowHost::Counters counters = filter.counters();
  EXPECT_LT(counters.packets, size / 1448) << filter.log();
  EXPECT_GT(counters.batchVerdicts, 0u);
  EXPECT_EQ(counters.slowedConnections, 0u);
}

// What a bucket was charged between two readings of it, neither of them full: the level
// it lost plus what it refilled in between.
double chargedBetween(const SlowBucket& before, const SlowBucket& after) {
  return before.level - after.level +
         static_cast<double>(after.refillPerSecond) * (after.updated - before.updated);
}

// A slowed download moves in wire-sized pieces once it is first held (its large segments
// go round once more, cut), whether or not the hold limits drop some of its packets: its
// bucket is charged every payload byte exactly once, so it neither beats its rate nor is
// slowed below it by bytes counted twice.
TEST_F(NetfilterHostTest, ASlowedDownloadIsCutToWireSizeAndChargedEveryByteOnce) {
  struct Case {
    const char* name;
    std::size_t perFlow;
    std::size_t total;
  };
  const NetfilterFlowHost::Options defaults;
  const Case cases[] = {
      {"default hold limits", defaults.heldPerFlow, defaults.heldTotal},
      {"packets dropped at the hold limits", 4, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NetfilterFlowHost::Options options;
    options.heldPerFlow = c.perFlow;
    options.heldTotal = c.total;
    InProcessFilter filter(network_->client(), options);
    ASSERT_TRUE(filter.started()) << filter.log();
    FilterPolicy policy = slowPolicy();
    policy.burstBytes = 300'000;
    filter.apply(policy);
    // A first download spends the burst and leaves the bucket about empty: it would need
    // 1.5 s to fill up (and lose count) before the measured download's first piece. What
    // it refills before this reading (more on a loaded machine) is counted by
    // chargedBetween; only a bucket near full could lose count.
    ASSERT_EQ(download(network_->client(), 400'000, 30).body, 400'000u) << filter.log();
    std::optional<SlowBucket> before = filter.bucket(ownAppID());
    ASSERT_TRUE(before.has_value());
    ASSERT_LT(before->level, static_cast<double>(before->capacity) / 2);
    constexpr std::uint64_t size = 1'500'000;
    Download result = download(network_->client(), size, 30);
    ASSERT_EQ(result.body, size) << filter.log();
    std::optional<SlowBucket> after = filter.bucket(ownAppID());
    ASSERT_TRUE(after.has_value());
    const double charged = chargedBetween(*before, *after);
    // The body and the request and response headers (under 200 bytes).
    EXPECT_GE(charged, static_cast<double>(size)) << filter.log();
    EXPECT_LE(charged, static_cast<double>(size) + 200) << filter.log();
    const NetfilterFlowHost::Counters counters = filter.counters();
    EXPECT_EQ(counters.slowedConnections, 2u);
    // The measured download came in wire-sized packets.
    EXPECT_GT(counters.cutPackets, size / 1448 / 2);
  }
}

// An allowed application's connection leaves the queues (its packets skip them by a
// connection mark) until a policy changes what it would get: blocking the application
// then resets its download in progress.
TEST_F(NetfilterHostTest, AnAllowedDownloadSkipsTheQueuesUntilBlockingResetsIt) {
  InProcessFilter filter(network_->client(), NetfilterFlowHost::Options{});
  ASSERT_TRUE(filter.started()) << filter.log();
  filter.apply(policyWith(AppChoice::allow));
  std::atomic<std::uint64_t> received{0};
  constexpr std::uint64_t size = 40'000'000'000;  // far more than arrives before the block
  auto running = std::async(std::launch::async, [&] {
    return download(network_->client(), size, 60, TestNetwork::serverAddress, &received);
  });
  const auto limit = Clock::now() + std::chrono::seconds(60);  // an outer limit
  while (received < 200'000'000 && Clock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GE(received.load(), 200'000'000u) << filter.log();
  // The handshake and the request at most, against thousands of large segments since.
  EXPECT_LT(filter.counters().packets, 20u) << filter.log();
  EXPECT_FALSE(filter.bucket(ownAppID()).has_value());

  filter.apply(policyWith(AppChoice::block));
  Download result = running.get();
  EXPECT_LT(result.body, size);
  EXPECT_THAT(result.readError, ::testing::AnyOf(ECONNABORTED, ECONNRESET))
      << std::strerror(result.readError) << filter.log();
  EXPECT_EQ(filter.apply(policyWith(AppChoice::block)).blocked, std::vector<std::string>{ownAppID()});
}

// A download by a program of its own (curl or wget) inside the client namespace: how long
// it took from start to exit.
struct ToolDownload {
  pid_t pid = -1;
  Clock::time_point start;
  std::uint64_t size = 0;
};

ToolDownload startToolDownload(const std::string& ns, const std::string& tool, std::uint64_t size) {
  const std::string url = std::string("http://") + TestNetwork::serverAddress + ":" + std::to_string(httpPort) +
                          "/" + std::to_string(size);
  std::vector<std::string> command = tool == "curl"
      ? std::vector<std::string>{"curl", "-s", "-o", "/dev/null", "--max-time", "60", url}
      : std::vector<std::string>{"wget", "-q", "-O", "/dev/null", "--timeout=60", url};
  return ToolDownload{testing::spawnProgram(TestNetwork::inside(ns, command)), Clock::now(), size};
}

// The download's rate after its burst: what came after the burst over the whole time (the
// burst itself arrives within milliseconds on the veth pair).
double rateAfter(const ToolDownload& download, std::uint64_t burst, int& exitCode) {
  exitCode = testing::waitProgram(download.pid);
  return static_cast<double>(download.size - burst) / secondsSince(download.start);
}

TEST_F(NetfilterHostTest, OnANetworkTheUserMarkedEachApplicationIsSlowedToItsOwnRate) {
  // The user marked the connection "Phone" as limited; on it curl has a rule of its own
  // with its own rate and burst; wget has no rule and gets the global figures.
  Config config;
  config.slowBurstBytes = burstBytes;
  config.slowBytesPerSecond = slowRate;
  config.networkMarks.mark("Phone", NetworkMark::limited);
  AppRule curlOnPhone;
  curlOnPhone.slowBytesPerSecond = 100'000;
  curlOnPhone.slowBurstBytes = 500'000;
  config.networkRules["Phone"]["proc:curl"] = curlOnPhone;

  RestrictionState state(true);
  state.setNetworkMarks(config.networkMarks);
  const NetworkCondition phone{true, false, false, {.wifiName = {}, .connectionName = "Phone", .connectionUUID = "e2f1"}};
  state.update(phone, Date(1000));
  ASSERT_EQ(state.reason(), RestrictionReason::userMarked);
  const auto policyOn = [&](const NetworkCondition& condition) {
    return makeFilterPolicy(config.forNetwork(condition.identity.names()), state.isEnforcing(), {}, std::nullopt,
                            std::nullopt, std::nullopt);
  };

  auto filter = startFilter();
  {
    Pusher pusher(*filter, policyOn(phone));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // About eight seconds each after the burst.
    ToolDownload curl = startToolDownload(network_->client(), "curl", 500'000 + 8 * 100'000);
    ToolDownload wget = startToolDownload(network_->client(), "wget", burstBytes + 8 * slowRate);
    int curlExit = -1, wgetExit = -1;
    const double curlRate = rateAfter(curl, 500'000, curlExit);
    const double wgetRate = rateAfter(wget, burstBytes, wgetExit);
    ASSERT_EQ(curlExit, 0) << filter->log();
    ASSERT_EQ(wgetExit, 0) << filter->log();
    EXPECT_NEAR(curlRate, 100'000, 100'000 * 0.10) << "curl's own rate";
    EXPECT_NEAR(wgetRate, slowRate, slowRate * 0.10) << "wget at the global rate";
    RecordProperty("curlOwnRate", std::to_string(curlRate));
    RecordProperty("wgetGlobalRate", std::to_string(wgetRate));
    EXPECT_THAT(filter->push(policyOn(phone)).slowed, ::testing::ElementsAre("proc:curl", "proc:wget"));
  }

  // Another limited network: the rule for Phone does nothing there, curl is back at the
  // global figures.
  const NetworkCondition satellite{true, true, false, {.wifiName = "Satellite", .connectionName = {}, .connectionUUID = {}}};
  state.update(satellite, Date(1010));
  ASSERT_TRUE(state.isEnforcing());
  const FilterPolicy onSatellite = policyOn(satellite);
  EXPECT_TRUE(onSatellite.rates.empty());
  Pusher pusher(*filter, onSatellite);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ToolDownload curl = startToolDownload(network_->client(), "curl", burstBytes + 4 * slowRate);
  int curlExit = -1;
  const double curlRate = rateAfter(curl, burstBytes, curlExit);
  ASSERT_EQ(curlExit, 0) << filter->log();
  EXPECT_NEAR(curlRate, slowRate, slowRate * 0.10) << "curl at the global rate off Phone";
}

// An application that uploads and downloads at once, with an upload rate of its own set
// apart from the download rate: the server receives the upload at the upload rate, and
// the download arrives at the download rate, neither one taking from the other's bucket.
TEST_F(NetfilterHostTest, AnUploadIsSlowedToItsOwnRateWhileADownloadKeepsItsRate) {
  constexpr std::uint64_t uploadRate = 100'000;
  FilterPolicy policy = slowPolicy();
  policy.uploadBytesPerSecond = uploadRate;
  auto filter = startFilter();
  Pusher pusher(*filter, policy);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  // About eight seconds each after its burst.
  auto sending = std::async(std::launch::async, [&] { return upload(network_->client(), burstBytes + 8 * uploadRate); });
  Download downloaded = download(network_->client(), burstBytes + 8 * slowRate);
  ASSERT_TRUE(sending.get()) << filter->log();
  const std::optional<Received> received = server_->upload(0);
  ASSERT_TRUE(received) << filter->log();
  ASSERT_EQ(downloaded.body, burstBytes + 8 * slowRate) << filter->log();

  const double uploaded = received->meteredRateAfterBurst(burstBytes, uploadRate);
  EXPECT_NEAR(uploaded, uploadRate, uploadRate * 0.10) << "the upload at its own rate\n" << filter->log();
  EXPECT_NEAR(downloaded.meteredRateAfterBurst(slowRate), slowRate, slowRate * 0.10)
      << "the download at its rate\n" << filter->log();
  RecordProperty("uploadRate", std::to_string(uploaded));
  RecordProperty("downloadRate", std::to_string(downloaded.meteredRateAfterBurst(slowRate)));
  EXPECT_EQ(filter->push(policy).slowed, std::vector<std::string>{ownAppID()});
}

// The same upload under a policy without an upload rate, as an older companion sends it:
// the one rate meters both directions.
TEST_F(NetfilterHostTest, WithoutAnUploadRateAnUploadIsSlowedToTheOneRate) {
  auto filter = startFilter();
  Pusher pusher(*filter, slowPolicy());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(upload(network_->client(), burstBytes + 6 * slowRate)) << filter->log();
  const std::optional<Received> received = server_->upload(0);
  ASSERT_TRUE(received) << filter->log();
  EXPECT_NEAR(received->meteredRateAfterBurst(burstBytes, slowRate), slowRate, slowRate * 0.10) << filter->log();
}

}  // namespace
}  // namespace vantry
