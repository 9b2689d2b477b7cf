/*
 * Turns a running application into a record of how it was started, and that record back into a
 * running program. Quitting reads the record from /proc before signalling and stores it by
 * application id; a later launch takes it out again, or forgetting drops it. Each of these changes
 * rewrites the launch file once one has been named. After a crash, the leftovers in that file are
 * started from the file itself, without passing through the remembered map. So name the file
 * first, then start the leftovers, and then quit anything: the first quit overwrites what an
 * earlier run left there.
 */
#include "platform/process/LinuxProcessControl.hpp"
#include "platform/process/SmallFile.hpp"
#include "platform/system/Spawn.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/process/Signals.hpp"
#include "support/AtomicFile.hpp"

namespace vantry {

namespace {

// The NUL-separated fields of a /proc file such as cmdline or environ.
std::vector<std::string> splitAtNul(const std::string& text) {
  // A closing NUL adds no extra field, while two NULs in a row keep an empty argument:
  // "ls\0\0-l\0" gives "ls", "" and "-l". Dropping the empty one would shift the arguments after
  // it.
  std::vector<std::string> fields;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\0', start);
    // A last field without its NUL runs to the end of the text; start then lands past the size and
    // the loop ends.
    const std::size_t stop = end == std::string::npos ? text.size() : end;
    fields.push_back(text.substr(start, stop - start));
    start = stop + 1;
  }
  return fields;
}

// Variables that would point a relaunched program at this program's own files.
bool pointsAtOurFiles(const std::string& entry) { return entry.starts_with("VANTRY_HOME="); }

// The error_code form turns a process that ended, or a link we may not read, into an absent result
// instead of an exception.
std::optional<std::string> readLink(const std::filesystem::path& path) {
  std::error_code error;
  auto target = std::filesystem::read_symlink(path, error);
  if (error) return std::nullopt;
  return target.string();
}

}  // namespace

std::optional<LaunchSpec> readLaunchSpec(pid_t pid, const std::string& procRoot) {
  const std::filesystem::path base = std::filesystem::path(procRoot) / std::to_string(pid);
  auto executable = readLink(base / "exe");
  auto cwd = readLink(base / "cwd");
  auto cmdline = readProcFile(base / "cmdline");
  // A kernel thread has an empty cmdline, and without an argv there is nothing to start again.
  if (!executable || !cwd || !cmdline || cmdline->empty()) return std::nullopt;
  // A replaced executable shows as "<path> (deleted)"; starting that path again would run
  // whatever now stands there, which is what the user expects after an update.
  constexpr std::string_view kDeleted = " (deleted)";
  // "/usr/bin/foo (deleted)" has 22 characters and the suffix 10, so the first 12, "/usr/bin/foo",
  // remain.
  if (executable->ends_with(kDeleted)) executable->resize(executable->size() - kDeleted.size());
  const auto status = readProcFile(base / "status");
  const auto environ = readProcFile(base / "environ");
  if (!status || !environ) return std::nullopt;
  std::optional<uid_t> uid;
  std::optional<gid_t> gid;
  std::vector<gid_t> groups;
  std::istringstream lines(*status);
  std::string line;
  while (std::getline(lines, line)) {
    // "Uid:\t<real>\t<effective>\t<saved>\t<filesystem>", "Groups:\t<gid> <gid> ..."
    std::istringstream fields(line);
    std::string key;
    fields >> key;
    if (key == "Groups:") {
      // Extraction fails at the end of the line, which ends the loop; a process without
      // supplementary groups leaves the list empty.
      for (unsigned long group = 0; fields >> group;) groups.push_back(static_cast<gid_t>(group));
      continue;
    }
    unsigned long value = 0;
    fields >> value;
    // Lines whose first value is not a number, such as the process name, end here. For "Uid:" and
    // "Gid:" the first number is the real id, the one kept.
    if (!fields) continue;
    if (key == "Uid:") uid = static_cast<uid_t>(value);
    if (key == "Gid:") gid = static_cast<gid_t>(value);
  }
  // A missing id must not fall back to the default of 0 in LaunchSpec, because that is the
  // superuser.
  if (!uid || !gid) return std::nullopt;
  LaunchSpec command{*executable, splitAtNul(*cmdline), *cwd, *uid, *gid, {}, std::move(groups)};
  if (command.arguments.empty()) return std::nullopt;
  for (auto& entry : splitAtNul(*environ)) {
    if (!pointsAtOurFiles(entry)) command.environment.push_back(std::move(entry));
  }
  return command;
}

