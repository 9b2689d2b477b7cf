// Stored state survives a kill at any moment: the usage database of a replay killed in
// the middle of heavy recording stays sound and keeps every hour committed before the
// kill; a companion killed during a limited session leaves a pause ledger and a custom
// record that the next start undoes; a configuration save killed half-way leaves the old
// file or the new one.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "Child.hpp"
#include "TempFolder.hpp"
#include "config/ConfigFile.hpp"
#include "support/AtomicFile.hpp"

namespace vantry {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::ChildOptions;
using testing::eventually;

std::mt19937 seededGenerator() {
  const unsigned seed = std::random_device{}();
  std::cout << "[ seed     ] " << seed << "\n";
  return std::mt19937(seed);
}

// One interval of a usage-tool log: its header line and `processes` busy processes.
std::string heavyBlock(int processes, std::mt19937& random) {
  std::uniform_int_distribution<int> bytes(0, 2'000'000);
  std::string block = ",bytes_in,bytes_out,\n";
  for (int p = 0; p < processes; ++p) {
    block += "worker" + std::to_string(p) + "." + std::to_string(2000 + p) + "," + std::to_string(bytes(random)) +
             "," + std::to_string(bytes(random) / 10) + ",\n";
  }
  return block;
}

// A usage-tool log of `blocks` complete intervals with `processes` busy processes each.
std::string heavyLog(int blocks, int processes, std::mt19937& random) {
  std::string log;
  for (int block = 0; block < blocks + 2; ++block) log += heavyBlock(processes, random);
  return log + ",bytes_in,bytes_out,\n";
}

using UsageKey = std::tuple<std::string, std::int64_t, std::int64_t>;  // app, hour, restricted
using UsageRows = std::map<UsageKey, std::pair<std::int64_t, std::int64_t>>;

class Database {
 public:
  Database(const std::filesystem::path& path, int flags) {
    if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
      sqlite3_close(db_);
      db_ = nullptr;
    }
    if (db_ != nullptr) sqlite3_busy_timeout(db_, 5000);
  }
  ~Database() { sqlite3_close(db_); }
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  bool isOpen() const { return db_ != nullptr; }

  // Every usage row, read in one transaction; absent when the table cannot be read yet.
  std::optional<UsageRows> usage() {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, "SELECT app_id, hour, restricted, bytes_in, bytes_out FROM usage", -1, &statement,
                           nullptr) != SQLITE_OK) {
      sqlite3_finalize(statement);
      return std::nullopt;
    }
    UsageRows rows;
    int result;
    while ((result = sqlite3_step(statement)) == SQLITE_ROW) {
      const auto* app = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
      rows[{app ? app : "", sqlite3_column_int64(statement, 1), sqlite3_column_int64(statement, 2)}] = {
          sqlite3_column_int64(statement, 3), sqlite3_column_int64(statement, 4)};
    }
    sqlite3_finalize(statement);
    if (result != SQLITE_DONE) return std::nullopt;
    return rows;
  }

  std::string integrity() {
    sqlite3_stmt* statement = nullptr;
    std::string answer;
    if (sqlite3_prepare_v2(db_, "PRAGMA integrity_check", -1, &statement, nullptr) == SQLITE_OK) {
      while (sqlite3_step(statement) == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        answer += text ? text : "";
      }
    } else {
      answer = sqlite3_errmsg(db_);
    }
    sqlite3_finalize(statement);
    return answer;
  }

 private:
  sqlite3* db_ = nullptr;
};

std::optional<UsageRows> committedRows(const std::filesystem::path& path) {
  if (!std::filesystem::exists(path)) return UsageRows{};
  Database reader(path, SQLITE_OPEN_READONLY);
  if (!reader.isOpen()) return std::nullopt;
  return reader.usage();
}

