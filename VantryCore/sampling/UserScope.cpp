/*
 * Sorts uids into this user's, other people's and the machine's, and turns another user's uid into
 * an application id and back.
 */
#include "sampling/UserScope.hpp"

#include <charconv>

namespace vantry {

bool UserScope::isOtherUser(std::uint32_t uid) const {
  return uid != ownUid && uid >= firstLoginUid && uid <= lastLoginUid;
}

std::string UserScope::otherUserID(std::uint32_t uid) { return std::string(otherUserPrefix) + std::to_string(uid); }

std::optional<std::uint32_t> UserScope::otherUserOf(std::string_view appID) {
  if (!appID.starts_with(otherUserPrefix)) return std::nullopt;
  const std::string_view digits = appID.substr(otherUserPrefix.size());
  // Refusing leading zeros leaves one spelling per uid: "user:0" is read, "user:01001" is not.
  if (digits.empty() || (digits.size() > 1 && digits.front() == '0')) return std::nullopt;
  std::uint32_t uid = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), uid);
  // Overflow ("user:4294967296") sets the error; a trailing letter ("user:10x") stops the parse
  // before the end.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return uid;
}

std::string UserScope::otherUserName(std::uint32_t uid, const std::optional<std::string>& name) {
  return (name && !name->empty() ? *name : "user " + std::to_string(uid)) + " (another user)";
}

}  // namespace vantry
