// Works out a new flow's facts and identity from the flow and the code-signing and
// process services: which application it belongs to, whether it is a system service
// or a system extension, whether its remote end is local, whether it is QUIC. Runs on
// the flow host's threads, outside the engine lock; its two caches have a lock each.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "filter/FilterPolicy.hpp"
#include "filter/FlowGate.hpp"
#include "filter/FlowIdentity.hpp"
#include "filter/TextHashMap.hpp"
#include "platform/codesigning/CodeSigning.hpp"
#include "platform/contentfilter/ContentFilter.hpp"
#include "platform/contentfilter/FlowDescribing.hpp"

namespace vantry {

class FlowDescriber final : public FlowDescribing {
 public:
  static constexpr std::size_t cacheLimit = 1024;  // a cache this full is emptied first
  static constexpr const char* appleRequirement = "anchor apple";

  using Description = FlowDescription;

  // `signing` must outlive the describer.
  explicit FlowDescriber(const CodeSigning& signing) : signing_(signing) {}

  Description describeFlow(const FilterFlow& flow, const AppIDsByPath& idsByPath) override;

  // Whether a socket flow is UDP to remote port 443.
  static bool isQUIC(const FilterFlow& flow);
  // Whether the flow's remote end is on the local network (socket flows only).
  static bool remoteIsLocal(const FilterFlow& flow);

  // Apple-signed: system locations always; else the cached or checked requirement.
  bool isAppleSigned(const std::string& path, const std::optional<StaticCode>& code);
  // The bundle's identifier from its signing information, else its own; absent when it
  // has none. Cached, including the answer "none".
  std::optional<std::string> bundleIDForPath(const std::string& bundlePath);

 private:
  struct Executable {
    std::string path;
    std::optional<StaticCode> code;
  };
  std::optional<Executable> sourceExecutable(std::span<const std::uint8_t> token) const;

  const CodeSigning& signing_;
  std::mutex signatureMutex_;
  TextHashMap<bool> signatureCache_;  // guarded by signatureMutex_
  std::mutex bundleMutex_;
  TextHashMap<std::string> bundleCache_;  // guarded by bundleMutex_; "" means no id
};

}  // namespace vantry
