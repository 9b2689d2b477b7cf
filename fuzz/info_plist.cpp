// Feeds arbitrary bytes as a bundle's Info.plist to the bundle reader, which must answer
// a value or nothing and never crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "platform/process/SystemProcessInfoSource.hpp"

namespace {

// One bundle folder per fuzzing process, rewritten for every input.
const std::filesystem::path& bundlePath() {
  static const std::filesystem::path path = [] {
    auto dir = std::filesystem::temp_directory_path() /
               ("vantry-fuzz-plist-" + std::to_string(::getpid())) / "Fuzz.app";
    std::filesystem::create_directories(dir / "Contents");
    return dir;
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& bundle = bundlePath();
  {
    std::ofstream out(bundle / "Contents" / "Info.plist", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  vantry::SystemProcessInfoSource source;
  auto info = source.bundleInfo(bundle.string());
  if (info && info->id.empty()) std::abort();
  return 0;
}
