#include "ConfigReloader.hpp"

#include "config/ConfigFile.hpp"

namespace vantry {
namespace {

std::optional<std::filesystem::file_time_type> modificationTime(const std::filesystem::path& path) {
  std::error_code error;
  auto time = std::filesystem::last_write_time(path, error);
  if (error) return std::nullopt;
  return time;
}

}  // namespace

ConfigReloader::ConfigReloader(std::filesystem::path file)
    : file_(std::move(file)), loadedTime_(modificationTime(file_)) {}

std::optional<Config> ConfigReloader::poll(const std::function<void()>& damaged) {
  const auto time = modificationTime(file_);
  if (time == loadedTime_) return std::nullopt;
  auto config = ConfigFile(file_).read();
  if (!config) {
    // The time in force stays, so the next check reads the file again.
    if (time != reportedTime_) {
      reportedTime_ = time;
      damaged();
    }
    return std::nullopt;
  }
  loadedTime_ = time;
  reportedTime_.reset();
  return config;
}

}  // namespace vantry
