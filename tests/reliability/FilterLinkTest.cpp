// The companion's link to the filter: its pushes share one kept connection, a filter that
// restarts gets the latest policy again without another push being asked for, older
// peers on either end (a client that sends one request and closes, a filter that closes
// after each answer) still work, and a filter that obeys another companion refuses the
// push and names the holder, which the live table and the JSON snapshot then say.
#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <cstring>
#include <future>
#include <mutex>
#include <sstream>

#include "platform/control/ControlClient.hpp"
#include "platform/control/Framing.hpp"
#include "ControlService.hpp"
#include "FilterProcess.hpp"
#include "VantryProgram.hpp"
#include "cli/FilterLink.hpp"
#include "companion/SnapshotView.hpp"
#include "TempFolder.hpp"
#include "platform/system/Log.hpp"

extern char** environ;

namespace vantry {
namespace {

class AdmitAll final : public PeerRequirement {
 public:
  bool admits(const PeerCredentials&) const override { return true; }
};

FilterPolicy blocking() {
  FilterPolicy policy;
  policy.active = true;
  policy.choices = {{"com.example.app", AppChoice::block}};
  return policy;
}

TEST(OtherCompanion, DISABLED_TakesTheFilterAndStays) {
  const char* socket = std::getenv("VANTRY_OTHER_COMPANION_SOCKET");
  const char* readyFd = std::getenv("VANTRY_OTHER_COMPANION_READY_FD");
  if (socket == nullptr || readyFd == nullptr) GTEST_SKIP() << "run by another test";
  const bool held = std::holds_alternative<FilterStatus>(ControlClient(socket, 5).push(blocking()));
  const char byte = held ? 'y' : 'n';
  (void)::write(std::stoi(readyFd), &byte, 1);
  for (;;) ::pause();
}

TEST(FilterLinkTest, RefusedPushNamesTheOtherCompanionInTheTableAndTheSnapshot) {
  SystemUptime uptime;
  AsioSerialQueue resumeQueue("test.resume");
  FilterEngine engine(uptime, resumeQueue);
  TempFolder temp;
  ControlService::Options options;
  options.socketFolder = temp.path() / "socket";
  options.version = "1";
  options.requirement = std::make_shared<AdmitAll>();
  ControlService service(engine, options, FilterLog::logger("policy"));
  ASSERT_FALSE(service.start().get());

  // The other companion: this test program started again to run only the helper test
  // below, which takes the filter and stays until it is killed. It is not a fork: a
  // forked child of a process with other threads may find a lock of the allocator held
  // forever.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  ::setenv("VANTRY_OTHER_COMPANION_SOCKET", service.socketPath().c_str(), 1);
  ::setenv("VANTRY_OTHER_COMPANION_READY_FD", std::to_string(ready[1]).c_str(), 1);
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string filter = "--gtest_filter=OtherCompanion.DISABLED_TakesTheFilterAndStays";
  const char* argv[] = {self.c_str(), "--gtest_also_run_disabled_tests", filter.c_str(), nullptr};
  pid_t other = -1;
  ASSERT_EQ(::posix_spawn(&other, self.c_str(), nullptr, nullptr, const_cast<char* const*>(argv), environ), 0);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'y');

  FilterLink link(service.socketPath());
  EXPECT_FALSE(link.apply(FilterPolicy::inactive()));
  ASSERT_TRUE(link.heldBy());
  EXPECT_EQ(link.heldBy()->pid, other);
  const std::string user = ::getpwuid(::getuid())->pw_name;
  const std::string described = FilterLink::describe(*link.heldBy());
  EXPECT_EQ(described, "another companion (user " + user + ", pid " + std::to_string(other) + ")");

  ViewContext context;
  context.filterHolder = described;
  PipelineSnapshot snapshot;
  SnapshotView view;
  const auto lines = view.table(snapshot, context);
  const std::string expected = "Slow and Block: the filter obeys " + described + ", not this one.";
  EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end());
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("Slow and Block"); }), 1)
      << "not also \"not running\"";
  EXPECT_EQ(SnapshotView::json(snapshot, context)["filterHolder"], described);

  // Once the other companion has ended this one is obeyed at once.
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
  EXPECT_TRUE(link.apply(blocking()));
  EXPECT_FALSE(link.heldBy());
  ::close(ready[0]);
  ::close(ready[1]);
  resumeQueue.stop();
}


using namespace std::chrono_literals;
using testing::FilterProcess;

std::size_t occurrences(const std::filesystem::path& log, const std::string& line) {
  const std::string text = testing::slurpFile(log);
  std::size_t count = 0;
  for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++count;
  return count;
}

// How often the log of a filter that logs at the trace level says it accepted a control connection from `pid`.
std::size_t connectionsFrom(const std::filesystem::path& log, pid_t pid) {
  return occurrences(log, "control connection from pid " + std::to_string(pid) + " ");
}

