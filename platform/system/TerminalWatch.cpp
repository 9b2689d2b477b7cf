#include "platform/system/TerminalWatch.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>

namespace vantry {

namespace {

// Set by the handler, taken by the main loop; the loop wakes at least every 100 ms, and a
// poll the signal interrupts returns at once.
std::atomic<bool> gResized{false};

void onResize(int) { gResized.store(true, std::memory_order_relaxed); }

}  // namespace

std::optional<TerminalSize> terminalSize(int fd) {
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_col == 0 || size.ws_row == 0) return std::nullopt;
  return TerminalSize{size.ws_col, size.ws_row};
}

ResizeWatch::ResizeWatch() {
  struct sigaction action {};
  action.sa_handler = onResize;
  // Writes to the terminal that the signal interrupts carry on instead of failing the
  // stream; poll() still returns at once.
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGWINCH, &action, &previous_);
}

ResizeWatch::~ResizeWatch() { sigaction(SIGWINCH, &previous_, nullptr); }

bool ResizeWatch::takeResize() { return gResized.exchange(false, std::memory_order_relaxed); }

}  // namespace vantry
