// CPU time the usage tool spends per sampling interval while this process holds 2,000
// open TCP sockets (1,000 loopback connections, a tenth of them carrying traffic). The
// tool runs as a child process; its CPU time is the scheduler's count for its threads.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

// Goes two directories up from the running binary and then into bin: /build/bench/run gives
// /build/bin/vantry-usage, whatever the working directory is.
std::string toolPath() {
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  return (self.parent_path().parent_path() / "bin" / "vantry-usage").string();
}

// Each connection puts both of its ends into fds_, so 1,000 connections are 2,000 sockets. The
// thread reads fds_ without a lock; that holds because the vector is complete before the thread
// starts and stays unchanged until it is joined.
class Connections {
 public:
  explicit Connections(int count) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    // Raises the soft limit as far as the hard one allows, up to 8192, and never lowers it: soft
    // 1024 with hard 4096 gives 4096. A soft limit of 1024 would end the loop below near 512
    // connections.
    limit.rlim_cur = std::max<rlim_t>(limit.rlim_cur, std::min<rlim_t>(limit.rlim_max, 8192));
    setrlimit(RLIMIT_NOFILE, &limit);
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so the kernel picks a free one; getsockname writes it back into address
    // for the connects below.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 1024);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    for (int i = 0; i < count; ++i) {
      int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) break;
      // One thread can do both ends: connect returns once the kernel has queued the connection on
      // the listener, and accept4 takes it from there.
      int server = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      fds_.push_back(client);
      fds_.push_back(server);
    }
    traffic_ = std::thread([this] {
      char byte[512] = {};
      char sink[4096];
      while (!stop_) {
        // Even positions are client ends, odd ones the matching server ends. With 2,000 sockets i
        // runs from 0 to 198 in steps of two, which is 100 of the 1,000 connections.
        for (std::size_t i = 0; i + 1 < fds_.size() && i < fds_.size() / 10; i += 2) {
          (void)!::send(fds_[i], byte, sizeof byte, MSG_DONTWAIT);
          while (::recv(fds_[i + 1], sink, sizeof sink, MSG_DONTWAIT) > 0) {
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }
  ~Connections() {
    // The thread has to be gone before the descriptors close, or it could use a number already
    // closed or reused.
    stop_ = true;
    traffic_.join();
    for (int fd : fds_) ::close(fd);
    ::close(listener_);
  }
  std::size_t sockets() const { return fds_.size(); }

 private:
  int listener_ = -1;
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::thread traffic_;
};

// Nanoseconds all threads of a process have run, from the scheduler's own accounting.
double runNanoseconds(pid_t pid) {
  double total = 0;
  std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    // The first number in schedstat is the thread's time on the CPU in nanoseconds. A thread whose
    // file cannot be read adds nothing.
    std::ifstream stat(task.path() / "schedstat");
    double ns = 0;
    if (stat >> ns) total += ns;
  }
  return total;
}

// Starts the tool sampling every second, lets its start-up pass, and returns the CPU
// milliseconds it spends per interval over `intervals` intervals.
double toolCpuMsPerInterval(int intervals) {
  std::string tool = toolPath();
  std::vector<std::string> argv = {tool, "-P", "-L", "0", "-s", "1", "-d", "-x", "-J", "bytes_in,bytes_out"};
  std::vector<char*> args;
  for (std::string& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int error = posix_spawn(&pid, tool.c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return -1;
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  double before = runNanoseconds(pid);
  std::this_thread::sleep_for(std::chrono::seconds(intervals));
  double after = runNanoseconds(pid);
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  // The tool samples once a second, so intervals is also the seconds waited. 40,000,000 ns over 20
  // intervals are 2 ms each.
  return (after - before) / 1e6 / intervals;
}

void BM_UsageToolCpuPerInterval(benchmark::State& state) {
  if (::access(toolPath().c_str(), X_OK) != 0) {
    state.SkipWithError("vantry-usage is not built");
    return;
  }
  Connections connections(static_cast<int>(state.range(0)) / 2);
  double perInterval = 0;
  for (auto _ : state) perInterval = toolCpuMsPerInterval(20);
  state.counters["sockets"] = double(connections.sockets());
  state.counters["cpu_ms_per_interval"] = perInterval;
  // Spreads the cost of one interval over two seconds: 2 ms of 2,000 ms is 0.1 percent of a core.
  state.counters["core_percent_at_2s"] = perInterval / 2000.0 * 100;
}
// One iteration, since perInterval keeps just the last result and a single run already takes over
// 22 seconds.
BENCHMARK(BM_UsageToolCpuPerInterval)->Arg(2000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
