#include "companion/CompanionChannel.hpp"
#include "platform/system/UniqueFd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <utility>

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include "cli/CommandError.hpp"
#include "companion/SnapshotView.hpp"
#include "presentation/Messages.hpp"
#include "platform/system/SerialQueue.hpp"
#include "support/AtomicFile.hpp"
#include "support/SystemError.hpp"

namespace vantry {

namespace {

constexpr std::size_t kMaxRequest = 256;
constexpr int kClientWaitMilliseconds = 10000;

using Socket = asio::local::stream_protocol::socket;

std::optional<sockaddr_un> addressOf(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
  return address;
}

// Reads until a newline, `limit` bytes or the end; absent when the peer is too slow.
std::optional<std::string> readLine(int fd, int waitMilliseconds) {
  std::string line;
  char buffer[kMaxRequest];
  while (line.size() < kMaxRequest * 64) {
    pollfd ready{fd, POLLIN, 0};
    const int count = ::poll(&ready, 1, waitMilliseconds);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return std::nullopt;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    line.append(buffer, static_cast<std::size_t>(n));
    if (const auto end = line.find('\n'); end != std::string::npos) return line.substr(0, end);
  }
  return line;
}

// Sends what the socket takes at once; used where waiting for a slow peer is not allowed.
void sendWithoutWaiting(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the peer went away; nothing to tell it
    done += static_cast<std::size_t>(n);
  }
}

// An older companion says only the reason's word; a newer one its detail as well.
std::string reasonWords(const nlohmann::json& reply) {
  const std::string reason = reply["reason"].get<std::string>();
  if (reason == "lowDataMode") return "the network is in Low Data Mode";
  if (reason == "hotspot") return "the network is a personal hotspot";
  if (reason == "userMarked") return "you marked this network as limited";
  if (reason == "planLimit") {
    return reply.contains("detail") && reply["detail"].is_string() ? reply["detail"].get<std::string>()
                                                                   : "a data plan reached its limit";
  }
  return "switched on by hand";
}

std::string localTime(double seconds) {
  const std::time_t time = static_cast<std::time_t>(std::floor(seconds));
  std::tm parts{};
  localtime_r(&time, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
  return text;
}

}  // namespace

// Accepts connections and reads their requests on the channel's queue. Each connection
// has kRequestSeconds from its acceptance for its whole request, however it trickles in;
// then it is closed unanswered. Everything here runs on the queue's thread.
class CompanionChannel::Reader {
 public:
  // On `context` when given (the caller runs it), else on a queue of the channel's own.
  Reader(CompanionChannel& channel, int listener, asio::io_context* context)
      : channel_(channel),
        queue_(context ? nullptr : std::make_unique<AsioSerialQueue>("vantry.companion.channel", "channel")),
        context_(context ? *context : queue_->context()),
        acceptor_(context_) {
    acceptor_.assign(asio::local::stream_protocol(), listener);
    asio::post(context_, [this] { acceptNext(); });
  }
  ~Reader() {
    // The queue's thread ends first; the connections it held go with its context. On a
    // context of the caller's, the connections still being read end with it.
    if (queue_) queue_->stop();
    std::error_code ignored;
    acceptor_.close(ignored);
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

 private:
  struct Connection : std::enable_shared_from_this<Connection> {
    Connection(Reader& reader, Socket peer)
        : owner(reader), alive(reader.alive_), socket(std::move(peer)), deadline(reader.context_), buffer(kMaxRequest) {}

    void start() {
      ++owner.reading_;
      deadline.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(kRequestSeconds)));
      deadline.async_wait([self = shared_from_this()](const std::error_code& error) {
        if (error) return;
        std::error_code ignored;
        self->socket.close(ignored);  // the read ends with operation_aborted
      });
      asio::async_read_until(socket, buffer, '\n',
                             [self = shared_from_this()](const std::error_code& error, std::size_t length) {
                               self->finish(error, length);
                             });
    }

