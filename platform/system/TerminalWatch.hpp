// The size of the terminal the live view draws on. Any thread.
#pragma once

#include <optional>

namespace vantry {

struct TerminalSize {
  int columns = 80;
  int rows = 24;

  friend bool operator==(const TerminalSize&, const TerminalSize&) = default;
};

// The size of the terminal on `fd`; absent when it is not a terminal or reports none.
std::optional<TerminalSize> terminalSize(int fd);

}  // namespace vantry
