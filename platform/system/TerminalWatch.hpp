// The size of the terminal the live view draws on, and a watch for its changes
// (SIGWINCH). The watch is for the companion's main thread: it installs the handler for
// its lifetime and restores the previous one after.
#pragma once

#include <csignal>
#include <optional>

namespace vantry {

struct TerminalSize {
  int columns = 80;
  int rows = 24;

  friend bool operator==(const TerminalSize&, const TerminalSize&) = default;
};

// The size of the terminal on `fd`; absent when it is not a terminal or reports none.
std::optional<TerminalSize> terminalSize(int fd);

class ResizeWatch {
 public:
  ResizeWatch();
  ~ResizeWatch();
  ResizeWatch(const ResizeWatch&) = delete;
  ResizeWatch& operator=(const ResizeWatch&) = delete;

  // True once after every change of size since the last call.
  bool takeResize();

 private:
  struct sigaction previous_ {};
};

}  // namespace vantry
