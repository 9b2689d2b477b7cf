// The recent notices the companion posted (alerts, limits taking effect, plan alerts),
// with their times: kept in memory for the live view and in an owner-only file, the
// newest `kKept` only, for `vantry notices`. One object per companion, used from its
// main loop; reading the file needs no object.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/Date.hpp"

namespace vantry {

struct Notice {
  Date at;
  std::string category;  // "alert", "event", "cap", "slow", "plan", "filter"
  std::string appID;     // the application or plan it is about
  std::string body;

  friend bool operator==(const Notice&, const Notice&) = default;
};

class NoticeLog {
 public:
  static constexpr std::size_t kKept = 200;

  // Starts from what the file holds (nothing when it is missing or unreadable).
  explicit NoticeLog(std::filesystem::path file);

  // Adds the notice and rewrites the file whole (mode 0600). Returns the file error's
  // text when the file could not be written; the notice is kept in memory either way.
  std::optional<std::string> add(Notice notice);

  // The newest `count` notices, oldest first.
  std::vector<Notice> latest(std::size_t count) const;

  // The notices stored in `file`, oldest first; lines that do not read are skipped.
  static std::vector<Notice> read(const std::filesystem::path& file);

 private:
  std::filesystem::path file_;
  std::vector<Notice> notices_;  // oldest first, at most kKept
};

// `vantry notices`: the stored notices, newest last, as lines or one JSON object.
int listNotices(const std::filesystem::path& file, bool json, std::ostream& out);

// "08:15" for a notice of today, "2025-03-05 08:15" otherwise, in local time.
std::string noticeTime(Date at, Date now);

}  // namespace vantry
