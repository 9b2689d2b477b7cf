#include "platform/contentfilter/LinuxFlowDescriber.hpp"

#include <unistd.h>

#include "filter/FlowRoot.hpp"
#include "sampling/SystemService.hpp"

namespace vantry {
namespace {

AppAttribution attributionFor(std::shared_ptr<const ProcessInfoSource> processes,
                              const std::optional<UserScope>& users) {
  if (users) return AppAttribution(std::move(processes), *users);
  return AppAttribution(std::move(processes));
}

}  // namespace

LinuxFlowDescriber::LinuxFlowDescriber(std::shared_ptr<const ProcessInfoSource> processes,
                                       std::optional<UserScope> users, OwnFlows own)
    : attribution_(attributionFor(std::move(processes), users)),
      exemptPid_(own == OwnFlows::exempt ? static_cast<std::int32_t>(::getpid()) : 0) {}

std::string LinuxFlowDescriber::appIDOf(const FlowOrigin& origin) {
  {
    MutexLock lock(mutex_);
    if (auto it = attributed_.find(origin.pid); it != attributed_.end() && it->second.generation == origin.generation) {
      return it->second.appID;
    }
  }
  const std::string& path = *origin.executable;
  std::string appID = attribution_.appKey(origin.pid, path.substr(path.rfind('/') + 1)).id;
  MutexLock lock(mutex_);
  ++attributions_;
  if (attributed_.size() >= cacheLimit) attributed_.clear();
  attributed_.insert_or_assign(origin.pid, Attributed{origin.generation, appID});
  return appID;
}

std::uint64_t LinuxFlowDescriber::attributions() const {
  MutexLock lock(mutex_);
  return attributions_;
}

FlowDescription LinuxFlowDescriber::describeFlow(const FilterFlow& flow, const AppIDsByPath& idsByPath) {
  FlowDescription description;
  description.facts.remoteIsLocal = remoteIsLocal(flow);
  if (!flow.origin || !flow.origin->executable) return description;
  const FlowOrigin& origin = *flow.origin;
  const std::string appID = appIDOf(origin);
  description.facts.isAppleService = isSystemService(origin.uid, origin.cgroups);
  description.facts.isQUIC = isQUIC(flow);
  if (UserScope::otherUserOf(appID)) {
    // Another user's programs are one application of their own: the companion's rules,
    // overrides and buckets for its own programs of the same name never reach them.
    description.facts.appID = appID;
    return description;
  }

  // An override for the bundle or executable wins, as the companion's policy intends;
  // otherwise the id is the one the companion's attribution gives this process.
  auto override = idsByPath.find(FlowRoot::root(*origin.executable));
  description.facts.appID = override != idsByPath.end() ? override->second : appID;
  // The filter's own traffic is never judged.
  description.facts.isNetworkExtension = exemptPid_ != 0 && origin.pid == exemptPid_;
  // The identity carries the attributed id, so that the flow's data pieces are judged
  // under the id it was opened with unless a newer policy overrides its path.
  description.identity = FlowIdentity{*origin.executable, appID};
  return description;
}

}  // namespace vantry
