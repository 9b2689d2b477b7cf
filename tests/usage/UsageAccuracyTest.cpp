// Measures what vantry-usage counts against traffic of known size between two network
// namespaces joined by a veth pair, one tool in each namespace. Needs root.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "usage/ConnectWatch.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;

const std::string kTool = VANTRY_BINARY_DIR "/tools/vantry-usage";
const std::string kTraffic = VANTRY_FIXTURES "/traffic.py";

// A child process with its standard output on a pipe; ended (SIGTERM, then collected)
// when released.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // The next line of output; absent at the end of output or after `limit`.
  std::optional<std::string> readLine(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      auto newline = pending_.find('\n');
      if (newline != std::string::npos) {
        std::string line = pending_.substr(0, newline);
        pending_.erase(0, newline + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd fd{out_, POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      ssize_t count = ::read(out_, buffer, sizeof buffer);
      if (count <= 0) return std::nullopt;
      pending_.append(buffer, static_cast<std::size_t>(count));
    }
  }

  // Waits for the process to exit by itself; false after `limit`.
  bool waitExit(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string pending_;
};

void run(const std::string& command) {
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Two namespaces, a (10.213.0.1) and b (10.213.0.2), joined by a veth pair.
class NamespacePair {
 public:
  NamespacePair()
      : a_("vantry-usage-" + std::to_string(::getpid()) + "-a"),
        b_("vantry-usage-" + std::to_string(::getpid()) + "-b") {
    run("ip netns add " + a_);
    run("ip netns add " + b_);
    run("ip -n " + a_ + " link add veth0 type veth peer name veth1 netns " + b_);
    run("ip -n " + a_ + " addr add 10.213.0.1/24 dev veth0");
    run("ip -n " + b_ + " addr add 10.213.0.2/24 dev veth1");
    for (const std::string& ns : {a_, b_}) {
      run("ip -n " + ns + " link set lo up");
      run("ip -n " + ns + " link set " + (ns == a_ ? "veth0" : "veth1") + " up");
    }
  }
  ~NamespacePair() {
    std::system(("ip netns del " + a_ + " 2>/dev/null").c_str());
    std::system(("ip netns del " + b_ + " 2>/dev/null").c_str());
  }
  const std::string& a() const { return a_; }
  const std::string& b() const { return b_; }

 private:
  std::string a_, b_;
};

struct Bytes {
  std::uint64_t in = 0;
  std::uint64_t out = 0;
};

// vantry-usage running in a namespace, its rows summed per pid by a reader thread.
class ToolRun {
 public:
  explicit ToolRun(const std::string& ns)
      : child_({"ip", "netns", "exec", ns, kTool, "-P", "-L", "0", "-s", "1", "-d", "-x", "-J",
                "bytes_in,bytes_out"}),
        reader_([this] { read(); }) {}
  ~ToolRun() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    reader_.join();
  }

  // Waits until `count` more intervals have been printed.
  bool waitIntervals(int count, std::chrono::milliseconds limit = 60s) {  // an outer limit
    std::unique_lock lock(mutex_);
    int target = headers_ + count;
    return changed_.wait_for(lock, limit, [&] { return headers_ >= target; });
  }

  Bytes totals(pid_t pid) {
    std::lock_guard lock(mutex_);
    return totals_[pid];
  }

 private:
  void read() {
    while (true) {
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
      }
      auto line = child_.readLine(200ms);
      if (!line) continue;
      std::lock_guard lock(mutex_);
      if (*line == ",bytes_in,bytes_out,") {
        ++headers_;
        changed_.notify_all();
        continue;
      }
      // "name.pid,in,out,": the last three fields, the pid after the label's last dot.
      std::string row = line->substr(0, line->size() - 1);
      auto outComma = row.rfind(',');
      auto inComma = row.rfind(',', outComma - 1);
      auto dot = row.rfind('.', inComma);
      pid_t pid = std::stoi(row.substr(dot + 1, inComma - dot - 1));
      totals_[pid].in += std::stoull(row.substr(inComma + 1, outComma - inComma - 1));
      totals_[pid].out += std::stoull(row.substr(outComma + 1));
    }
  }

  Child child_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int headers_ = 0;                 // guarded by mutex_
  std::map<pid_t, Bytes> totals_;   // guarded by mutex_
  bool stopping_ = false;           // guarded by mutex_
  std::thread reader_;
};

std::vector<std::string> inNamespace(const std::string& ns, std::vector<std::string> command) {
  std::vector<std::string> argv = {"ip", "netns", "exec", ns, "python3", kTraffic};
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

double relativeError(std::uint64_t measured, std::uint64_t expected) {
  return std::fabs(double(measured) - double(expected)) / double(expected);
}

class UsageAccuracy : public testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces";
    if (::access(kTool.c_str(), X_OK) != 0) GTEST_SKIP() << "vantry-usage is not built";
    pair_.emplace();
    toolA_.emplace(pair_->a());
    toolB_.emplace(pair_->b());
    // The first interval holds each socket's counts so far; traffic starts after it.
    ASSERT_TRUE(toolA_->waitIntervals(2));
    ASSERT_TRUE(toolB_->waitIntervals(2));
  }

  // Runs a server in b and a client in a; returns their pids and the client's count.
  struct Transfer {
    pid_t server;
    pid_t client;
    std::uint64_t moved;
  };
  Transfer transfer(std::vector<std::string> serverCommand, std::vector<std::string> clientCommand) {
    Child server(inNamespace(pair_->b(), serverCommand));
    EXPECT_EQ(server.readLine(60s), "ready");
    Child client(inNamespace(pair_->a(), clientCommand));
    pid_t clientPid = client.pid();
    auto moved = client.readLine(60s);
    EXPECT_TRUE(moved.has_value());
    EXPECT_TRUE(client.waitExit(60s));
    // Closed sockets are reported by the kernel as they go: let a few intervals pass.
    EXPECT_TRUE(toolA_->waitIntervals(3));
    EXPECT_TRUE(toolB_->waitIntervals(3));
    return {server.pid(), clientPid, moved ? std::stoull(*moved) : 0};
  }

  std::optional<NamespacePair> pair_;
  std::optional<ToolRun> toolA_;
  std::optional<ToolRun> toolB_;
};

