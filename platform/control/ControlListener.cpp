#include "platform/control/ControlListener.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/control/Framing.hpp"
#include "support/SystemError.hpp"

namespace vantry {
namespace {

using Socket = asio::local::stream_protocol::socket;

std::chrono::steady_clock::duration seconds(double s) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(s));
}

bool sameFile(const std::string& a, const std::string& b) {
  struct stat first {}, second {};
  if (::stat(a.c_str(), &first) != 0 || ::stat(b.c_str(), &second) != 0) return false;
  return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

bool sameSender(const PeerCredentials& a, const PeerCredentials& b) {
  return a.pid == b.pid && a.uid == b.uid && a.gid == b.gid;
}

// Asks the kernel to attach the sender's credentials to every read of the socket.
bool passCredentials(int fd) {
  int on = 1;
  return ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) == 0;
}

// One read: `bytes` as recvmsg returns it (with `error` when negative), and the sender
// of those bytes. The kernel never joins bytes of different senders in one read. Only
// credentials fit the control buffer, so any passed descriptors are discarded unopened.
struct Chunk {
  ssize_t bytes = 0;
  int error = 0;
  std::optional<PeerCredentials> sender;
};

Chunk receiveChunk(int fd, char* data, std::size_t size) {
  iovec part{data, size};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  Chunk chunk;
  do {
    chunk.bytes = ::recvmsg(fd, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  } while (chunk.bytes < 0 && errno == EINTR);
  if (chunk.bytes < 0) {
    chunk.error = errno;
    return chunk;
  }
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
        c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
      ucred credentials{};
      std::memcpy(&credentials, CMSG_DATA(c), sizeof credentials);
      chunk.sender = PeerCredentials{credentials.pid, credentials.uid, credentials.gid};
    }
  }
  return chunk;
}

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
  if (::lstat(folder.c_str(), &info) != 0) throw posixError("cannot inspect " + folder.string(), errno);
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
    throw posixError(folder.string() + " is not a folder owned by this process's user", EPERM);
  }
  if (::chmod(folder.c_str(), 0750) != 0) throw posixError("cannot protect " + folder.string(), errno);
  if (group && ::chown(folder.c_str(), static_cast<uid_t>(-1), *group) != 0) {
    throw posixError("cannot hand " + folder.string() + " to its group", errno);
  }
}

