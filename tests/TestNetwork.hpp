// Two network namespaces of a test's own, a client and a server joined by a veth pair
// (198.18.0.2 and 198.18.0.1; 2001:db8::2 and 2001:db8::1), with helpers to run programs inside them and to move a
// thread into one. Everything is removed when the object goes, even after a failure.
// Needs root; one test thread builds and destroys it.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vantry::testing {

// Starts a program (no shell) with its output appended to `logPath` (or discarded).
inline pid_t spawnProgram(const std::vector<std::string>& arguments,
                          const std::string& logPath = "/dev/null") {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int error = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) throw std::runtime_error("cannot start " + arguments[0]);
  return pid;
}

inline int waitProgram(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

inline int runProgram(const std::vector<std::string>& arguments,
                      const std::string& logPath = "/dev/null") {
  return waitProgram(spawnProgram(arguments, logPath));
}

class TestNetwork {
 public:
  static constexpr const char* serverAddress = "198.18.0.1";
  static constexpr const char* clientAddress = "198.18.0.2";
  static constexpr const char* serverAddress6 = "2001:db8::1";
  static constexpr const char* clientAddress6 = "2001:db8::2";

  TestNetwork() {
    const std::string id = std::to_string(::getpid());
    client_ = "vtf-c-" + id;
    server_ = "vtf-s-" + id;
    const std::string clientLink = "vtfc" + id;
    const std::string serverLink = "vtfs" + id;
    try {
      must({"ip", "netns", "add", client_});
      must({"ip", "netns", "add", server_});
      must({"ip", "link", "add", clientLink, "netns", client_, "type", "veth", "peer", "name",
            serverLink, "netns", server_});
      for (const auto& [ns, link, address, address6] :
           {std::tuple{client_, clientLink, std::string(clientAddress), std::string(clientAddress6)},
            std::tuple{server_, serverLink, std::string(serverAddress), std::string(serverAddress6)}}) {
        must({"ip", "-n", ns, "link", "set", "lo", "up"});
        must({"ip", "-n", ns, "addr", "add", address + "/24", "dev", link});
        // Without duplicate address detection the address is usable at once.
        must({"ip", "-n", ns, "addr", "add", address6 + "/64", "dev", link, "nodad"});
        must({"ip", "-n", ns, "link", "set", link, "up"});
      }
    } catch (...) {
      remove();
      throw;
    }
  }
  ~TestNetwork() { remove(); }
  TestNetwork(const TestNetwork&) = delete;
  TestNetwork& operator=(const TestNetwork&) = delete;

  const std::string& client() const { return client_; }
  const std::string& server() const { return server_; }

  // `arguments` run inside namespace `ns`.
  static std::vector<std::string> inside(const std::string& ns, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"ip", "netns", "exec", ns});
    return arguments;
  }

  // Moves the calling thread into namespace `ns` (sockets it opens afterwards live there).
  static void enter(const std::string& ns) {
    int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("no namespace " + ns);
    int result = ::setns(fd, CLONE_NEWNET);
    ::close(fd);
    if (result != 0) throw std::runtime_error("cannot enter " + ns);
  }

 private:
  static void must(const std::vector<std::string>& arguments) {
    if (runProgram(arguments) != 0) {
      std::string command;
      for (const auto& argument : arguments) command += argument + " ";
      throw std::runtime_error("failed: " + command);
    }
  }
  void remove() {
    // Deleting a namespace removes its links and every firewall rule inside it.
    runProgram({"ip", "netns", "del", client_});
    runProgram({"ip", "netns", "del", server_});
  }

  std::string client_;
  std::string server_;
};

}  // namespace vantry::testing
