// The companion's link to a filter that obeys another companion: the push is refused,
// the holder is named by user and pid, and the live table and the JSON snapshot say so
// instead of claiming that the filter is not running.
#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/control/ControlClient.hpp"
#include "ControlService.hpp"
#include "FilterLink.hpp"
#include "SnapshotView.hpp"
#include "TempFolder.hpp"
#include "platform/system/Log.hpp"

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

  // The other companion: a child that takes the filter and stays until told to go.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t other = ::fork();
  if (other == 0) {
    bool held = std::holds_alternative<FilterStatus>(ControlClient(service.socketPath(), 5).push(blocking()));
    char byte = held ? 'y' : 'n';
    (void)::write(ready[1], &byte, 1);
    ::pause();
    ::_exit(0);
  }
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
