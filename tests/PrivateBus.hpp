// A message bus of the test's own: a dbus-daemon started with its own configuration on a
// socket in a temporary folder, and stand-in services from python3-dbusmock's templates.
// While a PrivateBus lives, DBUS_SYSTEM_BUS_ADDRESS and DBUS_SESSION_BUS_ADDRESS point at
// it, so nothing in the test can reach the machine's own buses. One per test, on the
// test's thread.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "TempFolder.hpp"
#include "platform/dbus/BusConnection.hpp"
#include "platform/system/Spawn.hpp"
#include "platform/system/UniqueFd.hpp"

namespace vantry::testing {

// Why the private bus cannot run here (dbus-daemon or python3-dbusmock missing), or absent.
inline std::optional<std::string> privateBusMissing() {
  if (!findProgram("dbus-daemon")) return "dbus-daemon is not installed";
  return std::nullopt;
}

// The Python that has python3-dbusmock; absent when none does.
inline std::optional<std::string> dbusmockPython() {
  for (const std::string candidate : {"/usr/bin/python3", "python3"}) {
    const auto path = findProgram(candidate);
    if (!path) continue;
    try {
      SpawnOptions probe;
      probe.argv = {*path, "-c", "import dbusmock"};
      auto child = spawnProcess(probe);
      if (exitStatusOf(child.wait()) == 0) return path;
    } catch (const SpawnError&) {
    }
  }
  return std::nullopt;
}

class PrivateBus {
 public:
  static constexpr std::chrono::seconds startLimit{30};

  PrivateBus() {
    const auto config = folder_.path() / "bus.conf";
    const std::string socket = (folder_.path() / "bus").string();
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig>\n"
                             "  <type>session</type>\n"
                             "  <listen>unix:path=" + socket + "</listen>\n"
                             "  <auth>EXTERNAL</auth>\n"
                             "  <policy context=\"default\">\n"
                             "    <allow user=\"*\"/>\n"
                             "    <allow own=\"*\"/>\n"
                             "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                             "    <allow eavesdrop=\"true\"/>\n"
                             "  </policy>\n"
                             "</busconfig>\n";
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    UniqueFd readEnd(ends[0]), writeEnd(ends[1]);
    SpawnOptions daemon;
    daemon.argv = {"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--nopidfile", "--print-address=3"};
    daemon.descriptors = {{3, writeEnd.get()}};
    daemon.parentDeathSignal = SIGTERM;
    daemon_ = spawnProcess(daemon);
    writeEnd.reset();
    // The daemon prints its address once it listens.
    std::string printed;
    char buffer[256];
    for (ssize_t n; (n = ::read(readEnd.get(), buffer, sizeof buffer)) > 0;) {
      printed.append(buffer, static_cast<std::size_t>(n));
      if (printed.find('\n') != std::string::npos) break;
    }
    if (printed.find('\n') == std::string::npos) throw std::runtime_error("dbus-daemon did not start");
    address_ = printed.substr(0, printed.find('\n'));
    saveAndSet("DBUS_SYSTEM_BUS_ADDRESS");
    saveAndSet("DBUS_SESSION_BUS_ADDRESS");
  }
  ~PrivateBus() {
    mocks_.clear();  // the stand-ins go before their bus
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& address() const { return address_; }
  BusConnection connect() const { return BusConnection::atAddress(address_); }

  // Starts python3-dbusmock with `templateName` and waits until it owns `busName`.
  void startMock(const std::string& python, const std::string& templateName, const std::string& busName) {
    BusConnection watcher = connect();
    bool owned = false;
    BusSlot match = watcher.addMatch(
        "type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged',arg0='" + busName + "'",
        [&](sd_bus_message*) { owned = true; });
    SpawnOptions mock;
    mock.argv = {python, "-m", "dbusmock", "--template", templateName};
    mock.parentDeathSignal = SIGTERM;
    mocks_.push_back(spawnProcess(mock));
    const auto deadline = std::chrono::steady_clock::now() + startLimit;
    owned = watcher.nameHasOwner(busName);
    while (!owned && std::chrono::steady_clock::now() < deadline) {
      watcher.wait(std::chrono::milliseconds(500));
      watcher.processPending();
      if (!mocks_.back().isRunning()) throw std::runtime_error("dbusmock " + templateName + " ended at start");
    }
    if (!owned) throw std::runtime_error("dbusmock " + templateName + " did not take " + busName);
  }

  // Ends the stand-ins (their names leave the bus).
  void stopMocks() { mocks_.clear(); }

 private:
  void saveAndSet(const std::string& name) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), address_.c_str(), 1);
  }

  TempFolder folder_;
  std::optional<SpawnedChild> daemon_;
  std::vector<SpawnedChild> mocks_;
  std::string address_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace vantry::testing
