/*
 * Finds the desktop entry file for an application id and reads its display name in the user's
 * language. find() looks in its cache, then tries each data directory in order with the file names
 * from relativePaths(), and value() picks the best translation from the first file it can read.
 * The directories and the locale are fixed at construction, so the cache behind mutex_ is the only
 * state that changes.
 */
#include "platform/process/DesktopEntries.hpp"

#include <map>

#include "platform/process/SmallFile.hpp"
#include "support/Utf8.hpp"

namespace vantry {
namespace {

// Desktop entries are a few kilobytes; anything far larger is not one.
constexpr std::size_t kMaxEntryBytes = 1024 * 1024;
// Ids with more dashes than this are looked up with their first dashes only as folders:
// each dash doubles the number of candidate files.
constexpr std::size_t kMaxFolderDashes = 8;

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // The carriage return is stripped so that files with CRLF line ends parse alike.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

std::string unescapeValue(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept.
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    switch (text[++i]) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      // An unknown escape keeps its backslash, so "\;" stays "\;".
      default:
        out += '\\';
        out += text[i];
    }
  }
  return out;
}

// The locale tags to try, most specific first, ending with "" for the plain key.
std::vector<std::string> localeTags(std::string_view locale) {
  std::string_view modifier;
  if (std::size_t at = locale.find('@'); at != std::string_view::npos) {
    modifier = locale.substr(at + 1);
    locale = locale.substr(0, at);
  }
  if (std::size_t dot = locale.find('.'); dot != std::string_view::npos) locale = locale.substr(0, dot);
  std::vector<std::string> tags;
  if (locale.empty() || locale == "C" || locale == "POSIX") {
    tags.emplace_back();
    return tags;
  }
  std::string_view lang = locale, country;
  if (std::size_t under = locale.find('_'); under != std::string_view::npos) {
    lang = locale.substr(0, under);
    country = locale.substr(under + 1);
  }
  std::string mod = modifier.empty() ? std::string() : "@" + std::string(modifier);
  // For "sr_RS.UTF-8@latin" the tags are "sr_RS@latin", "sr_RS", "sr@latin", "sr" and "". The
  // encoding is dropped because it plays no part in the match.
  if (!country.empty() && !mod.empty()) tags.push_back(std::string(lang) + "_" + std::string(country) + mod);
  if (!country.empty()) tags.push_back(std::string(lang) + "_" + std::string(country));
  if (!mod.empty()) tags.push_back(std::string(lang) + mod);
  tags.emplace_back(lang);
  tags.emplace_back();
  return tags;
}

std::vector<std::string> splitDirs(std::string_view text) {
  std::vector<std::string> dirs;
  std::size_t start = 0;
  // The test includes the end of the text so that the last piece is handled too; empty pieces, as
  // in "/a::/b", fail the leading slash test below.
  while (start <= text.size()) {
    std::size_t colon = text.find(':', start);
    if (colon == std::string_view::npos) colon = text.size();
    std::string_view dir = text.substr(start, colon - start);
    // Relative entries are invalid and ignored.
    if (dir.starts_with('/')) dirs.emplace_back(dir);
    start = colon + 1;
  }
  return dirs;
}

// A variable set to nothing counts as unset, so the defaults apply to both.
std::optional<std::string> nonEmpty(const DesktopEntries::Environment& environment, const char* name) {
  auto value = environment(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

}  // namespace

DesktopEntries::DesktopEntries(std::vector<std::string> dataDirs, std::string locale)
    : dataDirs_(std::move(dataDirs)), locale_(std::move(locale)) {}

// The order is the precedence: find() stops at the first hit, so a user's own entry hides a shared
// one with the same id.
std::vector<std::string> DesktopEntries::dataDirs(const Environment& environment) {
  std::vector<std::string> dirs;
  // A relative XDG_DATA_HOME is passed over in favour of HOME.
  if (auto home = nonEmpty(environment, "XDG_DATA_HOME"); home && home->starts_with('/')) {
    dirs.push_back(*home);
  } else if (auto user = nonEmpty(environment, "HOME")) {
    dirs.push_back(*user + "/.local/share");
  }
  std::vector<std::string> shared = splitDirs(nonEmpty(environment, "XDG_DATA_DIRS").value_or(""));
  if (shared.empty()) shared = {"/usr/local/share", "/usr/share"};
  dirs.insert(dirs.end(), shared.begin(), shared.end());
  return dirs;
}

std::string DesktopEntries::locale(const Environment& environment) {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (auto value = nonEmpty(environment, name)) return *value;
  }
  return {};
}