// A socket left by an earlier run is replaced; anything else at the path is not ours.
void removeStaleSocket(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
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

bool CompanionRequirement::admits(const PeerCredentials& peer) const {
  // The user decides; the kernel vouches for the uid of the sender.
  bool userAllowed = peer.uid == 0 || (companionUid_ && peer.uid == *companionUid_);
  if (!userAllowed || peer.pid <= 0) return false;
  // A trusted program that a third user could rewrite vouches for nothing: it must belong
  // to root or the companion's user, and no one else may write to it.
  struct stat trusted {};
  if (::stat(trustedExecutable_.c_str(), &trusted) != 0) return false;
  const bool ownerAllowed = trusted.st_uid == 0 || (companionUid_ && trusted.st_uid == *companionUid_);
  if (!ownerAllowed || (trusted.st_mode & S_IWOTH) != 0) return false;
  // A second line, not a boundary: what runs in the process now, which that process
  // itself may have changed since it sent its bytes.
  return sameFile("/proc/" + std::to_string(peer.pid) + "/exe", trustedExecutable_.string());
}

// One admitted connection: reads requests, answers them, and closes on any fault (an
// oversized or truncated frame, an unknown method, a peer too slow, a byte of a request
// from a sender the requirement refuses). Lives on the listener's context; the listener
// keeps it until it closes.
//
// The peer checked at accept is only the process that connected: the connection can be
// inherited by, or handed to, a process running another program. So every read also
// takes the credentials the kernel attached to its bytes, and each request must come
// whole from one sender that the requirement admits.
class ControlListener::Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(ControlListener& owner, Socket socket, std::shared_ptr<ExportedObject> exported,
             std::uint64_t sequence, bool reservedPlace, bool favoured)
      : owner_(owner), socket_(std::move(socket)), timer_(owner.context_),
        exported_(std::move(exported)), sequence_(sequence), reservedPlace_(reservedPlace),
        favoured_(favoured) {}

  void start() { readFrame(owner_.options_.firstRequestTimeout); }

  void close() {
    if (closed_) return;
    closed_ = true;
    std::error_code ignored;
    socket_.shutdown(Socket::shutdown_both, ignored);
    socket_.close(ignored);
    timer_.cancel();
    auto self = shared_from_this();
    if (owner_.connections_.erase(self) > 0) {
      --owner_.connectionCount_;
      if (reservedPlace_) owner_.reservedTaken_ = false;
    }
  }

  // No byte has come on this connection yet.
  bool silent() const { return !spoken_; }
  // The order of acceptance: lower is older.
  std::uint64_t sequence() const { return sequence_; }
  // Opened by the peer the place beyond the maximum is kept for.
  bool favoured() const { return favoured_; }

 private:
  void arm(double timeout) {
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
    receive(header_, 1, [self = shared_from_this()] {
      self->arm(self->owner_.options_.requestTimeout);
      self->receive(self->header_ + 1, 3, [self] { self->onHeader(); });
    });
  }

  void onHeader() {
    std::uint32_t length = Framing::lengthOf(header_);
    if (length > Framing::maxFrameBytes) return close();
    body_.assign(length, '\0');
    receive(body_.data(), length, [self = shared_from_this()] { self->onBody(); });
  }

  void onBody() {
    if (!method_) {
      method_ = std::move(body_);
      return readFrame(owner_.options_.requestTimeout);
    }
    std::string method = std::move(*method_);
    method_.reset();
    const PeerCredentials sender = sender_.value_or(PeerCredentials{});
    sender_.reset();
    std::optional<std::string> reply = exported_->call(method, body_, sender);
    if (!reply || reply->size() > Framing::maxFrameBytes) return close();
    reply_ = Framing::frame(*reply);
    arm(owner_.options_.requestTimeout);
    asio::async_write(socket_, asio::buffer(reply_),
                      [self = shared_from_this()](const std::error_code& error, std::size_t) {
                        if (error || self->closed_) return self->close();
                        self->readFrame(self->owner_.options_.idleTimeout);
                      });
  }

  // Reads exactly `size` bytes into `data`, then calls `next`; closes the connection
  // instead on end of stream, an error, or bytes from a sender not allowed to send them.
  // Reads no further than asked, so the next request's bytes are checked as its own.
  template <typename Next>
  void receive(void* data, std::size_t size, Next next) {
    auto* at = static_cast<char*>(data);
    while (size > 0) {
      if (closed_) return;
      Chunk chunk = receiveChunk(socket_.native_handle(), at, size);
      if (chunk.bytes < 0 && (chunk.error == EAGAIN || chunk.error == EWOULDBLOCK)) {
        socket_.async_wait(Socket::wait_read,
                           [self = shared_from_this(), at, size, next](const std::error_code& error) {
                             if (error || self->closed_) return self->close();
                             self->receive(at, size, next);
                           });
        return;
      }
      if (chunk.bytes <= 0) return close();
      if (!admitsSender(chunk.sender)) return refuse(chunk.sender);
      spoken_ = true;
      at += chunk.bytes;
      size -= static_cast<std::size_t>(chunk.bytes);
    }
    if (!closed_) next();
  }

  // The requirement is asked again for every read rather than once per sender: the
  // sender's process may have started another program since its last bytes.
  bool admitsSender(const std::optional<PeerCredentials>& sender) {
    if (!sender) return false;
    if (sender_ && !sameSender(*sender_, *sender)) return false;
    if (!owner_.requirement_->admits(*sender)) return false;
    sender_ = sender;
    return true;
  }

  void refuse(const std::optional<PeerCredentials>& sender) {
    if (owner_.refused_) owner_.refused_(sender.value_or(PeerCredentials{}));
    close();
  }

  ControlListener& owner_;
  Socket socket_;
  asio::steady_timer timer_;
  std::shared_ptr<ExportedObject> exported_;
  std::uint8_t header_[Framing::headerBytes] = {};
  std::string body_;
  std::optional<std::string> method_;
  std::optional<PeerCredentials> sender_;  // of the request being read, once a byte has come
  std::string reply_;
  bool closed_ = false;
  bool spoken_ = false;
  const std::uint64_t sequence_;
  const bool reservedPlace_;
  const bool favoured_;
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
  if (path.string().size() >= sizeof(sockaddr_un::sun_path)) {
    throw posixError("socket path too long: " + path.string(), ENAMETOOLONG);
  }
  prepareFolder(path.parent_path(), options_.accessGroup);
  removeStaleSocket(path);
  asio::local::stream_protocol::endpoint endpoint(path.string());
  std::error_code error;
  acceptor_.open(endpoint.protocol(), error);
  // On before anything can connect, so even bytes queued before accept carry their sender.
  if (!error && !passCredentials(acceptor_.native_handle())) {
    error = std::error_code(errno, std::system_category());
  }
  if (!error) acceptor_.bind(endpoint, error);
  if (!error) acceptor_.listen(asio::socket_base::max_listen_connections, error);
  if (error) throw std::system_error(error, "cannot listen on " + path.string());
  if (::chmod(path.c_str(), 0660) != 0) throw posixError("cannot protect " + path.string(), errno);
  if (options_.accessGroup &&
      ::chown(path.c_str(), static_cast<uid_t>(-1), *options_.accessGroup) != 0) {
    throw posixError("cannot hand " + path.string() + " to its group", errno);
  }
  acceptNext();
}

