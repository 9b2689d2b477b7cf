// WorkLanes on an Asio io_context: each lane has a strand of its own, on which its work
// starts one piece after another; lanes run concurrently as far as the context's threads
// allow. queue() may be called from any thread; the work runs only while the context runs.
#pragma once

#include <map>
#include <memory>
#include <string>

#include <asio/io_context.hpp>

#include "support/Mutex.hpp"
#include "support/WorkLanes.hpp"

namespace vantry {

class StrandLanes final : public WorkLanes {
 public:
  // `context` must outlive the lanes and every piece of work queued in them.
  explicit StrandLanes(asio::io_context& context);
  ~StrandLanes() override;
  StrandLanes(const StrandLanes&) = delete;
  StrandLanes& operator=(const StrandLanes&) = delete;

  // Never starts the work before returning.
  void queue(const std::string& lane, Work work) override EXCLUDES(mutex_);

 private:
  struct Lane;

  asio::io_context& context_;
  Mutex mutex_;  // guards lanes_
  // One per key ever queued: the applications with custom steps, a handful. A lane's own
  // state is touched only on its strand.
  std::map<std::string, std::shared_ptr<Lane>> lanes_ GUARDED_BY(mutex_);
};

}  // namespace vantry
