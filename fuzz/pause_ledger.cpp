// Feeds arbitrary bytes as a leftover pause ledger file to the ledger's recovery, with a
// process control that only records. Recovery must continue only real process ids
// (never 0 or a negative id, which would address process groups or every process) and
// leave an empty ledger behind.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "enforcement/PauseLedger.hpp"
#include "enforcement/ProcessControl.hpp"

namespace {

class RecordingControl final : public vantry::ProcessControl {
 public:
  vantry::SignalResult stop(pid_t) override { std::abort(); }
  vantry::SignalResult resume(pid_t pid) override {
    resumed.push_back(pid);
    return vantry::SignalResult::ok;
  }
  bool requestQuit(const std::string&) override { return false; }
  bool isRunning(const std::string&) override { return false; }
  void launch(const std::string&) override {}
  std::vector<pid_t> resumed;
};

const std::filesystem::path& ledgerFile() {
  static const std::filesystem::path file = [] {
    const auto folder = std::filesystem::temp_directory_path() / ("vantry-fuzz-ledger-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    static const std::filesystem::path removeAtExit = folder;
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(removeAtExit, ignored);
    });
    return folder / "paused.txt";
  }();
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    std::ofstream out(ledgerFile(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto control = std::make_shared<RecordingControl>();
  vantry::PauseLedger ledger(ledgerFile(), control, getpid(), nullptr);  // no watchdog
  ledger.recoverLeftovers();
  for (pid_t pid : control->resumed)
    if (pid <= 0) std::abort();
  if (!ledger.pausedPids().empty()) std::abort();
  return 0;
}
