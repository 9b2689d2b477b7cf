/*
 * Works out from /proc which processes belong to this program, and hides them from a process
 * source. Two signs count: a parent chain that leads to our pid, and membership in a session whose
 * leader runs the pause watchdog script. One query settles a single pid by walking up from it,
 * while the other reads the whole table once and shares answers between chains. The same script
 * test finds watchdogs left by earlier runs, which are then given time to finish or are killed. No
 * results are kept between calls, so each answer reflects /proc at that moment.
 */
#include "platform/process/OwnProcesses.hpp"
#include "platform/process/SmallFile.hpp"

#include <csignal>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <thread>

#include "enforcement/PauseLedger.hpp"

namespace vantry {
namespace {

// The fields of /proc/<pid>/stat this file needs.
struct StatLine {
  char state = '?';
  pid_t parent = 0;
  pid_t session = 0;
};

std::optional<StatLine> readStat(const std::filesystem::path& procRoot, pid_t pid) {
  auto text = readProcFile(procRoot / std::to_string(pid) / "stat");
  if (!text) return std::nullopt;
  // The command name in parentheses may itself hold spaces and parentheses.
  const auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text->substr(close + 1));
  StatLine line;
  pid_t group = 0;
  // The process group is read just to step over it to the session.
  fields >> line.state >> line.parent >> group >> line.session;
  if (!fields) return std::nullopt;
  return line;
}

std::vector<std::string> readArguments(const std::filesystem::path& procRoot, pid_t pid) {
  std::vector<std::string> arguments;
  auto text = readProcFile(procRoot / std::to_string(pid) / "cmdline");
  // A process that has gone gives an empty list, which isWatchdogCommand refuses because it wants
  // five arguments.
  if (!text) return arguments;
  std::size_t start = 0;
  while (start < text->size()) {
    const std::size_t end = text->find('\0', start);
    const std::size_t stop = end == std::string::npos ? text->size() : end;
    arguments.push_back(text->substr(start, stop - start));
    start = stop + 1;
  }
  return arguments;
}

// A watchdog is the shell started with the watchdog script: "/bin/sh" "-c" script owner file.
bool isWatchdogCommand(const std::vector<std::string>& arguments) {
  // The size test comes first and keeps the indexes in range. Callers rely on the same layout: the
  // owner's pid is at 3 and the ledger file at 4.
  return arguments.size() == 5 && arguments[1] == "-c" && arguments[2] == PauseLedger::watchdogScript;
}

bool isWatchdogLeader(const std::filesystem::path& procRoot, pid_t session) {
  // A session's id is the pid of its leader, so the leader's command line can be looked up
  // directly. Sessions 0 and 1 are ruled out without reading anything.
  return session > 1 && isWatchdogCommand(readArguments(procRoot, session));
}

std::vector<pid_t> listPids(const std::filesystem::path& procRoot) {
  std::vector<pid_t> pids;
  std::error_code error;
  // With the error_code form, a folder that cannot be opened gives an empty list instead of an
  // exception.
  for (const auto& entry : std::filesystem::directory_iterator(procRoot, error)) {
    const std::string name = entry.path().filename().string();
    // /proc also holds names such as "self" and "meminfo"; just the all-digit ones are processes.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    try {
      pids.push_back(static_cast<pid_t>(std::stol(name)));
    } catch (const std::exception&) {
    }
  }
  return pids;
}

// True while the process exists and has not yet ended (a zombie has ended).
bool isAlive(const std::filesystem::path& procRoot, pid_t pid) {
  auto stat = readStat(procRoot, pid);
  return stat && stat->state != 'Z' && stat->state != 'X';
}

