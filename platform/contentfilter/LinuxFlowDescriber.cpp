#include "platform/contentfilter/LinuxFlowDescriber.hpp"

#include <unistd.h>

#include <fstream>
#include <sstream>

#include "filter/FlowRoot.hpp"
#include "platform/codesigning/AuditToken.hpp"

namespace vantry {
namespace {

std::string readCgroups(const std::string& procRoot, std::int32_t pid) {
  std::ifstream file(procRoot + "/" + std::to_string(pid) + "/cgroup");
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// Whether one path of a cgroup line ("0::/system.slice/ssh.service") has a
// "system.slice" component.
bool inSystemSlice(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (path.substr(start, slash - start) == "system.slice") return true;
    start = slash + 1;
  }
  return false;
}

}  // namespace

LinuxFlowDescriber::LinuxFlowDescriber(std::shared_ptr<const ProcessInfoSource> processes,
                                       std::string procRoot)
    : processes_(processes), procRoot_(std::move(procRoot)), attribution_(processes) {}

bool LinuxFlowDescriber::isSystemService(std::optional<std::uint32_t> uid,
                                         std::string_view cgroups) {
  if (uid && *uid >= 1 && *uid <= 999) return true;
  std::size_t start = 0;
  while (start < cgroups.size()) {
    std::size_t end = cgroups.find('\n', start);
    if (end == std::string_view::npos) end = cgroups.size();
    std::string_view line = cgroups.substr(start, end - start);
    // "hierarchy:controllers:path"; the path may itself contain colons.
    std::size_t first = line.find(':');
    std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second != std::string_view::npos && inSystemSlice(line.substr(second + 1))) return true;
    start = end + 1;
  }
  return false;
}

FlowDescription LinuxFlowDescriber::describeFlow(const FilterFlow& flow,
                                                            const AppIDsByPath& idsByPath) {
  FlowDescription description;
  description.facts.remoteIsLocal = remoteIsLocal(flow);
  if (!flow.sourceAppAuditToken) return description;
  auto pid = AuditToken::pid(*flow.sourceAppAuditToken);
  if (!pid) return description;
  auto path = processes_->executablePath(*pid);
  if (!path) return description;

  AppKey key = attribution_.appKey(*pid, path->substr(path->rfind('/') + 1));
  std::optional<std::string> bundleID;
  if (!key.isSystem) bundleID = key.id;
  // An override for the bundle or executable wins, as the companion's policy intends;
  // otherwise the id is the one the companion's attribution gives this process.
  std::string root = FlowRoot::root(*path);
  auto override = idsByPath.find(root);
  description.facts.appID = override != idsByPath.end() ? override->second : key.id;
  description.facts.isAppleService =
      isSystemService(processes_->ownerUid(*pid), readCgroups(procRoot_, *pid));
  // The filter's own traffic is never judged.
  description.facts.isNetworkExtension = *pid == static_cast<std::int32_t>(::getpid());
  description.facts.isQUIC = isQUIC(flow);
  description.identity = FlowIdentity{*path, bundleID};
  return description;
}

}  // namespace vantry
