#include "platform/contentfilter/LinuxFlowDescriber.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>

#include "filter/FlowRoot.hpp"
#include "platform/codesigning/AuditToken.hpp"
#include "platform/process/AppScope.hpp"

namespace vantry {
namespace {

std::string readCgroups(const std::string& procRoot, std::int32_t pid) {
  std::ifstream file(procRoot + "/" + std::to_string(pid) + "/cgroup");
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace

namespace {

AppAttribution attributionFor(std::shared_ptr<const ProcessInfoSource> processes,
                              const std::optional<UserScope>& users) {
  if (users) return AppAttribution(std::move(processes), *users);
  return AppAttribution(std::move(processes));
}

}  // namespace

LinuxFlowDescriber::LinuxFlowDescriber(std::shared_ptr<const ProcessInfoSource> processes,
                                       std::string procRoot, std::optional<UserScope> users)
    : processes_(processes), procRoot_(std::move(procRoot)), attribution_(attributionFor(processes, users)) {}

bool LinuxFlowDescriber::isSystemService(std::optional<std::uint32_t> uid,
                                         std::string_view cgroups) {
  return AppScope::isSystemService(uid, cgroups);
}

std::optional<LinuxFlowDescriber::ProcessStamp> LinuxFlowDescriber::stampOf(std::int32_t pid) const {
  const std::string base = procRoot_ + "/" + std::to_string(pid);
  struct stat executable;
  if (::stat((base + "/exe").c_str(), &executable) != 0) return std::nullopt;
  struct stat folder;
  if (::stat(base.c_str(), &folder) != 0) return std::nullopt;
  // The start time is the 22nd field of the stat line, the 20th after the command name,
  // which ends at the line's last ')'.
  std::ifstream file(base + "/stat");
  std::string line;
  if (!std::getline(file, line)) return std::nullopt;
  auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(line).substr(close + 1);
  for (int field = 3; field < 22; ++field) {
    auto space = rest.find(' ', 1);
    if (space == std::string_view::npos) return std::nullopt;
    rest = rest.substr(space);
  }
  rest.remove_prefix(1);
  ProcessStamp stamp;
  auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), stamp.startTime);
  if (error != std::errc()) return std::nullopt;
  stamp.owner = folder.st_uid;
  stamp.device = executable.st_dev;
  stamp.inode = executable.st_ino;
  return stamp;
}

std::optional<LinuxFlowDescriber::KnownProcess> LinuxFlowDescriber::readProcess(std::int32_t pid) {
  auto path = processes_->executablePath(pid);
  if (!path) return std::nullopt;
  KnownProcess process;
  process.appID = attribution_.appKey(pid, path->substr(path->rfind('/') + 1)).id;
  process.systemService = isSystemService(processes_->ownerUid(pid), readCgroups(procRoot_, pid));
  process.path = std::move(*path);
  return process;
}

std::uint64_t LinuxFlowDescriber::processReads() const {
  std::lock_guard lock(knownMutex_);
  return processReads_;
}

FlowDescription LinuxFlowDescriber::describeFlow(const FilterFlow& flow,
                                                            const AppIDsByPath& idsByPath) {
  FlowDescription description;
  description.facts.remoteIsLocal = remoteIsLocal(flow);
  if (!flow.sourceAppAuditToken) return description;
  auto pid = AuditToken::pid(*flow.sourceAppAuditToken);
  if (!pid) return description;

  // The stamp is taken before the process is read: a process that execs meanwhile is
  // kept under its old stamp and read again on its next flow.
  std::optional<ProcessStamp> stamp = stampOf(*pid);
  std::optional<KnownProcess> process;
  if (stamp) {
    std::lock_guard lock(knownMutex_);
    if (auto it = known_.find(*pid); it != known_.end() && it->second.stamp == *stamp) {
      process = it->second;
    }
  }
  if (!process) {
    process = readProcess(*pid);
    if (!process) return description;
    std::lock_guard lock(knownMutex_);
    ++processReads_;
    if (stamp) {
      process->stamp = *stamp;
      if (known_.size() >= cacheLimit) known_.clear();
      known_.insert_or_assign(*pid, *process);
    }
  }
  if (UserScope::otherUserOf(process->appID)) {
    // Another user's programs are one application of their own: the companion's rules,
    // overrides and buckets for its own programs of the same name never reach them.
    description.facts.appID = process->appID;
    description.facts.isAppleService = process->systemService;
    description.facts.isQUIC = isQUIC(flow);
    return description;
  }

  // An override for the bundle or executable wins, as the companion's policy intends;
  // otherwise the id is the one the companion's attribution gives this process.
  std::string root = FlowRoot::root(process->path);
  auto override = idsByPath.find(root);
  description.facts.appID = override != idsByPath.end() ? override->second : process->appID;
  description.facts.isAppleService = process->systemService;
  // The filter's own traffic is never judged.
  description.facts.isNetworkExtension = *pid == static_cast<std::int32_t>(::getpid());
  description.facts.isQUIC = isQUIC(flow);
  // The identity carries the attributed id, so that the flow's data pieces are judged
  // under the id it was opened with unless a newer policy overrides its path.
  description.identity = FlowIdentity{process->path, process->appID};
  return description;
}

}  // namespace vantry
