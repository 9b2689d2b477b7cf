// The built extension executable as the channel tests meet it: started inside a network
// namespace of its own with its control socket in a test folder and a chosen trusted
// client, with raw connections for sending what a well-behaved client never would, and
// its memory use read from /proc.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "Child.hpp"
#include "TestNamespace.hpp"
#include "platform/control/ControlClient.hpp"
#include "filter/FilterNames.hpp"
#include "platform/control/Framing.hpp"

namespace vantry::testing {

class FilterProcess {
 public:
  // Under AddressSanitizer, freed memory waits in a quarantine of up to 256 MB by default,
  // which would hide what the filter itself keeps; a small one shows its real footprint.
  static std::map<std::string, std::string> sanitizerEnvironment() {
    const char* current = std::getenv("ASAN_OPTIONS");
    std::string options = current != nullptr ? current : "";
    return {{"ASAN_OPTIONS", options + (options.empty() ? "" : ":") + "quarantine_size_mb=8"}};
  }

  FilterProcess(const std::filesystem::path& socketFolder, const std::filesystem::path& trustedClient,
                const std::filesystem::path& log, const std::string& logLevel = "debug")
      : socketPath_(FilterNames::socketPath(socketFolder, "1")),
        child_(network_.inside({builtProgram("bin/VantryFilter").string(), "--socket-folder",
                                socketFolder.string(), "--trusted-client", trustedClient.string(),
                                "--companion-user", std::to_string(::getuid()), "--log-level", logLevel}),
               ChildOptions{sanitizerEnvironment(), std::nullopt, log}) {}

  // Whether the socket came up (within a minute, an outer limit only).
  bool waitUntilListening() {
    return eventually([&] { return std::filesystem::exists(socketPath_); }, std::chrono::seconds(60));
  }
  const std::filesystem::path& socketPath() const { return socketPath_; }
  Child& child() { return child_; }

  // A field of /proc/<pid>/status in kilobytes (VmRSS, VmHWM); 0 when unreadable.
  std::size_t statusKilobytes(std::string_view field) const {
    std::ifstream in("/proc/" + std::to_string(child_.pid()) + "/status");
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
        return std::stoul(line.substr(field.size() + 1));
      }
    }
    return 0;
  }

 private:
  std::filesystem::path socketPath_;
  // The filter installs its queue rules in a namespace of its own, never in the machine's.
  TestNamespace network_;
  Child child_;
};

// A raw connection to a socket path, with a receive time-out.
class RawConnection {
 public:
  explicit RawConnection(const std::filesystem::path& socketPath, int timeoutMs = 3000) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    timeval timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    connectError_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
  }
  ~RawConnection() { ::close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connectError_ == 0; }
  int connectError() const { return connectError_; }
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Tells the other end nothing more will be sent.
  void hangUpSending() { ::shutdown(fd_, SHUT_WR); }
  // The next reply frame; absent when the connection ends or times out first.
  std::optional<std::string> readFrame() {
    for (;;) {
      if (auto frame = reader_.next()) return frame;
      if (reader_.tooLarge()) return std::nullopt;
      char buffer[4096];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return std::nullopt;
      reader_.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
    }
  }
  // True iff the other end closed (or reset) the connection without sending anything
  // before the receive time-out.
  bool closedWithoutReply() {
    char byte;
    const ssize_t n = ::recv(fd_, &byte, 1, 0);
    return n == 0 || (n < 0 && (errno == ECONNRESET || errno == EPIPE));
  }

 private:
  int fd_ = -1;
  int connectError_ = 0;
  Framing::Reader reader_;
};

inline std::string request(std::string_view policyJSON) {
  return Framing::frame("applyWithPolicy:reply:") + Framing::frame(policyJSON);
}

}  // namespace vantry::testing
