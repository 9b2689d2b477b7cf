// Remembers which applications the user was already told were slowed in the current
// limited session, so each is told about at most once per session. A value with one
// mutating operation; not safe for concurrent use.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vantry::Presentation {

struct SlowNoticeBook {
  std::optional<std::int64_t> sessionID;  // the limited session the book belongs to
  std::set<std::string> noticed;          // app ids already told about in that session

  // The ids of `slowed` to tell the user about now, recorded as noticed. Without a session
  // answers nothing and forgets everything; a new session starts with nothing noticed.
  std::vector<std::string> take(const std::optional<std::int64_t>& session,
                                const std::vector<std::string>& slowed,
                                const std::optional<std::string>& ownID);

  friend bool operator==(const SlowNoticeBook&, const SlowNoticeBook&) = default;
};

}  // namespace vantry::Presentation
