/*
 * Serves the control socket: resume prepares the folder and socket, then accepts peers one after
 * another, admitting those that pass the requirement, fit the connection limit and are given an
 * exported object. Each connection then loops through a method frame, a body frame and a reply,
 * with one timer bounding every wait. The listener's connection set keeps connections registered
 * until close removes them, and invalidate stops accepting before closing the rest.
 */
#include "platform/ControlListener.hpp"

#include <cerrno>
#include <chrono>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Framing.hpp"
#include "support/SystemError.hpp"

namespace vantry {
namespace {

using Socket = asio::local::stream_protocol::socket;

// Turns fractional seconds into whole clock ticks, so 0.25 becomes 250 milliseconds.
std::chrono::steady_clock::duration seconds(double s) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(s));
}

// Compares device and inode instead of text, so different paths to one file match. stat follows
// links, which lets a /proc exe link stand for the program it runs; if either file can't be read
// the answer is no.
bool sameFile(const std::string& a, const std::string& b) {
  struct stat first {}, second {};
  if (::stat(a.c_str(), &first) != 0 || ::stat(b.c_str(), &second) != 0) return false;
  return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// The kernel supplies these credentials for the connected socket, so they don't depend on anything
// the peer writes.
std::optional<PeerCredentials> peerOf(Socket& socket) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
    return std::nullopt;
  }
  return PeerCredentials{credentials.pid, credentials.uid, credentials.gid};
}

// The socket's folder must be a real folder of ours: anyone else who could replace it
// could put their own socket where the companion looks for ours.
void prepareFolder(const std::filesystem::path& folder, std::optional<std::uint32_t> group) {
  if (::mkdir(folder.c_str(), 0750) != 0 && errno != EEXIST) {
    throw posixError("cannot create " + folder.string(), errno);
  }
  struct stat info {};
  // lstat looks at the entry itself, so a symlink to a folder fails the check below.
  if (::lstat(folder.c_str(), &info) != 0) throw posixError("cannot inspect " + folder.string(), errno);
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
    throw posixError(folder.string() + " is not a folder owned by this process's user", EPERM);
  }
  // Needed even after mkdir: the umask can narrow the mode of a new folder, and an existing one
  // may have another mode.
  if (::chmod(folder.c_str(), 0750) != 0) throw posixError("cannot protect " + folder.string(), errno);
  // A uid of -1 leaves the owner unchanged, so only the group is set.
  if (group && ::chown(folder.c_str(), static_cast<uid_t>(-1), *group) != 0) {
    throw posixError("cannot hand " + folder.string() + " to its group", errno);
  }
}

// A socket left by an earlier run is replaced; anything else at the path is not ours.
void removeStaleSocket(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    // Nothing at the path is the ordinary first start, not an error.
    if (errno == ENOENT) return;
    throw posixError("cannot inspect " + path.string(), errno);
  }
  if (!S_ISSOCK(info.st_mode)) throw posixError(path.string() + " is not a socket", EEXIST);
  if (::unlink(path.c_str()) != 0) throw posixError("cannot remove " + path.string(), errno);
}

}  // namespace

CompanionRequirement::CompanionRequirement(std::optional<std::uint32_t> companionUid,
                                           std::filesystem::path trustedExecutable)
    : companionUid_(companionUid), trustedExecutable_(std::move(trustedExecutable)) {}

// Both the user and the program must match. Root is accepted alongside the configured uid; when
// none is configured, only root passes the user check. A pid of zero or less names no process to
// look up.
bool CompanionRequirement::admits(const PeerCredentials& peer) const {
  bool userAllowed = peer.uid == 0 || (companionUid_ && peer.uid == *companionUid_);
  if (!userAllowed || peer.pid <= 0) return false;
  return sameFile("/proc/" + std::to_string(peer.pid) + "/exe", trustedExecutable_.string());
}

