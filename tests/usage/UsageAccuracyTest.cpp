// Measures what vantry-usage counts against traffic of known size between two network
// namespaces joined by a veth pair, one tool in each namespace. Needs root.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <fstream>
#include <set>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <filesystem>

#include "platform/control/ControlClient.hpp"
#include "filter/FilterNames.hpp"
#include "TempFolder.hpp"
#include "TestCgroup.hpp"
#include "sampling/NettopParser.hpp"
#include "TestNetwork.hpp"
#include "platform/bpf/ConnectWatch.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;

const std::string kTool = VANTRY_BINARY_DIR "/bin/vantry-usage";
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
  // `runAs` (a setpriv command line) runs the tool as another user; `tool` is its path.
  explicit ToolRun(const std::string& ns, std::vector<std::string> runAs = {}, const std::string& tool = kTool)
      : child_(toolCommand(ns, std::move(runAs), tool)), reader_([this] { read(); }) {}
  ~ToolRun() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    reader_.join();
  }

  pid_t pid() const { return child_.pid(); }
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
  // The cgroup path the tool gave this pid's rows; empty when none.
  std::string cgroupOf(pid_t pid) {
    std::lock_guard lock(mutex_);
    return cgroups_[pid];
  }
  // Every name the rows gave this pid.
  std::set<std::string> names(pid_t pid) {
    std::lock_guard lock(mutex_);
    return names_[pid];
  }
  // What every process of the namespace was credited, together.
  Bytes sum() {
    std::lock_guard lock(mutex_);
    Bytes all;
    for (const auto& [pid, bytes] : totals_) {
      all.in += bytes.in;
      all.out += bytes.out;
    }
    return all;
  }

 private:
  static std::vector<std::string> toolCommand(const std::string& ns, std::vector<std::string> runAs,
                                              const std::string& tool) {
    std::vector<std::string> argv = {"ip", "netns", "exec", ns};
    argv.insert(argv.end(), runAs.begin(), runAs.end());
    argv.insert(argv.end(), {tool, "-P", "-L", "0", "-s", "1", "-d", "-x", "-J", "bytes_in,bytes_out"});
    return argv;
  }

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
      if (auto cgroup = vantry::NettopParser::parseCgroupLine(*line)) {
        cgroups_[cgroup->first] = cgroup->second;
        continue;
      }
      // Other line kinds (destinations, receipts) start with a comma; rows never do.
      if (line->starts_with(',')) continue;
      // "name.pid,in,out,": the last three fields, the pid after the label's last dot.
      std::string row = line->substr(0, line->size() - 1);
      auto outComma = row.rfind(',');
      auto inComma = row.rfind(',', outComma - 1);
      auto dot = row.rfind('.', inComma);
      pid_t pid = std::stoi(row.substr(dot + 1, inComma - dot - 1));
      names_[pid].insert(row.substr(0, dot));
      totals_[pid].in += std::stoull(row.substr(inComma + 1, outComma - inComma - 1));
      totals_[pid].out += std::stoull(row.substr(outComma + 1));
    }
  }

  Child child_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int headers_ = 0;                 // guarded by mutex_
  std::map<pid_t, Bytes> totals_;   // guarded by mutex_
  std::map<pid_t, std::set<std::string>> names_;  // guarded by mutex_
  std::map<pid_t, std::string> cgroups_;  // guarded by mutex_
  bool stopping_ = false;           // guarded by mutex_
  std::thread reader_;
};

