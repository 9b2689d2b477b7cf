// Whose programs a companion counts under their own applications and may limit. Its own
// user's programs, root's and those of the system's service accounts are the machine's
// traffic and are attributed as usual; a program of any other person's login account is
// that person's business: its bytes go to one row per such user and it is never paused,
// quit or charged to this user's allowances and alerts. A plain value; pure operations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantry {

struct UserScope {
  // The prefix of the application id that stands for another user's programs.
  static constexpr std::string_view otherUserPrefix = "user:";

  std::uint32_t ownUid = 0;
  // The uids the system gives to people's login accounts (login.defs UID_MIN, UID_MAX).
  std::uint32_t firstLoginUid = 1000;
  std::uint32_t lastLoginUid = 60000;

  // True iff `uid` is a person's login account other than this companion's user.
  bool isOtherUser(std::uint32_t uid) const;

  // "user:1001": the application id under which that user's programs are counted.
  static std::string otherUserID(std::uint32_t uid);
  // The uid of an id made by otherUserID; absent for every other id.
  static std::optional<std::uint32_t> otherUserOf(std::string_view appID);
  // "vantry-other (another user)", or "user 1001 (another user)" without a name.
  static std::string otherUserName(std::uint32_t uid, const std::optional<std::string>& name);

  friend bool operator==(const UserScope&, const UserScope&) = default;
};

}  // namespace vantry
