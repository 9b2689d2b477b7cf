// The owner of the other end of a loopback connection, from the kernel's socket table: the
// user whose credentials made the peer socket, whatever process now holds it.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/netlink/LoopbackPeer.hpp"

namespace vantry {
namespace {

struct Fd {
  int fd = -1;
  explicit Fd(int value) : fd(value) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// A TCP socket made with `uid` as this thread's file-system user: the kernel records that
// user as the socket's owner.
int socketMadeBy(uid_t uid, int family) {
  const int previous = setfsuid(uid);
  const int fd = socket(family, SOCK_STREAM, 0);
  setfsuid(static_cast<uid_t>(previous));
  return fd;
}

TEST(LoopbackPeerTest, NamesTheUserWhoMadeThePeerSocket) {
  const bool canPretend = geteuid() == 0;
  std::vector<uid_t> users = {geteuid()};
  if (canPretend) users.push_back(54321);
  for (int family : {AF_INET, AF_INET6}) {
    Fd listener(socket(family, SOCK_STREAM, 0));
    sockaddr_storage address{};
    socklen_t length = 0;
    if (family == AF_INET) {
      auto& v4 = reinterpret_cast<sockaddr_in&>(address);
      v4.sin_family = AF_INET;
      v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof v4;
    } else {
      auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
      v6.sin6_family = AF_INET6;
      v6.sin6_addr = in6addr_loopback;
      length = sizeof v6;
    }
    if (bind(listener.fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
      ASSERT_EQ(family, AF_INET6) << "IPv4 loopback must be there";
      continue;  // no IPv6 loopback on this machine
    }
    ASSERT_EQ(listen(listener.fd, 8), 0);
    ASSERT_EQ(getsockname(listener.fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    EXPECT_EQ(loopbackPeerUid(listener.fd), std::nullopt) << "a listener has no peer";

    for (uid_t uid : users) {
      SCOPED_TRACE(std::to_string(family) + " uid " + std::to_string(uid));
      Fd client(socketMadeBy(uid, family));
      ASSERT_GE(client.fd, 0);
      ASSERT_EQ(connect(client.fd, reinterpret_cast<sockaddr*>(&address), length), 0);
      Fd accepted(accept(listener.fd, nullptr, nullptr));
      ASSERT_GE(accepted.fd, 0);
      EXPECT_EQ(loopbackPeerUid(accepted.fd), uid);
      // The client end's own peer is the accepted socket, made by this process.
      EXPECT_EQ(loopbackPeerUid(client.fd), geteuid());
    }
  }
  if (!canPretend) GTEST_SKIP() << "another user's socket needs root to make";
}

TEST(LoopbackPeerTest, IsAbsentForWhatIsNotAConnectedSocket) {
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  Fd reading(pipeEnds[0]), writing(pipeEnds[1]);
  EXPECT_EQ(loopbackPeerUid(reading.fd), std::nullopt);
  Fd unconnected(socket(AF_INET, SOCK_STREAM, 0));
  EXPECT_EQ(loopbackPeerUid(unconnected.fd), std::nullopt);
  EXPECT_EQ(loopbackPeerUid(-1), std::nullopt);
}

}  // namespace
}  // namespace vantry
