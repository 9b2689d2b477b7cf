/*
 * Checks what is read about processes from /proc, cgroups, bundles and desktop entries, and how
 * the process table and the app attribution use it. Some tests start real children running a copy
 * of sleep, or forked copies of the test that change user or program; others build a small proc
 * tree in a temporary folder and point a source at it. The fixture supplies that folder, the
 * resolved path of sleep and a writer for Info.plist files. Tests that change users or cgroups
 * skip themselves without the rights for it.
 */
#include "platform/process/SystemProcessInfoSource.hpp"

#include <algorithm>
#include <fcntl.h>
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
#include "sampling/ProcessTable.hpp"
#include "TestCgroup.hpp"

// POSIX leaves this declaration to the program; Child passes it on so that sleep runs with the
// test's own environment.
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
    // posix_spawn returns an error number and leaves the pid unspecified on failure, so it is set
    // back to -1. Tests check for a pid above 0 before they use the child.
    if (::posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = -1;
  }
  // Two copies would both kill and reap the same pid, the second perhaps after the number had gone
  // to another process.
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { stop(); }

  pid_t pid() const { return pid_; }
  void stop() {
    // This guard matters: kill with -1 signals every process the user may signal, and with 0 the
    // whole process group of the test.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // Once reaped, the number can be given to a new process. Clearing it makes a second stop, such
    // as the destructor's after an explicit one, do nothing.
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
    // The kernel reports executables by their resolved path, so where /bin is a link to /usr/bin
    // the comparison needs the resolved form.
    sleepPath_ = fs::canonical("/bin/sleep");
  }
  void TearDown() override {
    // With an error code remove_all does not throw, so leftovers cannot turn a finished test into
    // a failure.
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
    // The dictionary takes over each string node, so freeing the dictionary at the end frees the
    // values too.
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
    // The text was allocated by libplist and goes back through the free function that matches its
    // format.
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
  // The order is checked first because the binary searches below rely on it.
  EXPECT_TRUE(std::is_sorted(pids.begin(), pids.end()));
  EXPECT_TRUE(std::all_of(pids.begin(), pids.end(), [](std::int32_t pid) { return pid > 0; }));
  EXPECT_TRUE(std::binary_search(pids.begin(), pids.end(), ::getpid()));
  EXPECT_TRUE(std::binary_search(pids.begin(), pids.end(), child.pid()));

  // On Linux, glibc's posix_spawn returns only after the exec has succeeded or failed, so the path
  // is already that of sleep and not of this test.
  EXPECT_EQ(source.executablePath(child.pid()), sleepPath_.string());
  EXPECT_EQ(source.ownerUid(child.pid()), ::getuid());
  EXPECT_EQ(source.responsiblePid(child.pid()), std::nullopt);

  // stop() resets the child's pid to -1, so the number is kept here for the questions asked after
  // its end.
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
      // The saved uid stays 0 in both cases. The byte is sent after the switch, so the parent's
      // read holds it back until the child has its final users.
      char ok = ::setresuid(test.real, test.effective, 0) == 0 ? 1 : 0;
      [[maybe_unused]] ssize_t written = ::write(ready[1], &ok, 1);
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    char ok = 0;
    // The parent's own write end is closed by now, so a child that dies early gives a read of 0
    // and a failed check, not a hang.
    EXPECT_EQ(::read(ready[0], &ok, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(source.ownerUid(pid), test.effective);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

// A process table that was told of no change still sees, at its next rescan, a program
// that replaced itself and a root process that gave up root (where the process is then
// not dumpable, some kernels keep its /proc folder showing root).
TEST_F(SystemProcessInfoSourceTest, ARescanSeesUnreportedChangesOfProgramAndOfUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give up root";
  auto system = std::make_shared<SystemProcessInfoSource>();
  ProcessTable table(system);
  struct Case {
    const char* what;
    char command;  // what the child does when told
    std::optional<std::string> executable;
    std::optional<std::uint32_t> owner;
  } cases[] = {{"gives up root", 'u', std::nullopt, 65534u}, {"replaces its program", 'x', sleepPath_.string(), 0u}};
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    // go holds the child back until the table has its first readings; done tells the parent that
    // the change has been made.
    int go[2], done[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(done), 0);
    const std::string sleep = sleepPath_.string();
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      char command = 0;
      // A read that gives no byte means the parent has gone or closed its end, and the child
      // leaves instead of lingering.
      if (::read(go[0], &command, 1) != 1) ::_exit(1);
      if (command == 'u' && ::setresuid(65534, 65534, 65534) != 0) ::_exit(1);
      char ok = 1;
      // This branch reports with a byte and then sleeps until it is killed. The other one reports
      // by its exec, which closes the last write end.
      if (command == 'u') {
        [[maybe_unused]] ssize_t written = ::write(done[1], &ok, 1);
        ::pause();
      }
      ::fcntl(done[1], F_SETFD, FD_CLOEXEC);  // closed by the exec: the parent reads its end
      char* argv[] = {const_cast<char*>(sleep.c_str()), const_cast<char*>("60"), nullptr};
      ::execv(argv[0], argv);
      ::_exit(1);
    }
    ::close(go[0]);
    ::close(done[1]);
    // The table is told that changes were lost and is listed afresh before the first readings, so
    // these describe the child while it still runs the test program as root.
    table.apply({ProcessChange::Kind::lost});
    table.allPids();
    const auto before = table.executablePath(pid);
    EXPECT_EQ(table.ownerUid(pid), 0u);
    // Only now does the child change, so the values read above are certain to be the old ones.
    ASSERT_EQ(::write(go[1], &test.command, 1), 1);
    char ok = 0;
    [[maybe_unused]] ssize_t got = ::read(done[0], &ok, 1);  // a byte, or the end at the exec
    ::close(go[1]);
    ::close(done[0]);
    // In the second case the child already runs sleep at this point, yet the table must still
    // answer with the earlier path.
    EXPECT_EQ(table.executablePath(pid), before) << "kept until the rescan";
    table.rescan();
    if (test.executable) {
      EXPECT_EQ(table.executablePath(pid), test.executable);
    }
    // The first child has become 65534. The second stays 0, as executing a plain program such as
    // sleep does not change the user.
    EXPECT_EQ(table.ownerUid(pid), test.owner);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // Tells the table that this pid has ended before the next case forks a child, which might be
    // given the same number.
    table.apply({ProcessChange::Kind::ended, pid});
  }
}

TEST_F(SystemProcessInfoSourceTest, ImpossiblePidsGiveAbsentValues) {
  // Linux hands out no pid above 4194304, so 0x7fffffff cannot belong to a running process.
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
  // Linux lets the file of a running program be removed. The process lives on, but its exe link
  // then ends in " (deleted)", which must not show up in the path.
  fs::remove(program);
  EXPECT_EQ(source.executablePath(child.pid()), program.string());
}

TEST_F(SystemProcessInfoSourceTest, ANameEndingLikeTheDeletedMarkIsKept) {
  fs::path program = installSleep(dir_ / "bin" / "odd (deleted)");
  Child child(program);
  ASSERT_GT(child.pid(), 0);
  // Here the ending belongs to a file that exists. The link reads just like that of a removed file
  // called "odd", so the text alone cannot decide whether to cut it.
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
    // Each case has its own parent folder, so the bundle can be called Foo.app every time. That
    // gives the name "Foo" when the plist holds neither a display name nor a bundle name.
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
  // Cut off in the middle of an element, so it cannot be parsed.
  std::ofstream(dir_ / "Garbage.app" / "Contents" / "Info.plist") << "<plist><dict><key>";
  EXPECT_EQ(source.bundleInfo((dir_ / "Garbage.app").string()), std::nullopt);

  // A FIFO where the plist should be must not block the reader.
  fs::create_directories(dir_ / "Fifo.app" / "Contents");
  ASSERT_EQ(::mkfifo((dir_ / "Fifo.app" / "Contents" / "Info.plist").c_str(), 0600), 0);
  // Opening a FIFO for reading normally waits for a writer. None ever comes here, so a plain open
  // would hang the test.
  EXPECT_EQ(source.bundleInfo((dir_ / "Fifo.app").string()), std::nullopt);
}

TEST_F(SystemProcessInfoSourceTest, AttributesARealProcessInsideABundle) {
  fs::path bundle = dir_ / "Apps" / "Foo.app";
  writeInfoPlist(bundle, {{"CFBundleIdentifier", "com.example.foo"}, {"CFBundleDisplayName", "Foo Pro"}},
                 Format::xml);
  // The executable sits three levels below the bundle folder; the attribution has to find the
  // bundle from this path.
  fs::path program = installSleep(bundle / "Contents" / "MacOS" / "Foo");
  Child child(program);
  ASSERT_GT(child.pid(), 0);

  AppAttribution attribution(std::make_shared<SystemProcessInfoSource>());
  AppKey key = attribution.appKey(child.pid(), "Foo");
  EXPECT_EQ(key, (AppKey{"com.example.foo", "Foo Pro", false, std::nullopt}));
  // Compared on its own because key equality leaves the path out: the expected key above matches
  // although it does not carry this path.
  EXPECT_EQ(key.path, bundle.string());

  RunningApps running = attribution.runningApps();
  ASSERT_TRUE(running.pidsByApp.contains("com.example.foo"));
  EXPECT_EQ(running.pidsByApp.at("com.example.foo"), (std::vector<std::int32_t>{child.pid()}));
  // The test process itself serves as the sample: it is listed as root's exactly when the suite
  // runs as root.
  EXPECT_EQ(running.rootOwned.contains(::getpid()), ::getuid() == 0);
}

// Writes `text` to `path`, creating its folders.
void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

TEST_F(SystemProcessInfoSourceTest, LaunchedApplicationsComeFromUnitsAndFlatpakInstances) {
  const fs::path data = dir_ / "data";
  writeFile(data / "applications/org.example.Viewer.desktop",
            "[Desktop Entry]\nName=Viewer\nName[de]=Betrachter\n");
  writeFile(data / "applications/firefox_firefox.desktop", "[Desktop Entry]\nName=Firefox\n");
  writeFile(data / "applications/org.videolan.VLC.desktop", "[Desktop Entry]\nName=VLC media player\n");
  // The German locale picks Name[de] where an entry has one, hence "Betrachter"; the other entries
  // fall back to their plain Name.
  auto entries = std::make_shared<DesktopEntries>(std::vector<std::string>{data.string()}, "de_DE.UTF-8");
  const fs::path procRoot = dir_ / "proc";
  SystemProcessInfoSource tree(procRoot.string(), entries);

  const std::string appSlice = "0::/user.slice/user-1000.slice/user@1000.service/app.slice/";
  const std::string vlcPath = "/var/lib/flatpak/app/org.videolan.VLC/x86_64/stable/0123/files";
  // The expected path follows the source of the name: app-path from the instance file if present,
  // otherwise the desktop entry's file, and the folder under /snap for a snap. A unit without a
  // desktop entry uses its id as the name and has no path.
  struct Case {
    const char* name;
    std::optional<std::string> cgroups;
    std::optional<std::string> flatpakInfo;
    std::optional<LaunchedApp> expected;
  } cases[] = {
      {"DesktopScope", appSlice + "app-gnome-org.example.Viewer-4242.scope\n", std::nullopt,
       LaunchedApp{"org.example.Viewer", "Betrachter", (data / "applications/org.example.Viewer.desktop").string()}},
      {"UnitWithoutDesktopEntry", appSlice + "app-org.example.Unlisted@1.service\n", std::nullopt,
       LaunchedApp{"org.example.Unlisted", "org.example.Unlisted", std::nullopt}},
      {"FlatpakInstance", appSlice + "app-flatpak-org.videolan.VLC-77.scope\n",
       "[Application]\nname=org.videolan.VLC\n\n[Instance]\napp-path=" + vlcPath + "\n",
       LaunchedApp{"org.videolan.VLC", "VLC media player", vlcPath}},
      // The instance file names the application even where the unit does not.
      {"FlatpakInstanceOutsideItsScope", "0::/user.slice/user-1000.slice/session-2.scope\n",
       "[Application]\nname=org.videolan.VLC\n", LaunchedApp{"org.videolan.VLC", "VLC media player",
                                                             (data / "applications/org.videolan.VLC.desktop").string()}},
      {"FlatpakScopeAlone", appSlice + "app-flatpak-org.videolan.VLC-77.scope\n", std::nullopt,
       LaunchedApp{"org.videolan.VLC", "VLC media player", (data / "applications/org.videolan.VLC.desktop").string()}},
      {"Snap", appSlice + "snap.firefox.firefox-1f2e.scope\n", std::nullopt,
       LaunchedApp{"firefox", "Firefox", "/snap/firefox"}},
      {"InstanceFileWithoutAName", appSlice + "snap.firefox.firefox-1f2e.scope\n", "[Application]\n",
       LaunchedApp{"firefox", "Firefox", "/snap/firefox"}},
      {"LoginSession", "0::/user.slice/user-1000.slice/session-2.scope\n", std::nullopt, std::nullopt},
      {"NoCgroupFile", std::nullopt, std::nullopt, std::nullopt},
  };
  std::int32_t pid = 100;
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // A fresh pid per case keeps the files of one case out of the next.
    ++pid;
    const fs::path process = procRoot / std::to_string(pid);
    fs::create_directories(process);
    if (test.cgroups) writeFile(process / "cgroup", *test.cgroups);
    // The instance file lies in the sandbox's own root, which is reached through the root entry of
    // the process.
    if (test.flatpakInfo) writeFile(process / "root/.flatpak-info", *test.flatpakInfo);
    EXPECT_EQ(tree.launchedApp(pid), test.expected);
    // A cgroup path alone (all that is left of a process that has exited) names the
    // application of its unit the same way.
    if (test.cgroups && !test.flatpakInfo) {
      // Drops the leading "0::" and the final newline: "0::/a.scope\n" has 12 characters, and the
      // 8 from position 3 on are "/a.scope".
      const std::string path = test.cgroups->substr(3, test.cgroups->size() - 4);
      EXPECT_EQ(tree.launchedAppInCgroup(path), test.expected);
    }
  }
  EXPECT_EQ(tree.launchedApp(9999), std::nullopt);
}