TEST_F(UsageAccuracy, ALargeTcpDownloadIsCountedWithinOnePercentOnBothEnds) {
  const std::uint64_t size = 20'000'000;
  Transfer t = transfer({"http-server", "8080"}, {"http-get", "10.213.0.2", "8080", std::to_string(size), "1"});
  ASSERT_EQ(t.moved, size);
  Bytes client = toolA_->totals(t.client);
  Bytes server = toolB_->totals(t.server);
  RecordProperty("client_in", std::to_string(client.in));
  RecordProperty("server_out", std::to_string(server.out));
  std::printf("20 MB download: client in %llu, server out %llu (of %llu)\n",
              (unsigned long long)client.in, (unsigned long long)server.out,
              (unsigned long long)size);
  EXPECT_LE(relativeError(client.in, size), 0.01) << client.in;
  EXPECT_LE(relativeError(server.out, size), 0.01) << server.out;
}

// Connections that last about a millisecond are named by connect() itself where the
// kernel runs the connect watch. Without it they are named from their first packet, and
// an instrumented tool reacts several times slower, which measures the instrumentation.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kInstrumented = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kInstrumented = true;
#else
constexpr bool kInstrumented = false;
#endif
#else
constexpr bool kInstrumented = false;
#endif

TEST_F(UsageAccuracy, ShortTcpRequestsAreCountedWithinTwoPercent) {
  std::string watchError;
  if (kInstrumented && !vantry::usage::ConnectWatch::start(watchError)) {
    GTEST_SKIP() << "without the connect watch, short connections are measured with an uninstrumented build";
  }
  const std::uint64_t size = 100'000, count = 200;
  Transfer t = transfer({"http-server", "8081"},
                        {"http-get", "10.213.0.2", "8081", std::to_string(size), std::to_string(count)});
  ASSERT_EQ(t.moved, size * count);
  Bytes client = toolA_->totals(t.client);
  Bytes server = toolB_->totals(t.server);
  std::printf("200 x 100 KB: client in %llu, server out %llu (of %llu)\n",
              (unsigned long long)client.in, (unsigned long long)server.out,
              (unsigned long long)(size * count));
  EXPECT_LE(relativeError(client.in, size * count), 0.02) << client.in;
  EXPECT_LE(relativeError(server.out, size * count), 0.02) << server.out;
}

TEST_F(UsageAccuracy, AUdpTransferIsCountedWithinTwoPercentOnBothEnds) {
  const std::uint64_t size = 10'000'000;
  Transfer t = transfer({"udp-receive", "9000", std::to_string(size)},
                        {"udp-send", "10.213.0.2", "9000", std::to_string(size)});
  ASSERT_EQ(t.moved, size);
  Bytes sender = toolA_->totals(t.client);
  Bytes receiver = toolB_->totals(t.server);
  std::printf("10 MB UDP: sender out %llu, receiver in %llu (of %llu)\n",
              (unsigned long long)sender.out, (unsigned long long)receiver.in,
              (unsigned long long)size);
  EXPECT_LE(relativeError(sender.out, size), 0.02) << sender.out;
  EXPECT_LE(relativeError(receiver.in, size), 0.02) << receiver.in;
}

}  // namespace