// One admitted connection: reads requests, answers them, and closes on any fault (an
// oversized or truncated frame, an unknown method, a peer too slow). Lives on the
// listener's context; the listener keeps it until it closes.
class ControlListener::Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(ControlListener& owner, Socket socket, std::shared_ptr<ExportedObject> exported)
      : owner_(owner), socket_(std::move(socket)), timer_(owner.context_),
        exported_(std::move(exported)) {}

  void start() { readFrame(owner_.options_.idleTimeout); }

  // Ends the connection once, however many handlers report a fault. The flag is set first so that
  // handlers still to run see it, and self keeps the object alive while it is erased from the
  // listener's set.
  void close() {
    if (closed_) return;
    closed_ = true;
    std::error_code ignored;
    socket_.shutdown(Socket::shutdown_both, ignored);
    socket_.close(ignored);
    timer_.cancel();
    auto self = shared_from_this();
    if (owner_.connections_.erase(self) > 0) --owner_.connectionCount_;
  }

 private:
  void arm(double timeout) {
    // Setting a new expiry cancels the previous wait, whose handler then gets an error and leaves
    // the connection open. Each arm thus replaces the last deadline.
    timer_.expires_after(seconds(timeout));
    timer_.async_wait([self = shared_from_this()](const std::error_code& error) {
      if (!error) self->close();
    });
  }

  // A request may wait `timeout` for its first byte; once a byte has come, the rest of
  // the request must follow within the request time-out, so a peer that trickles bytes
  // is cut off.
  void readFrame(double timeout) {
    arm(timeout);
    asio::async_read(socket_, asio::buffer(header_, 1),
                     [self = shared_from_this()](const std::error_code& error, std::size_t) {
                       if (error || self->closed_) return self->close();
                       self->arm(self->owner_.options_.requestTimeout);
                       // Reads the remaining three of the four header bytes. The timer is not
                       // armed again for these or for the body, so one deadline covers both.
                       asio::async_read(self->socket_, asio::buffer(self->header_ + 1, 3),
                                        [self](const std::error_code& error, std::size_t) {
                                          self->onHeader(error);
                                        });
                     });
  }

  void onHeader(const std::error_code& error) {
    if (error || closed_) return close();
    std::uint32_t length = Framing::lengthOf(header_);
    // Checked before the body is allocated, so a peer can't claim a huge length and make the
    // listener reserve that much memory.
    if (length > Framing::maxFrameBytes) return close();
    // A length of zero is valid: the read completes at once and onBody gets an empty body.
    body_.assign(length, '\0');
    asio::async_read(socket_, asio::buffer(body_),
                     [self = shared_from_this()](const std::error_code& error, std::size_t) {
                       self->onBody(error);
                     });
  }

  void onBody(const std::error_code& error) {
    if (error || closed_) return close();
    // A request is two frames. The first is kept as the method name, and the second then gets the
    // request time-out for its first byte, not the longer-lived idle wait between requests.
    if (!method_) {
      method_ = std::move(body_);
      return readFrame(owner_.options_.requestTimeout);
    }
    std::string method = std::move(*method_);
    // Cleared so that the next frame on this connection is taken as a method name again.
    method_.reset();
    std::optional<std::string> reply = exported_->call(method, body_);
    if (!reply || reply->size() > Framing::maxFrameBytes) return close();
    // Kept in a member because the buffer must stay valid until the asynchronous write has
    // finished.
    reply_ = Framing::frame(*reply);
    // Gives the write its own deadline, so a peer that doesn't read its reply is closed too.
    arm(owner_.options_.requestTimeout);
    asio::async_write(socket_, asio::buffer(reply_),
                      [self = shared_from_this()](const std::error_code& error, std::size_t) {
                        if (error || self->closed_) return self->close();
                        self->readFrame(self->owner_.options_.idleTimeout);
                      });
  }

  ControlListener& owner_;
  Socket socket_;
  asio::steady_timer timer_;
  std::shared_ptr<ExportedObject> exported_;
  std::uint8_t header_[Framing::headerBytes] = {};
  std::string body_;
  std::optional<std::string> method_;
  std::string reply_;
  bool closed_ = false;
};