std::shared_ptr<const DesktopEntries> DesktopEntries::fromEnvironment(const Environment& environment) {
  return std::make_shared<const DesktopEntries>(dataDirs(environment), locale(environment));
}

// A dash in an id may stand for a folder, so each subset of the dashes is tried as slashes:
// "kde-foo" gives "kde-foo.desktop" and then "kde/foo.desktop". Mask 0, the id as written, comes
// first. The cap of 8 dashes keeps this to 256 names at most.
std::vector<std::string> DesktopEntries::relativePaths(std::string_view desktopID) {
  std::vector<std::size_t> dashes;
  for (std::size_t i = 0; i < desktopID.size() && dashes.size() < kMaxFolderDashes; ++i) {
    if (desktopID[i] == '-') dashes.push_back(i);
  }
  std::vector<std::string> paths;
  paths.reserve(std::size_t{1} << dashes.size());
  for (std::size_t mask = 0; mask < (std::size_t{1} << dashes.size()); ++mask) {
    std::string path(desktopID);
    for (std::size_t bit = 0; bit < dashes.size(); ++bit) {
      if (mask & (std::size_t{1} << bit)) path[dashes[bit]] = '/';
    }
    // A dash at either end or two in a row would make an empty folder name.
    if (path.starts_with('/') || path.ends_with('/') || path.find("//") != std::string::npos) continue;
    paths.push_back(path + ".desktop");
  }
  return paths;
}

std::optional<std::string> DesktopEntries::value(std::string_view text, std::string_view group,
                                                 std::string_view key, std::string_view locale) {
  // The values are views into text, which must outlive the map; only the chosen one is copied,
  // unescaped and sanitized.
  std::map<std::string, std::string_view, std::less<>> byTag;
  bool inGroup = false;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = trim(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // Any other header, even a malformed one, ends the group. A later header with the same name
      // opens it again.
      inGroup = line.size() >= 2 && line.back() == ']' && line.substr(1, line.size() - 2) == group;
      continue;
    }
    if (!inGroup) continue;
    std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    std::string_view name = trim(line.substr(0, equals));
    std::string_view tag;
    // "Name[de]" splits into the key "Name" and the tag "de"; a plain key has the empty tag, which
    // localeTags() tries last.
    if (std::size_t open = name.find('['); open != std::string_view::npos && name.back() == ']') {
      tag = name.substr(open + 1, name.size() - open - 2);
      name = name.substr(0, open);
    }
    if (name != key) continue;
    // The first line for a tag is kept and later duplicates are ignored.
    byTag.try_emplace(std::string(tag), trim(line.substr(equals + 1)));
  }
  for (const std::string& tag : localeTags(locale)) {
    if (auto it = byTag.find(tag); it != byTag.end()) return utf8::sanitize(unescapeValue(it->second));
  }
  return std::nullopt;
}

std::optional<DesktopEntry> DesktopEntries::find(std::string_view desktopID) const {
  // Folders in an id are written as dashes, so a slash means it is not a desktop id.
  if (desktopID.empty() || desktopID.find('/') != std::string_view::npos) return std::nullopt;
  {
    MutexLock lock(mutex_);
    // Only hits are cached, so an entry installed after a failed lookup is found the next time.
    if (auto it = found_.find(std::string(desktopID)); it != found_.end()) return it->second;
  }
  const std::vector<std::string> candidates = relativePaths(desktopID);
  // Directories are the outer loop, so any spelling in an earlier directory beats the exact name
  // in a later one.
  for (const std::string& dir : dataDirs_) {
    for (const std::string& relative : candidates) {
      std::string path = dir + "/applications/" + relative;
      auto text = readSmallFile(path, kMaxEntryBytes, FileKind::regularOnly);
      if (!text) continue;
      // The first file with the id wins, even one that lacks a name.
      DesktopEntry entry{value(*text, "Desktop Entry", "Name", locale_).value_or(std::string(desktopID)),
                         std::move(path)};
      // The lock is not held while files are read, so two threads may load the same id at once;
      // the later result replaces the earlier one.
      MutexLock lock(mutex_);
      // A full cache is emptied whole, which bounds its size and costs only repeated file reads.
      if (found_.size() >= cacheLimit) found_.clear();
      found_.insert_or_assign(std::string(desktopID), entry);
      return entry;
    }
  }
  return std::nullopt;
}

}  // namespace vantry
