/*
 * Stores notices as one JSON object per line and prints them back. The constructor and listNotices
 * share read(), while add() rewrites the file from the list in memory, so lines put there by
 * others after construction are gone at the next add().
 */
#include "cli/NoticeLog.hpp"

#include <cmath>
#include <ctime>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "cli/CommandError.hpp"
#include "support/AtomicFile.hpp"

namespace vantry {

namespace {

nlohmann::json noticeJson(const Notice& notice) {
  return {{"at", notice.at.seconds}, {"category", notice.category}, {"appID", notice.appID}, {"body", notice.body}};
}

// Rounds down, so a time before 1970 with a fraction does not move to the following second, as a
// plain cast would make it.
std::tm localParts(Date at) {
  const std::time_t time = static_cast<std::time_t>(std::floor(at.seconds));
  std::tm parts{};
  localtime_r(&time, &parts);
  return parts;
}

}  // namespace

// file_ is declared before notices_ and so is initialised first; read(file_) relies on that order.
// Surplus old notices are dropped from memory here and from the file at the next add().
NoticeLog::NoticeLog(std::filesystem::path file) : file_(std::move(file)), notices_(read(file_)) {
  if (notices_.size() > kKept) notices_.erase(notices_.begin(), notices_.end() - kKept);
}

std::optional<std::string> NoticeLog::add(Notice notice) {
  notices_.push_back(std::move(notice));
  if (notices_.size() > kKept) notices_.erase(notices_.begin(), notices_.end() - kKept);
  std::string text;
  for (const auto& kept : notices_) {
    // Bodies carry application names, which may hold bytes that are not UTF-8.
    text += noticeJson(kept).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  }
  try {
    writeFileAtomically(file_, text, 0600);
  } catch (const std::system_error& error) {
    return error.what();
  }
  return std::nullopt;
}

std::vector<Notice> NoticeLog::latest(std::size_t count) const {
  // With 200 notices and a count of 5 this starts at index 195; a count above the size starts at
  // 0, where the unsigned subtraction would wrap.
  const std::size_t from = notices_.size() > count ? notices_.size() - count : 0;
  return {notices_.begin() + static_cast<std::ptrdiff_t>(from), notices_.end()};
}

std::vector<Notice> NoticeLog::read(const std::filesystem::path& file) {
  std::vector<Notice> notices;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    // The false turns a parse error into a discarded value, which is not an object, so a damaged
    // line reaches the continue.
    const auto entry = nlohmann::json::parse(line, nullptr, false);
    if (!entry.is_object() || !entry.contains("at") || !entry["at"].is_number() || !entry.contains("body") ||
        !entry["body"].is_string()) {
      continue;
    }
    notices.push_back({Date(entry["at"].get<double>()), entry.value("category", ""), entry.value("appID", ""),
                       entry["body"].get<std::string>()});
  }
  return notices;
}

std::string noticeTime(Date at, Date now) {
  const std::tm parts = localParts(at);
  const std::tm today = localParts(now);
  char text[32];
  // The day of the year alone would also match the same day in another year.
  const bool sameDay = parts.tm_year == today.tm_year && parts.tm_yday == today.tm_yday;
  std::strftime(text, sizeof text, sameDay ? "%H:%M" : "%Y-%m-%d %H:%M", &parts);
  return text;
}

int listNotices(const std::filesystem::path& file, bool json, std::ostream& out) {
  const auto notices = NoticeLog::read(file);
  if (json) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& notice : notices) list.push_back(noticeJson(notice));
    out << nlohmann::json{{"notices", list}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    return kExitOK;
  }
  if (notices.empty()) {
    out << "No notices yet.\n";
    return kExitOK;
  }
  for (const auto& notice : notices) {
    const std::tm parts = localParts(notice.at);
    char text[32];
    // Date and time take 19 characters with a four-digit year, within the 32 of the buffer.
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
    out << text << "  " << notice.body << "\n";
  }
  return kExitOK;
}

}  // namespace vantry
