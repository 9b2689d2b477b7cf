// VantryFilter: the network content-filter extension. Builds the engine and the control
// service, enters system-extension mode and parks until told to stop.
#include <csignal>
#include <iostream>

#include "ExtensionRuntime.hpp"
#include "FilterFolderLock.hpp"
#include "platform/system/Log.hpp"
#include "platform/contentfilter/NetfilterFlowHost.hpp"

int main(int argc, char** argv) {
  // Blocked before any thread starts, so every thread inherits the mask and only the
  // parked main thread takes the stop signals.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  vantry::ExtensionRuntime::Options options;
  const vantry::ExtensionRuntime::BuildTree buildTree{VANTRY_BUILT_FILTER, VANTRY_BUILT_COMPANION};
  if (auto exitCode = vantry::ExtensionRuntime::parse(argc, argv, options, buildTree)) return *exitCode;
  auto folderLock = vantry::FilterFolderLock::take(options.socketFolder);
  if (auto* refusal = std::get_if<std::string>(&folderLock)) {
    std::cerr << "VantryFilter: " << *refusal << "\n";
    return 1;
  }
  // The netfilter host delivers this machine's flows when running as root; otherwise
  // it declines and only the control channel is served.
  vantry::SystemUptime uptime;
  vantry::ExtensionRuntime runtime(
      options, std::make_unique<vantry::NetfilterFlowHost>(vantry::NetfilterFlowHost::Options{}, uptime,
                                                           vantry::FilterLog::logger("filter")));
  runtime.start();
  int signal = 0;
  sigwait(&stopSignals, &signal);
  return 0;
}
