#include "platform/contentfilter/ProcessOrigins.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "FakeProcesses.hpp"
#include "TempFolder.hpp"
#include "platform/process/SystemProcessInfoSource.hpp"
#include "platform/system/Spawn.hpp"

namespace vantry {
namespace {

using namespace std::chrono_literals;

// Process events, or absent where this process cannot have them.
std::optional<ProcessEvents> eventsIfAny(int buffer = ProcessEvents::defaultReceiveBuffer) {
  try {
    return ProcessEvents({ProcessEventKind::exec, ProcessEventKind::uid, ProcessEventKind::gid,
                          ProcessEventKind::exit},
                         buffer);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

// A real child reading commands on its standard input and answering each on its output.
class Helper {
 public:
  explicit Helper(std::vector<std::string> argv) {
    PipeEnds in = makePipe();
    PipeEnds out = makePipe();
    SpawnOptions options;
    options.argv = std::move(argv);
    options.descriptors = {{0, in.read.get()}, {1, out.write.get()}};
    child_.emplace(spawnProcess(options));
    input_ = std::move(in.write);
    output_ = std::move(out.read);
  }
  pid_t pid() const { return child_->pid(); }

  // Sends one line and waits for the child's answer line (an outer limit only).
  std::string ask(const std::string& line) {
    const std::string text = line + "\n";
    EXPECT_EQ(::write(input_.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    std::string answer;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd ready{output_.get(), POLLIN, 0};
      if (::poll(&ready, 1, 1000) <= 0) continue;
      char c = 0;
      if (::read(output_.get(), &c, 1) != 1) break;
      if (c == '\n') return answer;
      answer += c;
    }
    return answer;
  }

 private:
  std::optional<SpawnedChild> child_;
  UniqueFd input_;
  UniqueFd output_;
};

// "uid" makes the helper drop root to nobody, "exec" makes it run a shell in its place.
const char* helperScript = R"(
import os, sys
for line in sys.stdin:
    if line.strip() == 'uid':
        os.setgid(65534); os.setuid(65534)
        print('changed', flush=True)
    elif line.strip() == 'exec':
        os.execv('/bin/sh', ['sh', '-c', 'echo changed; read x'])
    else:
        print('same', flush=True)
)";

class ProcessOriginsEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "process events need root";
    auto events = eventsIfAny();
    if (!events) GTEST_SKIP() << "no process connector in this namespace";
    origins.emplace(std::make_shared<SystemProcessInfoSource>(), "/proc", std::move(events));
  }
  std::optional<ProcessOrigins> origins;
};

// The kernel reports the change as it happens, before the process can open a flow as its
// new self: the next origin is the new one, and a process is read again only when it
// changed, with nothing of it checked in between.
TEST_F(ProcessOriginsEvents, AProcessThatChangesUserOrExecutableIsReadAsItsNewSelf) {
  struct Case {
    const char* command;
    std::optional<std::uint32_t> uidAfter;
    std::string executableAfter;
  };
  const std::string python = std::filesystem::canonical("/usr/bin/python3").string();
  const Case cases[] = {
      {"uid", 65534u, python},
      {"exec", 0u, std::filesystem::canonical("/bin/sh").string()},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.command);
    Helper helper({"/usr/bin/python3", "-c", helperScript});
    ASSERT_EQ(helper.ask("hello"), "same");
    const std::uint64_t readsBefore = origins->processReads();
    auto before = origins->originOf(helper.pid());
    ASSERT_TRUE(before);
    EXPECT_EQ(before->uid, 0u);
    EXPECT_EQ(before->executable, python);
    EXPECT_EQ(origins->originOf(helper.pid()), before) << "kept while nothing changed";
    EXPECT_EQ(origins->processReads(), readsBefore + 1);

    ASSERT_EQ(helper.ask(test.command), "changed");
    auto after = origins->originOf(helper.pid());
    ASSERT_TRUE(after);
    EXPECT_EQ(after->uid, test.uidAfter);
    EXPECT_EQ(after->executable, test.executableAfter);
    EXPECT_NE(after->generation, before->generation);
    EXPECT_EQ(origins->processReads(), readsBefore + 2);
  }
}

// Flows arrive on several host threads at once while other processes start and end.
TEST_F(ProcessOriginsEvents, AnswersFromManyThreadsWhileProcessesComeAndGo) {
  const auto self = static_cast<std::int32_t>(::getpid());
  const std::string own = std::filesystem::read_symlink("/proc/self/exe").string();
  std::atomic<bool> churning{true};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      while (churning.load()) {
        auto origin = origins->originOf(self);
        if (!origin || origin->executable != own) ++wrong;
      }
    });
  }
  for (int i = 0; i < 50; ++i) {
    SpawnOptions options;
    options.argv = {"/bin/true"};
    spawnProcess(options).wait();
  }
  churning = false;
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(ProcessOrigins, LostEventsDropEveryKnownProcess) {
  if (::geteuid() != 0) GTEST_SKIP() << "process events need root";
  // The smallest buffer holds a handful of events: a hundred children overflow it.
  auto events = eventsIfAny(1);
  if (!events) GTEST_SKIP() << "no process connector in this namespace";
  ProcessOrigins origins(std::make_shared<SystemProcessInfoSource>(), "/proc", std::move(events));
  const std::int32_t self = ::getpid();
  origins.originOf(self);
  origins.originOf(self);
  EXPECT_EQ(origins.processReads(), 1u);
  for (int i = 0; i < 100; ++i) {
    SpawnOptions options;
    options.argv = {"/bin/true"};
    spawnProcess(options).wait();
  }
  origins.originOf(self);
  EXPECT_EQ(origins.processReads(), 2u);
}

