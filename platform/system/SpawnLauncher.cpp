#include "platform/system/SpawnLauncher.hpp"

#include <chrono>
#include <csignal>
#include <thread>

#include "platform/system/Spawn.hpp"

namespace vantry {

namespace {

class SpawnedReader final : public ChildProcess {
 public:
  SpawnedReader(SpawnedChild child, UniqueFd output)
      : child_(std::move(child)), output_(std::move(output)) {}
  ~SpawnedReader() override { reap(); }

  std::int32_t pid() const override { return child_.pid(); }
  int output() const override { return output_.get(); }
  bool isRunning() const override { return !reaped_ && child_.isRunning(); }
  void terminate() const override {
    if (!reaped_) child_.signal(SIGTERM);
  }

  void reap() override {
    if (reaped_) return;
    reaped_ = true;
    child_.stop(std::chrono::seconds(5));
    // Whatever the child started is left in its group (normally nothing): asked to end,
    // then killed. The group id cannot be reused while any member lives.
    if (!child_.signalGroup(SIGTERM)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    child_.signalGroup(SIGKILL);
  }

 private:
  SpawnedChild child_;
  UniqueFd output_;
  bool reaped_ = false;  // touched only by the launching thread
};

class SpawnedBackground final : public BackgroundChild {
 public:
  explicit SpawnedBackground(SpawnedChild child) : child_(std::move(child)) {}
  ~SpawnedBackground() override { child_.release(); }

  std::int32_t pid() const override { return pid_; }
  bool hasExited() override { return child_.wait(std::chrono::seconds(0)).has_value(); }

 private:
  SpawnedChild child_;
  const pid_t pid_ = child_.pid();
};

}  // namespace

std::unique_ptr<BackgroundChild> SpawnLauncher::startBackground(const std::vector<std::string>& argv) {
  SpawnOptions options;
  options.argv = argv;
  options.session = ChildSession::newSession;
  try {
    return std::make_unique<SpawnedBackground>(spawnProcess(options));
  } catch (const SpawnError&) {
    return nullptr;
  }
}

std::unique_ptr<ChildProcess> SpawnLauncher::launch(const std::vector<std::string>& argv) {
  PipeEnds pipe = makePipe();
  if (!pipe.read) return nullptr;
  SpawnOptions options;
  options.argv = argv;
  options.descriptors = {{1, pipe.write.get()}};
  options.session = ChildSession::newGroup;
  options.parentDeathSignal = SIGTERM;
  try {
    SpawnedChild child = spawnProcess(options);
    pipe.write.reset();
    return std::make_unique<SpawnedReader>(std::move(child), std::move(pipe.read));
  } catch (const SpawnError&) {
    return nullptr;
  }
}

}  // namespace vantry
