// Runs the plan tracker's calls on a thread of its own: a poll may wait seconds for the
// dish, and sampling must not wait with it. The main loop takes the newest snapshot.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "PlanTracker.hpp"
#include "plans/DataPlan.hpp"
#include "plans/PlanSnapshot.hpp"

namespace vantry {

class PlanWorker {
 public:
  explicit PlanWorker(std::shared_ptr<PlanTracker> tracker) : tracker_(std::move(tracker)), thread_([this] { run(); }) {}
  ~PlanWorker() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  PlanWorker(const PlanWorker&) = delete;
  PlanWorker& operator=(const PlanWorker&) = delete;

  void recordMacBytes(std::uint64_t bytes) { submit([bytes](PlanTracker& t) { return t.recordMacBytes(bytes); }); }
  void setCondition(NetworkCondition condition) {
    submit([condition](PlanTracker& t) { return t.setCondition(condition); });
  }
  void replacePlans(std::vector<DataPlan> plans) {
    submit([plans = std::move(plans)](PlanTracker& t) { return t.replacePlans(plans); });
  }
  void poll() { submit([](PlanTracker& t) { return t.poll(); }); }

  // The newest snapshot, with every plan alert raised since the last call; absent when
  // nothing finished since.
  std::optional<PlanSnapshot> take() {
    std::lock_guard lock(mutex_);
    if (!latest_) return std::nullopt;
    PlanSnapshot snapshot = *latest_;
    snapshot.alerts = std::move(alerts_);
    alerts_.clear();
    latest_.reset();
    return snapshot;
  }

 private:
  using Job = std::function<PlanSnapshot(PlanTracker&)>;
  void submit(Job job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    changed_.notify_all();
  }
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      PlanSnapshot snapshot = job(*tracker_);
      lock.lock();
      alerts_.insert(alerts_.end(), snapshot.alerts.begin(), snapshot.alerts.end());
      latest_ = std::move(snapshot);
    }
  }

  const std::shared_ptr<PlanTracker> tracker_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job> jobs_;                  // guarded by mutex_
  std::optional<PlanSnapshot> latest_;    // guarded by mutex_
  std::vector<PlanAlert> alerts_;         // guarded by mutex_
  bool stopping_ = false;                 // guarded by mutex_
  std::thread thread_;
};

}  // namespace vantry
