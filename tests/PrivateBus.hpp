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
#include <filesystem>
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
    startDaemon(config);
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
  // Lets other users connect (a program the test runs as another user).
  void openToEveryone() const {
    namespace fs = std::filesystem;
    fs::permissions(folder_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(folder_.path() / "bus", fs::perms::all);
  }
  // A file in the bus's temporary folder (for a stand-in's call log).
  std::filesystem::path file(const std::string& name) const { return folder_.path() / name; }
  BusConnection connect() const { return BusConnection::atAddress(address_); }

  // Starts python3-dbusmock with `templateName` (and `arguments` for it, such as
  // "-p" and the template's parameters) and waits until it owns `busName`.
  void startMock(const std::string& python, const std::string& templateName, const std::string& busName,
                 const std::vector<std::string>& arguments = {}) {
    BusConnection watcher = connect();
    bool owned = false;
    BusSlot match = watcher.addMatch(
        "type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged',arg0='" + busName + "'",
        [&](sd_bus_message*) { owned = true; });
    SpawnOptions mock;
    mock.argv = {python, "-m", "dbusmock", "--template", templateName};
    mock.argv.insert(mock.argv.end(), arguments.begin(), arguments.end());
    mock.parentDeathSignal = SIGTERM;
    mocks_.push_back(spawnProcess(mock));
    names_.push_back(busName);
    const auto deadline = std::chrono::steady_clock::now() + startLimit;
    owned = watcher.nameHasOwner(busName);
    while (!owned && std::chrono::steady_clock::now() < deadline) {
      watcher.wait(std::chrono::milliseconds(500));
      watcher.processPending();
      if (!mocks_.back().isRunning()) throw std::runtime_error("dbusmock " + templateName + " ended at start");
    }
    if (!owned) throw std::runtime_error("dbusmock " + templateName + " did not take " + busName);
  }

  // Ends the bus and starts it again at the same address, as a restarted system bus is;
  // the stand-ins end with it.
  void restart() {
    mocks_.clear();
    names_.clear();
    daemon_.reset();
    std::filesystem::remove(folder_.path() / "bus");
    startDaemon(folder_.path() / "bus.conf");
  }

  // Ends the stand-ins and waits until the bus has seen their names go.
  void stopMocks() {
    BusConnection watcher = connect();
    std::vector<BusSlot> matches;
    for (const auto& name : names_) {
      matches.push_back(watcher.addMatch(
          "type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged',arg0='" + name + "',arg2=''",
          [](sd_bus_message*) {}));
    }
    mocks_.clear();
    const auto deadline = std::chrono::steady_clock::now() + startLimit;
    const auto anyOwned = [&] {
      for (const auto& name : names_) {
        if (watcher.nameHasOwner(name)) return true;
      }
      return false;
    };
    while (anyOwned() && std::chrono::steady_clock::now() < deadline) {
      watcher.wait(std::chrono::milliseconds(500));
      watcher.processPending();
    }
    names_.clear();
  }

 private:
  // Starts dbus-daemon with `config` and waits until it listens.
  void startDaemon(const std::filesystem::path& config) {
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
    // Without the daemon's guid, as a system bus's standard address is: a restarted bus at
    // the same place is still the bus the address names.
    address_ = printed.substr(0, printed.find('\n'));
    if (const auto guid = address_.find(",guid="); guid != std::string::npos) address_.erase(guid);
  }

  void saveAndSet(const std::string& name) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), address_.c_str(), 1);
  }

  TempFolder folder_;
  std::optional<SpawnedChild> daemon_;
  std::vector<SpawnedChild> mocks_;
  std::vector<std::string> names_;  // the bus names the stand-ins took
  std::string address_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace vantry::testing
