/*
 * Hands back a newly read configuration, or nothing, by comparing the file's modification time
 * with that of the last good read.
 */
#include "companion/ConfigReloader.hpp"

#include "config/ConfigFile.hpp"
#include "support/AtomicFile.hpp"

namespace vantry {

ConfigReloader::ConfigReloader(std::filesystem::path file)
    : file_(std::move(file)), loadedTime_(modificationTime(file_)) {}

std::optional<Config> ConfigReloader::poll(const std::function<void(const ConfigDamage&)>& damaged, ConfigLook look) {
  // Taken before the read, so a write that lands during it shows a newer time at the next check.
  const auto time = modificationTime(file_);
  if (look == ConfigLook::ifModified && time == loadedTime_) return std::nullopt;
  auto checked = ConfigFile(file_).check();
  if (auto* damage = std::get_if<ConfigDamage>(&checked)) {
    // The time in force stays, so the next check reads the file again.
    if (time != reportedTime_) {
      reportedTime_ = time;
      damaged(*damage);
    }
    return std::nullopt;
  }
  loadedTime_ = time;
  reportedTime_.reset();
  return std::get<Config>(std::move(checked));
}

}  // namespace vantry
