// Our stand-in for the platform's service listener: a Unix domain socket in a folder that
// only root and the companion's group can enter. Each connecting peer is checked from the
// socket's peer credentials before anything of it is read, and the sender of every byte
// of a request again as it is read; an admitted connection gets its own exported object
// and sends requests (a method frame and an argument frame) that are answered with one
// reply frame. Runs entirely on the Asio context it is given (the service's serial
// queue); `resume` and `invalidate` must be called on that context.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>

#include <asio.hpp>

namespace vantry {

// Who is at the other end of a connection, as the kernel reports it at connect time, or
// who sent some of its bytes.
struct PeerCredentials {
  std::int32_t pid = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
};

// The requirement every peer must satisfy; called on the listener's context.
class PeerRequirement {
 public:
  virtual ~PeerRequirement() = default;
  virtual bool admits(const PeerCredentials& peer) const = 0;
};

// Admits a peer whose uid is root or the companion's, and whose running executable is
// the trusted companion binary (same file, compared by device and inode), while that
// binary belongs to root or the companion's user and is not writable by others.
//
// The boundary is the user: the socket's folder and the peer's uid keep every other user
// out. The program check is a second line only. It reads /proc/PID/exe when the bytes are
// read, and a process of an admitted user can write its request and then exec the trusted
// binary before that read; nor can any check made from outside stop that user from running
// the binary with code of its own (a debugger, a preloaded library). It keeps out other
// programs of that user that do not go to such lengths, nothing more.
class CompanionRequirement final : public PeerRequirement {
 public:
  CompanionRequirement(std::optional<std::uint32_t> companionUid,
                       std::filesystem::path trustedExecutable);
  bool admits(const PeerCredentials& peer) const override;

 private:
  std::optional<std::uint32_t> companionUid_;
  std::filesystem::path trustedExecutable_;
};

// The object a connection's requests are sent to.
class ExportedObject {
 public:
  virtual ~ExportedObject() = default;
  // The reply to one request from `sender` (the process that sent all of its bytes);
  // absent for a method the object does not offer (the connection is then closed).
  virtual std::optional<std::string> call(std::string_view method, std::string_view argument,
                                          const PeerCredentials& sender) = 0;
};

class ControlListener {
 public:
  struct Options {
    std::filesystem::path socketPath;
    // The group that may enter the socket's folder; absent keeps the folder's group.
    std::optional<std::uint32_t> accessGroup;
    double idleTimeout = 120;   // seconds a connection may wait between requests
    double requestTimeout = 5;  // seconds a started request (or its reply) may take
    // Seconds a new connection may wait before its first byte: a client sends its request
    // as it connects, so a silent connection only holds a slot.
    double firstRequestTimeout = 5;
    // Connections at once. When all are taken, a new peer takes the place of the oldest
    // connection that has sent nothing yet; with none such it is refused, unless
    // `reserved` admits it to the one place kept beyond the maximum.
    std::size_t maxConnections = 32;
    std::function<bool(const PeerCredentials&)> reserved;
  };
  // Called for each admitted peer; the connection sends its requests to the result.
  using Accept = std::function<std::shared_ptr<ExportedObject>(const PeerCredentials&)>;
  // Called for each refused peer, and for each refused sender of a request's bytes (its
  // credentials zero when the kernel gave none), before the connection is closed.
  using Refused = std::function<void(const PeerCredentials&)>;

  ControlListener(asio::io_context& context, Options options,
                  std::shared_ptr<const PeerRequirement> requirement, Accept accept,
                  Refused refused = {});
  ~ControlListener();
  ControlListener(const ControlListener&) = delete;
  ControlListener& operator=(const ControlListener&) = delete;

  // Prepares the folder (mode 0750, the access group), replaces a stale socket, binds,
  // listens and starts accepting. Throws std::system_error when the socket cannot be made.
  void resume();
  // Stops accepting and closes every connection.
  void invalidate();
  // Open connections; any thread.
  std::size_t connectionCount() const { return connectionCount_.load(); }

 private:
  class Connection;
  void acceptNext();
  // Makes a place by closing the oldest connection that has sent nothing, other than the
  // favoured peer's (`Options::reserved`); false when there is none.
  bool makeRoomFor();

  asio::io_context& context_;
  Options options_;
  std::shared_ptr<const PeerRequirement> requirement_;
  Accept accept_;
  Refused refused_;
  asio::local::stream_protocol::acceptor acceptor_;
  asio::steady_timer retry_;
  std::set<std::shared_ptr<Connection>> connections_;  // touched on context_ only
  std::uint64_t accepted_ = 0;        // connections accepted so far; context_ only
  bool reservedTaken_ = false;        // the place beyond the maximum is in use; context_ only
  std::atomic<std::size_t> connectionCount_{0};
};

}  // namespace vantry
