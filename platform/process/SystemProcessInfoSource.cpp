/*
 * Answers questions about processes from procfs, the user database and bundle folders; process
 * facts are read afresh on each call. A launched application is found by one of two routes: the
 * sandbox's info file if it names a plausible id, otherwise the cgroup text, which also serves
 * callers that hold just a cgroup path. Both routes look the id up in the shared desktop entries
 * and fall back to the id as the name. Nothing holds a process still between two reads, so facts
 * from separate calls may describe different moments.
 */
#include "platform/process/SystemProcessInfoSource.hpp"

#include <algorithm>
#include <functional>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <memory>
#include <string_view>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include <plist/plist.h>

#include "platform/process/AppScope.hpp"
#include "platform/process/SmallFile.hpp"
#include "sampling/SystemService.hpp"
#include "support/Utf8.hpp"

namespace vantry {

namespace {

constexpr std::string_view kDeletedMark = " (deleted)";
// Info.plist files are a few kilobytes; anything far larger is not a bundle's.
constexpr off_t kMaxInfoPlistBytes = 4 * 1024 * 1024;
// /proc/<pid>/status, /proc/<pid>/cgroup and .flatpak-info are well under this.
constexpr std::size_t kMaxStatusBytes = 64 * 1024;

// The whole name must be a positive number that fits: "12a" stops before the end, "99999999999"
// overflows and "-5" parses but is not above 0, so all three are refused.
std::optional<std::int32_t> parsePid(const char* name) {
  std::int32_t pid = 0;
  const char* end = name + std::strlen(name);
  auto [ptr, ec] = std::from_chars(name, end, pid);
  if (ec != std::errc() || ptr != end || pid <= 0) return std::nullopt;
  return pid;
}

// True when the kernel's " (deleted)" mark is really a mark: the link text, taken whole,
// does not name the running executable itself.
bool isDeletedMark(const std::string& exeLink, const std::string& target) {
  // stat() through the exe link reaches the running file even after its name is gone. Device and
  // inode together identify a file, so a program really called "tool (deleted)" matches itself and
  // keeps its full name. If either stat fails, the mark counts as real.
  struct stat running {}, named {};
  if (::stat(exeLink.c_str(), &running) != 0) return true;
  if (::stat(target.c_str(), &named) != 0) return true;
  return running.st_dev != named.st_dev || running.st_ino != named.st_ino;
}

// Freeing the root frees the whole tree, so nodes fetched from the dictionary are borrowed and
// must not be freed or used after it.
struct PlistDeleter {
  void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

std::optional<std::string> stringValue(plist_t dict, const char* key) {
  plist_t node = plist_dict_get_item(dict, key);
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  uint64_t length = 0;
  // The text stays owned by the node, so it has to be copied into a string while the tree is
  // alive.
  const char* text = plist_get_string_ptr(node, &length);
  if (text == nullptr) return std::nullopt;
  return utf8::sanitize(std::string_view(text, length));
}

// "Foo" for /Applications/Foo.app; the extension is whatever follows the last dot.
std::string folderNameWithoutExtension(const std::string& path) {
  std::string_view view(path);
  while (view.size() > 1 && view.back() == '/') view.remove_suffix(1);
  if (auto slash = view.rfind('/'); slash != std::string_view::npos) view.remove_prefix(slash + 1);
  // A dot in first place starts a hidden name, not an extension: ".tools" stays whole, while
  // "My.Tool.app" becomes "My.Tool".
  if (auto dot = view.rfind('.'); dot != std::string_view::npos && dot > 0) view = view.substr(0, dot);
  return std::string(view);
}

std::optional<std::string> environmentValue(const char* name) {
  const char* value = std::getenv(name);
  // A variable set to nothing counts as unset.
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// An id an instance file may name: not empty, no white space, control character or slash.
bool plausibleAppID(std::string_view id) {
  if (id.empty()) return false;
  // Bytes are taken as unsigned so that UTF-8 above 0x7f passes; as negative chars they would fall
  // under the `<= ' '` test.
  return std::none_of(id.begin(), id.end(), [](unsigned char c) { return c <= ' ' || c == 0x7f || c == '/'; });
}

}  // namespace

SystemProcessInfoSource::SystemProcessInfoSource(std::string procRoot,
                                                 std::shared_ptr<const DesktopEntries> entries)
    : procRoot_(std::move(procRoot)), entries_(std::move(entries)) {
  // The lookups below use entries_ without a check, so a null argument is replaced here.
  if (!entries_) entries_ = DesktopEntries::fromEnvironment(environmentValue);
}

std::string SystemProcessInfoSource::procPath(std::int32_t pid, std::string_view leaf) const {
  return procRoot_ + "/" + std::to_string(pid) + "/" + std::string(leaf);
}

std::vector<std::int32_t> SystemProcessInfoSource::allPids() const {
  std::vector<std::int32_t> pids;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(procRoot_.c_str()), &::closedir);
  if (!dir) return pids;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (auto pid = parsePid(entry->d_name)) pids.push_back(*pid);
  }
  // readdir() promises no order; callers are given an ascending list.
  std::sort(pids.begin(), pids.end());
  return pids;
}

std::optional<std::string> SystemProcessInfoSource::executablePath(std::int32_t pid) const {
  if (pid <= 0) return std::nullopt;
  char buffer[4096] = {};
  const std::string link = procPath(pid, "exe");
  // readlink() writes no terminator, so the returned length alone bounds the text.
  ssize_t length = ::readlink(link.c_str(), buffer, sizeof buffer);
  if (length <= 0) return std::nullopt;
  std::string target(buffer, static_cast<std::size_t>(length));
  if (target.ends_with(kDeletedMark) && isDeletedMark(link, target)) {
    target.resize(target.size() - kDeletedMark.size());
  }
  // Sanitizing comes last because isDeletedMark() must stat the link's raw bytes, which
  // replacement characters would change.
  return utf8::sanitize(target);
}

std::optional<std::int32_t> SystemProcessInfoSource::responsiblePid(std::int32_t) const {
  return std::nullopt;
}

// Meant for comparing with an earlier stamp of the same pid: a different value proves a change, an
// equal one only makes it unlikely, as hashes can collide. std::hash is stable only within one
// run, so stamps must not be stored for a later one.
std::optional<std::uint64_t> SystemProcessInfoSource::changeStamp(std::int32_t pid) const {
  if (pid <= 0) return std::nullopt;
  struct stat info {};
  if (::stat(procPath(pid, "").c_str(), &info) != 0) return std::nullopt;
  char buffer[4096];
  const ssize_t length = ::readlink(procPath(pid, "exe").c_str(), buffer, sizeof buffer);
  // An unreadable link is hashed as empty text, so such a process still gets a stamp from its ids.
  const std::string_view exe(buffer, length > 0 ? static_cast<std::size_t>(length) : 0);
  // The user fills the upper half and the group the lower: uid 1000 and gid 100 give 1000 * 2^32 +
  // 100 = 4294967296100. Multiplying by an odd constant spreads the bits and keeps different pairs
  // different.
  const std::uint64_t ids = (static_cast<std::uint64_t>(info.st_uid) << 32) | info.st_gid;
  return std::hash<std::string_view>{}(exe) ^ (ids * 0x9e3779b97f4a7c15ULL);
}

std::optional<std::uint32_t> SystemProcessInfoSource::ownerUid(std::int32_t pid) const {
  if (pid <= 0) return std::nullopt;
  auto status = readSmallFile(procPath(pid, "status"), kMaxStatusBytes, FileKind::any);
  if (!status) return std::nullopt;
  std::string_view text(*status);
  // The field must start a line, or a process with "Uid:" in its name would match on the name
  // line.
  std::size_t at = text.starts_with("Uid:") ? 0 : text.find("\nUid:");
  if (at == std::string_view::npos) return std::nullopt;
  text.remove_prefix(at + (text[at] == '\n' ? 5 : 4));
  // "Uid:\t<real>\t<effective>\t<saved>\t<filesystem>": the owner is the effective uid,
  // the one the process acts as (a set-user-ID root program started by a user is root's).
  std::uint32_t uid = 0;
  // Each pass overwrites uid, so the second field is what remains: "\t1000\t0\t0\t0" reads 1000,
  // then 0, and returns 0.
  for (int field = 0; field < 2; ++field) {
    std::size_t start = text.find_first_not_of(" \t");
    if (start == std::string_view::npos) return std::nullopt;
    text.remove_prefix(start);
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), uid);
    if (ec != std::errc() || ptr == text.data()) return std::nullopt;
    text.remove_prefix(static_cast<std::size_t>(ptr - text.data()));
  }
  return uid;
}