// The writing end of a named pipe that a child reads a log from. Writes wait for room in
// the pipe, so the child can never run out of log before the test closes it.
class LogPipe {
 public:
  // Opens once `reader` has opened the reading end; throws when it ends or never does
  // within `limit`.
  LogPipe(const std::filesystem::path& fifo, Child& reader, std::chrono::seconds limit)
      : deadline_(std::chrono::steady_clock::now() + limit) {
    while ((fd_ = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
      if (errno != ENXIO || reader.wait(0ms) || std::chrono::steady_clock::now() > deadline_) {
        throw std::runtime_error("the reader never opened " + fifo.string());
      }
      std::this_thread::sleep_for(2ms);
    }
  }
  ~LogPipe() { close(); }
  LogPipe(const LogPipe&) = delete;
  LogPipe& operator=(const LogPipe&) = delete;

  // Whether all of `bytes` went in; false when the reader has gone or stopped reading
  // for longer than the limit.
  bool write(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      pollfd ready{fd_, POLLOUT, 0};
      ::poll(&ready, 1, static_cast<int>(left.count()));
    }
    return true;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  std::chrono::steady_clock::time_point deadline_;
  int fd_ = -1;
};

// The distinct hours whose rows differ from `before`: the hours a replay has committed to.
std::set<std::int64_t> hoursChangedSince(const UsageRows& before, const UsageRows& now) {
  std::set<std::int64_t> hours;
  for (const auto& [key, bytes] : now) {
    const auto it = before.find(key);
    if (it == before.end() || it->second != bytes) hours.insert(std::get<1>(key));
  }
  return hours;
}

// The replay reads its log from a pipe that the test fills block by block, so it cannot
// finish on its own: each kill lands after the test has seen a chosen number of hours
// committed, while a burst of further blocks is still being recorded. Every kill leaves
// the database for the next replay.
TEST(CrashSafety, ReplayKilledDuringHeavyRecordingKeepsADatabaseWithEveryCommittedHour) {
  ::signal(SIGPIPE, SIG_IGN);  // a replay that dies shows as a failed write, not a dead test
  auto random = seededGenerator();
  TempFolder folder;
  const auto fifo = folder.path() / "recorded.pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto database = folder.path() / "usage.sqlite";
  const std::vector<std::string> command = {testing::builtProgram("bin/vantry").string(), "replay", "--interval",
                                            "60", fifo.string()};
  ChildOptions options;
  options.environment["VANTRY_HOME"] = folder.path().string();
  constexpr int kProcesses = 60;
  constexpr int kBlocksPerHour = 60;  // one block per simulated minute
  // Generous outer limits: the replay is never this slow, however loaded the machine.
  constexpr auto kLimit = 300s;
  constexpr int kMostBlocks = 40 * kBlocksPerHour;

  std::uniform_int_distribution<int> targetHours(1, 3);
  std::uniform_int_distribution<int> burstBlocks(0, 40);
  std::size_t checkedRows = 0;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const auto before = committedRows(database);
    ASSERT_TRUE(before.has_value());
    const auto target = static_cast<std::size_t>(targetHours(random));
    Child replay(command, options);
    LogPipe pipe(fifo, replay, kLimit);

    int written = 0;
    auto writeBlocks = [&](int count) {
      for (int i = 0; i < count; ++i, ++written) {
        ASSERT_TRUE(pipe.write(heavyBlock(kProcesses, random))) << "the replay stopped reading its log";
      }
    };
    UsageRows seen;
    while (hoursChangedSince(*before, seen).size() < target) {
      ASSERT_LT(written, kMostBlocks) << "the replay committed no more than "
                                      << hoursChangedSince(*before, seen).size() << " hours";
      writeBlocks(5);
      if (::testing::Test::HasFatalFailure()) return;
      if (auto rows = committedRows(database)) seen = std::move(*rows);
    }
    // Keep the replay recording, then kill it in the middle of that work.
    writeBlocks(burstBlocks(random));
    if (::testing::Test::HasFatalFailure()) return;
    if (auto rows = committedRows(database)) seen = std::move(*rows);
    ASSERT_FALSE(replay.wait(0ms).has_value()) << "the replay ended while its log was still open";
    const int status = replay.kill();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    pipe.close();

    Database next(database, SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(next.isOpen());
    ASSERT_EQ(next.integrity(), "ok");
    const auto after = next.usage();
    ASSERT_TRUE(after.has_value());
    for (const auto& [key, bytes] : seen) {
      const auto it = after->find(key);
      ASSERT_NE(it, after->end()) << "lost the hour " << std::get<1>(key) << " of " << std::get<0>(key);
      EXPECT_GE(it->second.first, bytes.first);
      EXPECT_GE(it->second.second, bytes.second);
    }
    checkedRows += seen.size();
  }
  EXPECT_GT(checkedRows, 0u);

  // The next replay works on what the kills left and ends when its log is closed.
  Child last(command, options);
  {
    LogPipe pipe(fifo, last, kLimit);
    ASSERT_TRUE(pipe.write(heavyLog(kBlocksPerHour, kProcesses, random)));
  }
  const auto status = last.wait(kLimit);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  Database final(database, SQLITE_OPEN_READWRITE);
  EXPECT_EQ(final.integrity(), "ok");
}

// The companion pauses a process and runs a custom enter step in a limited session; it
// and its watchdog are killed; the next start continues the process, runs the leave step
// once and empties both files.
TEST(CrashSafety, CompanionKilledInALimitedSessionIsUndoneByTheNextStart) {
  auto random = seededGenerator();
  TempFolder folder;
  ASSERT_EQ(::chmod(folder.path().c_str(), 0755), 0);
  const auto home = folder.path() / "home";
  std::filesystem::create_directories(home);
  // Rules act on every process of the machine with the program's name: the names carry
  // this test's pid, so a run of the same test beside it (another checkout's suite) never
  // pauses or continues this one's processes.
  const std::string pausedName = "vpaused" + std::to_string(::getpid());
  const std::string customName = "vcustom" + std::to_string(::getpid());
  const auto pausedProgram = folder.path() / pausedName;
  const auto customProgram = folder.path() / customName;
  std::filesystem::copy_file("/bin/sleep", pausedProgram);
  std::filesystem::copy_file("/bin/sleep", customProgram);
  const auto left = folder.path() / "left-steps";
  {
    std::ofstream config(home / "config.json");
    config << R"({"rules": {"proc:)" << pausedName << R"(": {"action": "pause", "relaunchOnLeave": false},
      "proc:)" << customName << R"(": {"action": "custom", "relaunchOnLeave": false,
        "enterStep": {"type": "shell", "value": "sleep 0.2"},
        "leaveStep": {"type": "shell", "value": "echo left >> )"
           << left.string() << R"("}}}})";
  }
  const auto log = folder.path() / "recorded.csv";
  writeFileAtomically(log, heavyLog(600, 40, random));

  // Processes of another user when we are root: the companion never stops root's processes.
  ChildOptions nobody;
  if (::geteuid() == 0) nobody.uid = 65534;
  Child paused({pausedProgram.string(), "600"}, nobody);
  Child custom({customProgram.string(), "600"}, nobody);

  ChildOptions companion;
  companion.environment["VANTRY_HOME"] = home.string();
  const auto vantry = testing::builtProgram("bin/vantry").string();
  std::uniform_int_distribution<int> delayMs(0, 400);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    companion.output = folder.path() / ("run-" + std::to_string(round) + ".txt");
    {
      Child run({vantry, "run", "--json", "--limits-on", "--interval", "1", "--source", log.string()}, companion);
      ASSERT_TRUE(eventually([&] { return testing::processState(paused.pid()) == 'T'; }, 15s))
          << "the companion never paused the process";
      ASSERT_TRUE(eventually([&] { return std::filesystem::exists(home / "custom-active.json"); }, 15s))
          << "the companion never recorded the custom step";
      std::this_thread::sleep_for(std::chrono::milliseconds(delayMs(random)));
      // The watchdog would continue the process within two seconds of the companion's
      // end. It is stopped before the kill and killed after it, so only the next start
      // can undo the pause, however long the search for it takes.
      std::vector<pid_t> watchdogs;
      ASSERT_TRUE(eventually([&] {
        watchdogs = testing::processesMentioning((home / "paused-pids").string());
        return !watchdogs.empty();
      }, 15s)) << "the companion started no watchdog";
      for (pid_t watchdog : watchdogs) ::kill(watchdog, SIGSTOP);
      run.kill();
      for (pid_t watchdog : watchdogs) ::kill(watchdog, SIGKILL);
    }
    ASSERT_EQ(testing::processState(paused.pid()), 'T') << readFile(*companion.output);
    EXPECT_NE(readFile(home / "paused-pids").find(std::to_string(paused.pid())), std::string::npos);
    EXPECT_NE(readFile(home / "custom-active.json").find("proc:" + customName), std::string::npos);

    companion.output = folder.path() / ("next-" + std::to_string(round) + ".txt");
    Child next({vantry, "run", "--json", "--interval", "1", "--source", "none"}, companion);
    EXPECT_TRUE(eventually([&] { return testing::processState(paused.pid()) != 'T'; }, 15s))
        << "the next start left the process stopped";
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(home / "custom-active.json"); }, 15s))
        << "the next start kept the custom record";
    next.signal(SIGTERM);
    const auto status = next.wait(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_EQ(readFile(home / "paused-pids").find(std::to_string(paused.pid())), std::string::npos);
    std::ifstream steps(left);
    int lines = 0;
    for (std::string line; std::getline(steps, line);) ++lines;
    EXPECT_EQ(lines, round + 1) << "the leave step must run once per interrupted session";
  }
}

