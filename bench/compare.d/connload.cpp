// Opens short connections as fast as one thread can, and answers them.
//
//   connload serve ADDR TCP_PORT UDP_PORT
//       until killed: answers each TCP connection's request line with 64 bytes and
//       closes it first (so the server, not the client, keeps the TIME_WAIT), and echoes
//       every UDP datagram
//   connload tcp ADDR PORT CONCURRENCY SECONDS
//       keeps CONCURRENCY TCP connections in flight, each a connect, a one-line request,
//       the answer read to its end and a close; a finished one is replaced at once
//   connload udp ADDR PORT CONCURRENCY SECONDS
//       the same with UDP exchanges: a new socket, connect, one datagram out, its echo
//       back, close; an exchange unanswered after a second is counted lost and replaced
//
// A client prints one JSON line: the exchanges finished per second and the connect
// latency (TCP: from connect() to the socket turning writable; UDP: the first
// datagram's round trip) at the median and the 99th percentile, over every exchange
// that finished. It is a separate C++ program so that the client, and not a filter
// under test, is the cheaper side of every connection.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

std::uint64_t nowNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "connload: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

sockaddr_in address(const char* host, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, host, &a.sin_addr) != 1) {
    std::fprintf(stderr, "connload: bad address %s\n", host);
    std::exit(2);
  }
  return a;
}

void raiseFileLimit(rlim_t wanted) {
  rlimit limit{wanted, wanted};
  if (::setrlimit(RLIMIT_NOFILE, &limit) == 0) return;
  // Not allowed above the hard limit here: take the hard limit if it is enough.
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_max < wanted) fail("setrlimit");
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) fail("setrlimit");
}

// --- server -------------------------------------------------------------------------

constexpr char kAnswer[65] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcde\n";

int serve(const char* host, int tcpPort, int udpPort) {
  raiseFileLimit(16384);
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in tcpAddress = address(host, tcpPort);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&tcpAddress), sizeof tcpAddress) != 0) fail("bind tcp");
  if (::listen(listener, 65535) != 0) fail("listen");
  int echo = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int buffer = 8 << 20;
  ::setsockopt(echo, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  sockaddr_in udpAddress = address(host, udpPort);
  if (::bind(echo, reinterpret_cast<sockaddr*>(&udpAddress), sizeof udpAddress) != 0) fail("bind udp");
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = listener;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, listener, &event);
  event.data.fd = echo;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, echo, &event);
  std::vector<epoll_event> events(1024);
  for (;;) {
    int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("epoll_wait");
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == listener) {
        for (;;) {
          int c = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (c < 0) break;
          epoll_event ce{};
          ce.events = EPOLLIN | EPOLLRDHUP;
          ce.data.fd = c;
          ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &ce);
        }
      } else if (fd == echo) {
        for (;;) {
          char datagram[2048];
          sockaddr_in peer{};
          socklen_t peerSize = sizeof peer;
          ssize_t got = ::recvfrom(echo, datagram, sizeof datagram, 0, reinterpret_cast<sockaddr*>(&peer), &peerSize);
          if (got < 0) break;
          ::sendto(echo, datagram, static_cast<std::size_t>(got), 0, reinterpret_cast<sockaddr*>(&peer), peerSize);
        }
      } else {
        // The request is one short line; whatever arrived, answer and close. The
        // answer fits any send buffer, so one send is enough.
        char request[256];
        ssize_t got = ::recv(fd, request, sizeof request, 0);
        if (got > 0) (void)!::send(fd, kAnswer, sizeof kAnswer - 1, MSG_NOSIGNAL);
        ::close(fd);  // also removes it from the epoll set
      }
    }
  }
}

// --- clients ------------------------------------------------------------------------

struct Slot {
  int fd = -1;
  std::uint64_t started = 0;  // when connect() (TCP) or the datagram (UDP) went out
  bool connected = false;     // TCP: the handshake is done and the request sent
};

struct Tally {
  std::uint64_t finished = 0;
  std::uint64_t failed = 0;  // refused or reset connections, sockets that could not open
  std::uint64_t lost = 0;    // UDP exchanges with no answer within a second
  std::vector<std::uint32_t> latencyUs;
};

double percentile(std::vector<std::uint32_t>& values, double p) {
  if (values.empty()) return 0;
  std::size_t rank = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(rank), values.end());
  return values[rank];
}

void report(const char* mode, int concurrency, double seconds, Tally& tally) {
  double p50 = percentile(tally.latencyUs, 0.50);
  double p99 = percentile(tally.latencyUs, 0.99);
  std::printf(
      "{\"pid\": %d, \"mode\": \"%s\", \"concurrency\": %d, \"seconds\": %.3f, \"finished\": %llu, "
      "\"failed\": %llu, \"lost\": %llu, \"per_second\": %.1f, \"p50_us\": %.1f, \"p99_us\": %.1f}\n",
      static_cast<int>(::getpid()), mode, concurrency, seconds, static_cast<unsigned long long>(tally.finished),
      static_cast<unsigned long long>(tally.failed), static_cast<unsigned long long>(tally.lost),
      static_cast<double>(tally.finished) / seconds, p50, p99);
  std::fflush(stdout);
}

