/*
 * Checks that FolderWatch reports changes to real files in a temporary folder. Each test starts a
 * watch, changes the disk, waits on the watch's descriptor with poll and looks for the expected
 * path among the changes taken.
 */
#include "platform/system/FolderWatch.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

namespace vantry {
namespace {

namespace fs = std::filesystem;

struct Folder {
  // The process id keeps test processes running at once apart. Whatever an earlier process with
  // the same id left behind is removed first.
  Folder() : path(fs::temp_directory_path() / ("vantry-watch-" + std::to_string(::getpid()))) {
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~Folder() { fs::remove_all(path); }
  fs::path path;
};

// The stream is a temporary, so the file is written and closed before the function returns.
void write(const fs::path& file, const std::string& text) { std::ofstream(file) << text; }

// The changes that arrive once the descriptor says some wait.
std::vector<fs::path> changed(FolderWatch& watch) {
  // The wait is up to 30 seconds, but poll returns as soon as a change is there.
  pollfd ready{watch.fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&ready, 1, 30000), 1) << "no change arrived";
  std::vector<fs::path> paths;
  for (const auto& change : watch.takeChanges()) paths.push_back(change.path);
  return paths;
}

bool contains(const std::vector<fs::path>& paths, const fs::path& path) {
  return std::find(paths.begin(), paths.end(), path) != paths.end();
}

TEST(FolderWatch, EveryWayAFileIsReplacedOrRemovedNamesIt) {
  Folder folder;
  const fs::path config = folder.path / "config.json";
  write(config, "{}");
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  // The order matters: each case starts from the file the previous one left, and "made again"
  // needs it removed.
  const Case cases[] = {
      {"written in place", [&] { write(config, "{\"a\":1}"); }},
      {"renamed into place", [&] {
         write(folder.path / "config.json.tmp", "{\"b\":2}");
         fs::rename(folder.path / "config.json.tmp", config);
       }},
      {"removed", [&] { fs::remove(config); }},
      {"made again", [&] { write(config, "{}"); }},
  };
  FolderWatch watch;
  ASSERT_TRUE(watch.watch(folder.path));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One change can raise several events. Those left from the previous case are taken first, so
    // they cannot satisfy this one.
    watch.takeChanges();
    c.change();
    EXPECT_TRUE(contains(changed(watch), config));
  }
  // Nothing waits once everything was taken: the descriptor is quiet.
  watch.takeChanges();
  pollfd ready{watch.fd(), POLLIN, 0};
  // A timeout of 0 asks without waiting; 0 ready descriptors means that nothing is queued.
  EXPECT_EQ(::poll(&ready, 1, 0), 0);
}

TEST(FolderWatch, AMissingFolderCannotBeWatchedAndARemovedOneSaysSo) {
  Folder folder;
  FolderWatch watch;
  EXPECT_FALSE(watch.watch(folder.path / "missing"));
  const fs::path inner = folder.path / "inner";
  fs::create_directories(inner);
  ASSERT_TRUE(watch.watch(inner));
  fs::remove_all(inner);
  // The removed folder is reported under its own path.
  EXPECT_TRUE(contains(changed(watch), inner));
}

}  // namespace
}  // namespace vantry
