/*
 * Stops and continues processes while keeping the set of stopped pids both in memory and in a text
 * file, one pid per line. pause makes sure a background watchdog runs, writes the pid to the file
 * and only then stops the process; resume and resumeAll continue processes first and update the
 * file afterwards. The file may therefore list too many pids, but not too few. recoverLeftovers
 * reads a file left by an earlier run and continues what it lists. One mutex guards all of this
 * state.
 */
#include "enforcement/PauseLedger.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <system_error>

#include "support/AtomicFile.hpp"
#include "support/Utf8.hpp"

namespace vantry {
namespace {

std::string ledgerText(const std::set<pid_t>& pids) {
  std::string text;
  for (pid_t pid : pids) {
    text += std::to_string(pid);
    text += '\n';
  }
  return text;
}

bool isLineBreak(char32_t c) {
  return c == U'\n' || c == U'\v' || c == U'\f' || c == U'\r' || c == U'\u0085' ||
         c == U'\u2028' || c == U'\u2029';
}

// A signed 32-bit decimal with an optional sign, nothing else.
std::optional<std::int32_t> parsePid(std::u32string_view text) {
  // Digits gather in 64 bits and the bound is tested after each one, so long input cannot
  // overflow. The bound is one above the 32-bit maximum to admit "-2147483648"; a positive
  // 2147483648 passes the loop and is refused after the sign is applied.
  bool negative = false;
  if (!text.empty() && (text.front() == U'+' || text.front() == U'-')) {
    negative = text.front() == U'-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char32_t c : text) {
    if (c < U'0' || c > U'9') return std::nullopt;
    value = value * 10 + (c - U'0');
    if (value > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) return std::nullopt;
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

// The pids listed in a ledger file's text, collapsed and in ascending order.
std::set<pid_t> parseLedger(std::string_view text) {
  std::set<pid_t> pids;
  const std::u32string scalars = utf8::decode(text);
  std::u32string_view rest = scalars;
  while (!rest.empty()) {
    // Cuts off one line per pass: "12\r\n 34 " gives "12", an empty line and " 34 ", hence the
    // pids 12 and 34.
    std::size_t end = 0;
    while (end < rest.size() && !isLineBreak(rest[end])) ++end;
    std::u32string_view line = rest.substr(0, end);
    // CR LF is one break; the empty "line" between them is dropped like any other.
    rest.remove_prefix(end < rest.size() ? end + 1 : end);
    while (!line.empty() && utf8::isWhitespace(line.front())) line.remove_prefix(1);
    while (!line.empty() && utf8::isWhitespace(line.back())) line.remove_suffix(1);
    if (line.empty()) continue;
    // Unparsable lines are skipped without rejecting the rest. Values below 2 are dropped because
    // in POSIX signalling 0 and negative numbers address groups of processes, and 1 is the init
    // process.
    if (auto pid = parsePid(line); pid && *pid >= 2) pids.insert(*pid);
  }
  return pids;
}

}  // namespace

PauseLedger::PauseLedger(std::filesystem::path fileURL, std::shared_ptr<ProcessControl> control,
                         pid_t ownPid, std::shared_ptr<ProcessLauncher> watchdogLauncher)
    : fileURL_(std::move(fileURL)),
      control_(std::move(control)),
      ownPid_(ownPid),
      watchdogLauncher_(std::move(watchdogLauncher)) {}

void PauseLedger::setWatchdogStarter(std::function<bool()> starter) {
  MutexLock lock(mutex_);
  injectedWatchdogStarter_ = std::move(starter);
}

void PauseLedger::setNeverStop(std::function<bool(pid_t)> neverStop) {
  MutexLock lock(mutex_);
  neverStop_ = std::move(neverStop);
}

std::set<pid_t> PauseLedger::pausedPids() const {
  MutexLock lock(mutex_);
  return paused_;
}

// The pid from the latest launch attempt. It is not cleared when that process exits, only replaced
// by the next attempt.
std::optional<pid_t> PauseLedger::watchdogPid() const {
  MutexLock lock(mutex_);
  return watchdogPid_;
}

void PauseLedger::save(const std::set<pid_t>& pids) const {
  writeFileAtomically(fileURL_, ledgerText(pids));
}

void PauseLedger::saveIgnoringFailure(const std::set<pid_t>& pids) const {
  try {
    save(pids);
  } catch (const std::exception&) {
    // The file may keep a pid that is no longer stopped; continuing it later is harmless.
  }
}

// Runs with mutex_ held, from pause. An injected starter takes precedence over the launcher and is
// asked each time.
bool PauseLedger::ensureWatchdog() {
  if (injectedWatchdogStarter_) return injectedWatchdogStarter_();
  if (watchdog_) {
    if (!watchdog_->hasExited()) return true;
    // Exited (and now reaped), or not ours to wait for any more.
    watchdog_.reset();
  }
  // The shell takes the first argument after the script as $0 and the next as $1, so the script
  // receives this program's pid and the ledger path in that order.
  watchdog_ = watchdogLauncher_->startBackground(
      {"/bin/sh", "-c", std::string(watchdogScript), std::to_string(ownPid_), fileURL_.string()});
  watchdogPid_ = watchdog_ ? std::optional<pid_t>(watchdog_->pid()) : std::nullopt;
  return watchdog_ != nullptr;
}

PauseLedger::PauseResult PauseLedger::pause(const std::vector<pid_t>& pids) {
  MutexLock lock(mutex_);
  PauseResult result;
  // The watchdog is checked at most once per call, and only when a pid really has to be stopped. A
  // failure denies the remaining new pids of this call; the next call tries again.
  WatchdogState watchdog = WatchdogState::unknown;
  std::set<pid_t> seen;
  for (pid_t pid : pids) {
    if (!seen.insert(pid).second) continue;
    // Already stopped pids count as paused without another signal or file write.
    if (paused_.contains(pid)) {
      result.paused.push_back(pid);
      continue;
    }
    // Stopping this program would leave nobody here to continue the others. neverStop_ is asked
    // last, with mutex_ held.
    if (pid < 2 || pid == ownPid_ || (watchdogPid_ && pid == *watchdogPid_) || (neverStop_ && neverStop_(pid))) {
      result.denied.push_back(pid);
      continue;
    }
    if (watchdog == WatchdogState::unknown) {
      // Without a launcher the state counts as ok, and an injected starter is not consulted.
      watchdog = !watchdogLauncher_ || ensureWatchdog() ? WatchdogState::ok : WatchdogState::failed;
      // A freshly started watchdog must never be stopped itself.
      if (watchdogPid_ && pid == *watchdogPid_) {
        result.denied.push_back(pid);
        continue;
      }
    }
    if (watchdog == WatchdogState::failed) {
      result.denied.push_back(pid);
      continue;
    }
    // Record before stopping, so the file always lists every stopped process.
    std::set<pid_t> next = paused_;
    next.insert(pid);
    try {
      // If the write fails the process is not stopped, and paused_ is unchanged because only the
      // copy was edited.
      save(next);
    } catch (const std::exception&) {
      result.denied.push_back(pid);
      continue;
    }
    paused_ = std::move(next);
    switch (control_->stop(pid)) {
      case SignalResult::ok:
        result.paused.push_back(pid);
        break;
      case SignalResult::notPermitted:
        result.denied.push_back(pid);
        paused_.erase(pid);
        saveIgnoringFailure(paused_);
        break;
      // A process that has vanished is reported in neither list.
      case SignalResult::noSuchProcess:
        paused_.erase(pid);
        saveIgnoringFailure(paused_);
        break;
    }
  }
  return result;
}

void PauseLedger::resume(const std::vector<pid_t>& pids) {
  MutexLock lock(mutex_);
  bool removed = false;
  for (pid_t pid : pids) {
    if (pid < 2) continue;
    // The signal goes out even for pids that paused_ does not hold, and before the file changes,
    // so an interruption in between leaves a surplus entry rather than an unlisted stopped
    // process.
    control_->resume(pid);
    // erase stands left of the "or" so that it runs for each pid, even once removed is true.
    removed = paused_.erase(pid) > 0 || removed;
  }
  if (removed) saveIgnoringFailure(paused_);
}

void PauseLedger::resumeAll() {
  MutexLock lock(mutex_);
  for (pid_t pid : paused_) {
    if (pid >= 2) control_->resume(pid);
  }
  paused_.clear();
  // Leaves an empty file in place rather than deleting it.
  saveIgnoringFailure(paused_);
}

void PauseLedger::recoverLeftovers() {
  MutexLock lock(mutex_);
  std::string text;
  try {
    text = readFile(fileURL_);
  } catch (const std::exception&) {
    return;
  }
  // Text that sanitising would alter is ignored as a whole: nothing is continued and the file
  // stays as it is.
  if (utf8::sanitize(text) != text) return;
  for (pid_t pid : parseLedger(text)) control_->resume(pid);
  paused_.clear();
  saveIgnoringFailure(paused_);
}

}  // namespace vantry
