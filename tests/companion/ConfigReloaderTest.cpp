// ConfigReloader on a real file: a look after a known write reads the file even when its
// modification time did not move, and a damaged file is reported once however often it
// is looked at.
#include "companion/ConfigReloader.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace vantry {
namespace {

class ConfigReloaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() / ("vantry-config-reloader-" + std::to_string(getpid()));
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    file_ = folder_ / "config.json";
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  void save(const Config& config) { ConfigFile(file_).save(config); }

  std::filesystem::path folder_, file_;
};

// Two saves within one tick of the file system's clock leave the same modification time:
// the second is only seen by a look that does not go by the time.
TEST_F(ConfigReloaderTest, ALookAfterAKnownWriteReadsAFileWhoseTimeDidNotMove) {
  Config first;
  first.slowBytesPerSecond = 40'000;
  save(first);
  ConfigReloader reloader(file_);
  const auto time = std::filesystem::last_write_time(file_);

  Config second = first;
  second.slowBytesPerSecond = 50'000;
  save(second);
  std::filesystem::last_write_time(file_, time);

  EXPECT_FALSE(reloader.poll([](const ConfigDamage&) { ADD_FAILURE(); }));
  const auto read = reloader.poll([](const ConfigDamage&) { ADD_FAILURE(); }, ConfigLook::always);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->slowBytesPerSecond, 50'000u);
}

TEST_F(ConfigReloaderTest, ADamagedFileIsReportedOnceAndReadAgainOnceMended) {
  save(Config());
  ConfigReloader reloader(file_);
  {
    std::ofstream damaged(file_);
    damaged << "{\"slowBytesPerSecond\": ";
  }
  int reports = 0;
  for (const ConfigLook look : {ConfigLook::ifModified, ConfigLook::always, ConfigLook::always}) {
    EXPECT_FALSE(reloader.poll([&](const ConfigDamage&) { ++reports; }, look));
  }
  EXPECT_EQ(reports, 1);

  Config mended;  // as an editor writes it back: the save never goes over a damaged file
  mended.slowBytesPerSecond = 60'000;
  std::ofstream(file_) << mended.toJson().dump(2);
  const auto read = reloader.poll([&](const ConfigDamage&) { ++reports; }, ConfigLook::always);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->slowBytesPerSecond, 60'000u);
  EXPECT_EQ(reports, 1);
}

}  // namespace
}  // namespace vantry
