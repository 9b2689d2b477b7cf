// The code-signing and process-information services the filter uses to identify a
// flow's source: code objects from audit tokens, requirement checks, signing
// information, process paths, responsible processes and bundle identifiers.
// Implementations must be safe to call from several threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vantry {

// An opaque reference to signed code on disk, as the service hands it out.
struct StaticCode {
  std::string reference;
  bool operator==(const StaticCode&) const = default;
};

class CodeSigning {
 public:
  virtual ~CodeSigning() = default;

  // The static code of the running guest whose audit attribute is `token`; absent when
  // there is no such guest or it has no static code.
  virtual std::optional<StaticCode> staticCodeForAuditToken(
      std::span<const std::uint8_t> token) const = 0;
  // Where the static code lives on disk; absent on failure.
  virtual std::optional<std::string> path(const StaticCode& code) const = 0;
  // Whether the code satisfies the requirement text, resources not validated; absent
  // when the requirement cannot be made.
  virtual std::optional<bool> satisfies(const StaticCode& code,
                                        std::string_view requirement) const = 0;
  // "CFBundleIdentifier" of the Info.plist in the signing information of the code at
  // `bundlePath`; absent when unsigned or missing.
  virtual std::optional<std::string> signedBundleIdentifier(const std::string& bundlePath) const = 0;
  // The executable path of a process (at most 4,096 bytes, invalid UTF-8 repaired).
  virtual std::optional<std::string> processPath(std::int32_t pid) const = 0;
  // The process the system holds responsible for `pid`; absent when none is known.
  virtual std::optional<std::int32_t> responsiblePid(std::int32_t pid) const = 0;
  // The bundle's own identifier, as the system's bundle lookup gives it.
  virtual std::optional<std::string> bundleIdentifier(const std::string& bundlePath) const = 0;
};

}  // namespace vantry
