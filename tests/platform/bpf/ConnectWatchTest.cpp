#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "platform/bpf/ConnectWatch.hpp"

namespace vantry::usage {
namespace {

using namespace std::chrono_literals;

class Socket {
 public:
  Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  ~Socket() { close(); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

std::uint64_t cookieOf(int fd) {
  std::uint64_t cookie = 0;
  socklen_t length = sizeof cookie;
  return ::getsockopt(fd, SOL_SOCKET, SO_COOKIE, &cookie, &length) == 0 ? cookie : 0;
}

// A listener on a free loopback port.
sockaddr_in listenOnLoopback(const Socket& listener) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.fd(), 16) != 0 ||
      ::getsockname(listener.fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ADD_FAILURE() << "cannot listen on loopback";
  }
  return address;
}

bool connectTo(int fd, const sockaddr_in& address) {
  return ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// The file name of this test's executable, which names its connections.
std::string ownName() {
  return std::filesystem::read_symlink("/proc/self/exe").filename().string();
}

class ConnectWatchTest : public testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "loading a kernel program needs root";
    std::string error;
    watch_ = ConnectWatch::start(error);
    if (!watch_) GTEST_SKIP() << "this kernel refuses the connect watch: " << error;
  }

  // Everything taken from the watch until `cookie` shows up, for at most thirty
  // seconds (an outer limit only); what else was taken meanwhile lands in `seen`.
  std::optional<Owner> ownerOf(std::uint64_t cookie, CookieOwners* seen = nullptr) {
    CookieOwners all;
    if (!seen) seen = &all;
    for (auto deadline = std::chrono::steady_clock::now() + 30s;
         std::chrono::steady_clock::now() < deadline;) {
      seen->merge(watch_->take());
      if (auto found = seen->find(cookie); found != seen->end()) return found->second;
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

  std::unique_ptr<ConnectWatch> watch_;
};

TEST_F(ConnectWatchTest, AConnectionClosedAtOnceIsNamedWithItsProcessAndTheAcceptedEndIsNot) {
  Socket listener;
  const sockaddr_in address = listenOnLoopback(listener);
  Socket client;
  ASSERT_TRUE(connectTo(client.fd(), address));
  const int accepted = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0);
  const std::uint64_t clientCookie = cookieOf(client.fd());
  const std::uint64_t acceptedCookie = cookieOf(accepted);
  ASSERT_NE(clientCookie, 0u);
  client.close();
  ::close(accepted);

  const auto owner = ownerOf(clientCookie);
  ASSERT_TRUE(owner.has_value()) << "the connection was never reported";
  EXPECT_EQ(owner->pid, ::getpid());
  EXPECT_EQ(owner->name, ownName());
  // The accepting side never goes through connect(): the listener names it
  // instead.
  const auto later = watch_->take();
  EXPECT_EQ(later.count(acceptedCookie), 0u);
}

// A process that connects and exits at once is still named, with its executable's file
// name as the kernel saw it (its /proc entry is gone by the time the event is read, or
// soon after), not with the shorter name it gave itself.
TEST_F(ConnectWatchTest, AProcessThatConnectsAndExitsAtOnceIsNamed) {
  Socket listener;
  const sockaddr_in address = listenOnLoopback(listener);
  int cookiePipe[2];
  ASSERT_EQ(::pipe2(cookiePipe, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::prctl(PR_SET_NAME, "vshortlived");
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    std::uint64_t cookie = connectTo(fd, address) ? cookieOf(fd) : 0;
    ::close(fd);
    (void)!::write(cookiePipe[1], &cookie, sizeof cookie);
    ::_exit(0);
  }
  ::close(cookiePipe[1]);
  std::uint64_t cookie = 0;
  ASSERT_EQ(::read(cookiePipe[0], &cookie, sizeof cookie), static_cast<ssize_t>(sizeof cookie));
  ::close(cookiePipe[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_NE(cookie, 0u);

  const auto owner = ownerOf(cookie);
  ASSERT_TRUE(owner.has_value()) << "the connection was never reported";
  EXPECT_EQ(owner->pid, child);
  EXPECT_EQ(owner->name, ownName());
}

// A connection in another network namespace is the kernel's to skip: the tool cannot
// count it, and a busy neighbour would otherwise wake the tool for every connection.
TEST_F(ConnectWatchTest, AConnectionInAnotherNetworkNamespaceIsNotReported) {
  int cookiePipe[2];
  ASSERT_EQ(::pipe2(cookiePipe, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::uint64_t cookie = 0;
    if (::unshare(CLONE_NEWNET) == 0) {
      // A new namespace's loopback starts down.
      const int control = ::socket(AF_INET, SOCK_DGRAM, 0);
      ifreq request{};
      std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
      if (::ioctl(control, SIOCGIFFLAGS, &request) == 0) {
        request.ifr_flags |= IFF_UP;
        ::ioctl(control, SIOCSIFFLAGS, &request);
      }
      Socket listener;
      const sockaddr_in address = listenOnLoopback(listener);
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      if (connectTo(fd, address)) cookie = cookieOf(fd);
      ::close(fd);
    }
    (void)!::write(cookiePipe[1], &cookie, sizeof cookie);
    ::_exit(0);
  }
  ::close(cookiePipe[1]);
  std::uint64_t elsewhere = 0;
  ASSERT_EQ(::read(cookiePipe[0], &elsewhere, sizeof elsewhere), static_cast<ssize_t>(sizeof elsewhere));
  ::close(cookiePipe[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_NE(elsewhere, 0u) << "no connection could be made in a namespace of its own";

  // Events leave the ring in the order they were made, so once a later connection of
  // this namespace is in, the other one would have been too.
  Socket listener;
  const sockaddr_in address = listenOnLoopback(listener);
  Socket client;
  ASSERT_TRUE(connectTo(client.fd(), address));
  CookieOwners seen;
  ASSERT_TRUE(ownerOf(cookieOf(client.fd()), &seen).has_value()) << "the connection here was never reported";
  EXPECT_EQ(seen.count(elsewhere), 0u);
}

}  // namespace
}  // namespace vantry::usage
