// A tiny tmpfs that can be filled to the last byte, for testing what code does on a full
// disk. It is mounted in a mount namespace of the calling thread's own, so nothing outside
// that thread sees it, and it is unmounted with the object. Use from one thread.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace vantry::testing {

class SmallFilesystem {
 public:
  // Mounts a tmpfs of `bytes` at `at`, which must exist.
  SmallFilesystem(std::filesystem::path at, std::size_t bytes) : path_(std::move(at)) {
    // A new mount namespace for this thread alone, kept from propagating back.
    if (::unshare(CLONE_NEWNS) != 0) fail("unshare");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("making mounts private");
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) fail("mount");
  }
  ~SmallFilesystem() { ::umount2(path_.c_str(), MNT_DETACH); }
  SmallFilesystem(const SmallFilesystem&) = delete;
  SmallFilesystem& operator=(const SmallFilesystem&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Writes a filler file until the filesystem refuses another byte.
  void fill() {
    const int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) fail("creating the filler");
    std::vector<char> chunk(4096, 'x');
    for (std::size_t size = chunk.size(); size > 0;) {
      if (::write(fd, chunk.data(), size) < 0) {
        if (errno != ENOSPC) {
          ::close(fd);
          fail("filling");
        }
        size /= 2;  // the last pages may take less than a whole chunk
      }
    }
    ::close(fd);
  }
  // Gives the filler's space back.
  void drain() { std::filesystem::remove(filler()); }

 private:
  std::filesystem::path filler() const { return path_ / "filler"; }
  [[noreturn]] static void fail(const char* what) {
    throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
  }

  std::filesystem::path path_;
};

}  // namespace vantry::testing