std::vector<std::string> inNamespace(const std::string& ns, std::vector<std::string> command,
                                     std::vector<std::string> runAs = {}) {
  std::vector<std::string> argv = {"ip", "netns", "exec", ns};
  argv.insert(argv.end(), runAs.begin(), runAs.end());
  // Another user may not be able to reach root's own Python; the system's is for everyone.
  argv.insert(argv.end(), {runAs.empty() ? "python3" : "/usr/bin/python3", kTraffic});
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
    toolA_.emplace(pair_->a(), toolARunAs(), toolAPath());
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
  // The tool in a, its user and its path.
  virtual std::vector<std::string> toolARunAs() const { return {}; }
  virtual std::string toolAPath() const { return kTool; }

  Transfer transfer(std::vector<std::string> serverCommand, std::vector<std::string> clientCommand,
                    std::vector<std::string> clientRunAs = {}) {
    Child server(inNamespace(pair_->b(), serverCommand));
    EXPECT_EQ(server.readLine(60s), "ready");
    Child client(inNamespace(pair_->a(), clientCommand, clientRunAs));
    pid_t clientPid = client.pid();
    auto moved = client.readLine(60s);
    EXPECT_TRUE(moved.has_value());
    EXPECT_TRUE(client.waitExit(60s));
    // Closed sockets are reported by the kernel as they go: let a few intervals pass.
    EXPECT_TRUE(toolA_->waitIntervals(3));
    EXPECT_TRUE(toolB_->waitIntervals(3));
    return {server.pid(), clientPid, moved ? std::stoull(*moved) : 0};
  }

  vantry::TempFolder programs_;  // programs a test makes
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

// The kernel's counters also count each connection's SYN and FIN; what the programs moved
// is counted to the byte, whichever side closes first.
TEST_F(UsageAccuracy, CompletedTcpConnectionsAreCountedToTheBytePayloadOnly) {
  std::string watchError;
  if (!vantry::usage::ConnectWatch::start(watchError)) {
    GTEST_SKIP() << "closed sockets' FINs are told apart by the connect watch: " << watchError;
  }
  const std::uint64_t request = 3000, response = 50'000, count = 20;
  Child server(inNamespace(pair_->b(), {"tcp-server", "8082"}));
  ASSERT_EQ(server.readLine(10s), "ready");
  Child client(inNamespace(pair_->a(), {"tcp-exchange", "10.213.0.2", "8082", std::to_string(request),
                                        std::to_string(response), std::to_string(count)}));
  const pid_t clientPid = client.pid();
  auto moved = client.readLine(60s);
  ASSERT_TRUE(moved.has_value());
  ASSERT_TRUE(client.waitExit(10s));
  const std::uint64_t sent = (16 + request) * count, received = response * count;
  ASSERT_EQ(*moved, std::to_string(sent) + " " + std::to_string(received));
  // The server's sockets close last (LAST_ACK, or TIME_WAIT's end): wait for all of them.
  ASSERT_TRUE(toolA_->waitIntervals(3));
  ASSERT_TRUE(toolB_->waitIntervals(3));

  Bytes atClient = toolA_->totals(clientPid);
  Bytes atServer = toolB_->totals(server.pid());
  EXPECT_EQ(atClient.out, sent);
  EXPECT_EQ(atClient.in, received);
  EXPECT_EQ(atServer.in, sent);
  EXPECT_EQ(atServer.out, received);
}

// The filter in namespace a, slowing every application, its policy pushed every few
// seconds so that it stays fresh.
class SlowingFilter {
 public:
  static constexpr std::uint64_t burstBytes = 1'000'000;
  static constexpr std::uint64_t slowRate = 200'000;

  explicit SlowingFilter(const std::string& ns)
      : filter_({"ip", "netns", "exec", ns, VANTRY_BINARY_DIR "/bin/VantryFilter", "--socket-folder",
                 (folder_.path() / "run").string(), "--trusted-client",
                 std::filesystem::read_symlink("/proc/self/exe").string(), "--log-level", "warn"}),
        pusher_([this] { push(); }) {}
  ~SlowingFilter() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    pusher_.join();
  }

  // Waits until a policy has been taken; false after 10 s.
  bool waitSlowing() {
    std::unique_lock lock(mutex_);
    return wake_.wait_for(lock, 10s, [this] { return pushed_; });
  }

 private:
  void push() {
    vantry::FilterPolicy policy;
    policy.active = true;
    policy.burstBytes = burstBytes;
    policy.slowBytesPerSecond = slowRate;
    const auto socket = vantry::FilterNames::socketPath(folder_.path() / "run", "1");
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      lock.unlock();
      const bool taken = std::holds_alternative<vantry::FilterStatus>(vantry::ControlClient(socket, 2).push(policy));
      lock.lock();
      if (taken && !pushed_) {
        pushed_ = true;
        wake_.notify_all();
      }
      wake_.wait_for(lock, taken ? 5s : 100ms, [this] { return stopping_; });
    }
  }

  vantry::TempFolder folder_;
  Child filter_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool pushed_ = false;    // guarded by mutex_
  bool stopping_ = false;  // guarded by mutex_
  std::thread pusher_;
};

