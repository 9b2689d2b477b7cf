// Runs the built `vantry` program for end-to-end tests: a fresh VANTRY_HOME per test,
// optionally as another user, with its output collected. Every wait is bounded.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace vantry::testing {

namespace fs = std::filesystem;

inline const fs::path kVantryProgram = fs::path(VANTRY_BINARY_DIR) / "bin" / "vantry";

inline std::string slurpFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return condition();
}

struct ProgramResult {
  int status = -1;
  std::string out, err;
};

// Today's bytes per application id from the output of `vantry report --json`; a failure
// (with the output) when it is not a report.
inline std::map<std::string, std::uint64_t> todayByApp(const ProgramResult& report) {
  std::map<std::string, std::uint64_t> today;
  const auto json = nlohmann::json::parse(report.out, nullptr, false);
  if (!json.is_object()) {
    ADD_FAILURE() << report.out << report.err;
    return today;
  }
  for (const auto& app : json["apps"]) today[app["id"].get<std::string>()] = app["today"].get<std::uint64_t>();
  return today;
}

// A started program; killed and reaped when it goes out of scope.
class StartedProgram {
 public:
  StartedProgram(pid_t pid, fs::path out, fs::path err) : pid_(pid), out_(std::move(out)), err_(std::move(err)) {}
  ~StartedProgram() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  StartedProgram(const StartedProgram&) = delete;
  StartedProgram& operator=(const StartedProgram&) = delete;

  pid_t pid() const { return pid_; }
  std::string out() const { return slurpFile(out_); }
  std::string err() const { return slurpFile(err_); }
  void signal(int number) const {
    if (pid_ > 0) kill(pid_, number);
  }
  // The exit status once it ended within `limit`; absent while it still runs.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    waitUntil([&] {
      int status = 0;
      if (!status_ && pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
      return status_.has_value();
    }, limit);
    if (!status_) return std::nullopt;
    return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : 128 + WTERMSIG(*status_);
  }

 private:
  pid_t pid_;
  fs::path out_, err_;
  std::optional<int> status_;
};

class VantryHome : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() / ("vantry-e2e-" + std::to_string(getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home_);
    fs::create_directories(home_);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::permissions(home_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(home_, ignored);
    fs::remove_all(home_.string() + "-out", ignored);
  }

  // The test's environment for the program, without the user's session and their
  // VANTRY_ settings. A system bus the test did not name is one that is not there, so the
  // program never meets the machine's own.
  std::vector<std::string> environment() const {
    std::vector<std::string> env;
    if (std::getenv("DBUS_SYSTEM_BUS_ADDRESS") == nullptr) {
      env.push_back("DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (home_ / "no-system-bus").string());
    }
    for (char** entry = environ; *entry; ++entry) {
      std::string_view text(*entry);
      if (text.starts_with("DBUS_SESSION_BUS_ADDRESS=") || text.starts_with("XDG_RUNTIME_DIR=") ||
          text.starts_with("VANTRY_")) {
        continue;
      }
      if (pathPrefix_ && text.starts_with("PATH=")) {
        env.push_back("PATH=" + pathPrefix_->string() + ":" + std::string(text.substr(5)));
        continue;
      }
      env.emplace_back(text);
    }
    env.insert(env.end(), extraEnvironment_.begin(), extraEnvironment_.end());
    env.push_back("VANTRY_HOME=" + home_.string());
    env.push_back("VANTRY_FILTER_SOCKET_FOLDER=" + (home_ / "sockets").string());
    return env;
  }

  // Starts vantry with `args`; `uid` runs it as that user (and group of the same number).
  std::unique_ptr<StartedProgram> start(std::vector<std::string> args, std::optional<uid_t> uid = std::nullopt) {
    args.insert(args.begin(), program_.string());
    const auto n = std::to_string(++runs_);
    const fs::path out = outputFolder() / ("out" + n), err = outputFolder() / ("err" + n);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto env = environment();
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      const int null = open("/dev/null", O_RDONLY);
      const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(null, 0);
      dup2(o, 1);
      dup2(e, 2);
      if (uid && (setgroups(0, nullptr) != 0 || setgid(*uid) != 0 || setuid(*uid) != 0)) _exit(126);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    return std::make_unique<StartedProgram>(pid, out, err);
  }

  ProgramResult vantry(std::vector<std::string> args, std::optional<uid_t> uid = std::nullopt) {
    auto started = start(std::move(args), uid);
    ProgramResult result;
    const auto status = started->wait(std::chrono::seconds(20));
    EXPECT_TRUE(status.has_value()) << "vantry did not finish";
    result.status = status.value_or(-1);
    result.out = started->out();
    result.err = started->err();
    return result;
  }

  // Output files live outside the home, so that a home the program may not write to
  // still takes them.
  fs::path outputFolder() {
    const fs::path folder = home_.string() + "-out";
    fs::create_directories(folder);
    return folder;
  }

  // Another user that may run a copy of the program: the build folder may not be
  // reachable for it.
  void runAsOthers() {
    program_ = outputFolder() / "vantry";
    fs::copy_file(kVantryProgram, program_, fs::copy_options::overwrite_existing);
    for (const auto& path : {outputFolder(), program_}) {
      fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    }
  }

  // Stand-ins for system programs go first in the program's PATH.
  void putProgram(const std::string& name, const std::string& script) {
    pathPrefix_ = outputFolder() / "bin";
    fs::create_directories(*pathPrefix_);
    std::ofstream(*pathPrefix_ / name) << "#!/bin/sh\n" << script << "\n";
    fs::permissions(*pathPrefix_ / name, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  }

  fs::path home_;
  fs::path program_ = kVantryProgram;
  std::optional<fs::path> pathPrefix_;
  std::vector<std::string> extraEnvironment_;  // NAME=value, after the test's own environment
  int runs_ = 0;
};

}  // namespace vantry::testing
