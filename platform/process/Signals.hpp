// The system's stop and continue signals, refusing pids that must never be signalled
// (0, 1 and this program's own pid). Stateless; callable from any thread.
#pragma once

#include <sys/types.h>

#include "enforcement/SignalResult.hpp"

namespace vantry::Signals {

// Sends SIGSTOP.
SignalResult stop(pid_t pid);
// Sends SIGCONT.
SignalResult resume(pid_t pid);

}  // namespace vantry::Signals
