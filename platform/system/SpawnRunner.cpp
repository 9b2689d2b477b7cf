#include "platform/system/SpawnRunner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include <asio/bind_executor.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "platform/system/Spawn.hpp"

namespace vantry {
namespace {

constexpr std::size_t kReadChunk = 8'192;
// How often a child's exit is checked when the kernel cannot hand out a pid descriptor.
constexpr auto kExitCheck = std::chrono::milliseconds(50);

// A pipe whose read end does not block; the child's end blocks as a plain pipe does.
// Both ends invalid on failure.
PipeEnds readablePipe() {
  PipeEnds pipe = makePipe();
  const int flags = pipe.read ? ::fcntl(pipe.read.get(), F_GETFL) : -1;
  if (flags < 0 || ::fcntl(pipe.read.get(), F_SETFL, flags | O_NONBLOCK) != 0) return {};
  return pipe;
}

// Reads whatever is in the pipe `fd` now. Returns false once the pipe is finished (end of
// file, or a read error other than "no data now"); the caller closes it then.
template <class OnData>
bool drain(int fd, OnData&& onData) {
  char buffer[kReadChunk];
  for (;;) {
    ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count > 0) {
      onData(std::string_view(buffer, static_cast<std::size_t>(count)));
      continue;
    }
    return count < 0 && (errno == EAGAIN || errno == EINTR);
  }
}

template <class OnData>
void drain(UniqueFd& fd, OnData&& onData) {
  if (fd.valid() && !drain(fd.get(), onData)) fd.reset();
}

// Keeps up to `limit` bytes in `text`.
void keep(std::string& text, std::size_t limit, std::string_view chunk) {
  if (text.size() >= limit) return;
  text.append(chunk.substr(0, limit - text.size()));
}

ChildRun endingOf(int status, std::string standardError) {
  ChildRun result;
  if (WIFSIGNALED(status)) {
    result.ending = ChildRun::Ending::signalled;
    result.code = WTERMSIG(status);
  } else {
    result.ending = ChildRun::Ending::exited;
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : 255;
  }
  result.standardError = std::move(standardError);
  return result;
}

// A child with its output pipes, as started.
struct Started {
  SpawnedChild child;
  UniqueFd out;
  UniqueFd err;
};

// Starts `argv` in a process group of its own with its output on non-blocking pipes; the
// errno when it cannot.
std::variant<Started, int> startChild(const std::vector<std::string>& argv) {
  PipeEnds out = readablePipe();
  PipeEnds err = readablePipe();
  if (!out.read || !err.read) return errno;
  SpawnOptions options;
  options.argv = argv;
  options.descriptors = {{1, out.write.get()}, {2, err.write.get()}};
  // A shell step's own children are in its group, so a time-out ends them too.
  options.session = ChildSession::newGroup;
  try {
    // Our copies of the write ends close as this returns, or the pipes would never reach
    // end of file.
    return Started{spawnProcess(options), std::move(out.read), std::move(err.read)};
  } catch (const SpawnError& error) {
    return error.error();
  }
}

}  // namespace

// One child watched on the loop: every handler runs on the watch's strand and holds the
// watch alive, so it lives as long as something of the child is still awaited.
class SpawnRunner::Watch : public std::enable_shared_from_this<Watch> {
 public:
  Watch(asio::io_context& loop, Started started, std::size_t limit, Ended onEnded,
        std::chrono::steady_clock::duration killGrace)
      : strand_(asio::make_strand(loop)),
        child_(std::move(started.child)),
        exit_(strand_),
        out_(strand_),
        err_(strand_),
        timer_(strand_),
        limit_(limit),
        onEnded_(std::move(onEnded)),
        killGrace_(killGrace) {
    // The pidfd stays the child's; the loop watches a duplicate of it.
    if (child_.exitFd() >= 0) {
      const int exitFd = ::fcntl(child_.exitFd(), F_DUPFD_CLOEXEC, 0);
      if (exitFd >= 0) exit_.assign(exitFd);
    }
    if (started.out) out_.assign(started.out.release());
    if (started.err) err_.assign(started.err.release());
  }

  ~Watch() {
    // Only when the loop goes with the child still running: it is left to run, as a
    // SpawnedChild would otherwise kill it and wait.
    if (!reaped_) child_.release();
  }

  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // Watches a child that has `deadline` to end.
  void begin(std::chrono::steady_clock::time_point deadline) {
    asio::post(strand_, [self = shared_from_this(), deadline] {
      self->watchOutput();
      self->watchExit();
      self->timer_.expires_at(deadline);
      self->timer_.async_wait([self](const asio::error_code& error) {
        if (!error) self->deadlinePassed();
      });
    });
  }

  // Takes over a child whose deadline passed while a blocking run watched it.
  void linger() {
    asio::post(strand_, [self = shared_from_this()] {
      self->watchOutput();
      self->watchExit();
      self->endGroup();
    });
  }

 private:
  void watchOutput() {
    watchPipe(out_, false);
    watchPipe(err_, true);
  }

  void watchPipe(asio::posix::stream_descriptor& pipe, bool keepText) {
    if (!pipe.is_open()) return;
    pipe.async_wait(asio::posix::stream_descriptor::wait_read,
                    [self = shared_from_this(), &pipe, keepText](const asio::error_code& error) {
                      if (error || !pipe.is_open()) return;
                      self->readPipe(pipe, keepText);
                      self->watchPipe(pipe, keepText);
                    });
  }

