// SocketOwnerLookup against real UDP sockets in a namespace of the test's own: each flow's
// socket found exactly by its ends, and owners found without dumping the socket table or
// rereading a process's descriptors for every flow.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/contentfilter/SocketOwnerLookup.hpp"
#include "platform/netlink/SockDiag.hpp"
#include "TestNetwork.hpp"

namespace vantry {
namespace {

using testing::TestNetwork;

class Socket {
 public:
  explicit Socket(int family, int type = SOCK_DGRAM) : fd_(::socket(family, type | SOCK_CLOEXEC, 0)) {}
  explicit Socket(int fd, std::nullptr_t) : fd_(fd) {}
  ~Socket() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }
  std::uint32_t inode() const {
    struct stat info{};
    ::fstat(fd_, &info);
    return static_cast<std::uint32_t>(info.st_ino);
  }

 private:
  int fd_;
};

sockaddr_storage address(const char* text, std::uint16_t port) {
  sockaddr_storage storage{};
  if (std::strchr(text, ':')) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    ::inet_pton(AF_INET6, text, &v6->sin6_addr);
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    ::inet_pton(AF_INET, text, &v4->sin_addr);
  }
  return storage;
}

socklen_t lengthOf(const sockaddr_storage& storage) {
  return storage.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

// The endpoint of an IPv4 or IPv6 text address; IPv4 as the flow host passes it.
usage::Endpoint endpoint(const char* text, std::uint16_t port) {
  sockaddr_storage storage = address(text, port);
  if (storage.ss_family == AF_INET) {
    return usage::Endpoint::ipv4(reinterpret_cast<sockaddr_in&>(storage).sin_addr.s_addr, port);
  }
  std::uint8_t bytes[16];
  std::memcpy(bytes, &reinterpret_cast<sockaddr_in6&>(storage).sin6_addr, 16);
  return usage::Endpoint::ipv6(bytes, port);
}

std::uint16_t localPort(const Socket& socket) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  ::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&storage), &length);
  return ntohs(storage.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(storage).sin_port
                                            : reinterpret_cast<sockaddr_in6&>(storage).sin6_port);
}

void bindTo(const Socket& socket, const char* text, std::uint16_t port) {
  int on = 1;
  ::setsockopt(socket.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_storage storage = address(text, port);
  ASSERT_EQ(::bind(socket.fd(), reinterpret_cast<sockaddr*>(&storage), lengthOf(storage)), 0)
      << text << ":" << port << ": " << std::strerror(errno);
}

void connectTo(const Socket& socket, const char* text, std::uint16_t port) {
  sockaddr_storage storage = address(text, port);
  ASSERT_EQ(::connect(socket.fd(), reinterpret_cast<sockaddr*>(&storage), lengthOf(storage)), 0)
      << text << ":" << port << ": " << std::strerror(errno);
}

// A flow's ends and the socket its owner lookup must find (null: none, and no owner).
struct OwnerCase {
  const char* name;
  usage::Endpoint local, remote;
  const Socket* expected;
};

void expectOwner(SocketOwnerLookup& lookup, int protocol, const OwnerCase& c) {
  SCOPED_TRACE(c.name);
  auto inode = lookup.socketInode(protocol, c.local, c.remote);
  auto pid = lookup.ownerPid(protocol, c.local, c.remote);
  if (c.expected) {
    EXPECT_EQ(inode, c.expected->inode());
    EXPECT_EQ(pid, ::getpid());
  } else {
    EXPECT_EQ(inode, std::nullopt);
    EXPECT_EQ(pid, std::nullopt);
  }
}

class SocketOwnerLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: creates network namespaces";
    network_ = std::make_unique<TestNetwork>();
  }

  // Runs `body` on a thread inside the client namespace, where the sockets it opens and
  // the lookup's sock_diag socket live.
  void inClient(const std::function<void()>& body) {
    std::thread thread([&] {
      TestNetwork::enter(network_->client());
      body();
    });
    thread.join();
  }

  std::unique_ptr<TestNetwork> network_;
};

