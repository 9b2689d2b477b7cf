#include "support/InstanceLock.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "TempFolder.hpp"

namespace vantry {
namespace {

bool isHeldElsewhere(const InstanceLock::Outcome& outcome) {
  return std::holds_alternative<InstanceLock::HeldElsewhere>(outcome);
}

// Null stands for both a held lock and a failure; a test that must tell them apart looks at the
// outcome itself.
std::shared_ptr<InstanceLock> acquired(InstanceLock::Outcome outcome) {
  auto* got = std::get_if<InstanceLock::Acquired>(&outcome);
  return got ? got->lock : nullptr;
}

// How many of this process's descriptors are open on `path`.
int descriptorsOn(const std::filesystem::path& path) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    // With an error code a descriptor that closes during the walk gives an empty path, not an
    // exception.
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path(), error) == path) ++count;
  }
  return count;
}

TEST(InstanceLockTest, SecondAcquireInTheSameProcessIsHeldElsewhere) {
  TempFolder folder;
  const auto path = folder.path() / "vantry.lock";
  auto first = acquired(InstanceLock::acquire(path));
  ASSERT_NE(first, nullptr);
  for (int attempt = 0; attempt < 5; ++attempt) EXPECT_TRUE(isHeldElsewhere(InstanceLock::acquire(path)));
  // The one descriptor left is the one `first` holds.
  EXPECT_EQ(descriptorsOn(path), 1) << "a refused acquire left its descriptor open";

  first->release();
  first->release();  // a second release does nothing
  EXPECT_EQ(descriptorsOn(path), 0);
  auto second = acquired(InstanceLock::acquire(path));
  ASSERT_NE(second, nullptr);
  second.reset();  // releasing the object gives the lock up too
  EXPECT_NE(acquired(InstanceLock::acquire(path)), nullptr);
  EXPECT_TRUE(std::filesystem::exists(path));  // the file stays after release
}

TEST(InstanceLockTest, MissingFolderFailsWithTheOpenText) {
  TempFolder folder;
  const auto path = folder.path() / "absent" / "vantry.lock";
  const auto outcome = InstanceLock::acquire(path);
  const auto* failed = std::get_if<InstanceLock::Failed>(&outcome);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->message, "cannot open " + path.string() + ": No such file or directory");
}

// A holder in another process keeps the lock until it ends, however it ends.
TEST(InstanceLockTest, LockHeldByAnotherProcessIsReleasedWhenItIsKilled) {
  TempFolder folder;
  const auto path = folder.path() / "vantry.lock";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    auto lock = acquired(InstanceLock::acquire(path));
    const char status = lock ? 'y' : 'n';
    (void)::write(ready[1], &status, 1);
    // The child must not return into GoogleTest, or it would run the remaining tests a second
    // time.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char status = 0;
  // Blocks until the child has tried the lock, so the check below cannot come too early.
  ASSERT_EQ(::read(ready[0], &status, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(status, 'y');

  EXPECT_TRUE(isHeldElsewhere(InstanceLock::acquire(path)));
  ::kill(child, SIGKILL);
  // Once the child is reaped its descriptors are closed, so the lock is free before the next
  // acquire.
  int wstatus = 0;
  ::waitpid(child, &wstatus, 0);
  EXPECT_NE(acquired(InstanceLock::acquire(path)), nullptr);
}

// A lock can be taken through a descriptor opened for reading only: another user who could
// open the file (mode 0644 in a folder others may enter) held it and kept the companion from
// starting. A fresh lock and one an older run left readable both end up owner-only.
TEST(InstanceLockTest, AnotherUserCannotHoldTheLock) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const passwd* other = ::getpwnam("vantry-other");
  if (other == nullptr) GTEST_SKIP() << "the user vantry-other is missing (scripts/test.sh creates it)";
  const struct {
    const char* name;
    bool leftReadable;
  } cases[] = {{"a fresh lock", false}, {"a lock an older run left readable", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    ASSERT_EQ(::chmod(folder.path().c_str(), 0755), 0);
    const auto path = folder.path() / "vantry.lock";
    if (c.leftReadable) {
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::fchmod(fd, 0644), 0);
      ::close(fd);
    }
    acquired(InstanceLock::acquire(path)).reset();  // a run that ended
    struct stat facts {};
    ASSERT_EQ(::stat(path.c_str(), &facts), 0);
    EXPECT_EQ(facts.st_mode & 07777, 0600u);

    // The other user tries to take the lock and keep it.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      char status = 'n';
      if (::setgroups(0, nullptr) == 0 && ::setgid(other->pw_gid) == 0 && ::setuid(other->pw_uid) == 0) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) status = 'y';
      }
      (void)::write(ready[1], &status, 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char status = 0;
    ASSERT_EQ(::read(ready[0], &status, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(status, 'n') << "the other user holds the lock";
    EXPECT_NE(acquired(InstanceLock::acquire(path)), nullptr);
    ::kill(child, SIGKILL);
    int wstatus = 0;
    ::waitpid(child, &wstatus, 0);
  }
}

}  // namespace
}  // namespace vantry