TEST_F(SystemProcessInfoSourceTest, SystemServicesAreTheSystemSliceAndSystemUsers) {
  const fs::path procRoot = dir_ / "proc";
  SystemProcessInfoSource tree(procRoot.string(),
                               std::make_shared<DesktopEntries>(std::vector<std::string>{}, ""));
  // Either sign is enough: pid 11 sits in system.slice, pid 12 has the system uid 101 inside a
  // login session. Root in a login session, pid 13, is not a service.
  struct Case {
    std::int32_t pid;
    const char* uid;
    const char* cgroups;
    bool expected;
  } cases[] = {
      {11, "0", "0::/system.slice/ssh.service\n", true},
      {12, "101", "0::/user.slice/user-1000.slice/session-2.scope\n", true},
      {13, "0", "0::/user.slice/user-0.slice/session-1.scope\n", false},
      {14, "1000", "0::/user.slice/user-1000.slice/session-2.scope\n", false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.pid);
    const fs::path process = procRoot / std::to_string(test.pid);
    writeFile(process / "cgroup", test.cgroups);
    // The four numbers are the real, effective, saved and file-system uid. The last two are always
    // 0, so reading one of them would make pid 12 look like pid 13 and fail.
    writeFile(process / "status", std::string("Name:\tx\nUid:\t") + test.uid + "\t" + test.uid + "\t0\t0\n");
    EXPECT_EQ(tree.isSystemService(test.pid), test.expected);
  }
  // The process tree lists what is below its root.
  EXPECT_EQ(tree.allPids(), (std::vector<std::int32_t>{11, 12, 13, 14}));
}

