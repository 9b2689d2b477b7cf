// The single owner of a file descriptor: closes it when destroyed or reset, moves but never
// copies. Not synchronised; an instance belongs to one thread at a time.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <memory>
#include <utility>

namespace vantry {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }

  // The descriptor, or -1 when none is owned.
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  // Gives up ownership without closing; returns the descriptor (or -1).
  int release() { return std::exchange(fd_, -1); }
  // Closes the owned descriptor, if any, and takes `fd` in its place.
  void reset(int fd = -1) {
    const int old = std::exchange(fd_, fd);
    if (old >= 0 && old != fd) ::close(old);
  }

 private:
  int fd_ = -1;
};

// A pipe whose ends close on exec; both ends invalid when the pipe cannot be made.
// `extraFlags` (pipe2 flags such as O_NONBLOCK) apply to both ends.
struct PipeEnds {
  UniqueFd read;
  UniqueFd write;
};
PipeEnds makePipe(int extraFlags = 0);

// A directory stream that owns its descriptor: destroying it closes both.
struct DirectoryCloser {
  void operator()(DIR* directory) const { ::closedir(directory); }
};
using UniqueDir = std::unique_ptr<DIR, DirectoryCloser>;

// The stream reading the folder `folder` names, which it takes over; null, with `folder`
// closed, when it cannot be made.
inline UniqueDir openDirectory(UniqueFd folder) {
  DIR* directory = ::fdopendir(folder.get());
  if (directory == nullptr) return nullptr;
  folder.release();
  return UniqueDir(directory);
}

}  // namespace vantry
