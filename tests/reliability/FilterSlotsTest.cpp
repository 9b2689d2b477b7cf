// The filter's control places under a client that holds them: another trusted process
// opens every connection the filter allows and sends nothing, opening a new one as soon
// as one is closed. The companion that holds the policy must still get every push
// through, and a connection that stays silent must be closed long before the idle time.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <nlohmann/json.hpp>

#include "FilterProcess.hpp"
#include "TempFolder.hpp"
#include "VantryProgram.hpp"

namespace vantry {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::ChildOptions;
using testing::FilterProcess;
using testing::RawConnection;

constexpr int kPlaces = 32;  // the filter's maximum of connections

int connectTo(const char* path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

FilterPolicy slowing() {
  FilterPolicy policy;
  policy.active = true;
  policy.choices = {{"proc:slowed", AppChoice::slow}};
  return policy;
}

// The holder of the places: this test program started again to run only this.
TEST(SlotHolder, DISABLED_HoldsEveryPlaceSilently) {
  const char* socket = std::getenv("VANTRY_SLOT_SOCKET");
  const char* readyFd = std::getenv("VANTRY_SLOT_READY_FD");
  if (socket == nullptr || readyFd == nullptr) GTEST_SKIP() << "run by another test";
  std::vector<pollfd> held;
  for (int i = 0; i < kPlaces; ++i) held.push_back({connectTo(socket), POLLIN, 0});
  const char byte = 'y';
  (void)::write(std::stoi(readyFd), &byte, 1);
  for (;;) {
    if (::poll(held.data(), held.size(), -1) <= 0) continue;
    for (auto& entry : held) {
      if (entry.revents == 0) continue;
      ::close(entry.fd);
      entry = {connectTo(socket), POLLIN, 0};  // at once, to take the place again
    }
  }
}

TEST(FilterSlots, TheCompanionHoldingThePolicyGetsThroughWhileAnotherClientHoldsEveryPlace) {
  TempFolder temp;
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  FilterProcess filter(temp.path() / "socket", self, temp.path() / "filter.log", "info");
  ASSERT_TRUE(filter.waitUntilListening());
  ControlClient companion(filter.socketPath(), 2);  // the companion's own time-out per push
  ASSERT_TRUE(std::holds_alternative<FilterStatus>(companion.push(slowing())));

  // A connection that never sends is closed within the short first-byte time-out, not
  // kept for the two minutes a connection may idle between requests.
  RawConnection silent(filter.socketPath(), 60'000);
  ASSERT_TRUE(silent.connected());
  const auto connected = std::chrono::steady_clock::now();
  EXPECT_TRUE(silent.closedWithoutReply());
  EXPECT_LT(std::chrono::steady_clock::now() - connected, 60s);

  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ::fcntl(ready[1], F_SETFD, 0);  // the holder inherits the writing end
  ChildOptions options;
  options.environment = {{"VANTRY_SLOT_SOCKET", filter.socketPath().string()},
                         {"VANTRY_SLOT_READY_FD", std::to_string(ready[1])}};
  Child holder({self.string(), "--gtest_also_run_disabled_tests", "--gtest_filter=SlotHolder.DISABLED_HoldsEveryPlaceSilently"},
               options);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);

  for (int push = 0; push < 10; ++push) {
    SCOPED_TRACE("push " + std::to_string(push));
    auto answer = companion.push(slowing());
    ASSERT_TRUE(std::holds_alternative<FilterStatus>(answer))
        << (std::holds_alternative<ControlError>(answer) ? std::get<ControlError>(answer).message : "refused");
  }

  holder.kill();
}

class FilterLossTest : public testing::VantryHome {};

// Limits on, the filter taking the companion's policies, then gone: the companion says so
// in a notice that stays in the notice log, once.
TEST_F(FilterLossTest, LostFilterRaisesALastingNotice) {
  TempFolder temp;
  auto filter = std::make_unique<FilterProcess>(home_ / "sockets", testing::kVantryProgram, temp.path() / "filter.log");
  ASSERT_TRUE(filter->waitUntilListening()) << testing::slurpFile(temp.path() / "filter.log");
  auto run = start({"run", "--source", "none", "--limits-on", "--json"});
  auto filterAnswered = [&] {
    std::istringstream lines(run->out());
    std::string line, last;
    while (std::getline(lines, line)) last = line;
    const auto snapshot = nlohmann::json::parse(last, nullptr, false);
    return snapshot.is_object() && snapshot["filter"].is_object();
  };
  ASSERT_TRUE(testing::waitUntil(filterAnswered, 60s)) << run->err() << testing::slurpFile(temp.path() / "filter.log");

  filter.reset();  // killed: the companion's pushes find nobody
  auto lost = [&] {
    const std::string notices = testing::slurpFile(home_ / "notices.jsonl");
    return notices.find("Slow and Block stopped") != std::string::npos;
  };
  EXPECT_TRUE(testing::waitUntil(lost, 60s)) << run->err();
  const auto listed = vantry({"notices"});
  EXPECT_NE(listed.out.find("nothing is slowed or blocked until it answers again"), std::string::npos) << listed.out;
  run->signal(SIGTERM);
  EXPECT_EQ(run->wait(30s), 0) << run->err();
  const std::string notices = testing::slurpFile(home_ / "notices.jsonl");
  std::size_t count = 0;
  for (std::size_t at = notices.find("Slow and Block stopped"); at != std::string::npos;
       at = notices.find("Slow and Block stopped", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 1u) << "once per loss, not at every push";
}

}  // namespace
}  // namespace vantry
