// A child process for the fault tests: started with fork and exec (optionally under
// another user, with extra environment and its output in a file), killed and reaped
// when the object goes. Also small helpers to read a process's state from /proc.
#pragma once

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
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "TestNetwork.hpp"

namespace vantry::testing {

struct ChildOptions {
  std::map<std::string, std::string> environment;  // added to (or replacing in) ours
  std::optional<uid_t> uid;                          // run as this user (and group)
  std::optional<std::filesystem::path> output;       // stdout and stderr; else /dev/null
};

class Child {
 public:
  Child(const std::vector<std::string>& argv, const ChildOptions& options = {}) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      std::string text(*entry);
      const auto name = text.substr(0, text.find('='));
      if (!options.environment.contains(name)) environment.push_back(text);
    }
    for (const auto& [name, value] : options.environment) environment.push_back(name + "=" + value);
    std::vector<char*> args, envp;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    const std::string output = options.output ? options.output->string() : "/dev/null";

    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      // Only async-signal-safe calls from here on.
      ::setpgid(0, 0);
      const int in = ::open("/dev/null", O_RDONLY);
      const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (in >= 0) ::dup2(in, 0);
      if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
      }
      if (options.uid) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(*options.uid) != 0 || ::setuid(*options.uid) != 0) ::_exit(126);
      }
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
  }
  ~Child() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // Never with a pid of -1 or 0, which would signal every process or the whole group.
  void signal(int number) const {
    if (pid_ > 0 && !status_) ::kill(pid_, number);
  }
  // The wait status once the child ended within `timeout`; absent while it still runs.
  std::optional<int> wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status_;
  }
  // Kills the child outright and reaps it; the wait status.
  int kill() {
    signal(SIGKILL);
    return *wait(std::chrono::hours(1));
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Polls `condition` every 10 ms until it holds or `timeout` passes; whether it held.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The one-letter state of a process from /proc ('T' when stopped); absent when gone.
inline std::optional<char> processState(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  // Reading fails (ESRCH) when the process is reaped between open and read.
  std::ostringstream read;
  read << stat.rdbuf();
  const std::string text = read.str();
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return std::nullopt;
  return text[close + 2];
}

// Processes whose command line contains `needle` (the arguments joined by spaces).
inline std::vector<pid_t> processesMentioning(const std::string& needle) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline");
    std::ostringstream read;
    read << in.rdbuf();
    std::string line = read.str();
    for (auto& c : line) {
      if (c == '\0') c = ' ';
    }
    if (line.find(needle) != std::string::npos) found.push_back(std::stoi(name));
  }
  return found;
}

// The whole text of a file; empty when it cannot be read.
inline std::string textOf(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The full path of ip, which execve needs.
inline std::string ipProgram() { return std::filesystem::exists("/usr/sbin/ip") ? "/usr/sbin/ip" : "/sbin/ip"; }

// `arguments` inside network namespace `ns`.
inline std::vector<std::string> insideNamespace(const std::string& ns, std::vector<std::string> arguments) {
  auto command = TestNetwork::inside(ns, std::move(arguments));
  command.front() = ipProgram();
  return command;
}

inline std::filesystem::path builtProgram(const std::string& relative) {
  return std::filesystem::path(VANTRY_BINARY_DIR) / relative;
}

}  // namespace vantry::testing