class Client {
 public:
  Client(bool tcp, sockaddr_in server, int concurrency)
      : tcp_(tcp), server_(server), slots_(static_cast<std::size_t>(concurrency)) {
    raiseFileLimit(static_cast<rlim_t>(concurrency) + 1024);
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    tally_.latencyUs.reserve(1 << 22);
  }

  Tally run(double seconds) {
    for (std::size_t i = 0; i < slots_.size(); ++i) open(i);
    std::uint64_t end = nowNs() + static_cast<std::uint64_t>(seconds * 1e9);
    std::uint64_t nextSweep = nowNs() + 100000000u;
    std::vector<epoll_event> events(4096);
    for (;;) {
      std::uint64_t now = nowNs();
      if (now >= end) break;
      int n = ::epoll_wait(ep_, events.data(), static_cast<int>(events.size()), 10);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail("epoll_wait");
      for (int i = 0; i < n; ++i) handle(events[i].data.u64, events[i].events);
      if (!tcp_ && nowNs() >= nextSweep) {
        sweepLostDatagrams();
        nextSweep = nowNs() + 100000000u;
      }
    }
    for (auto& slot : slots_)
      if (slot.fd >= 0) ::close(slot.fd);
    return std::move(tally_);
  }

 private:
  void open(std::size_t index) {
    Slot& slot = slots_[index];
    for (int attempt = 0; attempt < 3; ++attempt) {
      int fd = ::socket(AF_INET, (tcp_ ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) fail("socket");
      slot = Slot{fd, nowNs(), false};
      int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&server_), sizeof server_);
      if (rc != 0 && errno != EINPROGRESS) {
        // Out of local ports for a moment (every one in use towards this server): count
        // it and try a fresh socket.
        ::close(fd);
        slot.fd = -1;
        ++tally_.failed;
        continue;
      }
      epoll_event event{};
      event.data.u64 = index;
      if (tcp_) {
        event.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
      } else {
        event.events = EPOLLIN;
        slot.started = nowNs();
        if (::send(fd, "ping-0123456789\n", 16, 0) != 16) {
          ::close(fd);
          slot.fd = -1;
          ++tally_.failed;
          continue;
        }
      }
      ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &event);
      return;
    }
  }

  void finish(std::size_t index, bool ok) {
    Slot& slot = slots_[index];
    ::close(slot.fd);
    slot.fd = -1;
    if (ok) ++tally_.finished;
    open(index);
  }

  void handle(std::uint64_t index, std::uint32_t flags) {
    Slot& slot = slots_[index];
    if (slot.fd < 0) return;
    if (!tcp_) {
      char answer[64];
      if (::recv(slot.fd, answer, sizeof answer, 0) > 0) {
        tally_.latencyUs.push_back(static_cast<std::uint32_t>((nowNs() - slot.started) / 1000));
        finish(index, true);
      }
      return;
    }
    if (!slot.connected) {
      if (flags & (EPOLLERR | EPOLLHUP)) {
        ++tally_.failed;
        finish(index, false);
        return;
      }
      if (!(flags & EPOLLOUT)) return;
      tally_.latencyUs.push_back(static_cast<std::uint32_t>((nowNs() - slot.started) / 1000));
      slot.connected = true;
      if (::send(slot.fd, "64\n", 3, MSG_NOSIGNAL) != 3) {
        ++tally_.failed;
        finish(index, false);
        return;
      }
      epoll_event event{};
      event.data.u64 = index;
      event.events = EPOLLIN | EPOLLRDHUP;
      ::epoll_ctl(ep_, EPOLL_CTL_MOD, slot.fd, &event);
      return;
    }
    // Read the answer to its end: the server closes after it.
    for (;;) {
      char answer[256];
      ssize_t got = ::recv(slot.fd, answer, sizeof answer, 0);
      if (got > 0) continue;
      if (got == 0) {
        finish(index, true);
      } else if (errno != EAGAIN && errno != EINTR) {
        ++tally_.failed;
        finish(index, false);
      }
      return;
    }
  }

  void sweepLostDatagrams() {
    std::uint64_t limit = nowNs() - 1000000000u;
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      if (slots_[i].fd >= 0 && slots_[i].started < limit) {
        ++tally_.lost;
        finish(i, false);
      }
    }
  }

  bool tcp_;
  sockaddr_in server_;
  std::vector<Slot> slots_;
  int ep_ = -1;
  Tally tally_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && argc == 5) return serve(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  if ((mode == "tcp" || mode == "udp") && argc == 6) {
    int concurrency = std::max(1, std::atoi(argv[4]));
    double seconds = std::atof(argv[5]);
    Client client(mode == "tcp", address(argv[2], std::atoi(argv[3])), concurrency);
    std::uint64_t start = nowNs();
    Tally tally = client.run(seconds);
    report(mode.c_str(), concurrency, static_cast<double>(nowNs() - start) / 1e9, tally);
    return 0;
  }
  std::fprintf(stderr,
               "usage: connload serve ADDR TCP_PORT UDP_PORT\n"
               "       connload tcp|udp ADDR PORT CONCURRENCY SECONDS\n");
  return 2;
}
