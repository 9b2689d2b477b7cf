// The files the companion keeps (database with its journal files, configuration, pause
// ledger, custom record) hold usage history and the user's rules: no other user may read
// or change them, whatever the process's umask.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>

#include "TempFolder.hpp"
#include "config/ConfigFile.hpp"
#include "enforcement/CustomActiveRecord.hpp"
#include "enforcement/PauseLedger.hpp"
#include "store/UsageStore.hpp"
#include "support/Date.hpp"

namespace vantry {
namespace {

// Sets the process umask for the scope of a test and puts the old one back.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t previous_;
};

mode_t modeOf(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return static_cast<mode_t>(-1);
  return info.st_mode & 07777;
}

// Checks that a file exists and that neither its group nor others have any access.
void expectPrivate(const std::filesystem::path& path) {
  SCOPED_TRACE(path.string());
  ASSERT_TRUE(std::filesystem::exists(path));
  const mode_t mode = modeOf(path);
  EXPECT_EQ(mode & 077, 0u) << "mode " << std::oct << mode;
  EXPECT_EQ(mode & 0600, 0600u) << "mode " << std::oct << mode;
}

class OkControl final : public ProcessControl {
 public:
  SignalResult stop(pid_t) override { return SignalResult::ok; }
  SignalResult resume(pid_t) override { return SignalResult::ok; }
  bool requestQuit(const std::string&) override { return false; }
  bool isRunning(const std::string&) override { return false; }
  void launch(const std::string&) override {}
};

TEST(FileModes, DatabaseAndItsJournalFilesAreOwnerOnlyUnderAPermissiveUmask) {
  for (mode_t mask : {mode_t{000}, mode_t{022}}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    ScopedUmask umask(mask);
    TempFolder folder;
    const auto database = folder.path() / "usage.sqlite";
    {
      UsageStore store(database);
      // A write brings the write-ahead log and its index into being.
      store.add(AppKey{"com.example.app", "Example", false, std::nullopt}, 1000, 2000, Date(7200), false);
      expectPrivate(database);
      expectPrivate(folder.path() / "usage.sqlite-wal");
      expectPrivate(folder.path() / "usage.sqlite-shm");
    }
    expectPrivate(database);
  }
}

TEST(FileModes, ConfigurationLedgerAndRecordAreOwnerOnly) {
  ScopedUmask umask(000);
  TempFolder folder;

  // Also over an existing file that someone left readable by all.
  const auto configPath = folder.path() / "config" / "config.json";
  ConfigFile file(configPath);
  file.save(Config());
  expectPrivate(configPath);
  ::chmod(configPath.c_str(), 0666);
  Config changed;
  changed.alertBytes = 12345;
  file.save(changed);
  expectPrivate(configPath);
  EXPECT_EQ(file.load(Date()).config, changed);

  const auto ledgerPath = folder.path() / "data" / "paused";
  PauseLedger ledger(ledgerPath, std::make_shared<OkControl>(), ::getpid(), nullptr);
  ledger.setWatchdogStarter([] { return true; });
  const auto result = ledger.pause({424242});
  ASSERT_EQ(result.paused, std::vector<pid_t>{424242});
  expectPrivate(ledgerPath);

  const auto recordPath = folder.path() / "data" / "custom-active";
  CustomActiveRecord record(recordPath);
  record.record("com.example.app", Step::shell("echo left"));
  expectPrivate(recordPath);

  // No temporary file of an atomic write is left beside them.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder.path())) {
    EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
  }
}

}  // namespace
}  // namespace vantry