bool launchDetached(const LaunchSpec& command) {
  if (command.executable.empty() || command.arguments.empty()) return false;
  // The superuser takes on the program's user and groups; anyone else can only start
  // programs of their own, with the groups they have.
  const bool asSuperuser = geteuid() == 0;
  // Refused before anything is spawned, so another user's program is not started under our own uid
  // by mistake.
  if (!asSuperuser && geteuid() != command.uid) return false;
  SpawnOptions options;
  options.argv = command.arguments;
  // The program is given apart from argv because argv[0] is free text: a login shell may call
  // itself "-bash", which is no path to run.
  options.program = command.executable;
  options.environment = command.environment;
  // A folder that has gone since the program was started leaves it in the root folder.
  std::error_code error;
  options.workingFolder = !command.workingDirectory.empty() &&
                                  std::filesystem::is_directory(command.workingDirectory, error)
                              ? std::filesystem::path(command.workingDirectory)
                              : std::filesystem::path("/");
  if (asSuperuser) {
    options.user = command.uid;
    options.group = command.gid;
    options.groups = command.groups;
  }
  try {
    spawnDetached(options);
    return true;
  } catch (const SpawnError&) {
    return false;
  }
}

LinuxProcessControl::LinuxProcessControl(PidLister pidsOf, std::shared_ptr<const OwnProcesses> own)
    : pidsOf_(std::move(pidsOf)), ownPid_(getpid()), own_(std::move(own)) {}

// Below 2 lie init and the values kill() treats specially: 0 means our own process group, and
// negative values mean whole groups or everything we may signal. Without `own_`, this pid test and
// our own pid are the whole check.
bool LinuxProcessControl::isOwn(pid_t pid) const {
  return pid < 2 || pid == ownPid_ || (own_ && own_->contains(pid));
}

SignalResult LinuxProcessControl::stop(pid_t pid) {
  if (isOwn(pid)) return SignalResult::notPermitted;
  return Signals::stop(pid);
}

SignalResult LinuxProcessControl::resume(pid_t pid) { return Signals::resume(pid); }

bool LinuxProcessControl::requestQuit(const std::string& appID) {
  // Asked for without holding the mutex, so a slow listing does not hold up other callers.
  const auto pids = pidsOf_(appID);
  std::optional<LaunchSpec> command;
  bool signalled = false;
  for (pid_t pid : pids) {
    if (isOwn(pid)) continue;
    // Read before the signal, since the /proc entry goes away with the process. Once one start has
    // been read, the remaining processes are just signalled.
    if (!command) command = readLaunchSpec(pid);
    if (kill(pid, SIGTERM) == 0) signalled = true;
  }
  if (command) {
    MutexLock lock(mutex_);
    // A later quit of the same application replaces the start remembered earlier; if no start
    // could be read, the earlier one stays.
    launches_.insert_or_assign(appID, std::move(*command));
    saveLaunches();
  }
  return signalled;
}

bool LinuxProcessControl::isRunning(const std::string& appID) {
  for (pid_t pid : pidsOf_(appID)) {
    // Signal 0 delivers nothing and just tests whether the pid exists. EPERM also counts as
    // running, as the process is there but belongs to another user.
    if (pid >= 2 && pid != ownPid_ && (kill(pid, 0) == 0 || errno == EPERM)) return true;
  }
  return false;
}

void LinuxProcessControl::launch(const std::string& appID) {
  std::optional<LaunchSpec> command;
  {
    // The command is taken out and erased under one lock, so two calls at once cannot both start
    // it. It is forgotten even if the start then fails.
    MutexLock lock(mutex_);
    auto it = launches_.find(appID);
    if (it == launches_.end()) return;
    command = std::move(it->second);
    launches_.erase(it);
    saveLaunches();
  }
  // Spawning happens with the mutex released; it is taken again just to note the success.
  if (launchDetached(*command)) {
    MutexLock lock(mutex_);
    launched_.push_back(appID);
  }
}