// A download aborted while slowed: the socket closes with packets still held by the
// filter, and the kernel reports its final counters only once they are let go.
// The filter treats addresses on local networks as local and never slows them, so this
// test runs on the filter tests' network, whose addresses are not.
TEST(UsageAccuracySlowed, ADownloadAbortedWhileSlowedIsCountedWithinOnePercent) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces";
  if (::access(kTool.c_str(), X_OK) != 0) GTEST_SKIP() << "vantry-usage is not built";
  if (::access(VANTRY_BINARY_DIR "/bin/VantryFilter", X_OK) != 0) GTEST_SKIP() << "VantryFilter is not built";
  using vantry::testing::TestNetwork;
  TestNetwork network;
  ToolRun tool(network.client());
  ASSERT_TRUE(tool.waitIntervals(2));
  SlowingFilter filter(network.client());
  ASSERT_TRUE(filter.waitSlowing());
  Child server(inNamespace(network.server(), {"http-server", "8083"}));
  ASSERT_EQ(server.readLine(10s), "ready");
  // Eight downloads at once share the application's bucket, so each waits seconds
  // between its pieces, as a busy application's downloads do.
  const std::string url = std::string("http://") + TestNetwork::serverAddress + ":8083/bytes/50000000";
  std::vector<std::string> command = {"ip", "netns", "exec", network.client(), "curl", "-s", "--parallel",
                                      "--parallel-immediate", "--parallel-max", "8", "-w",
                                      "%{size_download} %{size_header}\n", "--max-time", "8"};
  for (int download = 0; download < 8; ++download) {
    command.insert(command.end(), {"-o", "/dev/null", url});
  }
  Child curl(command);
  const pid_t curlPid = curl.pid();
  std::uint64_t received = 0;
  for (int download = 0; download < 8; ++download) {
    auto sizes = curl.readLine(30s);
    ASSERT_TRUE(sizes.has_value());
    std::istringstream fields(*sizes);
    std::uint64_t body = 0, header = 0;
    fields >> body >> header;
    received += body + header;
  }
  ASSERT_TRUE(curl.waitExit(10s));
  // Aborted well before the end, after the burst.
  ASSERT_GT(received, SlowingFilter::burstBytes);
  ASSERT_LT(received, 20'000'000u);

  // The last bytes arrive with the socket's destroy notification, once the filter has let
  // its held packets go: wait until the count reaches what curl received, or has not
  // changed for 12 intervals.
  std::uint64_t counted = 0;
  int unchanged = 0;
  for (int interval = 0; interval < 40 && unchanged < 12; ++interval) {
    ASSERT_TRUE(tool.waitIntervals(1));
    const std::uint64_t now = tool.totals(curlPid).in;
    unchanged = now == counted ? unchanged + 1 : 0;
    counted = now;
    if (relativeError(counted, received) <= 0.01) break;
  }
  std::printf("aborted slowed download: received %llu, counted %llu\n", (unsigned long long)received,
              (unsigned long long)counted);
  EXPECT_LE(relativeError(counted, received), 0.01) << counted << " of " << received;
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

