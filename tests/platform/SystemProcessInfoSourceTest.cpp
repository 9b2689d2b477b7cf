#include "platform/process/SystemProcessInfoSource.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <plist/plist.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sampling/AppAttribution.hpp"

extern char** environ;

namespace vantry {
namespace {

namespace fs = std::filesystem;

// A child process that sleeps until it is stopped; killed and reaped on destruction.
class Child {
 public:
  explicit Child(const fs::path& program) {
    std::string path = program.string();
    char arg1[] = "60";
    char* argv[] = {path.data(), arg1, nullptr};
    if (::posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = -1;
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { stop(); }

  pid_t pid() const { return pid_; }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

class SystemProcessInfoSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vantry-procinfo-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    sleepPath_ = fs::canonical("/bin/sleep");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // A copy of sleep at `path`, so the test owns (and may delete) the executable.
  fs::path installSleep(const fs::path& path) {
    fs::create_directories(path.parent_path());
    fs::copy_file(sleepPath_, path);
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  enum class Format { xml, binary };
  void writeInfoPlist(const fs::path& bundle, std::initializer_list<std::pair<const char*, const char*>> keys,
                      Format format) {
    plist_t dict = plist_new_dict();
    for (const auto& [key, value] : keys) plist_dict_set_item(dict, key, plist_new_string(value));
    char* data = nullptr;
    uint32_t length = 0;
    if (format == Format::xml) {
      plist_to_xml(dict, &data, &length);
    } else {
      plist_to_bin(dict, &data, &length);
    }
    fs::create_directories(bundle / "Contents");
    std::ofstream(bundle / "Contents" / "Info.plist", std::ios::binary).write(data, length);
    if (format == Format::xml) {
      plist_to_xml_free(data);
    } else {
      plist_to_bin_free(data);
    }
    plist_free(dict);
  }

  SystemProcessInfoSource source;
  fs::path dir_;
  fs::path sleepPath_;
};

TEST_F(SystemProcessInfoSourceTest, ReportsALiveChildAndForgetsItOnceItEnds) {
  Child child(sleepPath_);
  ASSERT_GT(child.pid(), 0);

  auto pids = source.allPids();
  EXPECT_TRUE(std::is_sorted(pids.begin(), pids.end()));
  EXPECT_TRUE(std::all_of(pids.begin(), pids.end(), [](std::int32_t pid) { return pid > 0; }));
  EXPECT_TRUE(std::binary_search(pids.begin(), pids.end(), ::getpid()));
  EXPECT_TRUE(std::binary_search(pids.begin(), pids.end(), child.pid()));

  EXPECT_EQ(source.executablePath(child.pid()), sleepPath_.string());
  EXPECT_EQ(source.ownerUid(child.pid()), ::getuid());
  EXPECT_EQ(source.responsiblePid(child.pid()), std::nullopt);

  pid_t gone = child.pid();
  child.stop();
  EXPECT_EQ(source.executablePath(gone), std::nullopt);
  EXPECT_EQ(source.ownerUid(gone), std::nullopt);
  pids = source.allPids();
  EXPECT_FALSE(std::binary_search(pids.begin(), pids.end(), gone));
}

// The owner is the user a process acts as: a set-user-ID root program started by a user
// is root's, and a root process acting as another user is that user's.
TEST_F(SystemProcessInfoSourceTest, OwnerIsTheEffectiveUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a child different real and effective users";
  constexpr uid_t kNobody = 65534;
  struct Case {
    const char* name;
    uid_t real;
    uid_t effective;
  } cases[] = {{"SetUserIdRoot", kNobody, 0}, {"RootActingAsNobody", 0, kNobody}};
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      char ok = ::setresuid(test.real, test.effective, 0) == 0 ? 1 : 0;
      [[maybe_unused]] ssize_t written = ::write(ready[1], &ok, 1);
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    char ok = 0;
    EXPECT_EQ(::read(ready[0], &ok, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(source.ownerUid(pid), test.effective);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

TEST_F(SystemProcessInfoSourceTest, ImpossiblePidsGiveAbsentValues) {
  for (std::int32_t pid : {0, -1, 0x7fffffff}) {
    SCOPED_TRACE(pid);
    EXPECT_EQ(source.executablePath(pid), std::nullopt);
    EXPECT_EQ(source.ownerUid(pid), std::nullopt);
  }
  // Kernel threads have no executable (pid 2 is kthreadd where the namespace shows it).
  if (fs::exists("/proc/2/status") && !fs::exists("/proc/2/exe")) {
    EXPECT_EQ(source.executablePath(2), std::nullopt);
  }
}

TEST_F(SystemProcessInfoSourceTest, DeletedExecutableKeepsItsPath) {
  fs::path program = installSleep(dir_ / "bin" / "doomed");
  Child child(program);
  ASSERT_GT(child.pid(), 0);
  fs::remove(program);
  EXPECT_EQ(source.executablePath(child.pid()), program.string());
}

TEST_F(SystemProcessInfoSourceTest, ANameEndingLikeTheDeletedMarkIsKept) {
  fs::path program = installSleep(dir_ / "bin" / "odd (deleted)");
  Child child(program);
  ASSERT_GT(child.pid(), 0);
  EXPECT_EQ(source.executablePath(child.pid()), program.string());
}

TEST_F(SystemProcessInfoSourceTest, ReadsBundleInfoFromXmlAndBinaryPlists) {
  struct Case {
    const char* name;
    std::initializer_list<std::pair<const char*, const char*>> keys;
    Format format;
    std::optional<BundleInfo> expected;
  } cases[] = {
      {"DisplayNameFirst",
       {{"CFBundleIdentifier", "com.example.foo"}, {"CFBundleDisplayName", "Foo Pro"}, {"CFBundleName", "Foo"}},
       Format::xml, BundleInfo{"com.example.foo", "Foo Pro"}},
      {"BinaryPlist", {{"CFBundleIdentifier", "com.example.foo"}, {"CFBundleName", "Foo"}},
       Format::binary, BundleInfo{"com.example.foo", "Foo"}},
      {"FolderNameWithoutExtension", {{"CFBundleIdentifier", "com.example.foo"}}, Format::binary,
       BundleInfo{"com.example.foo", "Foo"}},
      {"NoIdentifier", {{"CFBundleName", "Foo"}}, Format::xml, std::nullopt},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    fs::path bundle = dir_ / test.name / "Foo.app";
    writeInfoPlist(bundle, test.keys, test.format);
    EXPECT_EQ(source.bundleInfo(bundle.string()), test.expected);
  }
}

TEST_F(SystemProcessInfoSourceTest, UnusableBundlesGiveAbsent) {
  fs::create_directories(dir_ / "Empty.app");
  EXPECT_EQ(source.bundleInfo((dir_ / "Empty.app").string()), std::nullopt);
  EXPECT_EQ(source.bundleInfo((dir_ / "Missing.app").string()), std::nullopt);
  EXPECT_EQ(source.bundleInfo(""), std::nullopt);

  fs::create_directories(dir_ / "Garbage.app" / "Contents");
  std::ofstream(dir_ / "Garbage.app" / "Contents" / "Info.plist") << "<plist><dict><key>";
  EXPECT_EQ(source.bundleInfo((dir_ / "Garbage.app").string()), std::nullopt);

  // A FIFO where the plist should be must not block the reader.
  fs::create_directories(dir_ / "Fifo.app" / "Contents");
  ASSERT_EQ(::mkfifo((dir_ / "Fifo.app" / "Contents" / "Info.plist").c_str(), 0600), 0);
  EXPECT_EQ(source.bundleInfo((dir_ / "Fifo.app").string()), std::nullopt);
}

TEST_F(SystemProcessInfoSourceTest, AttributesARealProcessInsideABundle) {
  fs::path bundle = dir_ / "Apps" / "Foo.app";
  writeInfoPlist(bundle, {{"CFBundleIdentifier", "com.example.foo"}, {"CFBundleDisplayName", "Foo Pro"}},
                 Format::xml);
  fs::path program = installSleep(bundle / "Contents" / "MacOS" / "Foo");
  Child child(program);
  ASSERT_GT(child.pid(), 0);

  AppAttribution attribution(std::make_shared<SystemProcessInfoSource>());
  AppKey key = attribution.appKey(child.pid(), "Foo");
  EXPECT_EQ(key, (AppKey{"com.example.foo", "Foo Pro", false, std::nullopt}));
  EXPECT_EQ(key.path, bundle.string());

  RunningApps running = attribution.runningApps();
  ASSERT_TRUE(running.pidsByApp.contains("com.example.foo"));
  EXPECT_EQ(running.pidsByApp.at("com.example.foo"), (std::vector<std::int32_t>{child.pid()}));
  EXPECT_EQ(running.rootOwned.contains(::getpid()), ::getuid() == 0);
}

}  // namespace
}  // namespace vantry
