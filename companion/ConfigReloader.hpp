// Follows the configuration file while the companion runs. A file that changed is read
// again; one that cannot be read (an editor caught half-way through writing it in place)
// leaves the configuration in force, is never set aside, and is read again at every later
// check until it reads. Used from the companion's loop thread only.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "config/Config.hpp"
#include "config/ConfigFile.hpp"

namespace vantry {

// When to read the file: only when its modification time moved, or whenever asked (after
// a write the caller knows of: a modification time's granularity can hide a second write
// within the same tick).
enum class ConfigLook { ifModified, always };

class ConfigReloader {
 public:
  // Takes the file as it is now as the one in force.
  explicit ConfigReloader(std::filesystem::path file);

  // The file's configuration when it reads well and was looked at (see ConfigLook); absent
  // otherwise. `damaged` is called once for each change that does not read, with what is
  // wrong.
  std::optional<Config> poll(const std::function<void(const ConfigDamage&)>& damaged,
                             ConfigLook look = ConfigLook::ifModified);

 private:
  const std::filesystem::path file_;
  std::optional<std::filesystem::file_time_type> loadedTime_;    // of the configuration in force
  std::optional<std::filesystem::file_time_type> reportedTime_;  // of the last damage reported
};

}  // namespace vantry