void ControlListener::acceptNext() {
  acceptor_.async_accept([this](const std::error_code& error, Socket socket) {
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
      // Accepted sockets inherit the listener's credential passing; it is set again in case
      // a kernel does not hand it on.
      // Checked before any room is made: a refused peer never closes another's connection.
      bool admitted = peer && requirement_->admits(*peer) && passCredentials(socket.native_handle());
      const bool full = connections_.size() >= options_.maxConnections;
      const bool favoured = admitted && options_.reserved && options_.reserved(*peer);
      bool reservedPlace = false;
      if (admitted && full && !makeRoomFor()) {
        reservedPlace = !reservedTaken_ && favoured;
        admitted = reservedPlace;
      }
      std::shared_ptr<ExportedObject> exported;
      if (admitted) exported = accept_(*peer);
      if (exported) {
        auto connection = std::make_shared<Connection>(*this, std::move(socket), exported, ++accepted_,
                                                       reservedPlace, favoured);
        connections_.insert(connection);
        ++connectionCount_;
        if (reservedPlace) reservedTaken_ = true;
        connection->start();
      } else {
        if (peer && refused_) refused_(*peer);
        std::error_code ignored;
        socket.close(ignored);
      }
    }
    acceptNext();
  });
}

bool ControlListener::makeRoomFor() {
  std::shared_ptr<Connection> oldestSilent;
  for (const auto& connection : connections_) {
    // The favoured peer's connection is never closed for room before its request is read:
    // a client that reconnects each closed place at once would otherwise churn through
    // every place until the newest connection, the companion's, is the oldest silent one.
    if (connection->favoured()) continue;
    if (connection->silent() && (!oldestSilent || connection->sequence() < oldestSilent->sequence())) {
      oldestSilent = connection;
    }
  }
  if (!oldestSilent) return false;
  // A connection that has said nothing yet gives way: holding places open without a
  // request must not keep out a client that has one.
  oldestSilent->close();
  return true;
}

void ControlListener::invalidate() {
  std::error_code ignored;
  retry_.cancel();
  if (acceptor_.is_open()) {
    acceptor_.close(ignored);
    ::unlink(options_.socketPath.c_str());
  }
  auto open = connections_;
  for (const auto& connection : open) connection->close();
}

}  // namespace vantry
