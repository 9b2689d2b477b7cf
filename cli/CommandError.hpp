// The two ways a command fails: the user's input was wrong (exit status 2), or the work
// itself failed (exit status 1). Thrown by command handlers, caught once in the entry.
#pragma once

#include <stdexcept>
#include <string>

namespace vantry {

inline constexpr int kExitOK = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// Bad input: an unknown application action, a malformed value, a file that is not there.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The command could not do its work (a file could not be written, a peer did not answer).
class CommandFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace vantry
