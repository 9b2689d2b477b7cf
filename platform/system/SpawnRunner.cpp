#include "platform/system/SpawnRunner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <string_view>
#include <thread>

#include "platform/system/Spawn.hpp"
#include "support/Mutex.hpp"
#include "support/ThreadName.hpp"

namespace vantry {
namespace {

constexpr std::size_t kReadChunk = 8'192;
// How often a child's exit is checked when the kernel cannot hand out a pid descriptor.
constexpr int kExitPollMilliseconds = 50;

// A pipe whose read end does not block; the child's end blocks as a plain pipe does.
// Both ends invalid on failure.
PipeEnds readablePipe() {
  PipeEnds pipe = makePipe();
  const int flags = pipe.read ? ::fcntl(pipe.read.get(), F_GETFL) : -1;
  if (flags < 0 || ::fcntl(pipe.read.get(), F_SETFL, flags | O_NONBLOCK) != 0) return {};
  return pipe;
}

// Reads whatever is in the pipe now. Returns false once the pipe is finished (end of file
// or a read error other than "no data now"), after which the descriptor is closed.
template <class OnData>
bool drain(UniqueFd& fd, OnData&& onData) {
  if (!fd.valid()) return false;
  char buffer[kReadChunk];
  for (;;) {
    ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
    if (count > 0) {
      onData(std::string_view(buffer, static_cast<std::size_t>(count)));
      continue;
    }
    if (count < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    fd.reset();
    return false;
  }
}

// A child with its output pipes, watched until it exits.
struct Watched {
  SpawnedChild child;
  UniqueFd out;
  UniqueFd err;
};

}  // namespace

// Children that outlived their deadline: their pipes are drained (and thrown away) so they
// never block, and they are reaped when they exit. One thread serves them all.
class SpawnRunner::Lingering {
 public:
  Lingering() = default;
  ~Lingering() {
    {
      MutexLock lock(mutex_);
      stopping_ = true;
      wakeLocked();
    }
    if (thread_.joinable()) thread_.join();
  }

  void add(Watched watched) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    if (!wakePipe_.read.valid()) wakePipe_ = readablePipe();
    incoming_.push_back(std::move(watched));
    if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    wakeLocked();
  }

 private:
  void wakeLocked() REQUIRES(mutex_) {
    if (wakePipe_.write.valid()) {
      char byte = 0;
      [[maybe_unused]] ssize_t ignored = ::write(wakePipe_.write.get(), &byte, 1);
    }
  }

  void loop() {
    nameThisThread("step-drain");
    std::vector<Watched> children;
    int wake = -1;
    for (;;) {
      {
        MutexLock lock(mutex_);
        if (stopping_) {
          // Children still running are left alone; their pipes close with the descriptors.
          for (Watched& watched : children) watched.child.release();
          return;
        }
        for (Watched& watched : incoming_) children.push_back(std::move(watched));
        incoming_.clear();
        wake = wakePipe_.read.get();
      }
      std::vector<pollfd> fds{{wake, POLLIN, 0}};
      bool needsPolling = false;
      for (Watched& watched : children) {
        needsPolling = needsPolling || watched.child.exitFd() < 0;
        fds.push_back({watched.child.exitFd(), POLLIN, 0});
        for (UniqueFd* fd : {&watched.out, &watched.err})
          if (fd->valid()) fds.push_back({fd->get(), POLLIN, 0});
      }
      ::poll(fds.data(), fds.size(), needsPolling ? kExitPollMilliseconds : -1);
      char buffer[64];
      while (::read(wake, buffer, sizeof buffer) > 0) {
      }
      std::erase_if(children, [](Watched& watched) {
        drain(watched.out, [](std::string_view) {});
        drain(watched.err, [](std::string_view) {});
        return watched.child.wait(std::chrono::seconds(0)).has_value();
      });
    }
  }

  Mutex mutex_;  // guards incoming_, stopping_, the wake pipe's creation and the start of thread_
  PipeEnds wakePipe_;
  std::vector<Watched> incoming_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

SpawnRunner::SpawnRunner() : lingering_(std::make_unique<Lingering>()) {}

SpawnRunner::~SpawnRunner() = default;

ChildRun SpawnRunner::run(const std::vector<std::string>& argv, std::chrono::steady_clock::time_point deadline,
                          std::size_t standardErrorLimit) {
  PipeEnds out = readablePipe();
  PipeEnds err = readablePipe();
  if (!out.read || !err.read) return {ChildRun::Ending::notStarted, errno, {}};
  SpawnOptions options;
  options.argv = argv;
  options.descriptors = {{1, out.write.get()}, {2, err.write.get()}};
  std::optional<SpawnedChild> started;
  try {
    started.emplace(spawnProcess(options));
  } catch (const SpawnError& error) {
    return {ChildRun::Ending::notStarted, error.error(), {}};
  }
  // Our copies of the write ends must go, or the pipes never reach end of file.
  out.write.reset();
  err.write.reset();
  Watched watched{std::move(*started), std::move(out.read), std::move(err.read)};

  ChildRun result;
  auto collect = [&](std::string_view chunk) {
    if (result.standardError.size() >= standardErrorLimit) return;
    result.standardError.append(chunk.substr(0, standardErrorLimit - result.standardError.size()));
  };
  auto discard = [](std::string_view) {};

  for (;;) {
    std::vector<pollfd> fds{{watched.child.exitFd(), POLLIN, 0}};
    if (watched.out.valid()) fds.push_back({watched.out.get(), POLLIN, 0});
    if (watched.err.valid()) fds.push_back({watched.err.get(), POLLIN, 0});
    auto remaining =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    int wait = static_cast<int>(std::clamp<long long>(remaining, 0, 60'000));
    if (watched.child.exitFd() < 0) wait = std::min(wait, kExitPollMilliseconds);
    ::poll(fds.data(), fds.size(), wait);  // every descriptor is checked below either way

    drain(watched.out, discard);
    drain(watched.err, collect);
    if (auto status = watched.child.wait(std::chrono::seconds(0))) {
      // Everything still in the pipes belongs in the message.
      drain(watched.out, discard);
      drain(watched.err, collect);
      if (WIFSIGNALED(*status)) {
        result.ending = ChildRun::Ending::signalled;
        result.code = WTERMSIG(*status);
      } else {
        result.ending = ChildRun::Ending::exited;
        result.code = WIFEXITED(*status) ? WEXITSTATUS(*status) : 255;
      }
      return result;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      watched.child.signal(SIGTERM);
      try {
        lingering_->add(std::move(watched));
      } catch (const std::exception&) {
        // No descriptors left to watch it with: it stays unreaped until the program exits.
        watched.child.release();
      }
      result.ending = ChildRun::Ending::timedOut;
      return result;
    }
  }
}

}  // namespace vantry