std::vector<std::string> LinuxProcessControl::takeLaunched() {
  MutexLock lock(mutex_);
  // Reading and emptying are one step under the lock, so a start noted meanwhile lands either in
  // this list or in the next, not in both.
  return std::exchange(launched_, {});
}

void LinuxProcessControl::forgetLaunch(const std::string& appID) {
  MutexLock lock(mutex_);
  if (launches_.erase(appID) > 0) saveLaunches();
}

void LinuxProcessControl::keepLaunchesIn(std::filesystem::path file) {
  MutexLock lock(mutex_);
  // Neither reads nor writes the file, so what an earlier run left there stays for
  // relaunchLeftovers.
  launchFile_ = std::move(file);
}

void LinuxProcessControl::saveLaunches() const {
  if (!launchFile_) return;
  try {
    // With nothing left to relaunch the file is removed, so a later run finds no promise that has
    // already been kept or dropped.
    if (launches_.empty()) {
      std::error_code ignored;
      std::filesystem::remove(*launchFile_, ignored);
    } else {
      writeFileAtomically(*launchFile_, launchesToJSON(launches_));
    }
  } catch (const std::exception&) {
    // Only a crash needs the file; the launch itself is still remembered here.
  }
}

void LinuxProcessControl::relaunchLeftovers() {
  std::map<std::string, LaunchSpec> left;
  {
    MutexLock lock(mutex_);
    if (!launchFile_) return;
    std::string text;
    try {
      text = readFile(*launchFile_);
    } catch (const std::exception&) {
      return;
    }
    left = launchesFromJSON(text);
    std::error_code ignored;
    // Emptied before starting anything, so a crash during the starts never starts twice.
    std::filesystem::remove(*launchFile_, ignored);
  }
  for (const auto& [appID, command] : left) {
    // Runs after the mutex is released, because isRunning calls the pid lister and a start can
    // take time. Leftovers are not put in `launches_`, so one that fails to start is not tried
    // again.
    if (!isRunning(appID) && launchDetached(command)) {
      MutexLock lock(mutex_);
      launched_.push_back(appID);
    }
  }
}

std::string launchesToJSON(const std::map<std::string, LaunchSpec>& launches) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [appID, command] : launches) {
    // These key names must match those in launchesFromJSON, which drops an entry that lacks one of
    // them.
    list.push_back({{"appID", appID},
                    {"executable", command.executable},
                    {"arguments", command.arguments},
                    {"workingDirectory", command.workingDirectory},
                    {"uid", command.uid},
                    {"gid", command.gid},
                    {"groups", command.groups},
                    {"environment", command.environment}});
  }
  // Arguments and environments are not always UTF-8; such bytes are replaced.
  return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::map<std::string, LaunchSpec> launchesFromJSON(const std::string& text) {
  std::map<std::string, LaunchSpec> launches;
  // With exceptions turned off, malformed text gives a discarded value, which is not an array, so
  // the result is empty.
  const auto list = nlohmann::json::parse(text, nullptr, false);
  if (!list.is_array()) return launches;
  for (const auto& entry : list) {
    // The try block surrounds a single entry, so a missing key or a wrong type loses that entry
    // and the others still load.
    try {
      LaunchSpec command{entry.at("executable").get<std::string>(),
                         entry.at("arguments").get<std::vector<std::string>>(),
                         entry.at("workingDirectory").get<std::string>(),
                         entry.at("uid").get<uid_t>(),
                         entry.at("gid").get<gid_t>(),
                         entry.at("environment").get<std::vector<std::string>>(),
                         entry.at("groups").get<std::vector<gid_t>>()};
      // Reached after all other fields have converted, so no half-read command is stored. If an id
      // appears twice, the later entry wins.
      launches.insert_or_assign(entry.at("appID").get<std::string>(), std::move(command));
    } catch (const nlohmann::json::exception&) {
    }
  }
  return launches;
}

std::optional<LaunchSpec> LinuxProcessControl::remembered(const std::string& appID) const {
  MutexLock lock(mutex_);
  auto it = launches_.find(appID);
  if (it == launches_.end()) return std::nullopt;
  // Returns a copy, so the caller holds nothing that points into the guarded map.
  return it->second;
}

}  // namespace vantry
