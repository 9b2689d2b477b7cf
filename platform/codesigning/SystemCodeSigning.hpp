// This machine's answers for `CodeSigning`: executables carry no code signature here, so
// every signing question answers "no signature"; process paths come from /proc and
// bundle identifiers from the bundle's Contents/Info.plist. Stateless; any thread.
#pragma once

#include "platform/codesigning/CodeSigning.hpp"
#include "platform/process/SystemProcessInfoSource.hpp"

namespace vantry {

class SystemCodeSigning final : public CodeSigning {
 public:
  std::optional<StaticCode> staticCodeForAuditToken(
      std::span<const std::uint8_t> token) const override;
  std::optional<std::string> path(const StaticCode& code) const override;
  std::optional<bool> satisfies(const StaticCode& code,
                                std::string_view requirement) const override;
  std::optional<std::string> signedBundleIdentifier(const std::string& bundlePath) const override;
  std::optional<std::string> processPath(std::int32_t pid) const override;
  std::optional<std::int32_t> responsiblePid(std::int32_t pid) const override;
  std::optional<std::string> bundleIdentifier(const std::string& bundlePath) const override;

 private:
  SystemProcessInfoSource processes_;
};

}  // namespace vantry
