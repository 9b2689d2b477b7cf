#include "sampling/UsageSource.hpp"

namespace vantry {

DeltaStream::~DeltaStream() { stop(); }

namespace {

std::optional<SampleBlock> samplesOf(std::optional<StreamedBlock> block) {
  if (!block) return std::nullopt;
  return std::move(block->samples);
}

}  // namespace

std::optional<SampleBlock> DeltaStream::next() { return samplesOf(nextUntil(std::nullopt)); }

std::optional<SampleBlock> DeltaStream::next(double timeoutSeconds) { return samplesOf(nextStreamed(timeoutSeconds)); }

std::optional<StreamedBlock> DeltaStream::nextStreamed(double timeoutSeconds) {
  auto wait = std::chrono::duration<double>(timeoutSeconds > 0 ? timeoutSeconds : 0);
  return nextUntil(std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait));
}

std::optional<StreamedBlock> DeltaStream::nextUntil(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::unique_lock lock(mutex_);
  auto ready = [this] { return !buffer_.empty() || finished_; };
  if (deadline) {
    // A deadline already past asks for a look, not a wait: a timed wait on the condition
    // would still put the thread to sleep and wake it, ten times a second in the
    // companion's loop.
    if (!ready() && (*deadline <= std::chrono::steady_clock::now() || !ready_.wait_until(lock, *deadline, ready)))
      return std::nullopt;
  } else {
    ready_.wait(lock, ready);
  }
  if (buffer_.empty()) return std::nullopt;
  StreamedBlock block = std::move(buffer_.front());
  buffer_.pop_front();
  return block;
}

void DeltaStream::forEach(const std::function<void(SampleBlock)>& handler) {
  while (auto block = next()) handler(std::move(*block));
}

bool DeltaStream::finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

void DeltaStream::stop() {
  std::function<void()> termination;
  std::thread task;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    finished_ = true;
    termination = std::move(termination_);
    task = std::move(task_);
  }
  ready_.notify_all();
  // The handler and the join run unlocked: the producer may still be yielding.
  if (termination) termination();
  if (task.joinable()) task.join();
}

void DeltaStream::yield(SampleBlock block, std::optional<BlockReceipt> receipt) {
  {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    buffer_.push_back(StreamedBlock{std::move(block), std::move(receipt)});
  }
  ready_.notify_one();
}

void DeltaStream::finish() {
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
  }
  ready_.notify_all();
}

void DeltaStream::onTermination(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  termination_ = std::move(handler);
}

void DeltaStream::adoptTask(std::thread task) {
  {
    std::lock_guard lock(mutex_);
    if (!stopped_) {
      task_ = std::move(task);
      return;
    }
  }
  // Already ended: the termination handler has run, so the task is on its way out.
  if (task.joinable()) task.join();
}

}  // namespace vantry
