// A source of per-process byte deltas, one block per sampling interval, and the stream
// it hands them through. Producers yield from any thread; one consumer pulls blocks.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "sampling/BlockReceipt.hpp"
#include "sampling/ProcessChange.hpp"
#include "sampling/ProcessSample.hpp"
#include "support/Mutex.hpp"

namespace vantry {

// A block as the stream hands it out, with the tool's receipt for it when it gave one.
struct StreamedBlock {
  SampleBlock samples;
  std::optional<BlockReceipt> receipt;
};

// An asynchronous stream of sample blocks with an unbounded buffer: yielding never
// blocks and never drops a block. Ending it (stop() or destruction) runs the producer's
// termination handler once and joins the producer's task, so nothing outlives it.
class DeltaStream {
 public:
  DeltaStream() = default;
  ~DeltaStream();
  DeltaStream(const DeltaStream&) = delete;
  DeltaStream& operator=(const DeltaStream&) = delete;

  // Consumer side.

  // The next block, waiting as long as it takes; absent once the stream has finished
  // and its buffer is drained.
  std::optional<SampleBlock> next();
  // As next(), but also absent when no block arrives within `timeoutSeconds`.
  std::optional<SampleBlock> next(double timeoutSeconds);
  // As next(timeoutSeconds), with the block's receipt.
  std::optional<StreamedBlock> nextStreamed(double timeoutSeconds);
  // Calls `handler` on the calling thread with every block until the stream finishes
  // (another thread may call stop() to end it).
  void forEach(const std::function<void(SampleBlock)>& handler);
  // The process changes yielded since the last call, oldest first.
  std::vector<ProcessChange> takeProcessChanges();
  // While held, process changes wait for the next block without a call to the onReady
  // handler of their own: a consumer that needs them only with its blocks is not woken
  // for each batch. Releasing calls the handler at once when changes wait.
  void holdProcessChanges(bool hold);
  // True once the producer finished or the consumer ended the stream.
  bool finished() const;
  // Called on the producer's thread after each block, after a change that finds none
  // waiting, and at the stream's end, so an event loop can take what waits without
  // polling. It must not call back into the stream's producer side.
  void onReady(std::function<void()> notify);
  // Ends the stream: marks it finished, wakes waiting consumers, runs the termination
  // handler (once) and joins the producer's task. Idempotent; never call it from the
  // producer's task itself.
  void stop();

  // Producer side.

  // Appends a block for the consumer; ignored once the stream has finished.
  void yield(SampleBlock block, std::optional<BlockReceipt> receipt = std::nullopt);
  // Appends a process change for the consumer, as it happens; ignored once finished.
  void yieldProcessChange(ProcessChange change);
  // Marks the end of the stream; blocks already buffered can still be read.
  void finish();
  // Installs the handler stop() runs; set it before the producer's task starts.
  void onTermination(std::function<void()> handler);
  // Hands the producer's thread to the stream, which joins it in stop().
  void adoptTask(std::thread task);

 private:
  void notifyConsumer();
  std::optional<StreamedBlock> nextUntil(
      std::optional<std::chrono::steady_clock::time_point> deadline);

  mutable Mutex mutex_;
  CondVar ready_;
  std::deque<StreamedBlock> buffer_ GUARDED_BY(mutex_);
  std::vector<ProcessChange> changes_ GUARDED_BY(mutex_);
  bool holdChanges_ GUARDED_BY(mutex_) = false;
  bool finished_ GUARDED_BY(mutex_) = false;
  bool stopped_ GUARDED_BY(mutex_) = false;  // stop() ran (or is running)
  std::function<void()> termination_ GUARDED_BY(mutex_);
  std::function<void()> notify_ GUARDED_BY(mutex_);
  std::thread task_ GUARDED_BY(mutex_);  // until stop() takes it
};

// Anything that measures per-process traffic by interval (the usage tool, a fake).
class UsageSource {
 public:
  virtual ~UsageSource() = default;
  // Starts a new, independent stream of blocks (one per sampling interval).
  virtual std::unique_ptr<DeltaStream> deltas() = 0;
};

}  // namespace vantry
