// The desktop entries ("<id>.desktop" files in the applications/ folders of the XDG data
// folders) that name applications, and the key-file reading they share with Flatpak's
// instance files. Thread-safe: the cache of found entries has its own mutex.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "support/Mutex.hpp"

namespace vantry {

struct DesktopEntry {
  std::string name;  // Name= in the reader's locale
  std::string path;  // the file it was read from
  friend bool operator==(const DesktopEntry&, const DesktopEntry&) = default;
};

class DesktopEntries {
 public:
  using Environment = std::function<std::optional<std::string>(const char*)>;
  static constexpr std::size_t cacheLimit = 1024;  // a cache this full is emptied first

  // `dataDirs` in precedence order (the user's own folder first); `locale` as the
  // environment gives it ("de_DE.UTF-8", "C", or empty).
  DesktopEntries(std::vector<std::string> dataDirs, std::string locale);
  DesktopEntries(const DesktopEntries&) = delete;
  DesktopEntries& operator=(const DesktopEntries&) = delete;

  // Built from XDG_DATA_HOME (default ~/.local/share), XDG_DATA_DIRS (default
  // /usr/local/share:/usr/share) and the first set of LC_ALL, LC_MESSAGES and LANG.
  static std::shared_ptr<const DesktopEntries> fromEnvironment(const Environment& environment);
  static std::vector<std::string> dataDirs(const Environment& environment);
  static std::string locale(const Environment& environment);

  // The entry with this desktop id in the first data folder that has one; absent when
  // none does. Found entries are cached; misses are not, so an application installed
  // later is found on the next call.
  std::optional<DesktopEntry> find(std::string_view desktopID) const;

  // The files a desktop id may be stored as below applications/: "<id>.desktop" first,
  // then the forms where dashes stand for subfolders ("a-b" is also "a/b.desktop").
  static std::vector<std::string> relativePaths(std::string_view desktopID);

  // The value of `key` in `[group]` of a key file, localised for `locale` by the usual
  // fallbacks (key[ll_CC@mod], key[ll_CC], key[ll@mod], key[ll], key), with the
  // escapes \s \n \t \r \\ undone; absent when the group has no such key.
  static std::optional<std::string> value(std::string_view text, std::string_view group,
                                          std::string_view key, std::string_view locale = {});

 private:
  std::vector<std::string> dataDirs_;
  std::string locale_;
  mutable Mutex mutex_;
  mutable std::unordered_map<std::string, DesktopEntry> found_ GUARDED_BY(mutex_);
};

}  // namespace vantry