TEST_F(SocketOwnerLookupTest, UdpFlowsFindTheirExactSocket) {
  inClient([] {
    SocketOwnerLookup lookup;
    // Two sockets share port 7000: one connected to the server's port 53, one taking
    // datagrams from anyone. A flow to port 53 is the connected one's; any other peer
    // reaches the unconnected one.
    Socket connected(AF_INET), open(AF_INET);
    bindTo(connected, "198.18.0.2", 7000);
    connectTo(connected, TestNetwork::serverAddress, 53);
    bindTo(open, "198.18.0.2", 7000);
    Socket anyAddress(AF_INET), dualStack(AF_INET6), connected6(AF_INET6), any6(AF_INET6);
    bindTo(anyAddress, "0.0.0.0", 7001);
    int off = 0;
    ::setsockopt(dualStack.fd(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    bindTo(dualStack, "::", 7002);
    bindTo(connected6, TestNetwork::clientAddress6, 0);
    connectTo(connected6, TestNetwork::serverAddress6, 443);
    int on = 1;
    ::setsockopt(any6.fd(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    bindTo(any6, "::", 7003);

    const OwnerCase cases[] = {
        {"connected", endpoint("198.18.0.2", 7000), endpoint(TestNetwork::serverAddress, 53), &connected},
        {"unconnected on the same port", endpoint("198.18.0.2", 7000),
         endpoint(TestNetwork::serverAddress, 54), &open},
        {"bound to the any-address", endpoint("198.18.0.2", 7001), endpoint("198.18.0.1", 9), &anyAddress},
        {"IPv4 flow of a dual-stack socket", endpoint("198.18.0.2", 7002), endpoint("198.18.0.1", 9),
         &dualStack},
        {"connected IPv6", endpoint(TestNetwork::clientAddress6, localPort(connected6)),
         endpoint(TestNetwork::serverAddress6, 443), &connected6},
        {"IPv6 on the any-address", endpoint(TestNetwork::clientAddress6, 7003),
         endpoint(TestNetwork::serverAddress6, 9), &any6},
        {"no socket on the port", endpoint("198.18.0.2", 7009), endpoint("198.18.0.1", 9), nullptr},
    };
    for (const OwnerCase& c : cases) expectOwner(lookup, IPPROTO_UDP, c);
  });
}

TEST_F(SocketOwnerLookupTest, SocketBoundToADeviceIsStillFound) {
  // In a child process of its own: the table dump reads the namespace's socket counters
  // from /proc/self/net, which follows the process, not a thread moved into a namespace.
  std::string ns = network_->client();
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    TestNetwork::enter(ns);
    SocketOwnerLookup lookup;
    Socket bound(AF_INET);
    const char device[] = "lo";
    ::setsockopt(bound.fd(), SOL_SOCKET, SO_BINDTODEVICE, device, sizeof device);
    sockaddr_storage local = address("127.0.0.1", 7100);
    if (::bind(bound.fd(), reinterpret_cast<sockaddr*>(&local), lengthOf(local)) != 0) ::_exit(2);
    auto inode = lookup.socketInode(IPPROTO_UDP, endpoint("127.0.0.1", 7100), endpoint("127.0.0.1", 9));
    if (inode != bound.inode()) ::_exit(1);
    // A listener bound to a device, which the kernel's exact lookup passes over.
    Socket listener(AF_INET, SOCK_STREAM);
    ::setsockopt(listener.fd(), SOL_SOCKET, SO_BINDTODEVICE, device, sizeof device);
    if (::bind(listener.fd(), reinterpret_cast<sockaddr*>(&local), lengthOf(local)) != 0) ::_exit(2);
    if (::listen(listener.fd(), 4) != 0) ::_exit(2);
    inode = lookup.socketInode(IPPROTO_TCP, endpoint("127.0.0.1", 7100), endpoint("127.0.0.1", 9));
    ::_exit(inode == listener.inode() ? 0 : 3);
  }
  EXPECT_EQ(testing::waitProgram(child), 0);
}

// Regression: the last packets of every closed connection (its process no longer holds
// the socket) walked the whole TCP table looking for a listener, a few milliseconds each
// with many connections in the machine's table.
TEST_F(SocketOwnerLookupTest, TcpFlowsFindTheirSocketOrListenerWithoutATableWalk) {
  inClient([] {
    SocketOwnerLookup lookup;
    Socket listener(AF_INET, SOCK_STREAM);
    bindTo(listener, TestNetwork::clientAddress, 7200);
    ASSERT_EQ(::listen(listener.fd(), 8), 0);
    Socket open(AF_INET, SOCK_STREAM), closing(AF_INET, SOCK_STREAM);
    connectTo(open, TestNetwork::clientAddress, 7200);
    connectTo(closing, TestNetwork::clientAddress, 7200);
    Socket accepted(::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC), nullptr);
    Socket acceptedClosing(::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC), nullptr);
    ASSERT_GE(accepted.fd(), 0);
    ASSERT_GE(acceptedClosing.fd(), 0);
    const std::uint16_t openPort = localPort(open);
    const std::uint16_t closingPort = localPort(closing);
    // Closed by its process first: FIN_WAIT2 once the peer acknowledged, held by no one.
    closing.close();
    const auto server = endpoint(TestNetwork::clientAddress, 7200);
    constexpr std::uint8_t kFinWait2 = 5;
    usage::SockDiag diag;
    for (int wait = 0; wait < 10000; ++wait) {  // an outer limit of about 10 s
      auto socket = diag.findTcp(endpoint(TestNetwork::clientAddress, closingPort), server);
      if (!socket || socket->state == kFinWait2) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    const OwnerCase cases[] = {
        {"connecting end", endpoint(TestNetwork::clientAddress, openPort), server, &open},
        {"accepted end", server, endpoint(TestNetwork::clientAddress, openPort), &accepted},
        {"new connection to the listener", server, endpoint(TestNetwork::serverAddress, 40000), &listener},
        {"closed by its process", endpoint(TestNetwork::clientAddress, closingPort), server, nullptr},
        {"no socket on the port", endpoint(TestNetwork::clientAddress, 7209),
         endpoint(TestNetwork::serverAddress, 9), nullptr},
    };
    for (const OwnerCase& c : cases) expectOwner(lookup, IPPROTO_TCP, c);
    // Only the port without any socket asked the listener table (twice: inode, then pid).
    EXPECT_EQ(lookup.tableDumps(), 2u);
  });
}

// Regression: every new UDP flow dumped the whole UDP table and reread its owner's
// descriptors, so admitting flows slowed down as sockets were opened.
TEST_F(SocketOwnerLookupTest, ManyFlowsOfOneProcessNeedNoTableDumpAndOneDescriptorScan) {
  constexpr int flows = 2000;
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  rlimit raised = limit;
  raised.rlim_cur = std::max<rlim_t>(limit.rlim_cur, std::min<rlim_t>(limit.rlim_max, flows + 512));
  ::setrlimit(RLIMIT_NOFILE, &raised);
  inClient([] {
    SocketOwnerLookup lookup;
    std::vector<std::unique_ptr<Socket>> sockets;
    for (int i = 0; i < flows; ++i) {
      sockets.push_back(std::make_unique<Socket>(AF_INET));
      ASSERT_GE(sockets.back()->fd(), 0) << std::strerror(errno);
      connectTo(*sockets.back(), TestNetwork::serverAddress, 9000);
    }
    auto flowOf = [](const Socket& socket) {
      return std::pair{endpoint(TestNetwork::clientAddress, localPort(socket)),
                       endpoint(TestNetwork::serverAddress, 9000)};
    };
    for (const auto& socket : sockets) {
      auto [local, remote] = flowOf(*socket);
      ASSERT_EQ(lookup.ownerPid(IPPROTO_UDP, local, remote), ::getpid()) << local.text();
    }
    EXPECT_EQ(lookup.tableDumps(), 0u);
    EXPECT_EQ(lookup.descriptorScans(), 1u);

    // A socket opened after the process was read costs one more read, not a search.
    Socket later(AF_INET);
    connectTo(later, TestNetwork::serverAddress, 9000);
    auto [local, remote] = flowOf(later);
    EXPECT_EQ(lookup.socketInode(IPPROTO_UDP, local, remote), later.inode());
    EXPECT_EQ(lookup.ownerPid(IPPROTO_UDP, local, remote), ::getpid());
    EXPECT_EQ(lookup.tableDumps(), 0u);
    EXPECT_EQ(lookup.descriptorScans(), 2u);
  });
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace
}  // namespace vantry