std::optional<BundleInfo> SystemProcessInfoSource::bundleInfo(const std::string& appPath) const {
  if (appPath.empty()) return std::nullopt;
  auto data = readSmallFile(appPath + "/Contents/Info.plist",
                            static_cast<std::size_t>(kMaxInfoPlistBytes), FileKind::regularOnly);
  if (!data || data->empty()) return std::nullopt;
  plist_t raw = nullptr;
  // A failed parse leaves `raw` null, which the check below catches. The size limit above keeps
  // the cast to 32 bits lossless.
  plist_from_memory(data->data(), static_cast<uint32_t>(data->size()), &raw);
  PlistPtr root(raw);
  if (!root || plist_get_node_type(root.get()) != PLIST_DICT) return std::nullopt;
  auto id = stringValue(root.get(), "CFBundleIdentifier");
  // A bundle without an identifier is no bundle here, whereas a missing name has fallbacks.
  if (!id || id->empty()) return std::nullopt;
  std::optional<std::string> name = stringValue(root.get(), "CFBundleDisplayName");
  if (!name) name = stringValue(root.get(), "CFBundleName");
  if (!name) name = folderNameWithoutExtension(appPath);
  return BundleInfo{std::move(*id), std::move(*name)};
}

}  // namespace vantry

namespace vantry {

// The sandbox file is tried first; if it is missing, or its id is absent or implausible, the
// search goes on to the cgroups instead of failing.
std::optional<LaunchedApp> SystemProcessInfoSource::launchedApp(std::int32_t pid) const {
  if (pid <= 0) return std::nullopt;
  // A Flatpak sandbox carries its application id in a file at the root it sees.
  if (auto info = readSmallFile(procPath(pid, "root/.flatpak-info"), kMaxStatusBytes,
                                FileKind::regularOnly)) {
    auto id = DesktopEntries::value(*info, "Application", "name");
    if (id && plausibleAppID(*id)) {
      auto entry = entries_->find(*id);
      std::optional<std::string> path = DesktopEntries::value(*info, "Instance", "app-path");
      // The instance's own folder wins; the desktop entry's path only fills the gap.
      if (!path && entry) path = entry->path;
      return LaunchedApp{*id, entry ? entry->name : *id, std::move(path)};
    }
  }
  auto cgroups = readSmallFile(procPath(pid, "cgroup"), kMaxStatusBytes, FileKind::any);
  if (!cgroups) return std::nullopt;
  return launchedAppOfCgroups(*cgroups);
}

std::optional<LaunchedApp> SystemProcessInfoSource::launchedAppInCgroup(const std::string& path) const {
  // Dresses the bare path as a cgroup v2 line, so "/a.scope" becomes "0::/a.scope" and goes
  // through the same parser as a real file.
  return launchedAppOfCgroups("0::" + path + "\n");
}

std::optional<LaunchedApp> SystemProcessInfoSource::launchedAppOfCgroups(const std::string& cgroups) const {
  auto scope = AppScope::fromCgroups(cgroups);
  if (!scope) return std::nullopt;
  if (scope->kind == AppScope::Kind::snap) {
    auto entry = entries_->find(scope->id + "_" + scope->id);
    // The path is built from the id, so a snap has one even when no desktop entry is found.
    return LaunchedApp{scope->id, entry ? entry->name : scope->id, "/snap/" + scope->id};
  }
  auto entry = entries_->find(scope->id);
  if (!entry) return LaunchedApp{scope->id, scope->id, std::nullopt};
  return LaunchedApp{scope->id, entry->name, entry->path};
}

bool SystemProcessInfoSource::isSystemService(std::int32_t pid) const {
  auto cgroups = readSmallFile(procPath(pid, "cgroup"), kMaxStatusBytes, FileKind::any);
  // Missing facts are passed on, an unknown owner as absent and unreadable cgroups as empty text,
  // and the rule decides what they mean.
  return vantry::isSystemService(ownerUid(pid), cgroups.value_or(""));
}

std::optional<std::string> SystemProcessInfoSource::userName(std::uint32_t uid) const {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // An unknown uid is not an error to getpwuid_r(): it returns 0 and leaves `found` null, so both
  // are tested. The name points into `buffer` and must be copied before returning.
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return std::nullopt;
  return utf8::sanitize(found->pw_name);
}

}  // namespace vantry
