// Runs the plan tracker's calls on a thread of its own: a poll may wait seconds for the
// dish, and sampling must not wait with it. The main loop is told when a call finished
// and takes the newest snapshot.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "PlanTracker.hpp"
#include "plans/DataPlan.hpp"
#include "plans/PlanSnapshot.hpp"
#include "support/Mutex.hpp"
#include "support/ThreadName.hpp"

namespace vantry {

class PlanWorker {
 public:
  explicit PlanWorker(std::shared_ptr<PlanTracker> tracker) : tracker_(std::move(tracker)), thread_([this] { run(); }) {}
  ~PlanWorker() {
    {
      MutexLock lock(mutex_);
      stopping_ = true;
    }
    changed_.notifyAll();
    thread_.join();
  }
  PlanWorker(const PlanWorker&) = delete;
  PlanWorker& operator=(const PlanWorker&) = delete;

  void recordMacBytes(std::uint64_t bytes) { submit([bytes](PlanTracker& t) { return t.recordMacBytes(bytes); }); }
  void recordBytes(std::uint64_t bytes, std::map<std::string, std::uint64_t> bytesByApp) {
    submit([bytes, byApp = std::move(bytesByApp)](PlanTracker& t) { return t.recordBytes(bytes, byApp); });
  }
  void setCondition(NetworkCondition condition) {
    submit([condition](PlanTracker& t) { return t.setCondition(condition); });
  }
  void replacePlans(std::vector<DataPlan> plans) {
    submit([plans = std::move(plans)](PlanTracker& t) { return t.replacePlans(plans); });
  }
  void poll() { submit([](PlanTracker& t) { return t.poll(); }); }

  // Called on the worker's thread after each call finished, unlocked; any thread may set it.
  void onDone(std::function<void()> notify) {
    MutexLock lock(mutex_);
    notify_ = std::move(notify);
  }

  // The newest snapshot, with every plan alert raised since the last call; absent when
  // nothing finished since.
  std::optional<PlanSnapshot> take() {
    MutexLock lock(mutex_);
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
      MutexLock lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    changed_.notifyAll();
  }
  void run() {
    nameThisThread("plan-worker");
    MutexLock lock(mutex_);
    for (;;) {
      while (!stopping_ && jobs_.empty()) changed_.wait(mutex_);
      if (stopping_) return;
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      PlanSnapshot snapshot = job(*tracker_);
      lock.lock();
      alerts_.insert(alerts_.end(), snapshot.alerts.begin(), snapshot.alerts.end());
      latest_ = std::move(snapshot);
      if (auto notify = notify_) {
        lock.unlock();
        notify();
        lock.lock();
      }
    }
  }

  const std::shared_ptr<PlanTracker> tracker_;
  Mutex mutex_;
  CondVar changed_;
  std::deque<Job> jobs_ GUARDED_BY(mutex_);
  std::optional<PlanSnapshot> latest_ GUARDED_BY(mutex_);
  std::vector<PlanAlert> alerts_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::function<void()> notify_ GUARDED_BY(mutex_);
  std::thread thread_;
};

}  // namespace vantry