    // A request ends at a newline, at the end of the stream, or when it is too long for
    // any request (answered as unknown); a closed or failed connection gets nothing.
    void finish(const std::error_code& error, std::size_t length) {
      if (alive.expired()) return;  // the reader went while this one was read
      --owner.reading_;
      deadline.cancel();
      if (error && error != asio::error::eof && error != asio::error::not_found) return;
      std::string text(asio::buffers_begin(buffer.data()), asio::buffers_end(buffer.data()));
      if (!error) text.resize(length - 1);
      if (!socket.is_open()) return;
      std::error_code ignored;
      socket.non_blocking(true, ignored);
      owner.channel_.deliver(Request{socket.release(ignored), std::move(text)});
    }

    Reader& owner;
    std::weak_ptr<bool> alive;
    Socket socket;
    asio::steady_timer deadline;
    asio::streambuf buffer;
  };

  void acceptNext() {
    acceptor_.async_accept([this, alive = std::weak_ptr<bool>(alive_)](const std::error_code& error, Socket peer) {
      if (alive.expired() || error == asio::error::operation_aborted || !acceptor_.is_open()) return;
      if (!error) admit(std::move(peer));
      acceptNext();
    });
  }

  void admit(Socket peer) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    // Root is let in as well: it may already signal, trace and read everything of this
    // user, so refusing it protects nothing and leaves `sudo vantry limits` no way in.
    if (::getsockopt(peer.native_handle(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
        (credentials.uid != ::geteuid() && credentials.uid != 0)) {
      sendWithoutWaiting(peer.native_handle(),
                         nlohmann::json{{"error", "refused: the companion runs as another user"}}.dump() + "\n");
      return;  // closed as `peer` goes
    }
    if (reading_ >= kMaxReading) return;
    std::make_shared<Connection>(*this, std::move(peer))->start();
  }

  CompanionChannel& channel_;
  std::unique_ptr<AsioSerialQueue> queue_;
  asio::io_context& context_;
  asio::local::stream_protocol::acceptor acceptor_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // gone with the reader
  std::size_t reading_ = 0;  // connections whose request is being read; the queue's only
};

CompanionChannel::CompanionChannel(std::filesystem::path path, asio::io_context* context) : path_(std::move(path)) {
  const auto address = addressOf(path_);
  if (!address) throw posixError("cannot listen at " + path_.string(), ENAMETOOLONG);
  createFolders(path_.parent_path());
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listener < 0) throw posixError("cannot create a socket", errno);
  ::unlink(path_.c_str());
  // The mode is narrowed just after binding (the umask is the whole process's, so it is
  // left alone); a peer of another user that connects in between is refused by its
  // credentials anyway.
  const bool listening = ::bind(listener, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0 &&
                         ::chmod(path_.c_str(), 0600) == 0 && ::listen(listener, 8) == 0;
  if (!listening) {
    const int error = errno;
    ::close(listener);
    throw posixError("cannot listen at " + path_.string(), error);
  }
  ready_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (ready_ < 0) {
    const int error = errno;
    ::close(listener);
    ::unlink(path_.c_str());
    throw posixError("cannot create an event descriptor", error);
  }
  reader_ = std::make_unique<Reader>(*this, listener, context);  // owns the listener from here
}

CompanionChannel::~CompanionChannel() {
  reader_.reset();
  MutexLock lock(mutex_);
  for (const auto& request : complete_) ::close(request.fd);
  ::close(ready_);
  ::unlink(path_.c_str());
}

void CompanionChannel::observe(const PipelineSnapshot& snapshot, Date now) {
  planLimit_ = snapshot.planLimit;
  if (since_ && snapshot.enforcing == enforcing_ && snapshot.reason == reason_) return;
  enforcing_ = snapshot.enforcing;
  reason_ = snapshot.reason;
  since_ = now;
}

std::string CompanionChannel::state() const {
  nlohmann::json reply = {{"enforcing", enforcing_},
                          {"reason", reason_ ? nlohmann::json(reasonText(*reason_)) : nlohmann::json(nullptr)},
                          {"detail", Presentation::headerDetail(enforcing_, reason_, planLimit_)},
                          {"since", since_ ? nlohmann::json(since_->seconds) : nlohmann::json(nullptr)}};
  return reply.dump();
}

std::string CompanionChannel::reply(const std::string& request, const Switch& switchLimits, Date now) {
  if (request == "on" || request == "off") {
    observe(switchLimits(request == "on"), now);
  } else if (request != "status") {
    return nlohmann::json{{"error", "unknown request"}}.dump();
  }
  return state();
}

void CompanionChannel::serve(const Switch& switchLimits, Date now) {
  std::uint64_t count = 0;
  (void)!::read(ready_, &count, sizeof count);  // the eventfd is non-blocking
  std::deque<Request> requests;
  {
    MutexLock lock(mutex_);
    requests.swap(complete_);
  }
  for (auto& request : requests) {
    UniqueFd peer(request.fd);
    // A reply fits in the socket's buffer; a peer that does not read it loses it.
    sendWithoutWaiting(peer.get(), reply(request.text, switchLimits, now) + "\n");
  }
}

void CompanionChannel::deliver(Request request) {
  {
    MutexLock lock(mutex_);
    complete_.push_back(std::move(request));
  }
  const std::uint64_t one = 1;
  (void)!::write(ready_, &one, sizeof one);
}

int limitsCommand(const std::vector<std::filesystem::path>& paths, const std::optional<std::string>& request,
                  std::ostream& out, std::ostream& err) {
  if (request && *request != "on" && *request != "off") {
    throw UsageError("limits takes on, off or nothing (to show them), not \"" + *request + "\"");
  }
  std::optional<UniqueFd> socket;
  std::filesystem::path path;
  std::string tried;
  for (const auto& candidate : paths) {
    const auto address = addressOf(candidate);
    if (!address) throw CommandFailure("the companion's socket path " + candidate.string() + " is too long");
    UniqueFd attempt(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (attempt.get() < 0) throw CommandFailure("cannot create a socket: " + errorText(errno));
    if (::connect(attempt.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) {
      socket.emplace(attempt.release());
      path = candidate;
      break;
    }
    const int error = errno;
    if (error == ENOENT || error == ECONNREFUSED) {
      tried += (tried.empty() ? "" : " or ") + candidate.string();
      continue;
    }
    if (error == EACCES || error == EPERM) {
      err << "vantry: the companion at " << candidate.string() << " belongs to another user\n";
      return kExitFailure;
    }
    throw CommandFailure("cannot reach the companion at " + candidate.string() + ": " + errorText(error));
  }
  if (!socket) {
    err << "vantry: no companion is running (no vantry run answers at " << tried
        << "); start one with vantry run, or systemctl --user start vantry\n";
    return kExitFailure;
  }
  writeAll(socket->get(), request.value_or("status") + "\n");
  const auto line = readLine(socket->get(), kClientWaitMilliseconds);
  nlohmann::json reply = line ? nlohmann::json::parse(*line, nullptr, false) : nlohmann::json();
  if (!reply.is_object()) {
    err << "vantry: the companion did not answer; it may be busy or stopping, try again\n";
    return kExitFailure;
  }
  if (reply.contains("error")) {
    err << "vantry: the companion at " << path.string() << " " << reply["error"].get<std::string>() << "\n";
    return kExitFailure;
  }
  const bool enforcing = reply.value("enforcing", false);
  std::string text = enforcing ? "Limits are on" : "Limits are off";
  if (enforcing && reply["reason"].is_string()) text += ": " + reasonWords(reply);
  if (reply["since"].is_number()) text += ", since " + localTime(reply["since"].get<double>());
  out << text << "\n";
  if (request && (*request == "on") != enforcing) {
    // Limits that a limited network switched on stay on after "off", and the other way round.
    err << "vantry: limits are still " << (enforcing ? "on" : "off")
        << (enforcing ? "; the network itself asks for them" : "") << "\n";
    return kExitFailure;
  }
  return kExitOK;
}

}  // namespace vantry
