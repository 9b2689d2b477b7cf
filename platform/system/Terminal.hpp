// The companion's terminal and signals: signals turned into bytes on a pipe that an event
// loop can watch, single key presses without echo, and whether we own the terminal's
// foreground. Main thread only.
#pragma once

#include <signal.h>
#include <termios.h>

#include <optional>
#include <string>

#include "platform/system/UniqueFd.hpp"

namespace vantry {

// SIGINT, SIGTERM and SIGHUP become bytes on a pipe while this object lives; SIGPIPE is
// caught and ignored, so a reader that goes away cannot end the process. Restores the
// previous handlers when it goes. One at a time.
class SignalPipe {
 public:
  SignalPipe();  // raises std::system_error when the pipe cannot be made
  ~SignalPipe();
  SignalPipe(const SignalPipe&) = delete;
  SignalPipe& operator=(const SignalPipe&) = delete;

  int readEnd() const { return pipe_.read.get(); }
  // True when a signal arrived since the last call.
  bool drain();

 private:
  static constexpr int kSignals[3] = {SIGINT, SIGTERM, SIGHUP};
  PipeEnds pipe_;
  struct sigaction previous_[3] {};
  struct sigaction previousPipe_ {};
};

// Whether this process runs in the foreground of the terminal on standard input.
bool inForeground();

// Single key presses without echo on standard input while it lives; restored on the way
// out. Started in the background (`vantry run &`) the terminal is left alone.
class RawKeys {
 public:
  RawKeys();
  ~RawKeys();
  RawKeys(const RawKeys&) = delete;
  RawKeys& operator=(const RawKeys&) = delete;
  bool active() const { return active_; }

 private:
  termios saved_{};
  bool active_ = false;
};

// Whether standard output is a terminal.
bool outputIsTerminal();

// Whether `path` names a file this process may execute.
bool isExecutable(const std::string& path);

// Why this process may not execute `path`, as words that follow its name: "is missing",
// or "may not be run by NAME: ..." with the mode, owner and group that keep it out.
// Absent when it may be run.
std::optional<std::string> whyNotExecutable(const std::string& path);

}  // namespace vantry
