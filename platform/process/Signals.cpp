/*
 * Turns stop and resume into one guarded kill() whose outcome becomes a SignalResult.
 */
#include "platform/process/Signals.hpp"

#include <cerrno>
#include <csignal>
#include <unistd.h>

namespace vantry::Signals {
namespace {

SignalResult send(pid_t pid, int signal) {
  // kill() takes 0 and negative numbers as whole groups of processes, so they must not reach it.
  if (pid < 2 || pid == ::getpid()) return SignalResult::notPermitted;
  if (::kill(pid, signal) == 0) return SignalResult::ok;
  return errno == EPERM ? SignalResult::notPermitted : SignalResult::noSuchProcess;
}

}  // namespace

SignalResult stop(pid_t pid) { return send(pid, SIGSTOP); }
SignalResult resume(pid_t pid) { return send(pid, SIGCONT); }

}  // namespace vantry::Signals