ControlListener::ControlListener(asio::io_context& context, Options options,
                                 std::shared_ptr<const PeerRequirement> requirement,
                                 Accept accept, Refused refused)
    : context_(context),
      options_(std::move(options)),
      requirement_(std::move(requirement)),
      accept_(std::move(accept)),
      refused_(std::move(refused)),
      acceptor_(context),
      retry_(context) {}

ControlListener::~ControlListener() { invalidate(); }

void ControlListener::resume() {
  const auto& path = options_.socketPath;
  // The address field also needs room for a terminating zero: in a field of 108 bytes, the longest
  // path accepted is 107.
  if (path.string().size() >= sizeof(sockaddr_un::sun_path)) {
    throw posixError("socket path too long: " + path.string(), ENAMETOOLONG);
  }
  // The folder is checked before anything inside it is removed or created, since the later steps
  // rely on who owns it.
  prepareFolder(path.parent_path(), options_.accessGroup);
  removeStaleSocket(path);
  asio::local::stream_protocol::endpoint endpoint(path.string());
  std::error_code error;
  acceptor_.open(endpoint.protocol(), error);
  if (!error) acceptor_.bind(endpoint, error);
  if (!error) acceptor_.listen(asio::socket_base::max_listen_connections, error);
  if (error) throw std::system_error(error, "cannot listen on " + path.string());
  // bind creates the socket file with a mode that depends on the umask, so the mode and group are
  // set here, before acceptNext takes the first connection.
  if (::chmod(path.c_str(), 0660) != 0) throw posixError("cannot protect " + path.string(), errno);
  if (options_.accessGroup &&
      ::chown(path.c_str(), static_cast<uid_t>(-1), *options_.accessGroup) != 0) {
    throw posixError("cannot hand " + path.string() + " to its group", errno);
  }
  acceptNext();
}

void ControlListener::acceptNext() {
  acceptor_.async_accept([this](const std::error_code& error, Socket socket) {
    // A closed acceptor ends the loop here, without another accept being queued.
    if (error == asio::error::operation_aborted || !acceptor_.is_open()) return;
    if (error) {
      // Out of descriptors or the like: try again shortly instead of spinning.
      retry_.expires_after(std::chrono::milliseconds(100));
      retry_.async_wait([this](const std::error_code& waited) {
        if (!waited && acceptor_.is_open()) acceptNext();
      });
      return;
    }
    {
      auto peer = peerOf(socket);
      // The order matters: the requirement is consulted only for a known peer and while there is
      // room. With a limit of 4 and 4 connections open, a fifth peer is refused without that
      // check.
      bool admitted = peer && connections_.size() < options_.maxConnections &&
                      requirement_->admits(*peer);
      std::shared_ptr<ExportedObject> exported;
      // The callback has the last word and can still decline an admitted peer by returning null.
      if (admitted) exported = accept_(*peer);
      if (exported) {
        auto connection = std::make_shared<Connection>(*this, std::move(socket), exported);
        // Inserted before start, so that close finds the connection in the set and can remove it.
        connections_.insert(connection);
        ++connectionCount_;
        connection->start();
      } else {
        if (peer && refused_) refused_(*peer);
        std::error_code ignored;
        socket.close(ignored);
      }
    }
    // Queued after an accepted and a refused peer alike, so one refusal doesn't stop the listener.
    acceptNext();
  });
}

void ControlListener::invalidate() {
  std::error_code ignored;
  retry_.cancel();
  // The socket file is removed only while the acceptor is open, so a second call, such as the
  // destructor's after an explicit one, doesn't unlink whatever is at the path by then.
  if (acceptor_.is_open()) {
    acceptor_.close(ignored);
    ::unlink(options_.socketPath.c_str());
  }
  // Works on a copy because close erases from connections_, which would upset a loop over the set
  // itself.
  auto open = connections_;
  for (const auto& connection : open) connection->close();
}

}  // namespace vantry
