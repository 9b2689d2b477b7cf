// A hand-written ProcessControl that records every call and answers from tables the test
// fills in. Thread-safe, so step tasks may call it too.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "enforcement/ProcessControl.hpp"
#include "platform/process/Signals.hpp"

namespace vantry::testing {

class FakeProcessControl : public ProcessControl {
 public:
  SignalResult stop(pid_t pid) override {
    std::lock_guard lock(mutex_);
    stopped.push_back(pid);
    auto result = stopResults.find(pid);
    return result == stopResults.end() ? SignalResult::ok : result->second;
  }
  SignalResult resume(pid_t pid) override {
    std::lock_guard lock(mutex_);
    resumed.push_back(pid);
    return SignalResult::ok;
  }
  bool requestQuit(const std::string& appID) override {
    std::lock_guard lock(mutex_);
    quitRequests.push_back(appID);
    kept.insert(appID);
    return !refusesQuit.contains(appID);
  }
  bool isRunning(const std::string& appID) override {
    std::lock_guard lock(mutex_);
    return runningApps.contains(appID);
  }
  void launch(const std::string& appID) override {
    std::lock_guard lock(mutex_);
    launched.push_back(appID);
    kept.erase(appID);
  }
  void forgetLaunch(const std::string& appID) override {
    std::lock_guard lock(mutex_);
    kept.erase(appID);
  }

  // What the test sets up and reads back; lock() around access while tasks may run.
  std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }
  std::map<pid_t, SignalResult> stopResults;
  std::set<std::string> refusesQuit;
  std::set<std::string> runningApps;
  std::vector<pid_t> stopped;
  std::vector<pid_t> resumed;
  std::vector<std::string> quitRequests;
  std::vector<std::string> launched;
  std::set<std::string> kept;  // apps asked to quit and neither launched nor forgotten since

 private:
  std::mutex mutex_;
};

// The system behaviour: real signals, and nothing at the application level.
class SignalsControl : public ProcessControl {
 public:
  SignalResult stop(pid_t pid) override { return Signals::stop(pid); }
  SignalResult resume(pid_t pid) override { return Signals::resume(pid); }
  bool requestQuit(const std::string&) override { return false; }
  bool isRunning(const std::string&) override { return false; }
  void launch(const std::string&) override {}
};

}  // namespace vantry::testing
