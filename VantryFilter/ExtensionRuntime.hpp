// The extension process's objects in the order the entry builds them: the engine with
// its resume queue, the control service on it, and the flow host's providers. Made and
// destroyed on the main thread; destruction stops and joins every thread it started.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "ControlService.hpp"
#include "FilterEngine.hpp"
#include "platform/contentfilter/FlowDescribing.hpp"
#include "platform/contentfilter/ContentFilter.hpp"
#include "platform/system/Uptime.hpp"

namespace vantry {

class ExtensionRuntime {
 public:
  static constexpr const char* resumeQueueLabel = "com.harrowfen.vantry.filter.resume";

  struct Options {
    std::filesystem::path socketFolder;
    std::optional<std::uint32_t> companionUid;
    std::optional<std::uint32_t> companionGid;
    std::filesystem::path trustedClient;  // the companion binary peers must be running
    std::string version;
    std::string logLevel = "info";
  };

  // Where the build put the filter and the companion: in a build tree they are not beside
  // each other as they are once installed.
  struct BuildTree {
    std::filesystem::path filter;
    std::filesystem::path companion;
  };

  // Fills `options` from the command line (defaults: the socket folder /run/vantry, the
  // `vantry` command beside this executable, or the one built with it when this is the
  // filter of `buildTree`, the version from the Info.plist beside it). Answers an exit
  // code when the process should end at once (help, a bad option).
  static std::optional<int> parse(int argc, char** argv, Options& options,
                                  const std::optional<BuildTree>& buildTree = std::nullopt);

  // `host` delivers flows; by default none (only the channel is served). `describer`
  // works out new flows' facts; by default from this machine's processes, with other
  // login users' flows set apart from the companion user's when that user is known.
  explicit ExtensionRuntime(const Options& options, std::unique_ptr<FlowHost> host = nullptr,
                            std::unique_ptr<FlowDescribing> describer = nullptr);
  ~ExtensionRuntime();

  // Enters system-extension mode, then starts the control service: a policy is taken
  // only once the host delivers flows.
  void start();

  FilterEngine& engine() { return *engine_; }
  ControlService& controlService() { return *control_; }

 private:
  SystemUptime uptime_;
  std::unique_ptr<AsioSerialQueue> resumeQueue_;
  std::unique_ptr<FilterEngine> engine_;
  std::unique_ptr<FlowDescribing> describer_;
  std::unique_ptr<ControlService> control_;
  std::unique_ptr<FlowHost> host_;
};

}  // namespace vantry