// A server and its client on the same machine move nothing over any network: neither is
// charged, whichever loopback form the sockets see (127.0.0.1, ::1, or IPv4-mapped on a
// dual-stack server), while traffic to the local network beside it is counted as ever.
TEST_F(UsageAccuracy, LoopbackTrafficIsNeverCounted) {
  const std::uint64_t size = 5'000'000;
  std::vector<pid_t> local;
  Child server(inNamespace(pair_->a(), {"http-server", "8091", "::"}));
  ASSERT_EQ(server.readLine(60s), "ready");
  local.push_back(server.pid());
  for (const std::string host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    Child receiver(inNamespace(pair_->a(), {"udp-receive", "9010", std::to_string(size), "::"}));
    ASSERT_EQ(receiver.readLine(60s), "ready");
    Child sender(inNamespace(pair_->a(), {"udp-send", host, "9010", std::to_string(size)}));
    Child client(inNamespace(pair_->a(), {"http-get", host, "8091", std::to_string(size), "1"}));
    EXPECT_EQ(client.readLine(60s), std::to_string(size));
    EXPECT_EQ(sender.readLine(60s), std::to_string(size));
    EXPECT_EQ(receiver.readLine(60s), std::to_string(size));
    local.insert(local.end(), {receiver.pid(), sender.pid(), client.pid()});
    EXPECT_TRUE(client.waitExit(60s));
    EXPECT_TRUE(sender.waitExit(60s));
    EXPECT_TRUE(receiver.waitExit(60s));
  }
  Transfer remote = transfer({"http-server", "8092"}, {"http-get", "10.213.0.2", "8092", std::to_string(size), "1"});
  ASSERT_EQ(remote.moved, size);
  for (pid_t pid : local) {
    Bytes counted = toolA_->totals(pid);
    EXPECT_EQ(counted.in + counted.out, 0u) << "pid " << pid << ": " << counted.in << " in, " << counted.out << " out";
  }
  EXPECT_LE(relativeError(toolA_->totals(remote.client).in, size), 0.01) << toolA_->totals(remote.client).in;
}

// Processes that live a few milliseconds each, exchanging datagrams with a peer: each
// has exited long before the next reading, and its bytes must still have an owner.
TEST_F(UsageAccuracy, UdpOfShortLivedProcessesIsCountedWithinOnePercent) {
  Child server(inNamespace(pair_->b(), {"udp-reply-server", "9020"}));
  ASSERT_EQ(server.readLine(60s), "ready");
  Child churn(inNamespace(pair_->a(), {"udp-churn", "10.213.0.2", "9020", "8", "25", "7"}));
  auto moved = churn.readLine(300s);
  ASSERT_TRUE(moved.has_value());
  EXPECT_TRUE(churn.waitExit(60s));
  EXPECT_TRUE(toolA_->waitIntervals(3));
  std::uint64_t out = 0, in = 0;
  std::istringstream(*moved) >> out >> in;
  ASSERT_GT(out, 0u);
  ASSERT_GT(in, 0u);
  Bytes counted = toolA_->sum();
  std::printf("UDP churn of 200 processes: out %llu of %llu, in %llu of %llu\n",
              (unsigned long long)counted.out, (unsigned long long)out, (unsigned long long)counted.in,
              (unsigned long long)in);
  EXPECT_LE(relativeError(counted.out, out), 0.01) << counted.out << " of " << out;
  EXPECT_LE(relativeError(counted.in, in), 0.01) << counted.in << " of " << in;
}

// Once the tool reports, each of its helper threads carries its job's name; only the
// main thread keeps the program's, which a helper would otherwise inherit.
TEST_F(UsageAccuracy, EveryHelperThreadOfTheToolIsNamedAfterItsJob) {
  const std::set<std::string> jobs = {"conn-resolver", "tcp-destroyed", "connect-watch", "udp-capture", "name-capture"};
  const pid_t pid = toolB_->pid();
  const auto readNames = [&] {
    std::map<pid_t, std::string> read;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
      std::ifstream comm(task.path() / "comm");
      std::getline(comm, read[std::stoi(task.path().filename().string())]);
    }
    return read;
  };
  // A helper carries its creator's name from its start until its first step names it:
  // read again until no helper is in that moment (an outer limit only).
  std::map<pid_t, std::string> names = readNames();
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  const auto unnamedHelper = [&] {
    return std::any_of(names.begin(), names.end(),
                       [&](const auto& entry) { return entry.first != pid && entry.second == "vantry-usage"; });
  };
  while (unnamedHelper() && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    names = readNames();
  }
  std::string shown;
  for (const auto& [task, name] : names) shown += " [" + name + "]";
  EXPECT_EQ(names[pid], "vantry-usage") << shown;
  EXPECT_GT(names.size(), 1u) << shown;
  for (const auto& [task, name] : names) {
    if (task == pid) continue;
    SCOPED_TRACE(name);
    EXPECT_TRUE(jobs.contains(name)) << shown;
  }
}

