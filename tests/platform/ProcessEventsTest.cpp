#include "platform/process/ProcessEvents.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/system/Spawn.hpp"

namespace vantry {
namespace {

using namespace std::chrono_literals;

// A subscription, or absent (the test skips) where the kernel offers none to this process.
std::optional<ProcessEvents> subscribe(std::initializer_list<ProcessEventKind> kinds,
                                       int buffer = ProcessEvents::defaultReceiveBuffer) {
  try {
    return ProcessEvents(kinds, buffer);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

// The events about the main thread of process `pid` up to and including its exit, waiting
// on the wake descriptor; an outer deadline only keeps a broken kernel from hanging the
// suite. Other threads of the child (a sanitizer's own) report their own forks, id
// changes and exits.
std::vector<ProcessEvent> eventsUntilExit(ProcessEvents& events, pid_t pid) {
  std::vector<ProcessEvent> seen;
  bool ended = false;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    pollfd wake{events.wakeFd(), POLLIN, 0};
    ::poll(&wake, 1, 1000);
    events.drain([&](const ProcessEvent& event) {
      if (event.pid != pid) return;
      seen.push_back(event);
      if (event.kind == ProcessEventKind::exit && event.pid == pid) ended = true;
    });
  }
  return seen;
}

std::vector<ProcessEventKind> kindsOf(const std::vector<ProcessEvent>& events) {
  std::vector<ProcessEventKind> kinds;
  for (const auto& event : events) kinds.push_back(event.kind);
  return kinds;
}

const std::initializer_list<ProcessEventKind> everyKind = {
    ProcessEventKind::fork, ProcessEventKind::exec, ProcessEventKind::uid, ProcessEventKind::gid,
    ProcessEventKind::exit};

TEST(ProcessEvents, AChildIsSeenForkingChangingUserExecingAndExitingInThatOrder) {
  if (::geteuid() != 0) GTEST_SKIP() << "the process connector needs root";
  auto events = subscribe(everyKind);
  if (!events) GTEST_SKIP() << "no process connector in this namespace";

  SpawnOptions options;
  options.argv = {"/bin/sh", "-c", "exit 3"};
  options.user = 65534;
  options.group = 65534;
  options.groups = std::vector<gid_t>{};
  SpawnedChild child = spawnProcess(options);
  const int status = child.wait();
  std::vector<ProcessEvent> seen = eventsUntilExit(*events, child.pid());

  ASSERT_EQ(kindsOf(seen), (std::vector<ProcessEventKind>{ProcessEventKind::fork, ProcessEventKind::gid,
                                                           ProcessEventKind::uid, ProcessEventKind::exec,
                                                           ProcessEventKind::exit}));
  EXPECT_EQ(seen[0].pid, child.pid());
  EXPECT_EQ(seen[0].parentTgid, ::getpid());
  EXPECT_EQ(seen[1].effectiveID, 65534u);
  EXPECT_EQ(seen[2].effectiveID, 65534u);
  EXPECT_EQ(seen[2].realID, 65534u);
  EXPECT_EQ(static_cast<int>(seen[4].exitCode), status);
  EXPECT_EQ(WEXITSTATUS(status), 3);
}

TEST(ProcessEvents, KindsNotAskedForNeverReachTheCallback) {
  if (::geteuid() != 0) GTEST_SKIP() << "the process connector needs root";
  auto events = subscribe({ProcessEventKind::exec, ProcessEventKind::exit});
  if (!events) GTEST_SKIP() << "no process connector in this namespace";

  SpawnOptions options;
  options.argv = {"/bin/true"};
  options.user = 65534;
  options.group = 65534;
  SpawnedChild child = spawnProcess(options);
  child.wait();
  EXPECT_EQ(kindsOf(eventsUntilExit(*events, child.pid())),
            (std::vector<ProcessEventKind>{ProcessEventKind::exec, ProcessEventKind::exit}));
}

TEST(ProcessEvents, EventsThatDidNotFitAreReportedAsLost) {
  if (::geteuid() != 0) GTEST_SKIP() << "the process connector needs root";
  // The smallest buffer the kernel allows holds a handful of events; a hundred children
  // started without a drain between them overflow it whatever the machine's speed.
  auto events = subscribe(everyKind, 1);
  if (!events) GTEST_SKIP() << "no process connector in this namespace";
  for (int i = 0; i < 100; ++i) {
    SpawnOptions options;
    options.argv = {"/bin/true"};
    spawnProcess(options).wait();
  }
  const ProcessEvents::Drained first = events->drain([](const ProcessEvent&) {});
  EXPECT_TRUE(first.lost);
  EXPECT_LT(first.events, 300u);
}

}  // namespace
}  // namespace vantry
