// A network namespace of a test's own, with only its loopback up, for programs that may
// install firewall rules or queues (the filter): whatever they leave behind goes with the
// namespace when the object goes. Its name carries the pid, so parallel tests never meet.
// Needs root; the thread that builds it destroys it.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace vantry::testing {

class TestNamespace {
 public:
  TestNamespace() : name_("vtn-" + std::to_string(::getpid()) + "-" + std::to_string(next()++)) {
    if (run({ipProgram(), "netns", "add", name_}) != 0) throw std::runtime_error("cannot add namespace " + name_);
    if (run({ipProgram(), "-n", name_, "link", "set", "lo", "up"}) != 0) {
      remove();
      throw std::runtime_error("cannot bring up loopback in " + name_);
    }
  }
  ~TestNamespace() { remove(); }
  TestNamespace(const TestNamespace&) = delete;
  TestNamespace& operator=(const TestNamespace&) = delete;

  const std::string& name() const { return name_; }

  // `arguments` (argv[0] a full path) run inside the namespace; `ip netns exec` replaces
  // itself with the program, so the started pid is the program's.
  std::vector<std::string> inside(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), {ipProgram(), "netns", "exec", name_});
    return arguments;
  }

  // Moves the calling thread into the namespace: sockets it opens afterwards live there.
  void enter() const {
    const int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("no namespace " + name_);
    const int result = ::setns(fd, CLONE_NEWNET);
    ::close(fd);
    if (result != 0) throw std::runtime_error("cannot enter " + name_);
  }

  static std::string ipProgram() {
    for (const char* candidate : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
      if (::access(candidate, X_OK) == 0) return candidate;
    }
    throw std::runtime_error("no ip program");
  }

 private:
  static std::atomic<int>& next() {
    static std::atomic<int> counter{0};
    return counter;
  }
  // Runs a program to its end with its output discarded; its exit status.
  static int run(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
      // Only async-signal-safe calls from here on.
      const int quiet = ::open("/dev/null", O_WRONLY);
      if (quiet >= 0) {
        ::dup2(quiet, 1);
        ::dup2(quiet, 2);
      }
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void remove() { run({ipProgram(), "netns", "del", name_}); }

  std::string name_;
};

}  // namespace vantry::testing
