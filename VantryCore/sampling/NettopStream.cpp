#include "sampling/NettopStream.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "sampling/NettopParser.hpp"
#include "support/ProcessLauncher.hpp"
#include "support/Utf8.hpp"
#include "support/Mutex.hpp"
#include "support/ThreadName.hpp"

namespace vantry {

namespace {

// Shared by one stream's reading thread and its termination handler.
class ProcessHolder {
 public:
  ProcessHolder() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      wakeRead_ = fds[0];
      wakeWrite_ = fds[1];
    }
  }
  ~ProcessHolder() {
    for (int fd : {wakeRead_, wakeWrite_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  ProcessHolder(const ProcessHolder&) = delete;
  ProcessHolder& operator=(const ProcessHolder&) = delete;

  // The termination handler: cancels the reading thread, marks the holder terminated
  // and ends the tool run that is alive.
  void end() {
    {
      MutexLock lock(mutex_);
      cancelled_ = true;
      terminated_ = true;
      if (process_) process_->terminate();
    }
    retry_.notifyAll();
    if (wakeWrite_ >= 0) {
      char byte = 1;
      [[maybe_unused]] ssize_t written = ::write(wakeWrite_, &byte, 1);
    }
  }

  bool cancelled() const {
    MutexLock lock(mutex_);
    return cancelled_;
  }
  bool terminated() const {
    MutexLock lock(mutex_);
    return terminated_;
  }

  // Publishes the launched child; a termination that came in meanwhile ends it at once.
  void publish(const std::shared_ptr<ChildProcess>& child) {
    MutexLock lock(mutex_);
    process_ = child;
    if (terminated_) child->terminate();
  }
  void unpublish() {
    MutexLock lock(mutex_);
    process_.reset();
  }

  // Waits `seconds` on the monotonic clock, or less when the stream is ended.
  void waitForRetry(double seconds) {
    MutexLock lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    while (!cancelled_ && retry_.waitUntil(mutex_, deadline) == std::cv_status::no_timeout) {
    }
  }

  int wakeFd() const { return wakeRead_; }

 private:
  mutable Mutex mutex_;
  CondVar retry_;
  std::shared_ptr<ChildProcess> process_ GUARDED_BY(mutex_);
  bool terminated_ GUARDED_BY(mutex_) = false;  // never cleared
  bool cancelled_ GUARDED_BY(mutex_) = false;
  int wakeRead_ = -1;
  int wakeWrite_ = -1;
};

// Hands every complete line of the tool's output to `onLine`, until the output ends,
// reading fails, the stream is ended, or the tool has gone.
template <typename OnLine>
void readLines(int controller, const ProcessHolder& holder, const ChildProcess& child,
               OnLine&& onLine) {
  std::string pending;
  char buffer[16384];
  auto emit = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    onLine(utf8::sanitize(line));
  };
  while (true) {
    pollfd fds[2] = {{controller, POLLIN, 0}, {holder.wakeFd(), POLLIN, 0}};
    int ready = ::poll(fds, 2, 1000);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;  // the stream was ended
    if (ready == 0) {
      // The pipe normally reports the tool's end itself; this covers a copy of its write
      // end kept open by something the tool started.
      if (!child.isRunning()) return;
      continue;
    }
    ssize_t count = ::read(controller, buffer, sizeof buffer);
    if (count < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (count <= 0) break;  // end of output
    pending.append(buffer, static_cast<std::size_t>(count));
    std::size_t start = 0;
    for (std::size_t newline; (newline = pending.find('\n', start)) != std::string::npos;
         start = newline + 1) {
      emit(std::string_view(pending).substr(start, newline - start));
    }
    pending.erase(0, start);
  }
  // Output that ends without a line feed still ends its last line.
  if (!pending.empty()) emit(pending);
}

// One launch of the tool, read to the end of its output.
void runTool(DeltaStream& stream, ProcessHolder& holder, ProcessLauncher& launcher,
             const std::vector<std::string>& argv) {
  if (holder.terminated()) return;
  std::shared_ptr<ChildProcess> child = launcher.launch(argv);
  if (!child) return;
  holder.publish(child);

  NettopStream::BlockCutter cutter;
  // What changed while no run reported it is unknown: a reader of the changes reads its
  // processes again.
  bool toldOfGap = false;
  readLines(child->output(), holder, *child, [&](std::string_view line) {
    if (auto change = ProcessChange::fromLine(line)) {
      if (!toldOfGap && change->kind != ProcessChange::Kind::lost) {
        stream.yieldProcessChange({ProcessChange::Kind::lost});
      }
      toldOfGap = true;
      stream.yieldProcessChange(*change);
      return;
    }
    if (auto block = cutter.feed(line)) stream.yield(std::move(*block), cutter.deliveredReceipt());
  });
  if (toldOfGap) stream.yieldProcessChange({ProcessChange::Kind::stopped});

  if (child->isRunning()) child->terminate();
  holder.unpublish();
  child->reap();
}

void readingTask(DeltaStream& stream, ProcessHolder& holder, ProcessLauncher& launcher,
                 const std::vector<std::string>& argv, double retryDelaySeconds) {
  while (!holder.cancelled()) {
    runTool(stream, holder, launcher, argv);
    if (holder.cancelled()) break;
    holder.waitForRetry(retryDelaySeconds);
  }
  stream.finish();
}

}  // namespace

NettopStream::NettopStream(std::shared_ptr<ProcessLauncher> launcher, int intervalSeconds)
    : NettopStream(std::move(launcher), commandFor(intervalSeconds)) {}

NettopStream::NettopStream(std::shared_ptr<ProcessLauncher> launcher, std::vector<std::string> command,
                           double retryDelaySeconds)
    : launcher_(std::move(launcher)), command_(std::move(command)), retryDelaySeconds_(retryDelaySeconds) {}

std::vector<std::string> NettopStream::commandFor(int intervalSeconds) {
  return {"/usr/bin/nettop", "-P", "-L", "0", "-s", std::to_string(intervalSeconds),
          "-d", "-x", "-J", "bytes_in,bytes_out"};
}

std::unique_ptr<DeltaStream> NettopStream::deltas() {
  auto stream = std::make_unique<DeltaStream>();
  auto holder = std::make_shared<ProcessHolder>();
  stream->onTermination([holder] { holder->end(); });
  // The stream joins this thread before it is destroyed, so the reference stays valid.
  // The tool is launched from this thread, so it is told to end if the thread dies with
  // its process.
  DeltaStream& target = *stream;
  stream->adoptTask(std::thread([&target, holder, launcher = launcher_, argv = command_,
                                 delay = retryDelaySeconds_] {
    nameThisThread("usage-reader");
    readingTask(target, *holder, *launcher, argv, delay);
  }));
  return stream;
}

std::optional<SampleBlock> NettopStream::BlockCutter::feed(std::string_view line) {
  // Only before the first header: within a block the line is an unparseable row.
  if (line == kResumedMark && !block_) {
    first_ = false;
    return std::nullopt;
  }
  if (line != kHeader) {
    if (!block_) return std::nullopt;
    if (auto receipt = BlockReceipt::fromLine(line)) {
      receipt_ = std::move(receipt);
    } else {
      block_->emplace_back(line);
    }
    return std::nullopt;
  }
  std::optional<SampleBlock> delivered;
  if (block_) {
    if (first_) {
      first_ = false;
    } else {
      delivered = NettopParser::parseBlock(*block_);
      deliveredReceipt_ = std::move(receipt_);
    }
  }
  block_.emplace();
  receipt_.reset();
  return delivered;
}

}  // namespace vantry
