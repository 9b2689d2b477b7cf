#include "platform/bpf/ProcessWatch.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/system/Spawn.hpp"

namespace vantry {
namespace {

using namespace std::chrono_literals;

// The events about process `pid` (any of its threads) up to the exit of its main thread,
// waiting on the wake descriptor; the outer deadline only keeps a broken kernel from
// hanging the suite.
std::vector<ProcessEvent> eventsUntilExit(ProcessEventFeed& events, pid_t pid) {
  std::vector<ProcessEvent> seen;
  bool ended = false;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    pollfd wake{events.wakeFd(), POLLIN, 0};
    ::poll(&wake, 1, 1000);
    events.drain([&](const ProcessEvent& event) {
      if (event.tgid != pid) return;
      seen.push_back(event);
      if (event.kind == ProcessEventKind::exit && event.pid == pid) ended = true;
    });
  }
  return seen;
}

std::unique_ptr<ProcessWatch> startWatch() {
  std::string error;
  auto watch = ProcessWatch::start(error);
  if (!watch) ADD_FAILURE() << "the process watch did not start: " << error;
  return watch;
}

TEST(ProcessWatch, AChildIsSeenForkingExecingAndExitingInThatOrder) {
  if (::geteuid() != 0) GTEST_SKIP() << "kernel programs need root";
  auto watch = startWatch();
  if (!watch) return;
  SpawnOptions options;
  options.argv = {"/bin/sh", "-c", "exit 3"};
  SpawnedChild child = spawnProcess(options);
  child.wait();
  const auto seen = eventsUntilExit(*watch, child.pid());
  // Only the main thread's events: a sanitizer may give the child threads of its own.
  std::vector<ProcessEvent> main;
  for (const auto& event : seen)
    if (event.pid == child.pid()) main.push_back(event);
  ASSERT_EQ(main.size(), 3u);
  EXPECT_EQ(main[0].kind, ProcessEventKind::fork);
  EXPECT_EQ(main[0].parentTgid, ::getpid());
  EXPECT_EQ(main[1].kind, ProcessEventKind::exec);
  EXPECT_EQ(main[2].kind, ProcessEventKind::exit);
}

// A new thread changes no process and is not told; a process that changes its user
// without an exec is told where the kernel allows a probe on its credentials.
TEST(ProcessWatch, ThreadsAreLeftOutAndChangesOfUserAreTold) {
  if (::geteuid() != 0) GTEST_SKIP() << "kernel programs need root";
  auto watch = startWatch();
  if (!watch) return;
  // python3 starts a thread, then drops to the unprivileged user and ends.
  SpawnOptions options;
  options.argv = {"/usr/bin/python3", "-c",
                  "import os, threading\n"
                  "t = threading.Thread(target=lambda: None); t.start(); t.join()\n"
                  "os.setgid(65534); os.setuid(65534)\n"};
  SpawnedChild child = spawnProcess(options);
  ASSERT_EQ(child.wait(), 0);
  const auto seen = eventsUntilExit(*watch, child.pid());
  bool thread = false;
  bool credentials = false;
  for (const auto& event : seen) {
    if ((event.kind == ProcessEventKind::fork || event.kind == ProcessEventKind::exit) && event.pid != event.tgid) thread = true;
    if (event.kind == ProcessEventKind::uid && event.effectiveID == 65534u && event.realID == 65534u) credentials = true;
  }
  EXPECT_FALSE(thread);
  if (!watch->reportsCredentials()) GTEST_SKIP() << "this kernel offers no probe on credential changes";
  EXPECT_TRUE(credentials);
}

}  // namespace
}  // namespace vantry
