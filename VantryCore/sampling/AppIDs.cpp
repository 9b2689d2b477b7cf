/*
 * Checks whether a text can serve as an application id, and ranks known ids by their likeness to
 * one. The two functions are independent: whyUnusable stops at the first rule broken, while
 * closest compares lower-cased ids without their prefix but returns them as they were given.
 */
#include "sampling/AppIDs.hpp"

#include <algorithm>
#include <cctype>

namespace vantry::AppIDs {
namespace {

constexpr std::string_view kProcPrefix = "proc:";

bool isWhiteSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string comparable(std::string_view id) {
  if (id.starts_with(kProcPrefix)) id.remove_prefix(kProcPrefix.size());
  std::string out(id);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Keeps one row of the edit table instead of all of it: before its update row[j] still belongs to
// the prefix of `a` one byte shorter, and `diagonal` holds that older value for j - 1. "cat" to
// "cart" gives 1. Bytes are compared, so one non-ASCII letter can count as several edits.
std::size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

std::optional<std::string> whyUnusable(std::string_view id) {
  if (id.empty()) return "the application id is empty";
  if (id == kProcPrefix) return "\"proc:\" needs a program name after it";
  // Unsigned, since UTF-8 bytes from 0x80 up would be negative in a signed char and pass for
  // control characters.
  for (unsigned char c : id) {
    if (c < 0x20 || c == 0x7f) return "the application id holds a control character";
  }
  if (isWhiteSpace(static_cast<unsigned char>(id.front())) || isWhiteSpace(static_cast<unsigned char>(id.back()))) {
    return "the application id begins or ends with white space";
  }
  // The index is in range because "proc:" alone has already returned above.
  if (id.starts_with(kProcPrefix) && isWhiteSpace(static_cast<unsigned char>(id[kProcPrefix.size()]))) {
    return "the program name after \"proc:\" begins with white space";
  }
  return std::nullopt;
}

std::vector<std::string> closest(std::string_view id, const std::vector<std::string>& known, std::size_t limit) {
  const std::string wanted = comparable(id);
  std::vector<std::pair<std::size_t, const std::string*>> ranked;
  // Far-off ids are no help: only those a few edits away, or containing the text
  // (or contained in it), count as close.
  const std::size_t reach = std::max<std::size_t>(2, wanted.size() / 3);
  for (const std::string& candidate : known) {
    if (candidate == id) continue;
    const std::string other = comparable(candidate);
    std::size_t distance = editDistance(wanted, other);
    // An empty text is found in every string, so without these checks a bare "proc:" would count
    // as close to everything.
    bool contains = !wanted.empty() && !other.empty() &&
                    (other.find(wanted) != std::string::npos || wanted.find(other) != std::string::npos);
    if (distance <= reach || contains) ranked.emplace_back(distance, &candidate);
  }
  std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : *a.second < *b.second;
  });
  std::vector<std::string> result;
  for (const auto& [distance, candidate] : ranked) {
    if (result.size() >= limit) break;
    // `known` may repeat an id, and repeats would use up the limit.
    if (std::find(result.begin(), result.end(), *candidate) == result.end()) result.push_back(*candidate);
  }
  return result;
}

}  // namespace vantry::AppIDs
