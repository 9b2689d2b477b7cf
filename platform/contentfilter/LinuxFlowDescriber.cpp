#include "platform/contentfilter/LinuxFlowDescriber.hpp"

#include <unistd.h>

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
  if (UserScope::otherUserOf(key.id)) {
    // Another user's programs are one application of their own: the companion's rules,
    // overrides and buckets for its own programs of the same name never reach them.
    description.facts.appID = key.id;
    description.facts.isAppleService =
        isSystemService(processes_->ownerUid(*pid), readCgroups(procRoot_, *pid));
    description.facts.isQUIC = isQUIC(flow);
    return description;
  }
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
  // The identity carries the attributed id, so that the flow's data pieces are judged
  // under the id it was opened with unless a newer policy overrides its path.
  description.identity = FlowIdentity{*path, key.id};
  return description;
}

}  // namespace vantry
