/*
 * Turns a recorded log into sample blocks by feeding cleaned lines to a NettopStream::BlockCutter,
 * collecting them all or handing each to a callback. RecordedUsageSource keeps the blocks in
 * memory and replays them from a thread of its own, paced by a condition variable that also
 * carries the stop request from the stream's termination handler.
 */
#include "cli/RecordedUsage.hpp"

#include <chrono>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

#include "sampling/NettopStream.hpp"
#include "support/AtomicFile.hpp"
#include "support/Mutex.hpp"
#include "support/ThreadName.hpp"
#include "support/Utf8.hpp"
#include "support/Mutex.hpp"

namespace vantry {

std::vector<SampleBlock> recordedBlocks(const std::filesystem::path& log) {
  std::istringstream in(readFile(log));
  NettopStream::BlockCutter cutter;
  std::vector<SampleBlock> blocks;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Names that are not UTF-8 are repaired as the live stream repairs them: they end up
    // in the store and in every JSON text written from it.
    if (auto block = cutter.feed(utf8::sanitize(line))) blocks.push_back(std::move(*block));
  }
  return blocks;
}

std::size_t forEachRecordedBlock(const std::filesystem::path& log,
                                 const std::function<void(const SampleBlock&)>& handle) {
  std::ifstream in(log);
  // errno may still be 0 after a stream failure; EIO then keeps the exception from carrying a
  // "success" code.
  if (!in) throw std::system_error(errno != 0 ? errno : EIO, std::generic_category());
  NettopStream::BlockCutter cutter;
  std::size_t count = 0;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (auto block = cutter.feed(utf8::sanitize(line))) {
      handle(*block);
      ++count;
    }
  }
  // getline ends the loop at the end of the file and on a read error alike; bad() tells the two
  // apart.
  if (in.bad()) throw std::system_error(errno != 0 ? errno : EIO, std::generic_category());
  return count;
}

RecordedUsageSource::RecordedUsageSource(const std::filesystem::path& log, double intervalSeconds)
    : blocks_(recordedBlocks(log)), intervalSeconds_(intervalSeconds) {}

std::unique_ptr<DeltaStream> RecordedUsageSource::deltas() {
  auto stream = std::make_unique<DeltaStream>();
  struct Stop {
    Mutex mutex;
    CondVar changed;
    bool requested GUARDED_BY(mutex) = false;
  };
  // Shared by the termination handler and the thread, so it lives until both have let go of it.
  auto stop = std::make_shared<Stop>();
  stream->onTermination([stop] {
    MutexLock lock(stop->mutex);
    stop->requested = true;
    stop->changed.notifyAll();
  });
  DeltaStream* target = stream.get();
  // The stream joins this thread when it ends, so `target` outlives every use here.
  stream->adoptTask(std::thread([blocks = blocks_, interval = intervalSeconds_, stop, target] {
    nameThisThread("usage-replay");
    const auto period =
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(interval));
    for (const auto& block : blocks) {
      MutexLock lock(stop->mutex);
      const auto deadline = std::chrono::steady_clock::now() + period;
      // Waking early without a stop request waits again for the same deadline, so the interval is
      // not stretched.
      while (!stop->requested && stop->changed.waitUntil(stop->mutex, deadline) == std::cv_status::no_timeout) {
      }
      if (stop->requested) return;
      // Released before yielding, so the termination handler can take the mutex while yield runs.
      lock.unlock();
      target->yield(block);
    }
    target->finish();
  }));
  return stream;
}

}  // namespace vantry
