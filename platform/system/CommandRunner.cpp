#include "platform/system/CommandRunner.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "platform/system/Spawn.hpp"

namespace vantry {

namespace {

constexpr std::size_t kMaxOutput = 1 << 20;

}  // namespace

std::optional<CommandResult> runCommand(const std::vector<std::string>& arguments,
                                        double timeoutSeconds) {
  if (arguments.empty()) return std::nullopt;
  PipeEnds pipe = makePipe();
  if (!pipe.read) return std::nullopt;
  SpawnOptions options;
  options.argv = arguments;
  options.descriptors = {{1, pipe.write.get()}};
  std::optional<SpawnedChild> child;
  try {
    child.emplace(spawnProcess(options));
  } catch (const SpawnError&) {
    return std::nullopt;
  }
  // Our copy of the write end must go, or the pipe never reaches end of file.
  pipe.write.reset();

  CommandResult result;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
  bool timedOut = false;
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      timedOut = true;
      break;
    }
    pollfd fd{pipe.read.get(), POLLIN, 0};
    const int ready = poll(&fd, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    const ssize_t n = read(pipe.read.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (result.output.size() < kMaxOutput) result.output.append(buffer, static_cast<std::size_t>(n));
  }
  pipe.read.reset();
  // A child may close its output and keep running; it gets the rest of the time to exit.
  std::optional<int> status;
  if (!timedOut) status = child->wait(deadline - std::chrono::steady_clock::now());
  if (!status) {
    child->signal(SIGKILL);
    child->wait();
  }
  result.exitStatus = status ? exitStatusOf(*status) : -1;
  return result;
}

}  // namespace vantry
