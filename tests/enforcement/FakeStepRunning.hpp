// Hand-written StepRunning fakes: one that answers from a table at once, and one whose
// runs end only when the test completes them, so tests can order enter and leave steps.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "enforcement/StepRunning.hpp"

namespace vantry::testing {

// Answers each step by its text (succeeded when not listed) and records the runs.
class TableSteps : public StepRunning {
 public:
  StepOutcome run(const Step& step) override {
    std::lock_guard lock(mutex_);
    runs_.push_back(step.value);
    auto outcome = outcomes.find(step.value);
    return outcome == outcomes.end() ? StepOutcome::succeeded() : outcome->second;
  }
  std::vector<std::string> runs() {
    std::lock_guard lock(mutex_);
    return runs_;
  }
  std::map<std::string, StepOutcome> outcomes;  // set before any run
  void releaseAllIfGated() {}

 private:
  std::mutex mutex_;
  std::vector<std::string> runs_;
};

// Every run ends when the test calls complete() for its step text: a blocking run() waits
// for it, a start() is answered from complete() on the test's thread. started() shows
// which steps began, in order.
class GatedSteps : public StepRunning {
 public:
  void start(const Step& step, Finished onFinished) override {
    std::unique_lock lock(mutex_);
    started_.push_back(step.value);
    changed_.notify_all();
    if (!released_ && !outcomes_.contains(step.value)) {
      waiting_.emplace_back(step.value, std::move(onFinished));
      return;
    }
    StepOutcome outcome = outcomes_.contains(step.value) ? outcomes_[step.value] : StepOutcome::succeeded();
    outcomes_.erase(step.value);
    finished_.push_back(step.value);
    lock.unlock();
    onFinished(outcome);
  }

  StepOutcome run(const Step& step) override {
    std::unique_lock lock(mutex_);
    started_.push_back(step.value);
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_ || outcomes_.contains(step.value); });
    StepOutcome outcome = outcomes_.contains(step.value) ? outcomes_[step.value] : StepOutcome::succeeded();
    outcomes_.erase(step.value);
    finished_.push_back(step.value);
    changed_.notify_all();
    return outcome;
  }

  // Lets the (next) run of `value` finish with `outcome`: a started one at once, here.
  void complete(const std::string& value, StepOutcome outcome = StepOutcome::succeeded()) {
    std::unique_lock lock(mutex_);
    auto waiting = std::find_if(waiting_.begin(), waiting_.end(), [&](const auto& run) { return run.first == value; });
    if (waiting == waiting_.end()) {
      outcomes_[value] = std::move(outcome);
      changed_.notify_all();
      return;
    }
    Finished finish = std::move(waiting->second);
    waiting_.erase(waiting);
    finished_.push_back(value);
    changed_.notify_all();
    lock.unlock();
    finish(outcome);
  }
  // Waits until `count` runs have started; false after a minute (an outer limit only).
  bool waitStarted(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return started_.size() >= count; });
  }
  std::vector<std::string> started() {
    std::lock_guard lock(mutex_);
    return started_;
  }
  std::vector<std::string> finished() {
    std::lock_guard lock(mutex_);
    return finished_;
  }
  // Releases every waiting and later run (with success), so no test can hang its engine's
  // teardown.
  void releaseAllIfGated() {
    std::unique_lock lock(mutex_);
    released_ = true;
    auto waiting = std::exchange(waiting_, {});
    for (const auto& run : waiting) finished_.push_back(run.first);
    changed_.notify_all();
    lock.unlock();
    for (auto& run : waiting) run.second(StepOutcome::succeeded());
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> started_;
  std::vector<std::string> finished_;
  std::map<std::string, StepOutcome> outcomes_;
  std::vector<std::pair<std::string, Finished>> waiting_;  // started and not yet completed
  bool released_ = false;
};

}  // namespace vantry::testing
