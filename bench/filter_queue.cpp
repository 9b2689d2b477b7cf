// The Linux flow host on real packets: datagrams per second through the netfilter queue
// for one watched flow, and the round-trip time of a datagram with and without the
// filter (each round trip passes the queue twice: the request out, the echo in). Runs
// between two network namespaces made here; needs root.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <thread>

#include "FilterEngine.hpp"
#include "FilterProvider.hpp"
#include "platform/contentfilter/LinuxFlowDescriber.hpp"
#include "platform/system/Log.hpp"
#include "platform/process/SystemProcessInfoSource.hpp"
#include "platform/contentfilter/NetfilterFlowHost.hpp"
#include "../tests/TestNetwork.hpp"

namespace vantry {
namespace {

using testing::TestNetwork;

constexpr std::uint16_t sinkPort = 9;
constexpr std::uint16_t echoPort = 7;
constexpr std::size_t datagramBytes = 64;
constexpr std::uint32_t window = 256;  // datagrams in flight at most
constexpr int batch = 32;              // datagrams per send call

sockaddr_in serverAt(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  ::inet_pton(AF_INET, TestNetwork::serverAddress, &address.sin_addr);
  return address;
}

// The namespaces, a sink that counts datagrams and an echo server in the server
// namespace; the calling thread moves into the client namespace, so the filter host and
// the benchmark's sockets made afterwards live there.
class Bench {
 public:
  Bench() : network_(std::make_unique<TestNetwork>()) {
    std::atomic<int> ready{0};
    server_ = std::thread([this, &ready] {
      TestNetwork::enter(network_->server());
      int sink = bound(sinkPort);
      int echo = bound(echoPort);
      ready = 1;
      char buffer[2048];
      while (!stopping_) {
        pollfd fds[2] = {{sink, POLLIN, 0}, {echo, POLLIN, 0}};
        if (::poll(fds, 2, 100) <= 0) continue;
        mmsghdr messages[64];
        iovec pieces[64];
        for (int i = 0; i < 64; ++i) {
          pieces[i] = {buffer, sizeof buffer};
          messages[i] = {};
          messages[i].msg_hdr.msg_iov = &pieces[i];
          messages[i].msg_hdr.msg_iovlen = 1;
        }
        int got;
        while ((got = ::recvmmsg(sink, messages, 64, MSG_DONTWAIT, nullptr)) > 0) {
          received_.fetch_add(static_cast<std::uint64_t>(got));
        }
        sockaddr_in from{};
        socklen_t length = sizeof from;
        ssize_t n;
        while ((n = ::recvfrom(echo, buffer, sizeof buffer, MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from), &length)) > 0) {
          ::sendto(echo, buffer, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), length);
          length = sizeof from;
        }
      }
      ::close(sink);
      ::close(echo);
    });
    while (!ready) std::this_thread::yield();
    TestNetwork::enter(network_->client());
  }
  ~Bench() {
    stopFilter();
    stopping_ = true;
    server_.join();
  }

