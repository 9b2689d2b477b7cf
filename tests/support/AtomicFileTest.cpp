#include "support/AtomicFile.hpp"

#include <filesystem>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "TempFolder.hpp"

namespace vantry {
namespace {

namespace fs = std::filesystem;

TEST(AtomicFileTest, CreatesFoldersAndReplacesTheWholeFile) {
  TempFolder folder;
  const fs::path path = folder.path() / "a" / "b" / "config.json";
  writeFileAtomically(path, "first");
  writeFileAtomically(path, "second, longer");
  EXPECT_EQ(readFile(path), "second, longer");

  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((folder.path() / "a").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // Nothing but the file itself is left in its folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);
}

TEST(AtomicFileTest, FailureLeavesTheOldFileAndNoTemporary) {
  TempFolder folder;
  const fs::path path = folder.path() / "target";
  // A folder standing where the file should go cannot be replaced by a file.
  fs::create_directory(path);
  EXPECT_THROW(writeFileAtomically(path, "x"), std::system_error);
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1);

  // A parent that is a file fails before anything is written.
  writeFileAtomically(folder.path() / "plain", "old");
  EXPECT_THROW(writeFileAtomically(folder.path() / "plain" / "child", "x"), std::system_error);
  EXPECT_EQ(readFile(folder.path() / "plain"), "old");
}

TEST(AtomicFileTest, ReadingAMissingFileThrows) {
  TempFolder folder;
  EXPECT_THROW(readFile(folder.path() / "absent"), std::system_error);
}

}  // namespace
}  // namespace vantry
