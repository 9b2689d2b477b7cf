// The object each admitted control connection talks to: reads the pushed policy, applies
// it to the engine and answers the status. Handlers of concurrent connections share the
// engine and the last-summary record; both lock on their own, never together.
#pragma once

#include <memory>
#include <string>

#include <spdlog/logger.h>

#include "platform/control/FilterControl.hpp"
#include "FilterEngine.hpp"
#include "support/Mutex.hpp"

namespace vantry {

// The last logged policy summary, so identical consecutive policies are logged once.
class PolicySummaryLog {
 public:
  // Stores `summary`; true iff it differs from the one stored before.
  bool replace(const std::string& summary) EXCLUDES(mutex_);

 private:
  Mutex mutex_;
  std::string last_ GUARDED_BY(mutex_);
};

class ControlHandler final : public FilterControl {
 public:
  // `log` is the "policy" logger.
  ControlHandler(FilterEngine& engine, std::shared_ptr<PolicySummaryLog> summaries,
                 std::shared_ptr<spdlog::logger> log);

  // Unreadable bytes apply nothing, log nothing and answer the current status.
  void applyWithPolicy(std::string_view policy,
                       const std::function<void(std::string status)>& reply) override;

 private:
  FilterEngine& engine_;
  std::shared_ptr<PolicySummaryLog> summaries_;
  std::shared_ptr<spdlog::logger> log_;
};

}  // namespace vantry