  void readPipe(asio::posix::stream_descriptor& pipe, bool keepText) {
    if (!pipe.is_open()) return;
    const bool open = drain(pipe.native_handle(), [&](std::string_view chunk) {
      // A timed-out step's message is said already: what it writes later is thrown away.
      if (keepText && onEnded_) keep(standardError_, limit_, chunk);
    });
    if (!open) {
      asio::error_code ignored;
      pipe.close(ignored);
    }
  }

  void watchExit() {
    if (exit_.is_open()) {
      exit_.async_wait(asio::posix::stream_descriptor::wait_read,
                       [self = shared_from_this()](const asio::error_code& error) {
                         if (!error) self->exited();
                       });
      return;
    }
    // No pidfd from this kernel: look again shortly.
    checkTimer_.emplace(strand_);
    checkTimer_->expires_after(kExitCheck);
    checkTimer_->async_wait([self = shared_from_this()](const asio::error_code& error) {
      if (!error) self->exited();
    });
  }

  void exited() {
    if (reaped_) return;
    if (child_.isRunning()) {
      watchExit();
      return;
    }
    // What is left of a timed-out step's group goes too, while the unreaped leader still
    // holds the group's id, so the signal cannot reach a group that took it later.
    if (timedOut_) child_.signalGroup(SIGKILL);
    const std::optional<int> status = child_.wait(std::chrono::seconds(0));
    reaped_ = true;
    // Everything still in the pipes belongs in the message; later output (a descendant
    // that keeps them open) does not, and is not waited for.
    readPipe(out_, false);
    readPipe(err_, true);
    asio::error_code ignored;
    out_.close(ignored);
    err_.close(ignored);
    exit_.close(ignored);
    timer_.cancel();
    if (onEnded_) std::exchange(onEnded_, nullptr)(endingOf(status.value_or(0), std::move(standardError_)));
  }

  void deadlinePassed() {
    if (reaped_ || timedOut_) return;
    // An exit whose event waits behind the deadline's is still an exit.
    if (!child_.isRunning()) {
      exited();
      return;
    }
    endGroup();
    if (onEnded_) {
      ChildRun result;
      result.ending = ChildRun::Ending::timedOut;
      std::exchange(onEnded_, nullptr)(result);
    }
  }

  // Asks the child's group to end, and makes it after the grace.
  void endGroup() {
    if (reaped_ || timedOut_) return;
    timedOut_ = true;
    child_.signalGroup(SIGTERM);
    timer_.expires_after(killGrace_);
    timer_.async_wait([self = shared_from_this()](const asio::error_code& error) {
      if (!error && !self->reaped_) self->child_.signalGroup(SIGKILL);
    });
  }

  asio::strand<asio::io_context::executor_type> strand_;
  SpawnedChild child_;
  asio::posix::stream_descriptor exit_;  // readable once the child has exited
  asio::posix::stream_descriptor out_;
  asio::posix::stream_descriptor err_;
  asio::steady_timer timer_;  // the deadline, then the grace before SIGKILL
  std::optional<asio::steady_timer> checkTimer_;
  std::string standardError_;
  const std::size_t limit_;
  Ended onEnded_;  // until the outcome is said
  const std::chrono::steady_clock::duration killGrace_;
  bool timedOut_ = false;
  bool reaped_ = false;
};

SpawnRunner::SpawnRunner(asio::io_context& loop, std::chrono::steady_clock::duration killGrace)
    : loop_(loop), killGrace_(killGrace) {}

SpawnRunner::~SpawnRunner() = default;

ChildRun SpawnRunner::run(const std::vector<std::string>& argv, std::chrono::steady_clock::time_point deadline,
                          std::size_t standardErrorLimit) {
  auto started = startChild(argv);
  if (auto* error = std::get_if<int>(&started)) return {ChildRun::Ending::notStarted, *error, {}};
  Started& watched = std::get<Started>(started);

  std::string standardError;
  auto collect = [&](std::string_view chunk) { keep(standardError, standardErrorLimit, chunk); };
  auto discard = [](std::string_view) {};

  for (;;) {
    std::vector<pollfd> fds{{watched.child.exitFd(), POLLIN, 0}};
    if (watched.out.valid()) fds.push_back({watched.out.get(), POLLIN, 0});
    if (watched.err.valid()) fds.push_back({watched.err.get(), POLLIN, 0});
    auto remaining =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    int wait = static_cast<int>(std::clamp<long long>(remaining, 0, 60'000));
    if (watched.child.exitFd() < 0)
      wait = std::min(wait, static_cast<int>(std::chrono::milliseconds(kExitCheck).count()));
    ::poll(fds.data(), fds.size(), wait);  // every descriptor is checked below either way

    drain(watched.out, discard);
    drain(watched.err, collect);
    if (auto status = watched.child.wait(std::chrono::seconds(0))) {
      // Everything still in the pipes belongs in the message.
      drain(watched.out, discard);
      drain(watched.err, collect);
      return endingOf(*status, std::move(standardError));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      // The loop ends the group and collects the child.
      std::make_shared<Watch>(loop_, std::move(watched), 0, nullptr, killGrace_)->linger();
      return {ChildRun::Ending::timedOut, 0, {}};
    }
  }
}

void SpawnRunner::start(const std::vector<std::string>& argv, std::chrono::steady_clock::time_point deadline,
                        std::size_t standardErrorLimit, Ended onEnded) {
  auto started = startChild(argv);
  if (auto* error = std::get_if<int>(&started)) {
    asio::post(loop_, [onEnded = std::move(onEnded), error = *error] {
      onEnded({ChildRun::Ending::notStarted, error, {}});
    });
    return;
  }
  std::make_shared<Watch>(loop_, std::move(std::get<Started>(started)), standardErrorLimit, std::move(onEnded),
                          killGrace_)
      ->begin(deadline);
}

}  // namespace vantry