// Pushes from `pid`, as the same log tells them.
std::size_t pushesFrom(const std::filesystem::path& log, pid_t pid) {
  return occurrences(log, "policy pushed by pid " + std::to_string(pid) + " ");
}

bool appliedBlocking(const std::filesystem::path& log) {
  return testing::slurpFile(log).find("policy active true") != std::string::npos;
}

bool appliedAny(const std::filesystem::path& log) {
  return testing::slurpFile(log).find("policy active ") != std::string::npos;
}

std::filesystem::path self() { return std::filesystem::read_symlink("/proc/self/exe"); }

TEST(FilterLinkTest, ManyPushesTravelOverOneConnectionToTheFilter) {
  TempFolder temp;
  const auto log = temp.path() / "filter.log";
  FilterProcess filter(temp.path() / "socket", self(), log, "trace");
  ASSERT_TRUE(filter.waitUntilListening()) << testing::slurpFile(log);

  FilterLink link(filter.socketPath());
  for (int push = 0; push < 50; ++push) {
    SCOPED_TRACE("push " + std::to_string(push));
    ASSERT_TRUE(link.apply(push % 2 == 0 ? blocking() : FilterPolicy::inactive())) << link.failure().value_or("refused");
  }
  // Pushes that do not wait for each other queue on the same connection too.
  std::promise<void> lastAnswered;
  std::atomic<int> answered{0};
  for (int push = 0; push < 20; ++push) {
    link.push(blocking(), [&, push](FilterLink::Answer answer) {
      if (answer.status) ++answered;
      if (push == 19) lastAnswered.set_value();
    });
  }
  lastAnswered.get_future().get();
  EXPECT_EQ(answered.load(), 20);
  EXPECT_EQ(link.connectionsOpened(), 1u);
  EXPECT_EQ(connectionsFrom(log, ::getpid()), 1u) << testing::slurpFile(log);
}

TEST(FilterLinkTest, ARestartedFilterGetsTheLatestPolicyWithoutAnotherPush) {
  TempFolder temp;
  const auto socketFolder = temp.path() / "socket";
  const auto firstLog = temp.path() / "first.log";
  auto filter = std::make_unique<FilterProcess>(socketFolder, self(), firstLog, "trace");
  ASSERT_TRUE(filter->waitUntilListening()) << testing::slurpFile(firstLog);

  FilterLink link(filter->socketPath());
  std::mutex mutex;
  std::vector<FilterLink::Answer> repushed;
  link.onRepushed([&](const FilterPolicy& policy, FilterLink::Answer answer) {
    EXPECT_EQ(policy, blocking());
    std::lock_guard lock(mutex);
    repushed.push_back(std::move(answer));
  });
  ASSERT_TRUE(link.apply(FilterPolicy::inactive()));
  ASSERT_TRUE(link.apply(blocking()));

  // Killed under the link, the stale socket left behind, then started again in its place.
  filter->child().kill();
  filter.reset();
  const auto secondLog = temp.path() / "second.log";
  filter = std::make_unique<FilterProcess>(socketFolder, self(), secondLog, "trace");
  ASSERT_TRUE(filter->waitUntilListening()) << testing::slurpFile(secondLog);

  EXPECT_TRUE(testing::waitUntil([&] { return appliedBlocking(secondLog); }, 60s)) << testing::slurpFile(secondLog);
  EXPECT_TRUE(testing::waitUntil(
      [&] {
        std::lock_guard lock(mutex);
        return !repushed.empty() && repushed.back().status.has_value();
      },
      60s));
  // The link is back on one connection, which the next push reuses.
  ASSERT_TRUE(link.apply(blocking()));
  EXPECT_EQ(connectionsFrom(secondLog, ::getpid()), 1u) << testing::slurpFile(secondLog);
}

TEST(FilterLinkTest, AClientThatSendsOneRequestPerConnectionIsStillAnswered) {
  TempFolder temp;
  const auto log = temp.path() / "filter.log";
  FilterProcess filter(temp.path() / "socket", self(), log, "trace");
  ASSERT_TRUE(filter.waitUntilListening()) << testing::slurpFile(log);
  FilterLink kept(filter.socketPath());
  ASSERT_TRUE(kept.apply(blocking()));
  for (int push = 0; push < 5; ++push) {
    SCOPED_TRACE("push " + std::to_string(push));
    // ControlClient opens a connection for each call and closes it after the reply.
    auto answer = ControlClient(filter.socketPath(), 5).push(blocking());
    ASSERT_TRUE(std::holds_alternative<FilterStatus>(answer))
        << (std::holds_alternative<ControlError>(answer) ? std::get<ControlError>(answer).message : "refused");
  }
  EXPECT_EQ(connectionsFrom(log, ::getpid()), 6u);
  // The kept connection was not disturbed by them.
  ASSERT_TRUE(kept.apply(blocking()));
  EXPECT_EQ(kept.connectionsOpened(), 1u);
}