// Without events, a process is read once for all its flows, and afresh when its pid now
// names another process (another start time), the same process after an exec (another
// executable) or after its /proc folder changed owner.
TEST(ProcessOrigins, WithoutEventsAProcessIsReadAgainWhenItsStampChanges) {
  TempFolder proc;
  const auto dir = proc.path() / "102";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "cgroup") << "0::/user.slice/user-1000.slice/session-2.scope\n";
  const auto writeStat = [&](std::uint64_t startTime) {
    // The command name may hold spaces and parentheses; fields count from its last ')'.
    std::ofstream(dir / "stat") << "102 (a (b) c) S 1 102 102 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 "
                                << startTime << " 1000 100 18446744073709551615\n";
  };
  std::ofstream(proc.path() / "worker-1") << "one";
  std::ofstream(proc.path() / "worker-2") << "two";
  std::filesystem::create_symlink(proc.path() / "worker-1", dir / "exe");
  writeStat(5000);
  auto processes = std::make_shared<testing::FakeProcesses>();
  processes->processes[102] = {"/opt/tools/worker", 1000};
  ProcessOrigins origins(processes, proc.path().string(), std::nullopt);
  ASSERT_FALSE(origins.followsEvents());
  const auto executable = [&] { return origins.originOf(102)->executable.value_or(""); };

  EXPECT_EQ(executable(), "/opt/tools/worker");
  EXPECT_EQ(origins.originOf(102)->cgroups, "0::/user.slice/user-1000.slice/session-2.scope\n");
  processes->processes[102].path = "/opt/tools/renamed";  // unseen while the stamp holds
  EXPECT_EQ(executable(), "/opt/tools/worker");
  EXPECT_EQ(origins.processReads(), 1u);

  writeStat(7000);  // the pid was reused
  EXPECT_EQ(executable(), "/opt/tools/renamed");
  EXPECT_EQ(origins.processReads(), 2u);

  processes->processes[102].path = "/opt/tools/other";
  std::filesystem::remove(dir / "exe");
  std::filesystem::create_symlink(proc.path() / "worker-2", dir / "exe");  // an exec
  EXPECT_EQ(executable(), "/opt/tools/other");
  EXPECT_EQ(origins.processReads(), 3u);

  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(dir.c_str(), 1234, 1234), 0);  // a change of user
    executable();
    EXPECT_EQ(origins.processReads(), 4u);
  }

  // Without a stamp (its files unreadable) the process is read for every flow.
  std::filesystem::remove(dir / "stat");
  const std::uint64_t reads = origins.processReads();
  executable();
  executable();
  EXPECT_EQ(origins.processReads(), reads + 2);
  // A process whose executable cannot be read has no origin.
  processes->processes.erase(102);
  EXPECT_FALSE(origins.originOf(102));
  EXPECT_FALSE(origins.originOf(0));
}

}  // namespace
}  // namespace vantry
