// The result of signalling one process. A plain enumeration, equatable and hashable.
#pragma once

namespace vantry {

enum class SignalResult {
  ok,             // the signal was delivered
  notPermitted,   // not allowed to signal that process, or a pid that must never be signalled
  noSuchProcess,  // the process does not exist, or any other failure
};

}  // namespace vantry
