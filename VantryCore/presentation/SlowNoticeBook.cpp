/*
 * Narrows the slowed apps to those still to be announced, resetting the session and its noticed
 * ids together.
 */
#include "presentation/SlowNoticeBook.hpp"

#include "presentation/Messages.hpp"

namespace vantry::Presentation {

std::vector<std::string> SlowNoticeBook::take(const std::optional<std::int64_t>& session,
                                              const std::vector<std::string>& slowed,
                                              const std::optional<std::string>& ownID) {
  if (!session) {
    sessionID.reset();
    noticed.clear();
    return {};
  }
  if (sessionID != session) {
    sessionID = session;
    noticed.clear();
  }
  std::vector<std::string> fresh = newSlowNotices(slowed, noticed, ownID);
  // Recorded in the same call, so the next call in this session hands these ids to newSlowNotices
  // as already noticed.
  noticed.insert(fresh.begin(), fresh.end());
  return fresh;
}

}  // namespace vantry::Presentation