// The kernel cuts a command name at 15 bytes; a program is named by its executable's
// whole file name instead, whether it is still running when the tool looks or long gone.
TEST_F(UsageAccuracy, AProgramWithALongFileNameIsNamedInFull) {
  const std::string name = "vantry-long-named-program-" + std::to_string(::getpid());
  const auto program = programs_.path() / name;
  std::filesystem::copy_file(std::filesystem::canonical("/usr/bin/python3"), program);
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  Child server(inNamespace(pair_->b(), {"http-server", "8093"}));
  ASSERT_EQ(server.readLine(60s), "ready");
  Child udpServer(inNamespace(pair_->b(), {"udp-reply-server", "9030"}));
  ASSERT_EQ(udpServer.readLine(60s), "ready");
  struct Run {
    const char* what;
    std::vector<std::string> command;
  };
  const Run runs[] = {
      {"a short TCP download", {"http-get", "10.213.0.2", "8093", "100000", "1"}},
      {"short UDP exchanges", {"udp-exchanges", "10.213.0.2", "9030", "3"}},
      {"a longer download, seen while it runs", {"http-get", "10.213.0.2", "8093", "5000000", "4"}},
  };
  std::vector<std::pair<const char*, pid_t>> pids;
  for (const Run& run : runs) {
    std::vector<std::string> argv = {"ip", "netns", "exec", pair_->a(), program.string(), kTraffic};
    argv.insert(argv.end(), run.command.begin(), run.command.end());
    Child client(argv);
    pids.emplace_back(run.what, client.pid());
    EXPECT_TRUE(client.readLine(60s).has_value()) << run.what;
    EXPECT_TRUE(client.waitExit(60s)) << run.what;
  }
  EXPECT_TRUE(toolA_->waitIntervals(3));
  for (const auto& [what, pid] : pids) {
    SCOPED_TRACE(what);
    EXPECT_EQ(toolA_->names(pid), std::set<std::string>{name});
  }
}

// A helper an application runs inside its own unit (a curl it starts) and that is gone
// before the next reading: its rows carry the unit's cgroup, which the kernel reported
// when the helper connected or made its socket, so the companion can name the application.
TEST_F(UsageAccuracy, AShortLivedHelperCarriesTheCgroupItRanIn) {
  if (!vantry::TestCgroup::available()) GTEST_SKIP() << "needs a writable unified cgroup hierarchy";
  const std::string id = std::to_string(::getpid());
  vantry::TestCgroup unit("vantry-usage-" + id + "/app-org.example.Viewer-" + id + ".scope");
  ASSERT_TRUE(unit.ok());
  Child server(inNamespace(pair_->b(), {"http-server", "8094"}));
  ASSERT_EQ(server.readLine(60s), "ready");
  Child udpServer(inNamespace(pair_->b(), {"udp-reply-server", "9040"}));
  ASSERT_EQ(udpServer.readLine(60s), "ready");
  struct Run {
    const char* what;
    std::string command;
  };
  const Run runs[] = {
      {"a short TCP download", "http-get 10.213.0.2 8094 100000 1"},
      {"short UDP exchanges", "udp-exchanges 10.213.0.2 9040 5"},
  };
  std::vector<std::pair<const char*, pid_t>> pids;
  for (const Run& run : runs) {
    // Into the unit first, then the helper itself, in the same process.
    Child helper({"sh", "-c", "echo $$ > " + unit.procsFile() + " && exec ip netns exec " + pair_->a() +
                                  " python3 " + kTraffic + " " + run.command});
    pids.emplace_back(run.what, helper.pid());
    EXPECT_TRUE(helper.readLine(60s).has_value()) << run.what;
    EXPECT_TRUE(helper.waitExit(60s)) << run.what;
  }
  EXPECT_TRUE(toolA_->waitIntervals(3));
  for (const auto& [what, pid] : pids) {
    SCOPED_TRACE(what);
    EXPECT_GT(toolA_->totals(pid).out, 0u);
    EXPECT_EQ(toolA_->cgroupOf(pid), unit.path());
  }
}

