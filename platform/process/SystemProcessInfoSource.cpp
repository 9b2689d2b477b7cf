#include "platform/process/SystemProcessInfoSource.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include <plist/plist.h>

#include "support/Utf8.hpp"

namespace vantry {

namespace {

constexpr std::string_view kDeletedMark = " (deleted)";
// Info.plist files are a few kilobytes; anything far larger is not a bundle's.
constexpr off_t kMaxInfoPlistBytes = 4 * 1024 * 1024;
// /proc/<pid>/status is well under this.
constexpr std::size_t kMaxStatusBytes = 64 * 1024;

std::string procPath(std::int32_t pid, std::string_view leaf) {
  return "/proc/" + std::to_string(pid) + "/" + std::string(leaf);
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads a regular file of at most `limit` bytes; absent on any failure. The file is opened
// non-blocking and checked to be a regular file first, so a FIFO planted where a file is
// expected cannot stall the caller.
std::optional<std::string> readSmallFile(const std::string& path, std::size_t limit,
                                         bool requireRegular) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return std::nullopt;
  if (requireRegular) {
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    if (info.st_size > static_cast<off_t>(limit)) return std::nullopt;
  }
  std::string contents;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    if (contents.size() + static_cast<std::size_t>(n) > limit) return std::nullopt;
    contents.append(buffer, static_cast<std::size_t>(n));
  }
  return contents;
}

std::optional<std::int32_t> parsePid(const char* name) {
  std::int32_t pid = 0;
  const char* end = name + std::strlen(name);
  auto [ptr, ec] = std::from_chars(name, end, pid);
  if (ec != std::errc() || ptr != end || pid <= 0) return std::nullopt;
  return pid;
}

// True when the kernel's " (deleted)" mark is really a mark: the link text, taken whole,
// does not name the running executable itself.
bool isDeletedMark(std::int32_t pid, const std::string& target) {
  struct stat running {}, named {};
  if (::stat(procPath(pid, "exe").c_str(), &running) != 0) return true;
  if (::stat(target.c_str(), &named) != 0) return true;
  return running.st_dev != named.st_dev || running.st_ino != named.st_ino;
}

struct PlistDeleter {
  void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

std::optional<std::string> stringValue(plist_t dict, const char* key) {
  plist_t node = plist_dict_get_item(dict, key);
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  uint64_t length = 0;
  const char* text = plist_get_string_ptr(node, &length);
  if (text == nullptr) return std::nullopt;
  return utf8::sanitize(std::string_view(text, length));
}

// "Foo" for /Applications/Foo.app; the extension is whatever follows the last dot.
std::string folderNameWithoutExtension(const std::string& path) {
  std::string_view view(path);
  while (view.size() > 1 && view.back() == '/') view.remove_suffix(1);
  if (auto slash = view.rfind('/'); slash != std::string_view::npos) view.remove_prefix(slash + 1);
  if (auto dot = view.rfind('.'); dot != std::string_view::npos && dot > 0) view = view.substr(0, dot);
  return std::string(view);
}

}  // namespace

std::vector<std::int32_t> SystemProcessInfoSource::allPids() const {
  std::vector<std::int32_t> pids;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc"), &::closedir);
  if (!dir) return pids;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (auto pid = parsePid(entry->d_name)) pids.push_back(*pid);
  }
  std::sort(pids.begin(), pids.end());
  return pids;
}

std::optional<std::string> SystemProcessInfoSource::executablePath(std::int32_t pid) const {
  if (pid <= 0) return std::nullopt;
  char buffer[4096] = {};
  ssize_t length = ::readlink(procPath(pid, "exe").c_str(), buffer, sizeof buffer);
  if (length <= 0) return std::nullopt;
  std::string target(buffer, static_cast<std::size_t>(length));
  if (target.ends_with(kDeletedMark) && isDeletedMark(pid, target)) {
    target.resize(target.size() - kDeletedMark.size());
  }
  return utf8::sanitize(target);
}

std::optional<std::int32_t> SystemProcessInfoSource::responsiblePid(std::int32_t) const {
  return std::nullopt;
}

std::optional<std::uint32_t> SystemProcessInfoSource::ownerUid(std::int32_t pid) const {
  if (pid <= 0) return std::nullopt;
  auto status = readSmallFile(procPath(pid, "status"), kMaxStatusBytes, false);
  if (!status) return std::nullopt;
  std::string_view text(*status);
  std::size_t at = text.starts_with("Uid:") ? 0 : text.find("\nUid:");
  if (at == std::string_view::npos) return std::nullopt;
  text.remove_prefix(at + (text[at] == '\n' ? 5 : 4));
  // "Uid:\t<real>\t<effective>\t<saved>\t<filesystem>": the owner is the effective uid,
  // the one the process acts as (a set-user-ID root program started by a user is root's).
  std::uint32_t uid = 0;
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
                            static_cast<std::size_t>(kMaxInfoPlistBytes), true);
  if (!data || data->empty()) return std::nullopt;
  plist_t raw = nullptr;
  plist_from_memory(data->data(), static_cast<uint32_t>(data->size()), &raw);
  PlistPtr root(raw);
  if (!root || plist_get_node_type(root.get()) != PLIST_DICT) return std::nullopt;
  auto id = stringValue(root.get(), "CFBundleIdentifier");
  if (!id || id->empty()) return std::nullopt;
  std::optional<std::string> name = stringValue(root.get(), "CFBundleDisplayName");
  if (!name) name = stringValue(root.get(), "CFBundleName");
  if (!name) name = folderNameWithoutExtension(appPath);
  return BundleInfo{std::move(*id), std::move(*name)};
}

}  // namespace vantry
