// The companion's link to a filter that obeys another companion: the push is refused,
// the holder is named by user and pid, and the live table and the JSON snapshot say so
// instead of claiming that the filter is not running.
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

#include "platform/control/ControlClient.hpp"
#include "ControlService.hpp"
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

}  // namespace
}  // namespace vantry