// A child saves two different configurations over each other in a loop and is killed at
// a random moment; the file then reads back as one of the two, never as a mix.
TEST(CrashSafety, ConfigurationSaveKilledHalfWayLeavesTheOldOrTheNewFile) {
  auto random = seededGenerator();
  TempFolder folder;
  const auto path = folder.path() / "config" / "config.json";
  Config first, second;
  for (int i = 0; i < 3000; ++i) {
    first.rules["com.example.first" + std::to_string(i)] = AppRule(LimitAction::pause, true, std::nullopt,
                                                                   std::nullopt, 1000 + i);
  }
  for (int i = 0; i < 2000; ++i) {
    second.rules["org.example.second" + std::to_string(i)] =
        AppRule(LimitAction::custom, false, Step::shell("echo enter " + std::to_string(i)), Step::shortcut("Leave"),
                std::nullopt);
  }
  second.alertBytes = 1;
  const ConfigFile file(path);
  file.save(first);

  std::uniform_int_distribution<int> delayUs(200, 40'000);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const pid_t saver = ::fork();
    ASSERT_GE(saver, 0);
    if (saver == 0) {
      for (int i = 0;; ++i) {
        try {
          file.save(i % 2 == 0 ? second : first);
        } catch (...) {
          ::_exit(3);
        }
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delayUs(random)));
    ::kill(saver, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(saver, &status, 0), saver);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saving child failed on its own";

    const auto loaded = file.load(Date());
    ASSERT_FALSE(loaded.recoveredFromCorruption);
    EXPECT_TRUE(loaded.config == first || loaded.config == second);
    ASSERT_FALSE(std::filesystem::exists(file.backupURL(Date())));
  }
}

}  // namespace
}  // namespace vantry
