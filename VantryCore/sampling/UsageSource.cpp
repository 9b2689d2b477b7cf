#include "sampling/UsageSource.hpp"

#include <utility>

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
  MutexLock lock(mutex_);
  if (deadline) {
    // A deadline already past asks for a look, not a wait: a timed wait on the condition
    // would still put the thread to sleep and wake it, ten times a second in the
    // companion's loop.
    if (buffer_.empty() && !finished_ && *deadline <= std::chrono::steady_clock::now()) return std::nullopt;
    while (buffer_.empty() && !finished_) {
      if (ready_.waitUntil(mutex_, *deadline) == std::cv_status::timeout) break;
    }
    if (buffer_.empty() && !finished_) return std::nullopt;
  } else {
    while (buffer_.empty() && !finished_) ready_.wait(mutex_);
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
  MutexLock lock(mutex_);
  return finished_;
}

void DeltaStream::stop() {
  std::function<void()> termination;
  std::thread task;
  {
    MutexLock lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    finished_ = true;
    termination = std::move(termination_);
    task = std::move(task_);
  }
  ready_.notifyAll();
  // The handler and the join run unlocked: the producer may still be yielding.
  if (termination) termination();
  if (task.joinable()) task.join();
}

void DeltaStream::yield(SampleBlock block, std::optional<BlockReceipt> receipt) {
  {
    MutexLock lock(mutex_);
    if (finished_) return;
    buffer_.push_back(StreamedBlock{std::move(block), std::move(receipt)});
  }
  ready_.notifyOne();
  notifyConsumer();
}

void DeltaStream::yieldProcessChange(ProcessChange change) {
  {
    MutexLock lock(mutex_);
    if (finished_) return;
    changes_.push_back(change);
    // The consumer takes every waiting change at once: one call per batch is enough.
    if (changes_.size() > 1 || holdChanges_) return;
  }
  notifyConsumer();
}

void DeltaStream::holdProcessChanges(bool hold) {
  {
    MutexLock lock(mutex_);
    const bool released = holdChanges_ && !hold;
    holdChanges_ = hold;
    if (!released || changes_.empty() || finished_) return;
  }
  notifyConsumer();
}

std::vector<ProcessChange> DeltaStream::takeProcessChanges() {
  MutexLock lock(mutex_);
  return std::exchange(changes_, {});
}

void DeltaStream::onReady(std::function<void()> notify) {
  MutexLock lock(mutex_);
  notify_ = std::move(notify);
}

void DeltaStream::notifyConsumer() {
  std::function<void()> notify;
  {
    MutexLock lock(mutex_);
    notify = notify_;
  }
  // Called unlocked: the consumer's handler may read the stream at once.
  if (notify) notify();
}

void DeltaStream::finish() {
  {
    MutexLock lock(mutex_);
    finished_ = true;
  }
  ready_.notifyAll();
  notifyConsumer();
}

void DeltaStream::onTermination(std::function<void()> handler) {
  MutexLock lock(mutex_);
  termination_ = std::move(handler);
}

void DeltaStream::adoptTask(std::thread task) {
  {
    MutexLock lock(mutex_);
    if (!stopped_) {
      task_ = std::move(task);
      return;
    }
  }
  // Already ended: the termination handler has run, so the task is on its way out.
  if (task.joinable()) task.join();
}

}  // namespace vantry
