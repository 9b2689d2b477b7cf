// The companion a filter obeys, as the control channel names it, and the refusal the
// filter answers every other companion's push with. Values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantry {

// A companion process as the control channel's peer credentials name it.
struct PolicyHolder {
  std::uint32_t uid = 0;
  std::int32_t pid = 0;
  bool operator==(const PolicyHolder&) const = default;

  // The refusal a push from someone else is answered with: a status naming nothing
  // slowed or blocked, plus an "ownedBy" object with the holder's uid and pid.
  std::string refusalJSON() const;
  // The holder named in a reply; absent when the reply is no refusal.
  static std::optional<PolicyHolder> fromRefusal(std::string_view replyJSON);
};

}  // namespace vantry