// A stand-in filter with a chosen way of ending connections, counting what it accepted.
class ScriptedFilter {
 public:
  enum class Ending {
    afterEachAnswer,   // an older filter: one answer per connection, then it closes
    atSecondRequest,   // answers the first request, then closes unanswered on the next (it restarted)
    withoutAnswering,  // closes every connection as soon as a request has come
  };

  ScriptedFilter(std::filesystem::path path, Ending ending) : path_(std::move(path)), ending_(ending) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 16) != 0) {
      throw std::runtime_error("cannot listen on " + path_.string());
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedFilter() {
    ::shutdown(fd_, SHUT_RDWR);  // wakes the accept
    thread_.join();
    ::close(fd_);
  }
  int accepted() const { return accepted_.load(); }

 private:
  // One request's two frames; false when the client hung up first.
  static bool readRequest(int client, Framing::Reader& reader) {
    int frames = 0;
    char buffer[4096];
    for (;;) {
      while (frames < 2 && reader.next()) ++frames;
      if (frames == 2) return true;
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      reader.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
    }
  }

  void serve() {
    for (;;) {
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      ++accepted_;
      Framing::Reader reader;
      const std::string reply = Framing::frame(FilterStatus{}.toJSON());
      if (readRequest(client, reader) && ending_ != Ending::withoutAnswering) {
        (void)::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
        if (ending_ == Ending::atSecondRequest) (void)readRequest(client, reader);
      }
      ::close(client);
    }
  }

  std::filesystem::path path_;
  const Ending ending_;
  int fd_ = -1;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

TEST(FilterLinkTest, FiltersThatEndConnectionsGetEachPushOnceOrAClearFailure) {
  using Ending = ScriptedFilter::Ending;
  constexpr int kPushes = 6;
  struct Case {
    const char* name;
    Ending ending;
    bool answered;
    int fewestConnections;
    int mostConnections;
  };
  const Case cases[] = {
      // One connection per push, and at most one more: the link pushes again once when a
      // connection first ends, and learns from the second that this filter always closes.
      {"closes after each answer", Ending::afterEachAnswer, true, kPushes, kPushes + 1},
      // The kept connection is found closed when the next push goes out: that push is sent
      // again over a new connection, once, and answered there.
      {"closes at the second request", Ending::atSecondRequest, true, kPushes, kPushes},
      // A new connection that ends unanswered is a failure, not a reason to try again.
      {"never answers", Ending::withoutAnswering, false, kPushes, kPushes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder temp;
    const auto path = temp.path() / "filter.sock";
    int accepted = 0;
    {
      ScriptedFilter filter(path, c.ending);
      {
        FilterLink link(path);
        for (int push = 0; push < kPushes; ++push) {
          SCOPED_TRACE("push " + std::to_string(push));
          const bool answered = link.apply(blocking()).has_value();
          EXPECT_EQ(answered, c.answered) << link.failure().value_or("");
          if (!c.answered) {
            EXPECT_EQ(link.failure(), "the filter closed the connection");
          }
        }
      }
      accepted = filter.accepted();
    }
    EXPECT_GE(accepted, c.fewestConnections);
    EXPECT_LE(accepted, c.mostConnections);
  }
}

class FilterRestartTest : public testing::VantryHome {};

// `vantry run` with limits on keeps one connection to the filter; the filter killed and
// started again gets the companion's policy again by itself.
TEST_F(FilterRestartTest, PolicyReachesARestartedFilter) {
  TempFolder temp;
  const auto firstLog = temp.path() / "first.log";
  auto filter = std::make_unique<FilterProcess>(home_ / "sockets", testing::kVantryProgram, firstLog, "trace");
  ASSERT_TRUE(filter->waitUntilListening()) << testing::slurpFile(firstLog);
  auto run = start({"run", "--source", "none", "--limits-on", "--json"});
  // Pushes come at least every ten seconds: three of them, all over one connection.
  ASSERT_TRUE(testing::waitUntil([&] { return pushesFrom(firstLog, run->pid()) >= 3; }, 60s))
      << run->err() << testing::slurpFile(firstLog);
  EXPECT_EQ(connectionsFrom(firstLog, run->pid()), 1u) << testing::slurpFile(firstLog);

  filter->child().kill();
  filter.reset();
  const auto secondLog = temp.path() / "second.log";
  filter = std::make_unique<FilterProcess>(home_ / "sockets", testing::kVantryProgram, secondLog, "trace");
  ASSERT_TRUE(filter->waitUntilListening()) << testing::slurpFile(secondLog);
  EXPECT_TRUE(testing::waitUntil([&] { return appliedAny(secondLog); }, 60s))
      << run->err() << testing::slurpFile(secondLog);
  EXPECT_EQ(connectionsFrom(secondLog, run->pid()), 1u) << testing::slurpFile(secondLog);

  run->signal(SIGTERM);
  EXPECT_EQ(run->wait(30s), 0) << run->err();
}

}  // namespace
}  // namespace vantry
