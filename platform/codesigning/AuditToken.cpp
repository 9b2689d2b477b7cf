/*
 * Writes and reads the process id inside an otherwise zeroed token.
 */
#include "platform/codesigning/AuditToken.hpp"

#include <cstring>

namespace vantry::AuditToken {

std::vector<std::uint8_t> make(std::int32_t pid) {
  std::vector<std::uint8_t> token(size, 0);
  std::memcpy(token.data() + pidOffset, &pid, sizeof pid);
  return token;
}

std::optional<std::int32_t> pid(std::span<const std::uint8_t> token) {
  if (token.size() != size) return std::nullopt;
  std::int32_t pid = 0;
  std::memcpy(&pid, token.data() + pidOffset, sizeof pid);
  // A token made from zero or a negative pid therefore does not read back.
  if (pid <= 0) return std::nullopt;
  return pid;
}

}  // namespace vantry::AuditToken