// Real processes moved into a unit named like a desktop session's application scope.
TEST_F(SystemProcessInfoSourceTest, EveryProcessOfAnAppScopeIsOneApplicationNamedByItsEntry) {
  if (!TestCgroup::available()) GTEST_SKIP() << "needs root and a writable cgroup v2 hierarchy";
  const fs::path data = dir_ / "data";
  writeFile(data / "applications/org.example.Viewer.desktop",
            "[Desktop Entry]\nType=Application\nName=Viewer\nName[de]=Betrachter\n");
  auto entries = std::make_shared<DesktopEntries>(std::vector<std::string>{data.string()}, "de_DE.UTF-8");
  AppAttribution attribution(std::make_shared<SystemProcessInfoSource>("/proc", entries));

  // The pid in the name keeps test runs going on at the same time apart.
  const std::string test = "vantry-test-" + std::to_string(::getpid());
  TestCgroup scope(test + "/app-gnome-org.example.Viewer-" + std::to_string(::getpid()) + ".scope");
  // systemd writes a dash inside a name as \x2d, since a plain dash separates the parts of a unit
  // name. Undone, this one reads "Two-Words".
  TestCgroup escaped(test + "/app-gnome-org.example.Two\\x2dWords-1.scope");
  ASSERT_TRUE(scope.ok() && escaped.ok());

  fs::path viewer = installSleep(dir_ / "bin" / "viewer");
  fs::path helper = installSleep(dir_ / "bin" / "viewer-helper");
  fs::path plain = installSleep(dir_ / "bin" / "plain");
  // Declared after the two cgroups, so the children are killed and reaped first; Linux refuses to
  // remove a cgroup that still holds processes.
  Child main(viewer), content(helper), utility(helper), other(plain), words(plain);
  for (const Child* child : {&main, &content, &utility, &other, &words}) ASSERT_GT(child->pid(), 0);
  for (const Child* child : {&main, &content, &utility}) ASSERT_TRUE(scope.add(child->pid()));
  ASSERT_TRUE(escaped.add(words.pid()));

  // The process name handed in is that of the helper, yet the key must come from the scope the
  // process is in.
  AppKey key = attribution.appKey(content.pid(), "viewer-helper");
  EXPECT_EQ(key, (AppKey{"org.example.Viewer", "Betrachter", false, std::nullopt}));
  EXPECT_EQ(key.path, (data / "applications/org.example.Viewer.desktop").string());
  EXPECT_EQ(attribution.appKey(words.pid(), "plain").id, "org.example.Two-Words");

  // A plain program of this session keeps its "proc:" id and is no system item.
  AppKey plainKey = attribution.appKey(other.pid(), "plain");
  EXPECT_EQ(plainKey.id, "proc:plain");
  EXPECT_FALSE(plainKey.isSystem);

  RunningApps running = attribution.runningApps();
  std::vector<std::int32_t> expected{main.pid(), content.pid(), utility.pid()};
  // The pid lists are compared in rising order, while pids need not rise in the order of starting
  // once the numbers wrap around.
  std::sort(expected.begin(), expected.end());
  ASSERT_TRUE(running.pidsByApp.contains("org.example.Viewer"));
  EXPECT_EQ(running.pidsByApp.at("org.example.Viewer"), expected);
  // The words child runs the same program but belongs to its own unit, so only the child left
  // outside both scopes is counted here.
  EXPECT_EQ(running.pidsByApp.at("proc:plain"), (std::vector<std::int32_t>{other.pid()}));
  // Processes of the scope must not be listed a second time under their program names.
  EXPECT_FALSE(running.pidsByApp.contains("proc:viewer"));
  EXPECT_FALSE(running.pidsByApp.contains("proc:viewer-helper"));
}

}  // namespace
}  // namespace vantry
