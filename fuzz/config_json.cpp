// Feeds arbitrary bytes to the configuration reader. Whatever reads as a configuration
// must survive a save-and-load round trip unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/ConfigFile.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto read = vantry::ConfigFile::decode(text);
  auto* config = std::get_if<vantry::Config>(&read);
  if (config == nullptr) return 0;
  auto again = vantry::ConfigFile::decode(vantry::ConfigFile::encode(*config));
  auto* reread = std::get_if<vantry::Config>(&again);
  if (reread == nullptr || !(*reread == *config)) std::abort();
  return 0;
}