template <class Condition>
bool waitUntil(Condition condition, std::chrono::steady_clock::time_point deadline) {
  // The condition is tested before the clock, so it is checked at least once even when the
  // deadline has already passed.
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace

OwnProcesses::OwnProcesses(pid_t ownPid, std::filesystem::path procRoot)
    : ownPid_(ownPid), procRoot_(std::move(procRoot)) {}

bool OwnProcesses::contains(pid_t pid) const {
  if (pid == ownPid_) return true;
  if (pid < 2) return false;
  auto stat = readStat(procRoot_, pid);
  if (!stat) return false;
  // Checked before the parent chain, because a watchdog that outlives its starter is given a new
  // parent and the chain would no longer lead to us.
  if (isWatchdogLeader(procRoot_, stat->session)) return true;
  // Up the parent chain; the depth bound only guards against a chain read across reuse.
  for (int depth = 0; depth < 4096 && stat && stat->parent > 1; ++depth) {
    if (stat->parent == ownPid_) return true;
    // If the parent has ended meanwhile, stat becomes empty, the loop stops and the pid counts as
    // not ours.
    stat = readStat(procRoot_, stat->parent);
  }
  return false;
}

std::set<pid_t> OwnProcesses::all() const {
  // The table is filled first, so all the chains below are followed through one snapshot instead
  // of reading each parent again.
  std::map<pid_t, StatLine> table;
  for (pid_t pid : listPids(procRoot_)) {
    if (auto stat = readStat(procRoot_, pid)) table.emplace(pid, *stat);
  }
  std::set<pid_t> own;
  std::map<pid_t, bool> watchdogSessions;
  std::map<pid_t, bool> known;  // pid -> descends from us
  known[ownPid_] = true;
  for (const auto& [pid, stat] : table) {
    // The answer is kept per session, so a leader's command line is read once however many members
    // the session has.
    auto session = watchdogSessions.find(stat.session);
    if (session == watchdogSessions.end())
      session = watchdogSessions.emplace(stat.session, isWatchdogLeader(procRoot_, stat.session)).first;
    if (session->second) {
      own.insert(pid);
      continue;
    }
    // Walk up until a pid of known standing, then record the answer for the whole chain.
    std::vector<pid_t> chain;
    pid_t current = pid;
    bool answer = false;
    while (true) {
      if (auto hit = known.find(current); hit != known.end()) {
        answer = hit->second;
        break;
      }
      auto entry = table.find(current);
      // Stops at a parent missing from the table, at init or the kernel, or when the chain is
      // longer than the table, which can happen if the parents form a loop. The answer then stays
      // false.
      if (entry == table.end() || current < 2 || chain.size() > table.size()) break;
      chain.push_back(current);
      current = entry->second.parent;
    }
    // If we are 100 and the parents run 150 to 200 to 100, visiting 150 records both 150 and 200
    // as ours, and 200 is later settled at its first lookup.
    for (pid_t member : chain) known[member] = answer;
    if (answer) own.insert(pid);
  }
  if (table.contains(ownPid_)) own.insert(ownPid_);
  return own;
}

std::vector<pid_t> OwnProcesses::earlierWatchdogs(const std::filesystem::path& ledgerFile) const {
  std::vector<pid_t> found;
  const std::string owner = std::to_string(ownPid_);
  for (pid_t pid : listPids(procRoot_)) {
    auto stat = readStat(procRoot_, pid);
    // Only a session leader is wanted, as its pid also names the group that retireEarlierWatchdogs
    // signals.
    if (!stat || stat->session != pid || stat->state == 'Z') continue;
    const auto arguments = readArguments(procRoot_, pid);
    // The file is compared as text, so the ledger path must be spelled just as it was when the
    // watchdog was started.
    if (isWatchdogCommand(arguments) && arguments[4] == ledgerFile.string() && arguments[3] != owner)
      found.push_back(pid);
  }
  return found;
}

void OwnProcesses::retireEarlierWatchdogs(const std::filesystem::path& ledgerFile,
                                          std::chrono::milliseconds patience) const {
  // One deadline covers the whole list, so several slow watchdogs share the patience instead of
  // each getting it in full.
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (pid_t watchdog : earlierWatchdogs(ledgerFile)) {
    // Read again because waiting for an earlier watchdog in the list may have taken seconds, and
    // this pid may since have ended or been reused.
    const auto arguments = readArguments(procRoot_, watchdog);
    if (!isWatchdogCommand(arguments)) continue;  // ended meanwhile
    pid_t owner = 0;
    try {
      owner = static_cast<pid_t>(std::stol(arguments[3]));
    } catch (const std::exception&) {
    }
    // An owner that does not parse leaves 0, which counts as gone.
    const bool ownerGone = owner < 2 || !isAlive(procRoot_, owner);
    // The negative pid below signals the whole process group, which reaches the watchdog's sleep
    // as well as its shell.
    if (ownerGone) {
      // A stopped member (its sleep) would keep it from ever waking.
      ::kill(-watchdog, SIGCONT);
      // A watchdog that ends by itself in time has done its work, so the kill is skipped.
      if (waitUntil([&] { return !isAlive(procRoot_, watchdog); }, deadline)) continue;
    }
    // Still asleep: it has not read the ledger yet, so this run undoes the pauses itself.
    ::kill(-watchdog, SIGKILL);
    // Waits for the killed watchdog to be gone, with five seconds of its own, since the shared
    // deadline may already be used up.
    waitUntil([&] { return !isAlive(procRoot_, watchdog); },
              std::chrono::steady_clock::now() + std::chrono::seconds(5));
  }
}

WithoutOwnProcesses::WithoutOwnProcesses(std::shared_ptr<const ProcessInfoSource> inner,
                                         std::shared_ptr<const OwnProcesses> own)
    : inner_(std::move(inner)), own_(std::move(own)) {}

std::vector<std::int32_t> WithoutOwnProcesses::allPids() const {
  // The list is taken before our own set: a child started between the two steps is then missing
  // from the list, whereas the other order could let it through.
  std::vector<std::int32_t> pids = inner_->allPids();
  const std::set<pid_t> own = own_->all();
  std::erase_if(pids, [&](std::int32_t pid) { return own.contains(pid); });
  return pids;
}

// This and the lookups below pass straight through; just the list is filtered, so asking about one
// of our own pids directly still gets the inner answer.
std::optional<std::string> WithoutOwnProcesses::executablePath(std::int32_t pid) const {
  return inner_->executablePath(pid);
}

std::optional<std::uint64_t> WithoutOwnProcesses::changeStamp(std::int32_t pid) const {
  return inner_->changeStamp(pid);
}

std::optional<std::int32_t> WithoutOwnProcesses::responsiblePid(std::int32_t pid) const {
  return inner_->responsiblePid(pid);
}

std::optional<std::uint32_t> WithoutOwnProcesses::ownerUid(std::int32_t pid) const { return inner_->ownerUid(pid); }

std::optional<BundleInfo> WithoutOwnProcesses::bundleInfo(const std::string& appPath) const {
  return inner_->bundleInfo(appPath);
}

std::optional<LaunchedApp> WithoutOwnProcesses::launchedApp(std::int32_t pid) const {
  return inner_->launchedApp(pid);
}

std::optional<LaunchedApp> WithoutOwnProcesses::launchedAppInCgroup(const std::string& path) const {
  return inner_->launchedAppInCgroup(path);
}

bool WithoutOwnProcesses::isSystemService(std::int32_t pid) const { return inner_->isSystemService(pid); }

std::optional<std::string> WithoutOwnProcesses::userName(std::uint32_t uid) const { return inner_->userName(uid); }

}  // namespace vantry
