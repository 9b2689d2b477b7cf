// The companion's Linux layers on their own: file locations, network facts from the
// routing table and NetworkManager's answers, and process control on real processes.
#include <gtest/gtest.h>

#include <signal.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/process/LinuxProcessControl.hpp"
#include "platform/system/Paths.hpp"
#include "TempFolder.hpp"

namespace vantry {
namespace {

using namespace std::chrono_literals;

// Each case pairs an environment with the full set of paths it must give. VANTRY_HOME wins over a
// set XDG_CONFIG_HOME and puts all eight files in one folder, where the status and socket files
// have short names: filter-status.json and companion.sock. Under the XDG folders the same two
// carry a vantry- prefix. Without XDG_RUNTIME_DIR, the lock, status and socket go to the data
// folder.
TEST(PathsTest, VantryHomeHoldsEverythingElseTheXdgFolders) {
  struct Case {
    Environment environment;
    Paths expected;
  } cases[] = {
      {{{"VANTRY_HOME", "/v"}, {"XDG_CONFIG_HOME", "/c"}},
       {"/v/config.json", "/v/usage.sqlite", "/v/paused-pids", "/v/custom-active.json", "/v/vantry.lock",
        "/v/filter-status.json", "/v/companion.sock", "/v/notices.jsonl"}},
      {{{"HOME", "/home/u"}},
       {"/home/u/.config/vantry/config.json", "/home/u/.local/share/vantry/usage.sqlite",
        "/home/u/.local/share/vantry/paused-pids", "/home/u/.local/share/vantry/custom-active.json",
        "/home/u/.local/share/vantry/vantry.lock", "/home/u/.local/share/vantry/vantry-filter-status.json",
        "/home/u/.local/share/vantry/vantry-companion.sock", "/home/u/.local/share/vantry/notices.jsonl"}},
      {{{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/c"}, {"XDG_DATA_HOME", "/d"}, {"XDG_RUNTIME_DIR", "/run/user/1"}},
       {"/c/vantry/config.json", "/d/vantry/usage.sqlite", "/d/vantry/paused-pids", "/d/vantry/custom-active.json",
        "/run/user/1/vantry.lock", "/run/user/1/vantry-filter-status.json", "/run/user/1/vantry-companion.sock",
        "/d/vantry/notices.jsonl"}},
      // Relative XDG values are ignored.
      {{{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "rel"}},
       {"/home/u/.config/vantry/config.json", "/home/u/.local/share/vantry/usage.sqlite",
        "/home/u/.local/share/vantry/paused-pids", "/home/u/.local/share/vantry/custom-active.json",
        "/home/u/.local/share/vantry/vantry.lock", "/home/u/.local/share/vantry/vantry-filter-status.json",
        "/home/u/.local/share/vantry/vantry-companion.sock", "/home/u/.local/share/vantry/notices.jsonl"}},
  };
  // The checks are EXPECT rather than ASSERT, so one run shows all the fields that differ in a
  // case, not just the first.
  for (const auto& c : cases) {
    const Paths paths = Paths::resolve(c.environment);
    SCOPED_TRACE(c.expected.configFile.string());
    EXPECT_EQ(paths.configFile, c.expected.configFile);
    EXPECT_EQ(paths.database, c.expected.database);
    EXPECT_EQ(paths.pauseLedger, c.expected.pauseLedger);
    EXPECT_EQ(paths.customRecord, c.expected.customRecord);
    EXPECT_EQ(paths.instanceLock, c.expected.instanceLock);
    EXPECT_EQ(paths.filterStatus, c.expected.filterStatus);
    EXPECT_EQ(paths.companionSocket, c.expected.companionSocket);
    EXPECT_EQ(paths.noticeLog, c.expected.noticeLog);
  }
}

// A runtime folder that others may write, as /tmp is, would let another user put a socket
// of theirs where `vantry limits` looks for the companion, or hold its lock first.
TEST(PathsTest, ARuntimeFolderThatOthersMayWriteIsNotUsed) {
  TempFolder temp;
  const struct {
    const char* name;
    ::mode_t mode;
    bool used;
  } cases[] = {
      {"owner only", 0700, true},
      {"others may read it", 0755, true},
      {"sticky and open to all, as the temporary folder is", 01777, false},
      {"the group may write it", 0770, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto runtime = temp.path() / c.name;
    std::filesystem::create_directory(runtime);
    // The mode is set by chmod because create_directory's mode passes through the umask, which
    // could strip the very write bits that cases 01777 and 0770 depend on.
    ASSERT_EQ(::chmod(runtime.c_str(), c.mode), 0);
    const Paths paths = Paths::resolve({{"HOME", "/home/u"}, {"XDG_RUNTIME_DIR", runtime.string()}});
    // A refused runtime folder moves the socket, the lock and the status file together to the data
    // folder, here the default under HOME because XDG_DATA_HOME is not set. Modes 0700 and 0755
    // keep them in the runtime folder, since reading alone does no harm to who owns the names in
    // it.
    const auto volatileFolder = c.used ? runtime : std::filesystem::path("/home/u/.local/share/vantry");
    EXPECT_EQ(paths.companionSocket, volatileFolder / "vantry-companion.sock");
    EXPECT_EQ(paths.instanceLock, volatileFolder / "vantry.lock");
    EXPECT_EQ(paths.filterStatus, volatileFolder / "vantry-filter-status.json");
  }
}

// Root's commands through sudo look for the invoking user's companion where that user's
// own session puts it, never in root's XDG folders.
TEST(PathsTest, TheInvokingUsersEnvironmentIsTheirsAndOnlyRootThroughSudoHasOne) {
  // Root's HOME and XDG values are set so that a leak of one of them into the result shows up as a
  // mismatch. VANTRY_FILTER_SOCKET_FOLDER is expected to carry over unchanged.
  const Environment rootOwn{{"HOME", "/root"}, {"XDG_RUNTIME_DIR", "/run/user/0"}, {"XDG_CONFIG_HOME", "/root/c"},
                            {"XDG_DATA_HOME", "/root/d"}, {"SUDO_USER", "nobody"}, {"VANTRY_FILTER_SOCKET_FOLDER", "/f"}};
  // The home comes from the user database because it differs between systems. The test needs an
  // account called nobody, with uid 65534, as the expected runtime folder spells that number out.
  const auto nobodyHome = std::string(getpwnam("nobody")->pw_dir);
  struct Case {
    const char* name;
    Environment environment;
    unsigned uid;
    // What the folder check passed in below answers, so a case can have a runtime folder or lack
    // one whatever the machine has.
    bool runtimeExists;
    // No value means there is no invoking user to act for: the caller is not root, SUDO_USER is
    // absent, it names root, or it names an unknown account.
    std::optional<Environment> expected;
  } cases[] = {
      {"through sudo, a runtime folder", rootOwn, 0, true,
       Environment{{"HOME", nobodyHome}, {"XDG_RUNTIME_DIR", "/run/user/65534"}, {"SUDO_USER", "nobody"},
                   {"USER", "nobody"}, {"LOGNAME", "nobody"}, {"VANTRY_FILTER_SOCKET_FOLDER", "/f"}}},
      {"through sudo, no runtime folder", rootOwn, 0, false,
       Environment{{"HOME", nobodyHome}, {"SUDO_USER", "nobody"}, {"USER", "nobody"}, {"LOGNAME", "nobody"},
                   {"VANTRY_FILTER_SOCKET_FOLDER", "/f"}}},
      {"VANTRY_HOME stays", {{"SUDO_USER", "nobody"}, {"VANTRY_HOME", "/v"}}, 0, false,
       Environment{{"HOME", nobodyHome}, {"SUDO_USER", "nobody"}, {"USER", "nobody"}, {"LOGNAME", "nobody"},
                   {"VANTRY_HOME", "/v"}}},
      {"not root", rootOwn, 65534, true, std::nullopt},
      {"no sudo", {{"HOME", "/root"}}, 0, true, std::nullopt},
      {"sudo from root", {{"SUDO_USER", "root"}}, 0, true, std::nullopt},
      {"a user that does not exist", {{"SUDO_USER", "no-such-user-here"}}, 0, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::path asked;
    // The check records the folder it was asked about and gives the case's answer. This proves the
    // path is built from the invoking user's uid, not root's, without needing /run/user/65534 to
    // exist.
    const auto result = invokingUserEnvironment(c.environment, c.uid, [&](const std::filesystem::path& folder) {
      asked = folder;
      return c.runtimeExists;
    });
    EXPECT_EQ(result, c.expected);
    // Cases that give no environment may return before asking about a folder, so the recorded path
    // is compared only when there is a result.
    if (result) {
      EXPECT_EQ(asked, "/run/user/65534");
    }
  }
}

// With the current folder deleted, the system cannot name it, and std::filesystem calls that make
// a path absolute throw unless given an error code. Resolving must then keep the relative path as
// it is: "rel" gives "rel/config.json".
TEST(PathsTest, RelativeVantryHomeWithoutACurrentFolderDoesNotThrow) {
  const auto before = std::filesystem::current_path();
  // The process id in the name keeps test runs that go on at the same time out of each other's
  // folder.
  const auto gone = std::filesystem::temp_directory_path() / ("vantry-gone-" + std::to_string(getpid()));
  std::filesystem::create_directories(gone);
  // The order matters: the process enters the folder first and removes it afterwards, which Linux
  // allows for an empty folder that is still in use.
  std::filesystem::current_path(gone);
  std::filesystem::remove(gone);
  Paths paths;
  EXPECT_NO_THROW(paths = Paths::resolve({{"VANTRY_HOME", "rel"}}));
  // The working folder belongs to the whole process, so it is put back before the last check, and
  // later tests start from a folder that exists.
  std::filesystem::current_path(before);
  EXPECT_EQ(paths.configFile, "rel/config.json");
}

// Follows one real process through its life: read its launch facts from /proc, ask it to quit,
// confirm how it ended, and check that the facts outlive it. Starting a program is then tried with
// a separate short command.
TEST(LinuxProcessControlTest, QuitSignalsTheAppsProcessesAndLaunchStartsItAgain) {
  const std::filesystem::path cwd = std::filesystem::temp_directory_path();
  const pid_t child = fork();
  // The child leaves by _exit when a step fails, so it does not run the test program's exit
  // handlers or flush its copied output buffers a second time.
  if (child == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(1);
    execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(child, 0);
  // exec has happened once /proc shows sleep's arguments (before it, the child still
  // shows this test program's own command line).
  std::optional<LaunchSpec> command;
  // Waits at most 6000 times 10 ms, about a minute. The test for empty arguments comes before
  // arguments[0] is read, because a spec may be returned with none.
  for (int i = 0; i < 6000 && !(command && !command->arguments.empty() &&
                               command->arguments[0] == "sleep");
       ++i) {
    command = readLaunchSpec(child);
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(command.has_value());
  EXPECT_EQ(command->arguments, (std::vector<std::string>{"sleep", "30"}));
  EXPECT_EQ(command->workingDirectory, cwd.string());
  EXPECT_EQ(command->uid, getuid());

  // The list holds this test and pid 1 on purpose. If requestQuit signalled its own process, the
  // test run itself would end here.
  std::vector<pid_t> pids = {child, getpid(), 1};
  // The lookup captures pids by reference, so emptying the list further down makes the app look
  // closed to the same control object.
  LinuxProcessControl control([&](const std::string& id) {
    return id == "proc:sleep" ? pids : std::vector<pid_t>{};
  });
  EXPECT_TRUE(control.isRunning("proc:sleep"));
  EXPECT_FALSE(control.requestQuit("proc:other")) << "nothing to signal";
  EXPECT_TRUE(control.requestQuit("proc:sleep")) << "ourselves and pid 1 are skipped, the child is signalled";
  int status = 0;
  // waitpid both reaps the child and tells how it ended. Without the signal, sleep would finish by
  // itself after 30 seconds and WIFSIGNALED would be false, so a missed signal fails the test
  // instead of hanging it.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  // The child is already reaped and its /proc entry gone, so this launch spec must have been taken
  // while the process was still there.
  ASSERT_TRUE(control.remembered("proc:sleep").has_value());

  // Relaunch a short-lived program instead of another 30 s sleep.
  LaunchSpec marker{"/bin/sh", {"sh", "-c", "echo started > launched"}, cwd.string() + "/vantry-launch-test",
                    getuid(), getgid(), {}, {}};
  // The folder has to exist before the launch, since the command writes "launched" by a relative
  // name into its working folder.
  std::filesystem::create_directories(marker.workingDirectory);
  ASSERT_TRUE(launchDetached(marker));
  const auto file = std::filesystem::path(marker.workingDirectory) / "launched";
  // The launched program runs on its own and cannot be waited for as a child here, so its file is
  // polled for.
  for (int i = 0; i < 6000 && !std::filesystem::exists(file); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(std::filesystem::exists(file)) << "ran in the remembered folder";
  std::filesystem::remove_all(marker.workingDirectory);

  // From here the lookup finds no process for proc:sleep either, which is what turns isRunning
  // false below.
  pids.clear();
  control.launch("proc:never");  // nothing remembered: nothing happens
  EXPECT_FALSE(control.isRunning("proc:sleep"));
}

// A file that is missing or cannot be opened gives an empty list, which lets callers poll for a
// file before it exists.
std::vector<std::string> linesOf(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A program quit and launched again runs as it ran before: its own environment (not
// ours), working folder, user and supplementary groups; only VANTRY_HOME is dropped. The
// program writes down these facts each time it starts.
TEST(LinuxProcessControlTest, RelaunchedProgramKeepsItsEnvironmentFolderUserAndGroups) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start a program as another user";
  TempFolder folder;
  // The program runs as another user and must be able to create its files in this folder.
  ASSERT_EQ(chmod(folder.path().c_str(), 0777), 0);
  // A uid from 40000 to 59999, varying with the process id: pid 123456 gives 40000 + 3456 = 43456.
  // The clean-up below kills all processes of this uid, so it must not be one that real users or
  // services run under.
  const uid_t uid = 40000 + static_cast<uid_t>(getpid() % 20000);
  const gid_t groups[] = {4242, 4343};
  // The facts appear whole (written aside, then renamed), and the shell itself stays the
  // program, so it is what gets quit and started again.
  const std::string script = "{ id -u; id -G; pwd; env | sort; } > part.$$; mv part.$$ facts.$$; "
                             "while :; do sleep 1; done";
  const pid_t child = fork();
  if (child == 0) {
    const char* argv[] = {"sh", "-c", script.c_str(), nullptr};
    const char* envp[] = {"MARK=kept", "VANTRY_HOME=/nowhere", "PATH=/usr/bin:/bin", nullptr};
    // The user is changed last, because setgroups and setgid need the root rights that setuid
    // gives up.
    if (setgroups(2, groups) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(126);
    if (chdir(folder.path().c_str()) != 0) _exit(1);
    execve("/bin/sh", const_cast<char**>(argv), const_cast<char**>(envp));
    _exit(127);
  }
  ASSERT_GT(child, 0);
  // The shell's $$ equals the forked child's pid, since execve keeps the pid, so the name of the
  // first facts file is known in advance.
  const auto original = folder.path() / ("facts." + std::to_string(child));
  // Five lines is the least a relaunched program can write: uid, groups, folder, and the variables
  // MARK and PATH once VANTRY_HOME is gone.
  auto written = [](const std::filesystem::path& file) { return linesOf(file).size() >= 5; };
  for (int i = 0; i < 500 && !written(original); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(written(original));

  LinuxProcessControl control([&](const std::string&) { return std::vector<pid_t>{child}; });
  ASSERT_TRUE(control.requestQuit("proc:facts"));
  int status = 0;
  // Reaping the child removes its /proc entry, so the launch below can work only from what
  // requestQuit remembered.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  const auto remembered = control.remembered("proc:facts");
  ASSERT_TRUE(remembered.has_value());
  // The primary group, set to the same number as the uid, is not among these; the list holds the
  // supplementary groups alone.
  EXPECT_EQ(remembered->groups, (std::vector<gid_t>{4242, 4343}));
  control.launch("proc:facts");

  std::optional<std::filesystem::path> relaunched;
  // The second run has another pid and so another file name. Names starting with "part." are
  // passed over, as those files may still be half written.
  for (int i = 0; i < 500 && !relaunched; ++i) {
    for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
      if (entry.path() != original && entry.path().filename().string().starts_with("facts.") &&
          written(entry.path()))
        relaunched = entry.path();
    }
    std::this_thread::sleep_for(10ms);
  }
  // The relaunched sleep belongs to the test's user alone.
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    struct stat info {};
    const auto name = entry.path().filename().string();
    // Folders in /proc named by digits alone are processes, and their owner is the process's user.
    // The script loops for ever, so it is killed here, before the assertion that could end the
    // test early.
    if (name.find_first_not_of("0123456789") == std::string::npos && stat(entry.path().c_str(), &info) == 0 &&
        info.st_uid == uid)
      kill(std::stoi(name), SIGKILL);
  }
  ASSERT_TRUE(relaunched.has_value()) << "the program was not started again";
  std::vector<std::string> expected = linesOf(original);
  std::erase(expected, "VANTRY_HOME=/nowhere");
  // Exactly one line must have gone. If the first run had never shown VANTRY_HOME, comparing the
  // two files would not prove that it was dropped.
  ASSERT_EQ(expected.size() + 1, linesOf(original).size());
  EXPECT_EQ(linesOf(*relaunched), expected);
}

// Launches kept in a file read back as they were; entries that cannot be read are skipped.
TEST(LinuxProcessControlTest, KeptLaunchesReadBackFromTheirFile) {
  // One launch fills every field, and the other has an empty environment and no groups, so empty
  // lists are shown to survive the round trip too.
  const std::map<std::string, LaunchSpec> launches = {
      {"proc:a", {"/bin/a", {"a", "-x"}, "/tmp", 1000, 1001, {"HOME=/home/a", "LANG=C"}, {4, 27}}},
      {"proc:b", {"/bin/b", {"b"}, "/", 0, 0, {}, {}}},
  };
  EXPECT_EQ(launchesFromJSON(launchesToJSON(launches)), launches);
  // The first entry has an appID but no launch facts, and the second is not an object. Both are
  // skipped, and text cut off in the middle, as on the next line, also gives an empty map.
  EXPECT_EQ(launchesFromJSON(R"([{"appID": "proc:c"}, 3])"), (std::map<std::string, LaunchSpec>{}));
  EXPECT_EQ(launchesFromJSON("[{"), (std::map<std::string, LaunchSpec>{}));
}

// A /proc file that opens but cannot be read (ESRCH once its process is reaped; here a
// folder, which fails the same way with EISDIR) means no launch command, never a throw.
TEST(LinuxProcessControlTest, UnreadableProcFilesGiveNoLaunchCommand) {
  TempFolder proc;
  const auto base = proc.path() / "4242";
  std::filesystem::create_directories(base);
  // The exe and cwd links are sound, which leaves cmdline as the one thing that can make the read
  // fail.
  std::filesystem::create_symlink("/bin/sleep", base / "exe");
  std::filesystem::create_symlink("/", base / "cwd");
  std::filesystem::create_directories(base / "cmdline");
  std::optional<LaunchSpec> launch;
  EXPECT_NO_THROW(launch = readLaunchSpec(4242, proc.path().string()));
  EXPECT_FALSE(launch.has_value());

  std::filesystem::remove(base / "cmdline");
  // The length 9 counts both NUL bytes, 6 for "sleep\0" and 3 for "30\0"; without it the string
  // would stop at the first NUL. The literal is split because \030 would be read as a single octal
  // escape.
  std::ofstream(base / "cmdline") << std::string("sleep\0" "30\0", 9);
  // Now cmdline is readable and status is the folder, so the same failure is tried at another
  // file.
  std::filesystem::create_directories(base / "status");
  EXPECT_NO_THROW(launch = readLaunchSpec(4242, proc.path().string()));
  EXPECT_FALSE(launch.has_value());
}

}  // namespace
}  // namespace vantry
