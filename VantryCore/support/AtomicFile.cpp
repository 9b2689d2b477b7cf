/*
 * Replaces a file by filling a temporary one beside it and renaming that over the target, so a
 * reader sees either the old contents or the new. The order matters: the data is synced and the
 * descriptor closed before the rename, and the folder is synced afterwards so the new name can
 * survive a crash. Until the rename succeeds, a guard object deletes the temporary file when an
 * exception leaves the function.
 */
#include "support/AtomicFile.hpp"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "support/SystemError.hpp"

namespace vantry {
namespace {

// Owns a descriptor and, until committed, the temporary file behind it.
class TemporaryFile {
 public:
  TemporaryFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~TemporaryFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(path_.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  void closeNow() {
    // Clearing the member first keeps the destructor from closing the same number again, which by
    // then could belong to a file another thread opened.
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) throw posixError("cannot close " + path_, errno);
  }
  void committed() { committed_ = true; }

 private:
  int fd_;
  std::string path_;
  bool committed_ = false;
};

void syncFolder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;  // The rename has happened; a folder we cannot open is not an error.
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

void createFolders(const std::filesystem::path& folder) {
  std::filesystem::path partial;
  for (const auto& component : folder) {
    partial /= component;
    // For a/b this tries a, then a/b. EEXIST also arises when a regular file holds the name, which
    // the directory check after the loop catches.
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      throw posixError("cannot create " + partial.string(), errno);
    }
  }
  std::error_code error;
  if (!std::filesystem::is_directory(folder, error)) {
    throw posixError("cannot create " + folder.string(), ENOTDIR);
  }
}

void writeFileAtomically(const std::filesystem::path& path, std::string_view contents,
                         mode_t mode) {
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
  createFolders(folder);

  // Rename works only within one filesystem, hence the target's own folder. mkostemp overwrites
  // the X's in place, so afterwards this string is the real file name.
  std::string pattern = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) throw posixError("cannot create a temporary file in " + folder.string(), errno);
  TemporaryFile temporary(fd, pattern);

  // Unlike a mode given at creation, this one is not reduced by the umask.
  if (::fchmod(fd, mode) != 0) throw posixError("cannot set the mode of " + pattern, errno);
  const char* data = contents.data();
  std::size_t left = contents.size();
  while (left > 0) {
    const ssize_t written = ::write(fd, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      throw posixError("cannot write " + pattern, errno);
    }
    // A write may accept fewer bytes than asked: with 10 left and 4 written, the next pass sends
    // the remaining 6.
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  if (::fsync(fd) != 0) throw posixError("cannot sync " + pattern, errno);
  temporary.closeNow();
  if (::rename(pattern.c_str(), path.c_str()) != 0) {
    throw posixError("cannot replace " + path.string(), errno);
  }
  temporary.committed();
  syncFolder(folder);
}

std::string readFile(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw posixError("cannot open " + path.string(), errno);
  std::string contents;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved because close may overwrite errno.
      const int saved = errno;
      ::close(fd);
      throw posixError("cannot read " + path.string(), saved);
    }
    if (n == 0) break;
    contents.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return contents;
}

std::optional<std::filesystem::file_time_type> modificationTime(const std::filesystem::path& path) {
  std::error_code error;
  auto time = std::filesystem::last_write_time(path, error);
  if (error) return std::nullopt;
  return time;
}

}  // namespace vantry
