#include "ConfigReloader.hpp"

#include "config/ConfigFile.hpp"
#include "support/AtomicFile.hpp"

namespace vantry {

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
