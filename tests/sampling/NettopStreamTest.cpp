#include "sampling/NettopStream.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "ProcessGone.hpp"
#include "TestNetwork.hpp"
#include "platform/system/SpawnLauncher.hpp"
#include "TestNamespace.hpp"

namespace vantry {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kHeader = ",bytes_in,bytes_out,";

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "vantry-stream-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

struct ToolRun {
  pid_t tool;
  pid_t parent;
};

// The tool runs the fake has recorded so far, oldest first.
std::vector<ToolRun> runs(const TempDir& dir) {
  std::vector<ToolRun> result;
  std::ifstream in(dir.path() / "runs");
  ToolRun run{};
  while (in >> run.tool >> run.parent) result.push_back(run);
  return result;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

using testing::processGone;

bool allGone(const std::vector<ToolRun>& seen) {
  for (const ToolRun& run : seen) {
    if (!processGone(run.tool)) return false;
  }
  return true;
}

// A stream over the fake tool, playing `items` on every run.
NettopStream fakeStream(const TempDir& dir, std::vector<std::string> items, double retry = 0.1) {
  std::vector<std::string> command = {"/bin/sh", VANTRY_FIXTURES "/fake_nettop.sh",
                                      dir.path().string()};
  command.insert(command.end(), items.begin(), items.end());
  return NettopStream(std::make_shared<SpawnLauncher>(), std::move(command), retry);
}

TEST(NettopStream, DeliversAllButEachRunsFirstBlockAndRelaunchesAfterTheToolExits) {
  TempDir dir;
  NettopStream source = fakeStream(
      dir, {"before.9,9,9,", kHeader, "a.1,10,20,", kHeader, "b.2,30,40,", "b,c.3,1,2,", kHeader,
            "c.4,50,60,", "exit"});
  auto stream = source.deltas();
  const SampleBlock expected = {{2, "b", 30, 40}, {3, "b,c", 1, 2}};
  // Two runs each deliver their second block only; the first and the unfinished last
  // block of each run never arrive.
  EXPECT_EQ(stream->next(60), expected);
  EXPECT_EQ(stream->next(60), expected);
  EXPECT_GE(runs(dir).size(), 2u);
  stream->stop();
  EXPECT_TRUE(stream->finished());
  EXPECT_EQ(stream->next(0), std::nullopt);
  EXPECT_TRUE(eventually([&] { return allGone(runs(dir)); }, 60000ms));
}

TEST(NettopStream, ProcessChangesArriveAsTheyComeBetweenARunsStartAndStop) {
  TempDir dir;
  NettopStream source = fakeStream(dir, {kHeader, "a.1,10,20,", kHeader, "a.1,5,5,", ",proc,exec,77", "b.2,1,1,",
                                         kHeader, ",proc,fork,78,77", "hold"});
  auto stream = source.deltas();
  std::vector<ProcessChange> changes;
  ASSERT_TRUE(eventually([&] {
    auto more = stream->takeProcessChanges();
    changes.insert(changes.end(), more.begin(), more.end());
    return changes.size() >= 3;
  }, 60000ms));
  // What came before the run's first change is unknown to the reader: a loss first.
  const std::vector<ProcessChange> expected = {{ProcessChange::Kind::lost},
                                               {ProcessChange::Kind::replaced, 77},
                                               {ProcessChange::Kind::started, 78, 77}};
  EXPECT_EQ(changes, expected);
  // A change line within a block takes nothing from its rows.
  const SampleBlock block = {{1, "a", 5, 5}, {2, "b", 1, 1}};
  EXPECT_EQ(stream->next(60), block);
  stream->stop();
}

TEST(NettopStreamBlockCutter, OnlyAResumedMarkBeforeTheFirstHeaderDeliversTheFirstBlock) {
  const std::string mark(NettopStream::BlockCutter::kResumedMark);
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::vector<SampleBlock> expected;
  };
  const Case cases[] = {
      {"no mark: the first block is cumulative", {kHeader, "a.1,10,20,", kHeader, "b.2,3,4,", kHeader},
       {{{2, "b", 3, 4}}}},
      {"mark first: every block holds deltas", {mark, kHeader, "a.1,10,20,", kHeader, "b.2,3,4,", kHeader},
       {{{1, "a", 10, 20}}, {{2, "b", 3, 4}}}},
      {"mark inside the first block counts for nothing", {kHeader, mark, "a.1,10,20,", kHeader, "b.2,3,4,", kHeader},
       {{{2, "b", 3, 4}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NettopStream::BlockCutter cutter;
    std::vector<SampleBlock> delivered;
    for (const std::string& line : c.lines) {
      if (auto block = cutter.feed(line)) delivered.push_back(*block);
    }
    EXPECT_EQ(delivered, c.expected);
  }
}

TEST(NettopStream, EndingTheStreamEndsAndCollectsTheTool) {
  enum class Ending { stop, destroy };
  for (Ending ending : {Ending::stop, Ending::destroy}) {
    SCOPED_TRACE(ending == Ending::stop ? "stop" : "destroy");
    TempDir dir;
    NettopStream source =
        fakeStream(dir, {kHeader, "a.1,1,1,", kHeader, "b.2,2,2,", kHeader, "hold"});
    auto stream = source.deltas();
    ASSERT_EQ(stream->next(60), (SampleBlock{{2, "b", 2, 2}}));
    std::vector<ToolRun> seen = runs(dir);
    ASSERT_EQ(seen.size(), 1u);
    ASSERT_FALSE(processGone(seen[0].tool));
    if (ending == Ending::stop) {
      stream->stop();
    } else {
      stream.reset();
    }
    // The tool is collected before stop returns.
    EXPECT_TRUE(processGone(seen[0].tool));
    std::this_thread::sleep_for(300ms);  // three retry delays: no new run may start
    EXPECT_EQ(runs(dir).size(), 1u);
  }
}

TEST(NettopStream, EndingAtAnyMomentOfALaunchLeavesNoProcess) {
  TempDir dir;
  NettopStream source = fakeStream(dir, {kHeader, "hold"}, 0.01);
  for (int i = 0; i < 30; ++i) {
    auto stream = source.deltas();
    std::this_thread::sleep_for(std::chrono::milliseconds(i % 6 * 3));
    stream->stop();
  }
  EXPECT_TRUE(eventually([&] { return allGone(runs(dir)); }, 60000ms));
}

TEST(NettopStream, ForEachHandsBlocksToTheCallbackUntilStopped) {
  TempDir dir;
  NettopStream source = fakeStream(
      dir, {kHeader, "a.1,1,1,", kHeader, "b.2,2,2,", kHeader, "c.3,3,3,", kHeader, "hold"});
  auto stream = source.deltas();
  std::atomic<int> blocks{0};
  std::vector<SampleBlock> received;
  std::thread consumer([&] {
    stream->forEach([&](SampleBlock block) {
      received.push_back(std::move(block));
      ++blocks;
    });
  });
  EXPECT_TRUE(eventually([&] { return blocks == 2; }, 60000ms));
  stream->stop();
  consumer.join();
  EXPECT_EQ(received, (std::vector<SampleBlock>{{{2, "b", 2, 2}}, {{3, "c", 3, 3}}}));
}

TEST(NettopStream, AToolThatCannotRunIsRetriedSilently) {
  TempDir dir;
  NettopStream source(std::make_shared<SpawnLauncher>(), {"/nonexistent/usage-tool"}, 0.05);
  auto stream = source.deltas();
  EXPECT_EQ(stream->next(0.5), std::nullopt);
  EXPECT_FALSE(stream->finished());
  auto started = std::chrono::steady_clock::now();
  stream->stop();
  // Stopping does not wait for a retry schedule to run out; the limit is an outer one.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

TEST(NettopStream, TheToolEndsWhenItsOwnerIsKilled) {
  TempDir dir;
  pid_t owner = ::fork();
  ASSERT_GE(owner, 0);
  if (owner == 0) {
    // The owner: starts a stream and waits to be killed, never cleaning up.
    NettopStream source = fakeStream(dir, {kHeader, "hold"});
    auto stream = source.deltas();
    while (true) ::pause();
  }
  ASSERT_TRUE(eventually([&] { return runs(dir).size() == 1; }, 60000ms));
  ToolRun run = runs(dir)[0];
  ASSERT_FALSE(processGone(run.tool));
  ::kill(owner, SIGKILL);
  ::waitpid(owner, nullptr, 0);
  // The tool runs on a pipe with nobody between it and its owner: the owner's death
  // signals it at once.
  EXPECT_EQ(run.parent, owner);
  EXPECT_TRUE(eventually([&] { return processGone(run.tool); }, 60000ms));
}

// The Linux usage tool speaks the same command line and output, so the stream runs it
// with only the program path changed. The tool captures packets, so it and the traffic
// it measures run in a network namespace of the test's own.
TEST(NettopStream, RunsTheLinuxUsageToolAndSeesThisProcesssTraffic) {
  const std::string tool = VANTRY_BINARY_DIR "/bin/vantry-usage";
  if (::access(tool.c_str(), X_OK) != 0) GTEST_SKIP() << "vantry-usage is not built";
  testing::TestNamespace network;
  // Loopback addresses are never counted; an address of the test's own on the
  // namespace's loopback device is traffic the tool must see.
  ASSERT_EQ(testing::runProgram({testing::TestNamespace::ipProgram(), "-n", network.name(), "addr", "add",
                                 "198.18.7.1/32", "dev", "lo"}),
            0);
  std::vector<std::string> command = NettopStream::commandFor(1);
  command[0] = tool;
  NettopStream source(std::make_shared<SpawnLauncher>(), network.inside(command));
  auto stream = source.deltas();
  ASSERT_TRUE(stream->next(60).has_value());  // the tool is measuring (an outer limit)

  // The test's sockets are made by a thread inside the namespace; they stay there.
  const std::size_t total = 2'000'000;
  int listener = -1, client = -1, server = -1;
  std::thread([&] {
    network.enter();
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, "198.18.7.1", &address.sin_addr);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(server, 0);

    std::thread sender([&] {
      std::vector<char> chunk(65536, 'x');
      for (std::size_t sent = 0; sent < total;) {
        ssize_t n = ::send(client, chunk.data(), std::min(chunk.size(), total - sent), 0);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
    });
    std::vector<char> buffer(65536);
    for (std::size_t received = 0; received < total;) {
      ssize_t n = ::recv(server, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      received += static_cast<std::size_t>(n);
    }
    sender.join();
  }).join();

  // This process both sent and received every byte.
  std::uint64_t in = 0, out = 0;
  auto deadline = std::chrono::steady_clock::now() + 60s;  // an outer limit
  while ((in < total || out < total) && std::chrono::steady_clock::now() < deadline) {
    auto block = stream->next(1);
    if (!block) continue;
    for (const ProcessSample& sample : *block) {
      if (sample.pid != ::getpid()) continue;
      in += sample.bytesIn;
      out += sample.bytesOut;
    }
  }
  for (int fd : {client, server, listener}) {
    if (fd >= 0) ::close(fd);
  }
  EXPECT_NEAR(double(in), double(total), total * 0.01);
  EXPECT_NEAR(double(out), double(total), total * 0.01);
}

// The pids of running vantry-usage processes whose command line names `text`.
std::vector<pid_t> usageToolsWith(const std::string& text) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code error;
    if (fs::read_symlink(entry.path() / "exe", error).filename() != "vantry-usage") continue;
    std::ifstream file(entry.path() / "cmdline");
    std::string line((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (line.find(text) != std::string::npos) found.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return found;
}

// A killed tool is relaunched; the new run resumes the per-socket counts the killed one
// saved, so a connection that outlives the kill is counted in full, the gap included.
TEST(NettopStream, AConnectionThatOutlivesAKilledToolIsCountedInFull) {
  const std::string tool = VANTRY_BINARY_DIR "/bin/vantry-usage";
  if (::access(tool.c_str(), X_OK) != 0) GTEST_SKIP() << "vantry-usage is not built";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces";
  using testing::TestNetwork;
  TestNetwork network;
  TempDir dir;
  const std::string resumeFile = (dir.path() / "usage-sockets").string();
  std::vector<std::string> command = NettopStream::commandFor(1);
  command[0] = tool;
  command.insert(command.end(), {"--resume-file", resumeFile});
  NettopStream source(std::make_shared<SpawnLauncher>(), TestNetwork::inside(network.client(), command), 2.0);
  auto stream = source.deltas();
  ASSERT_TRUE(stream->next(15).has_value());  // measuring, past the first block

  // This process downloads 8 MB from the server namespace at about 1 MB/s; its receive
  // buffer is small, so the kernel's count follows what it reads.
  constexpr std::uint16_t port = 9100;
  constexpr std::size_t total = 8'000'000;
  std::thread server([&] {
    TestNetwork::enter(network.server());
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, TestNetwork::serverAddress, &address.sin_addr);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 1) != 0) {
      ::close(listener);
      return;
    }
    int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    std::vector<char> chunk(65536, 'x');
    for (std::size_t sent = 0; connection >= 0 && sent < total;) {
      ssize_t n = ::send(connection, chunk.data(), std::min(chunk.size(), total - sent), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    if (connection >= 0) ::close(connection);
    ::close(listener);
  });
  int client = -1;
  std::thread([&] {
    TestNetwork::enter(network.client());
    client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int buffer = 64 * 1024;
    ::setsockopt(client, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, TestNetwork::serverAddress, &address.sin_addr);
    for (int attempt = 0; attempt < 100; ++attempt) {
      if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return;
      std::this_thread::sleep_for(20ms);
    }
    ::close(client);
    client = -1;
  }).join();
  ASSERT_GE(client, 0);

  std::atomic<std::uint64_t> counted{0};
  std::atomic<bool> stopCounting{false};
  // The tool saves its counts just before it writes a block, and a run killed between the
  // two loses that block by design. Right after a block it sleeps until its next
  // interval, so the kill comes then, however slow the machine is.
  std::vector<pid_t> toKill;
  std::atomic<bool> killWanted{false};
  std::atomic<bool> killed{false};
  std::thread counter([&] {
    while (!stopCounting) {
      auto block = stream->next(0.2);
      if (!block) continue;
      for (const ProcessSample& sample : *block) {
        if (sample.pid == ::getpid()) counted += sample.bytesIn;
      }
      if (killWanted && !killed) {
        for (pid_t pid : toKill) ::kill(pid, SIGKILL);
        killed = true;
      }
    }
  });

  std::vector<char> buffer(100'000);
  std::size_t received = 0;
  const auto start = std::chrono::steady_clock::now();
  while (received < total) {
    ssize_t n = ::recv(client, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    received += static_cast<std::size_t>(n);
    if (!killWanted && received >= 2'000'000) {
      toKill = usageToolsWith(resumeFile);
      EXPECT_EQ(toKill.size(), 1u);
      killWanted = true;
    }
    std::this_thread::sleep_until(start + std::chrono::milliseconds(received / 1000));
  }
  ::close(client);
  server.join();
  ASSERT_EQ(received, total);
  ASSERT_TRUE(eventually([&] { return killed.load(); }, 15000ms)) << "no block came after the first 2 MB";
  // The last bytes come with the socket's destroy notice, a block or two later.
  eventually([&] { return counted >= total; }, 15000ms);
  stopCounting = true;
  counter.join();
  std::printf("killed tool: received %zu, counted %llu\n", received, static_cast<unsigned long long>(counted.load()));
  EXPECT_NEAR(static_cast<double>(counted.load()), static_cast<double>(total), total * 0.02);
  stream->stop();
}

TEST(DeltaStream, BuffersEveryBlockAndEndsAfterFinish) {
  DeltaStream stream;
  EXPECT_EQ(stream.next(0.01), std::nullopt);  // time-out, not finished
  EXPECT_FALSE(stream.finished());
  for (int i = 0; i < 1000; ++i) stream.yield({{i, "p", 1, 1}});
  stream.finish();
  stream.yield({{-1, "late", 0, 0}});  // ignored after the end
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(stream.next(), (SampleBlock{{i, "p", 1, 1}}));
  EXPECT_EQ(stream.next(), std::nullopt);
  EXPECT_TRUE(stream.finished());
}

// Held process changes call the consumer only with the next block, or when released.
TEST(DeltaStream, HeldProcessChangesWakeTheConsumerOnlyWithABlockOrTheirRelease) {
  DeltaStream stream;
  int calls = 0;
  stream.onReady([&] { ++calls; });
  const ProcessChange exec{ProcessChange::Kind::replaced, 42};
  stream.yieldProcessChange(exec);
  EXPECT_EQ(calls, 1) << "not held: the first change of a batch calls at once";
  stream.takeProcessChanges();

  stream.holdProcessChanges(true);
  stream.yieldProcessChange(exec);
  stream.yieldProcessChange(exec);
  EXPECT_EQ(calls, 1);
  stream.yield({{1, "p", 1, 1}});
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(stream.takeProcessChanges().size(), 2u);

  stream.yieldProcessChange(exec);
  stream.holdProcessChanges(true);  // held again: no call
  EXPECT_EQ(calls, 2);
  stream.holdProcessChanges(false);
  EXPECT_EQ(calls, 3) << "released with a change waiting";
  stream.takeProcessChanges();
  stream.holdProcessChanges(true);
  stream.holdProcessChanges(false);
  EXPECT_EQ(calls, 3) << "released with nothing waiting";
  stream.onReady(nullptr);
}

}  // namespace
}  // namespace vantry