  // The filter with a fresh policy that allows this process: its flows are watched and
  // every piece passes the provider.
  void startFilter() {
    if (host_) return;
    queue_ = std::make_unique<AsioSerialQueue>("com.harrowfen.vantry.filter.resume");
    engine_ = std::make_unique<FilterEngine>(uptime_, *queue_);
    // The traffic comes from this process, which hosts the filter: its flows are judged.
    describer_ = std::make_unique<LinuxFlowDescriber>(std::make_shared<SystemProcessInfoSource>(), std::nullopt,
                                                      LinuxFlowDescriber::OwnFlows::judged);
    host_ = std::make_unique<NetfilterFlowHost>(NetfilterFlowHost::Options{}, uptime_,
                                                FilterLog::logger("filter"));
    auto log = FilterLog::logger("filter");
    if (!host_->startSystemExtensionMode(
            [this, log] { return std::make_shared<FilterProvider>(*engine_, *describer_, log); })) {
      throw std::runtime_error("the flow host did not start");
    }
    FilterPolicy policy = FilterPolicy::inactive();
    policy.active = true;
    policy.choices["proc:" + std::filesystem::read_symlink("/proc/self/exe").filename().string()] =
        AppChoice::allow;
    engine_->apply(policy);
    keepFresh_ = std::thread([this, policy] {
      while (!stopFresh_) {
        for (int i = 0; i < 50 && !stopFresh_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        engine_->apply(policy);
      }
    });
  }

  void stopFilter() {
    if (!host_) return;
    stopFresh_ = true;
    keepFresh_.join();
    stopFresh_ = false;
    host_->stop();
    queue_->stop();
    host_.reset();
    engine_.reset();
    describer_.reset();
    queue_.reset();
  }

  std::uint64_t received() const { return received_.load(); }
  const NetfilterFlowHost* host() const { return host_.get(); }

 private:
  static int bound(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int size = 8 * 1024 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in address = serverAt(port);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    return fd;
  }

  std::unique_ptr<TestNetwork> network_;
  std::thread server_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> received_{0};

  SystemUptime uptime_;
  std::unique_ptr<AsioSerialQueue> queue_;
  std::unique_ptr<FilterEngine> engine_;
  std::unique_ptr<LinuxFlowDescriber> describer_;
  std::unique_ptr<NetfilterFlowHost> host_;
  std::thread keepFresh_;
  std::atomic<bool> stopFresh_{false};
};

Bench* bench(benchmark::State& state) {
  if (::geteuid() != 0) {
    state.SkipWithError("needs root: creates network namespaces and firewall rules");
    return nullptr;
  }
  static Bench instance;  // lives until the process ends; removes its namespaces then
  return &instance;
}

int connectedSocket(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = serverAt(port);
  ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  timeval limit{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

// One watched flow sending datagrams as fast as the path takes them, `window` in flight.
void BM_WatchedFlowThroughput(benchmark::State& state) {
  Bench* b = bench(state);
  if (!b) return;
  bool filtered = state.range(0) != 0;
  filtered ? b->startFilter() : b->stopFilter();
  int fd = connectedSocket(sinkPort);
  char payload[datagramBytes] = {};
  // The flow's first datagram makes it a watched flow before timing starts.
  ::send(fd, payload, sizeof payload, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  mmsghdr messages[batch];
  iovec pieces[batch];
  for (int i = 0; i < batch; ++i) {
    pieces[i] = {payload, sizeof payload};
    messages[i] = {};
    messages[i].msg_hdr.msg_iov = &pieces[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  std::uint64_t base = b->received();
  std::uint64_t queuedBefore = b->host() ? b->host()->counters().packets : 0;
  std::uint64_t sent = 0;
  timespec cpuBefore{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpuBefore);
  for (auto _ : state) {
    while (sent - (b->received() - base) >= window) {
    }
    int n = ::sendmmsg(fd, messages, batch, 0);
    if (n > 0) sent += static_cast<std::uint64_t>(n);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (b->received() - base < sent && std::chrono::steady_clock::now() < deadline) {
  }
  timespec cpuAfter{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpuAfter);
  double cpuSeconds = static_cast<double>(cpuAfter.tv_sec - cpuBefore.tv_sec) +
                      static_cast<double>(cpuAfter.tv_nsec - cpuBefore.tv_nsec) / 1e9;
  // CPU of the whole process (sender, sink and, when filtered, the host thread) per
  // datagram: the filtered figure less the unfiltered one is what the queue costs.
  state.counters["cpu_us_per_datagram"] = cpuSeconds * 1e6 / static_cast<double>(sent);
  state.counters["lost"] = static_cast<double>(sent - (b->received() - base));
  // Share of the datagrams that went through the queue (1 when filtered).
  if (b->host()) {
    state.counters["queued"] =
        static_cast<double>(b->host()->counters().packets - queuedBefore) / static_cast<double>(sent);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(sent));
  ::close(fd);
}
BENCHMARK(BM_WatchedFlowThroughput)->ArgName("filtered")->Arg(0)->Arg(1)->MinTime(3)->UseRealTime();

// One datagram out and its echo back; with the filter both pass the queue.
void BM_RoundTrip(benchmark::State& state) {
  Bench* b = bench(state);
  if (!b) return;
  bool filtered = state.range(0) != 0;
  filtered ? b->startFilter() : b->stopFilter();
  int fd = connectedSocket(echoPort);
  char payload[datagramBytes] = {};
  char reply[2048];
  ::send(fd, payload, sizeof payload, 0);
  ::recv(fd, reply, sizeof reply, 0);
  for (auto _ : state) {
    ::send(fd, payload, sizeof payload, 0);
    if (::recv(fd, reply, sizeof reply, 0) <= 0) {
      state.SkipWithError("an echo was lost");
      break;
    }
  }
  ::close(fd);
}
// On a busy machine the least disturbed repetition is the one that shows the filter's cost.
double fastest(const std::vector<double>& values) {
  return *std::min_element(values.begin(), values.end());
}
BENCHMARK(BM_RoundTrip)
    ->ArgName("filtered")
    ->Arg(0)
    ->Arg(1)
    ->MinTime(1)
    ->Repetitions(5)
    ->ComputeStatistics("min", fastest)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vantry
