// How the rule engine and the pause ledger act on processes and applications. The
// companion application supplies the application-level operations; `stop` and `resume`
// of a system implementation forward to `Signals`. Implementations must be callable
// from any thread.
#pragma once

#include <string>
#include <sys/types.h>

#include "enforcement/SignalResult.hpp"

namespace vantry {

class ProcessControl {
 public:
  virtual ~ProcessControl() = default;
  // Job-control stop; `ok` only if the process was stopped.
  virtual SignalResult stop(pid_t pid) = 0;
  // Continues the process; callers ignore the result.
  virtual SignalResult resume(pid_t pid) = 0;
  // Asks the application as a whole to quit in its ordinary way; true iff the request was
  // accepted (not whether the application has quit yet).
  virtual bool requestQuit(const std::string& appID) = 0;
  // Whether the application as a whole is running now.
  virtual bool isRunning(const std::string& appID) = 0;
  // Starts the application.
  virtual void launch(const std::string& appID) = 0;
  // The application will not be launched for its last quit after all: whatever was kept
  // to start it again may go.
  virtual void forgetLaunch(const std::string& appID) { (void)appID; }
};

}  // namespace vantry
