/*
 * Answers signing questions with fixed results and passes process and bundle questions on to
 * processes_. Nothing here depends on earlier calls.
 */
#include "platform/codesigning/SystemCodeSigning.hpp"

namespace vantry {

std::optional<StaticCode> SystemCodeSigning::staticCodeForAuditToken(
    std::span<const std::uint8_t>) const {
  return std::nullopt;
}

std::optional<std::string> SystemCodeSigning::path(const StaticCode&) const {
  return std::nullopt;
}

std::optional<bool> SystemCodeSigning::satisfies(const StaticCode&, std::string_view) const {
  // False, not absent: absent would mean the requirement text could not be made, while this says
  // the code does not meet it.
  return false;
}

std::optional<std::string> SystemCodeSigning::signedBundleIdentifier(const std::string&) const {
  return std::nullopt;
}

std::optional<std::string> SystemCodeSigning::processPath(std::int32_t pid) const {
  return processes_.executablePath(pid);
}

std::optional<std::int32_t> SystemCodeSigning::responsiblePid(std::int32_t pid) const {
  return processes_.responsiblePid(pid);
}

std::optional<std::string> SystemCodeSigning::bundleIdentifier(const std::string& bundlePath) const {
  auto info = processes_.bundleInfo(bundlePath);
  // Without bundle information there is no identifier to give.
  if (!info) return std::nullopt;
  return info->id;
}

}  // namespace vantry
