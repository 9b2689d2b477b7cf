#include "platform/netlink/SocketOwners.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>

namespace vantry::usage {
namespace {

namespace fs = std::filesystem;

// A stand-in for /proc: PID/comm, PID/fd/N links and loadavg, as the kernel lays them out.
class FakeProc {
 public:
  FakeProc() {
    std::string pattern = (fs::temp_directory_path() / "vantry-proc-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    setLastPid(1000);
  }
  ~FakeProc() { fs::remove_all(root_); }
  std::string root() const { return root_.string(); }

  void process(int pid, const std::string& comm) {
    fs::create_directories(root_ / std::to_string(pid) / "fd");
    std::ofstream(root_ / std::to_string(pid) / "comm") << comm << "\n";
  }
  void descriptor(int pid, int fd, const std::string& target) {
    fs::create_symlink(target, root_ / std::to_string(pid) / "fd" / std::to_string(fd));
  }
  void close(int pid, int fd) { fs::remove(root_ / std::to_string(pid) / "fd" / std::to_string(fd)); }
  void exit(int pid) { fs::remove_all(root_ / std::to_string(pid)); }
  void setLastPid(int pid) {
    std::ofstream(root_ / "loadavg") << "0.10 0.20 0.30 1/200 " << pid << "\n";
  }

 private:
  fs::path root_;
};

TEST(SocketOwners, MapsSocketDescriptorsToTheLowestPid) {
  FakeProc proc;
  proc.process(300, "worker");
  proc.process(200, "server");
  proc.process(400, "tab\ninjected.1,9,9,");
  proc.descriptor(300, 3, "socket:[7001]");
  proc.descriptor(200, 4, "socket:[7001]");
  proc.descriptor(200, 5, "pipe:[8000]");
  proc.descriptor(300, 6, "/var/log/syslog");
  proc.descriptor(400, 3, "socket:[7002]");
  SocketOwners owners(proc.root());
  owners.rescan();
  EXPECT_EQ(owners.all(), (OwnerMap{{7001, {200, "server"}}, {7002, {400, "tab?injected.1,9,9,"}}}));
}

TEST(SocketOwners, RescansOnlyWhenTheTableMayHaveChanged) {
  FakeProc proc;
  proc.process(200, "server");
  proc.descriptor(200, 3, "socket:[1]");
  SocketOwners owners(proc.root());
  owners.update({1});
  EXPECT_EQ(owners.rescans(), 1);
  owners.update({1});
  EXPECT_EQ(owners.rescans(), 1);  // nothing new

  proc.process(250, "client");
  proc.descriptor(250, 3, "socket:[2]");
  owners.update({1, 2});
  EXPECT_EQ(owners.rescans(), 2);  // a new socket
  EXPECT_EQ(owners.all().at(2), (Owner{250, "client"}));

  owners.update({1, 2, 99});  // held by no readable process: looked for once
  owners.update({1, 2, 99});
  EXPECT_EQ(owners.rescans(), 3);

  // The owner exits and leaves the socket to a child.
  proc.process(260, "child");
  proc.descriptor(260, 3, "socket:[1]");
  proc.exit(200);
  owners.update({1, 2, 99});
  EXPECT_EQ(owners.rescans(), 4);
  EXPECT_EQ(owners.all().at(1), (Owner{260, "child"}));

  // Closed sockets leave the table.
  owners.update({2});
  EXPECT_FALSE(owners.all().contains(1));
}

// A new socket in a process that holds sockets already, or in one the caller names as
// new, is found by reading those processes alone; the lowest of them that holds it owns it.
TEST(SocketOwners, ANewSocketOfAKnownOrFreshProcessIsFoundWithoutReadingEveryProcess) {
  FakeProc proc;
  proc.process(200, "server");
  proc.descriptor(200, 3, "socket:[1]");
  SocketOwners owners(proc.root());
  owners.update({1});
  ASSERT_EQ(owners.rescans(), 1);

  struct Case {
    const char* what;
    std::function<void()> change;
    std::vector<std::uint32_t> inodes;
    std::vector<std::int32_t> fresh;
    std::uint32_t inode;
    Owner owner;
    int rescans;
  };
  const std::vector<Case> cases = {
      {"the server accepts a connection", [&] { proc.descriptor(200, 4, "socket:[2]"); }, {1, 2}, {}, 2,
       {200, "server"}, 1},
      {"a new program connects", [&] { proc.process(300, "fetch"); proc.descriptor(300, 3, "socket:[3]"); },
       {1, 2, 3}, {300}, 3, {300, "fetch"}, 1},
      // The parent made it and forked: named as new with its child, the parent owns it.
      {"a socket shared with a forked child",
       [&] { proc.process(250, "shell"); proc.process(260, "shell"); proc.descriptor(250, 3, "socket:[4]");
             proc.descriptor(260, 3, "socket:[4]"); },
       {1, 2, 3, 4}, {260, 250}, 4, {250, "shell"}, 1},
      {"an old process that never held one", [&] { proc.process(150, "editor"); proc.descriptor(150, 3, "socket:[5]"); },
       {1, 2, 3, 4, 5}, {}, 5, {150, "editor"}, 2},
      {"a program ends with its socket", [&] { proc.exit(300); }, {1, 2, 4, 5}, {}, 4, {250, "shell"}, 2},
      // The child that holds it now holds no socket of its own: every process is read.
      {"the parent ends and leaves its socket to the child", [&] { proc.exit(250); }, {1, 2, 4, 5}, {}, 4,
       {260, "shell"}, 3},
  };
  for (const auto& step : cases) {
    SCOPED_TRACE(step.what);
    step.change();
    owners.update(step.inodes, step.fresh);
    ASSERT_TRUE(owners.all().contains(step.inode));
    EXPECT_EQ(owners.all().at(step.inode), step.owner);
    EXPECT_EQ(owners.rescans(), step.rescans);
  }
}

TEST(SocketOwners, SearchLooksAtLikelyThenNewestProcessesFirst) {
  FakeProc proc;
  for (int pid : {100, 500, 900}) proc.process(pid, "p" + std::to_string(pid));
  proc.descriptor(100, 3, "socket:[42]");
  proc.descriptor(900, 3, "socket:[42]");
  proc.descriptor(500, 3, "socket:[42]");
  SocketOwners owners(proc.root());
  EXPECT_EQ(owners.search(42, {})->pid, 900);
  // Pids wrapped around after 500: 500 is the newest, then 100, then 900.
  proc.setLastPid(600);
  EXPECT_EQ(owners.search(42, {})->pid, 500);
  EXPECT_EQ(owners.search(42, {100})->pid, 100);
  EXPECT_EQ(owners.search(43, {100}), std::nullopt);
  // A socket that closed meanwhile is not looked for any further.
  int asked = 0;
  EXPECT_EQ(owners.search(42, {}, [&] { return ++asked > 1; }), std::nullopt);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(owners.search(0, {}), std::nullopt);
}

}  // namespace
}  // namespace vantry::usage
