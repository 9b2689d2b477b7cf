// A real `vantry run` as nobody on a private session bus, for the tests of its D-Bus API and
// its tray icon: the test's own connection (as root, whom the companion admits), bus calls
// as another user, and pumping the test's connection until something is seen.
#pragma once

#include <pwd.h>
#include <sys/stat.h>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "PrivateBus.hpp"
#include "VantryProgram.hpp"
#include "platform/dbus/BusConnection.hpp"
#include "platform/system/Spawn.hpp"

namespace vantry::testing {

class SessionBusCompanion : public VantryHome {
 protected:
  static constexpr uid_t kCompanionUser = 65534;
  static constexpr const char* kApiName = "org.vantry.Companion";
  static constexpr const char* kApiPath = "/org/vantry/Companion";
  static constexpr const char* kApiInterface = "org.vantry.Companion1";

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the companion and its callers as other users";
    if (auto missing = privateBusMissing()) GTEST_SKIP() << *missing;
    VantryHome::SetUp();
    bus_.emplace();
    // The companion's user and the other user reach the bus's socket.
    const std::string& address = bus_->address();
    const auto start = address.find("path=") + 5;
    const fs::path socket = address.substr(start, address.find(',', start) - start);
    ASSERT_EQ(::chmod(socket.parent_path().c_str(), 0755), 0);
    extraEnvironment_ = {"DBUS_SESSION_BUS_ADDRESS=" + address};
    runAsOthers();
    ASSERT_EQ(::chown(home_.c_str(), kCompanionUser, kCompanionUser), 0);
    client_.emplace(bus_->connect());
  }
  void TearDown() override {
    companion_.reset();
    client_.reset();
    bus_.reset();
    VantryHome::TearDown();
  }

  // Starts the companion as nobody (with `extra` arguments) and waits until its API's name
  // is on the bus.
  StartedProgram& startCompanion(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"run", "--json"};
    // Without a source given, nothing is counted.
    if (std::find(extra.begin(), extra.end(), "--source") == extra.end()) args.insert(args.end(), {"--source", "none"});
    args.insert(args.end(), extra.begin(), extra.end());
    companion_ = start(args, kCompanionUser);
    EXPECT_TRUE(waitUntil([&] { return client_->nameHasOwner(kApiName); }, std::chrono::seconds(20)))
        << companion_->err();
    return *companion_;
  }

  // Runs the test connection's callbacks until `seen` holds; false at the outer limit.
  bool pumpUntil(const std::function<bool()>& seen, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      client_->processPending();
      if (seen()) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      client_->wait(std::chrono::milliseconds(200));
    }
  }

  // A command line run as `uid` (and the group of the same number), its output collected.
  ProgramResult runAs(std::optional<uid_t> uid, std::vector<std::string> argv) {
    const fs::path out = outputFolder() / "bus-out", err = outputFolder() / "bus-err";
    UniqueFd outFd(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    UniqueFd errFd(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    SpawnOptions options;
    options.argv = std::move(argv);
    options.descriptors = {{1, outFd.get()}, {2, errFd.get()}};
    if (uid) {
      options.user = *uid;
      options.group = static_cast<gid_t>(*uid);
      options.groups = std::vector<gid_t>{};
    }
    ProgramResult result;
    auto child = spawnProcess(options);
    const auto status = child.wait(std::chrono::seconds(30));
    EXPECT_TRUE(status.has_value()) << options.argv.front() << " did not finish";
    result.status = status ? exitStatusOf(*status) : -1;
    result.out = slurpFile(out);
    result.err = slurpFile(err);
    return result;
  }

  // busctl on the private bus, as `uid` when given.
  ProgramResult busctl(std::vector<std::string> args, std::optional<uid_t> uid = std::nullopt) {
    args.insert(args.begin(), {"busctl", "--address=" + bus_->address()});
    return runAs(uid, std::move(args));
  }

  // The second user of the access tests; absent (the test skips) when it is missing.
  static std::optional<uid_t> otherUser() {
    const passwd* other = ::getpwnam("vantry-other");
    if (other == nullptr) return std::nullopt;
    return other->pw_uid;
  }

  // A program of the companion's user, running, and a recorded usage log in which it
  // downloads `bytesPerBlock` in each of four blocks from video.example.test, then is quiet.
  struct Downloader {
    std::string name;
    std::optional<SpawnedChild> process;
    fs::path log;
  };
  Downloader startDownloader(const std::string& prefix, std::uint64_t bytesPerBlock) {
    Downloader downloader;
    downloader.name = prefix + std::to_string(::getpid());
    const fs::path program = outputFolder() / downloader.name;
    fs::copy_file("/bin/sleep", program, fs::copy_options::overwrite_existing);
    fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    SpawnOptions sleeper;
    sleeper.argv = {program.string(), "120"};
    sleeper.user = kCompanionUser;
    sleeper.group = kCompanionUser;
    sleeper.groups = std::vector<gid_t>{};
    downloader.process = spawnProcess(sleeper);
    const std::string comm = "/proc/" + std::to_string(downloader.process->pid()) + "/comm";
    EXPECT_TRUE(waitUntil([&] { return slurpFile(comm).starts_with(prefix); }, std::chrono::seconds(10)));
    downloader.log = outputFolder() / (prefix + ".csv");
    std::ofstream out(downloader.log);
    // The stream delivers a block once the next one begins, and drops the first.
    out << ",bytes_in,bytes_out,\n";
    for (int block = 0; block < 4; ++block) {
      out << ",bytes_in,bytes_out,\n" << downloader.name << "." << downloader.process->pid() << "," << bytesPerBlock << ",0,\n";
      out << ",destination," << downloader.process->pid() << "," << bytesPerBlock << ",0,198.51.100.7,video.example.test\n";
    }
    for (int block = 0; block < 3; ++block) out << ",bytes_in,bytes_out,\n";
    out.close();
    fs::permissions(downloader.log, fs::perms::owner_all | fs::perms::others_read);
    return downloader;
  }

  std::optional<bool> limited() {
    return client_->boolProperty(kApiName, kApiPath, kApiInterface, "Limited");
  }

  std::optional<PrivateBus> bus_;
  std::optional<BusConnection> client_;
  std::unique_ptr<StartedProgram> companion_;
};

}  // namespace vantry::testing