// The tool as the companion of an ordinary user runs it: as that user, carrying only the
// capabilities it needs, on a binary that only root and one group may run. It counts the
// bytes of root's processes and of its own user's within the same limits as a root run.
class UnprivilegedUsageAccuracy : public UsageAccuracy {
 protected:
  static constexpr const char* kUser = "65534";  // nobody, and the group nogroup

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces";
    if (std::system("command -v setcap >/dev/null") != 0) GTEST_SKIP() << "setcap is not installed";
    if (::access(kTool.c_str(), X_OK) != 0) GTEST_SKIP() << "vantry-usage is not built";
    ASSERT_EQ(::chmod(temp_.path().c_str(), 0755), 0);
    std::filesystem::copy_file(kTool, tool_);
    ASSERT_EQ(::chown(tool_.c_str(), 0, 65534), 0);
    ASSERT_EQ(::chmod(tool_.c_str(), 0750), 0);
    run("setcap cap_net_admin,cap_net_raw,cap_bpf,cap_perfmon,cap_sys_ptrace,cap_dac_read_search+ep " +
        tool_.string());
    UsageAccuracy::SetUp();
  }
  std::vector<std::string> toolARunAs() const override { return asUser(); }
  std::string toolAPath() const override { return tool_.string(); }

  static std::vector<std::string> asUser() {
    return {"setpriv", std::string("--reuid=") + kUser, std::string("--regid=") + kUser, "--clear-groups"};
  }

  vantry::TempFolder temp_;
  std::filesystem::path tool_ = temp_.path() / "vantry-usage";
};

TEST_F(UnprivilegedUsageAccuracy, RootsAndItsOwnUsersTcpAreCountedWithinOnePercent) {
  const std::uint64_t size = 20'000'000;
  for (const bool ownUser : {false, true}) {
    SCOPED_TRACE(ownUser ? "a download of the tool's own user" : "a download of root's");
    const std::string port = ownUser ? "8082" : "8083";
    Transfer t = transfer({"http-server", port}, {"http-get", "10.213.0.2", port, std::to_string(size), "1"},
                          ownUser ? asUser() : std::vector<std::string>{});
    ASSERT_EQ(t.moved, size);
    Bytes client = toolA_->totals(t.client);
    RecordProperty(ownUser ? "own_user_in" : "root_in", std::to_string(client.in));
    std::printf("20 MB download (%s) seen by an unprivileged tool: %llu\n", ownUser ? "own user" : "root",
                (unsigned long long)client.in);
    EXPECT_LE(relativeError(client.in, size), 0.01) << client.in;
  }
}

TEST_F(UnprivilegedUsageAccuracy, RootsUdpIsCountedWithinTwoPercent) {
  const std::uint64_t size = 10'000'000;
  Transfer t = transfer({"udp-receive", "9001", std::to_string(size)},
                        {"udp-send", "10.213.0.2", "9001", std::to_string(size)});
  ASSERT_EQ(t.moved, size);
  Bytes sender = toolA_->totals(t.client);
  RecordProperty("udp_out", std::to_string(sender.out));
  std::printf("10 MB UDP of root seen by an unprivileged tool: %llu\n", (unsigned long long)sender.out);
  EXPECT_LE(relativeError(sender.out, size), 0.02) << sender.out;
}

}  // namespace
