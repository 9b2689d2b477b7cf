// Small hand-written stand-ins for the extension's platform seams: a serial queue that
// runs tasks when the test moves its clock, a flow host that records resumptions, a
// and a logger that keeps its lines.
#pragma once

#include <algorithm>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "platform/contentfilter/ContentFilter.hpp"
#include "platform/system/SerialQueue.hpp"
#include "platform/system/Uptime.hpp"

namespace vantry {

// Drives the filter code in tests without real time, a platform or signed apps. A test moves a
// manual clock through the queue, which runs each due task at its own due time, and a resumption
// made by such a task is stamped from the same clock, so tests can check exact times. Signing
// questions are answered from tables the test fills, with counters that show what was asked. Log
// lines are kept as text for comparison. Locks guard the recorded state, since code under test may
// call from several threads.
class ManualQueue final : public SerialQueue {
 public:
  explicit ManualQueue(ManualUptime& clock) : clock_(clock) {}

  // A negative delay counts as zero. The due time is fixed here from the current clock, so later
  // clock moves don't shift it.
  void schedule(double delaySeconds, std::function<void()> task) override {
    std::lock_guard lock(mutex_);
    tasks_.push_back({clock_.now() + std::max(delaySeconds, 0.0), order_++, std::move(task)});
  }

  // Moves the clock by `seconds`, running every task that falls due on the way, in order.
  void advance(double seconds) {
    // The end is fixed before any task runs, so a task that schedules another doesn't lengthen the
    // advance; the new one still runs in this call if it falls due by then.
    double end = clock_.now() + seconds;
    for (;;) {
      Task next;
      {
        // The lock covers only the choice and removal of a task. Running it under the lock would
        // deadlock as soon as it called schedule().
        std::lock_guard lock(mutex_);
        // Earliest due first, then first scheduled. Two tasks both due at 1002 run in the order
        // they were added.
        auto it = std::min_element(tasks_.begin(), tasks_.end(), [](auto& a, auto& b) {
          return a.due != b.due ? a.due < b.due : a.order < b.order;
        });
        // A task due exactly at the end still runs; only later ones stay pending.
        if (it == tasks_.end() || it->due > end) break;
        next = std::move(*it);
        tasks_.erase(it);
      }
      // The clock never goes back here: a task already overdue, because the test moved the clock
      // directly, runs at the present time.
      if (next.due > clock_.now()) clock_.set(next.due);
      next.run();
    }
    // Covers the stretch after the last task, or the whole advance when nothing was due.
    clock_.set(end);
  }

  std::size_t pending() const {
    std::lock_guard lock(mutex_);
    return tasks_.size();
  }

 private:
  struct Task {
    double due = 0;
    std::uint64_t order = 0;
    std::function<void()> run;
  };
  // Held by reference, so the clock must outlive the queue.
  ManualUptime& clock_;
  mutable std::mutex mutex_;
  std::vector<Task> tasks_;
  // Numbers tasks as they are added, to break ties between equal due times.
  std::uint64_t order_ = 0;
};

// Shares the test's clock by reference, so the clock must be declared before the host.
class RecordingHost final : public FlowHost {
 public:
  struct Resumption {
    FlowID flow;
    DataVerdict verdict;
    double at;
  };
  explicit RecordingHost(const UptimeClock& clock) : clock_(clock) {}

  // Reports success without using the factory; tests build the provider and attach this host
  // themselves.
  bool startSystemExtensionMode(ProviderFactory) override { return true; }
  void resumeFlow(const std::shared_ptr<FilterFlow>& flow, const DataVerdict& verdict) override {
    std::lock_guard lock(mutex_);
    // During ManualQueue::advance the clock stands at the running task's due time, so that is the
    // time recorded.
    resumptions_.push_back({flow->identifier, verdict, clock_.now()});
  }
  // Returns a copy, so the caller can inspect it while more resumptions arrive.
  std::vector<Resumption> resumptions() const {
    std::lock_guard lock(mutex_);
    return resumptions_;
  }

 private:
  const UptimeClock& clock_;
  mutable std::mutex mutex_;
  std::vector<Resumption> resumptions_;
};

// Keeps every formatted line; the test reads them while other threads may still log.
class LineSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines() {
    std::lock_guard guard(mutex_);
    return lines_;
  }

 protected:
  // The base sink already holds its mutex when it calls this, so locking here would deadlock.
  void sink_it_(const spdlog::details::log_msg& message) override {
    spdlog::memory_buf_t formatted;
    // The formatter ends each line with a line break, which is trimmed below so tests can compare
    // bare text.
    formatter_->format(message, formatted);
    std::string line(formatted.data(), formatted.size());
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    lines_.push_back(std::move(line));
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

// A logger at debug level whose lines the test reads back (message text only).
struct CapturedLog {
  std::shared_ptr<LineSink> sink = std::make_shared<LineSink>();
  std::shared_ptr<spdlog::logger> logger;

  explicit CapturedLog(const std::string& name) {
    sink->set_pattern("%v");
    logger = std::make_shared<spdlog::logger>(name, sink);
    // A new logger starts at info level, which would drop the debug lines tests look for.
    logger->set_level(spdlog::level::debug);
  }
  std::vector<std::string> lines() const { return sink->lines(); }
  long count(const std::string& prefix) const {
    auto all = lines();
    return std::count_if(all.begin(), all.end(), [&](auto& l) { return l.starts_with(prefix); });
  }
};

// Flows with different numbers get different identifiers, as the number fills the last byte.
inline FlowID testFlowID(std::uint8_t n) {
  FlowID id{};
  id[0] = 0xF0;
  id[15] = n;
  return id;
}

// A socket flow from process `pid` (running `executable`, if known, in a login session)
// to an IPv4 address and port.
inline std::shared_ptr<FilterFlow> socketFlow(std::uint8_t n, std::int32_t pid,
                                              std::optional<std::string> executable, int protocol,
                                              std::array<std::uint8_t, 4> address, std::uint16_t port) {
  auto flow = std::make_shared<FilterFlow>();
  flow->identifier = testFlowID(n);
  flow->origin = FlowOrigin{pid, 1000u, "0::/user.slice/user-1000.slice/session-2.scope\n", std::move(executable), 1};
  flow->isSocketFlow = true;
  flow->socketProtocol = protocol;
  flow->remoteFlowEndpoint = IPv4Endpoint{address, port};
  return flow;
}

}  // namespace vantry
