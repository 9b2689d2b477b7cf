/*
 * Traces a flow's audit token to an executable, then derives the application, bundle and service
 * facts from that path. Signature and bundle answers are cached by path, and the locks are
 * released during the lookups themselves, so threads don't wait for each other's checks. A flow
 * without a token or a findable executable gets only its remoteIsLocal fact and no identity.
 */
#include "FlowDescriber.hpp"

#include "filter/FlowRoot.hpp"
#include "platform/codesigning/AuditToken.hpp"

namespace vantry {
namespace {

// Emptying the whole cache keeps it bounded without tracking age: with 1024 entries stored, the
// next insert leaves just one. The caller must hold that cache's lock.
template <class Value>
void insertBounded(TextHashMap<Value>& cache, const std::string& key, Value value) {
  if (cache.size() >= FlowDescriber::cacheLimit) cache.clear();
  cache.insert_or_assign(key, std::move(value));
}

}  // namespace

bool FlowDescriber::isQUIC(const FilterFlow& flow) { return ::vantry::isQUIC(flow); }

bool FlowDescriber::remoteIsLocal(const FilterFlow& flow) { return ::vantry::remoteIsLocal(flow); }

// The signing service is asked first, then the process table by pid. Code found without a path is
// still kept for the later signature check.
std::optional<FlowDescriber::Executable> FlowDescriber::sourceExecutable(
    std::span<const std::uint8_t> token) const {
  std::optional<StaticCode> code = signing_.staticCodeForAuditToken(token);
  if (code) {
    if (auto path = signing_.path(*code)) return Executable{*path, code};
  }
  if (auto pid = AuditToken::pid(token)) {
    if (auto path = signing_.processPath(*pid)) return Executable{*path, code};
  }
  return std::nullopt;
}

bool FlowDescriber::isAppleSigned(const std::string& path, const std::optional<StaticCode>& code) {
  if (FlowRoot::isSystemLocation(path)) return true;
  if (!code) return false;
  {
    std::lock_guard lock(signatureMutex_);
    if (auto it = signatureCache_.find(path); it != signatureCache_.end()) return it->second;
  }
  // Runs unlocked, so two threads may check the same path at once; the later insert simply
  // overwrites the earlier one.
  std::optional<bool> valid = signing_.satisfies(*code, appleRequirement);
  if (!valid) return false;  // the requirement could not be made: not cached
  std::lock_guard lock(signatureMutex_);
  insertBounded(signatureCache_, path, *valid);
  return *valid;
}

std::optional<std::string> FlowDescriber::bundleIDForPath(const std::string& bundlePath) {
  {
    std::lock_guard lock(bundleMutex_);
    if (auto it = bundleCache_.find(bundlePath); it != bundleCache_.end()) {
      if (it->second.empty()) return std::nullopt;
      return it->second;
    }
  }
  std::optional<std::string> id = signing_.signedBundleIdentifier(bundlePath);
  // An empty signed identifier counts as missing and also leads to the bundle's own.
  if (!id || id->empty()) id = signing_.bundleIdentifier(bundlePath);
  std::string cached = id.value_or("");
  std::lock_guard lock(bundleMutex_);
  insertBounded(bundleCache_, bundlePath, cached);
  if (cached.empty()) return std::nullopt;
  return cached;
}

FlowDescriber::Description FlowDescriber::describeFlow(const FilterFlow& flow,
                                                       const AppIDsByPath& idsByPath) {
  Description description;
  description.facts.remoteIsLocal = remoteIsLocal(flow);
  if (!flow.sourceAppAuditToken) return description;
  const auto& token = *flow.sourceAppAuditToken;
  auto executable = sourceExecutable(token);
  if (!executable) return description;

  // WebKit's networking process loads for whichever application asked it to.
  if (FlowRoot::isWebKitNetworking(executable->path)) {
    if (auto pid = AuditToken::pid(token)) {
      auto responsible = signing_.responsiblePid(*pid);
      // With no other process responsible, the networking process itself stays the flow's source.
      if (responsible && *responsible > 0 && *responsible != *pid) {
        if (auto path = signing_.processPath(*responsible)) {
          // The code found earlier belongs to the networking process, so it must not vouch for
          // this path. Without code, isAppleSigned accepts only system locations.
          executable = Executable{*path, std::nullopt};
        }
      }
    }
  }
  // Bound only after the possible replacement above, so every fact below describes the same
  // executable.
  const std::string& path = executable->path;
  bool appleSigned = isAppleSigned(path, executable->code);
  std::optional<std::string> bundleID;
  if (auto bundle = FlowRoot::appBundlePath(path)) bundleID = bundleIDForPath(*bundle);

  description.facts.appID = FlowRoot::appID(path, idsByPath, bundleID);
  // Apple's own applications are excluded, so they are treated as applications and not as
  // services.
  description.facts.isAppleService = appleSigned && !FlowRoot::isAppleApp(path);
  description.facts.isNetworkExtension = FlowRoot::isNetworkExtension(path);
  description.facts.isQUIC = isQUIC(flow);
  description.identity = FlowIdentity{path, bundleID};
  return description;
}

}  // namespace vantry
