#include "platform/netlink/SocketOwners.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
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
