// The extension's control service: listens on the control socket named after the
// extension's version, admits only peers that satisfy the companion requirement, and
// gives each admitted connection its own ControlHandler on the shared engine. The
// listener is set up on, and every connection runs on, the serial queue
// "com.harrowfen.vantry.filter.control". Create, start and destroy from one thread.
#pragma once

#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <system_error>

#include <spdlog/logger.h>

#include "ControlHandler.hpp"
#include "FilterEngine.hpp"
#include "PolicyOwnership.hpp"
#include "platform/control/ControlListener.hpp"
#include "platform/system/SerialQueue.hpp"

namespace vantry {

class ControlService {
 public:
  static constexpr const char* queueLabel = "com.harrowfen.vantry.filter.control";

  struct Options {
    std::filesystem::path socketFolder;
    std::string version;  // FilterNames::ownVersion of the installed extension
    std::optional<std::uint32_t> accessGroup;  // the companion's group
    std::shared_ptr<const PeerRequirement> requirement;
    double idleTimeout = 120;
    double requestTimeout = 5;
    double firstRequestTimeout = 5;  // a connection that has sent nothing yet
    // Tells a companion that ended from one given its pid; the process table by default.
    PolicyOwnership::ProcessStart processStart;
  };

  // `engine` must outlive the service; `log` is the "policy" logger.
  ControlService(FilterEngine& engine, Options options, std::shared_ptr<spdlog::logger> log);
  ~ControlService();
  ControlService(const ControlService&) = delete;
  ControlService& operator=(const ControlService&) = delete;

  // Schedules the listener set-up on the queue and returns at once; the future gives the
  // outcome (an empty error once listening). Later calls do nothing and answer the same.
  std::shared_future<std::error_code> start();
  std::filesystem::path socketPath() const;
  std::size_t connectionCount() const;
  // The companion whose policies the filter obeys: one at a time (PolicyOwnership).
  std::optional<PolicyHolder> policyHolder() const { return ownership_->holder(); }

 private:
  void setUp(std::promise<std::error_code>& done);

  FilterEngine& engine_;
  Options options_;
  std::shared_ptr<spdlog::logger> log_;
  std::shared_ptr<PolicySummaryLog> summaries_ = std::make_shared<PolicySummaryLog>();
  std::shared_ptr<PolicyOwnership> ownership_;
  std::unique_ptr<AsioSerialQueue> queue_;
  std::unique_ptr<ControlListener> listener_;  // made once, on queue_
  std::optional<std::shared_future<std::error_code>> started_;
};

}  // namespace vantry
