/*
 * Carries short text requests between a client command and the running companion over a Unix
 * stream socket. On the companion's side, serve accepts each waiting peer, checks its user, reads
 * one line, passes it to reply and writes back one line of JSON. Requests to switch go through the
 * caller's callback, and observe records the snapshot it returns, so that state reports the new
 * situation rather than the old. limitsCommand is the other end: it connects, sends one word and
 * turns the JSON into a sentence and an exit status. Both ends share the same helpers for
 * addresses, reading and writing.
 */
#include "CompanionChannel.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <utility>

#include <nlohmann/json.hpp>

#include "CommandError.hpp"
#include "SnapshotView.hpp"
#include "support/AtomicFile.hpp"
#include "support/SystemError.hpp"

namespace vantry {

namespace {

// Sizes one read, not the whole line: readLine gives up looking for a newline once 64 times this,
// 16384 bytes, has gathered.
constexpr std::size_t kMaxRequest = 256;
constexpr int kPeerWaitMilliseconds = 1000;  // a client writes its request at once
constexpr int kClientWaitMilliseconds = 10000;

// Sole owner of a descriptor, so each early continue, return or throw below closes it. Copying is
// deleted because two owners would close the same number twice.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // Hands the descriptor to the caller and leaves -1 behind, which the destructor skips.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

std::optional<sockaddr_un> addressOf(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The terminating zero is copied too, so a path must be shorter than the field: with Linux's 108
  // bytes, 107 fit and 108 are refused.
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
    // The descriptors read here are blocking, since accept4 on Linux does not pass on the
    // listener's non-blocking mode; without this poll a silent peer would hold the read forever.
    const int count = ::poll(&ready, 1, waitMilliseconds);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return std::nullopt;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // End of stream and a read error both yield what has gathered so far, possibly an empty
    // string, unlike a time-out, which yields nothing.
    if (n <= 0) break;
    line.append(buffer, static_cast<std::size_t>(n));
    if (const auto end = line.find('\n'); end != std::string::npos) return line.substr(0, end);
  }
  return line;
}

void writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    // One send may take only part of the text, hence the offset. MSG_NOSIGNAL turns a closed peer
    // into an error return, where SIGPIPE would end the process.
    const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the peer went away; nothing to tell it
    done += static_cast<std::size_t>(n);
  }
}

std::string reasonWords(const std::string& reason) {
  if (reason == "lowDataMode") return "the network is in Low Data Mode";
  if (reason == "hotspot") return "the network is a personal hotspot";
  return "switched on by hand";
}

std::string localTime(double seconds) {
  // Rounds down before the cast, which alone would round toward zero: -0.5 becomes second -1, not
  // 0.
  const std::time_t time = static_cast<std::time_t>(std::floor(seconds));
  std::tm parts{};
  localtime_r(&time, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
  return text;
}

}  // namespace

CompanionChannel::CompanionChannel(std::filesystem::path path) : path_(std::move(path)) {
  const auto address = addressOf(path_);
  if (!address) throw posixError("cannot listen at " + path_.string(), ENAMETOOLONG);
  createFolders(path_.parent_path());
  // Non-blocking, because serve keeps accepting until the queue is empty and would otherwise hang
  // on the last accept.
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listener_ < 0) throw posixError("cannot create a socket", errno);
  ::unlink(path_.c_str());
  // The mode is narrowed just after binding (the umask is the whole process's, so it is
  // left alone); a peer of another user that connects in between is refused by its
  // credentials anyway.
  const bool listening = ::bind(listener_, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0 &&
                         ::chmod(path_.c_str(), 0600) == 0 && ::listen(listener_, 8) == 0;
  if (!listening) {
    // The chain stops at its first failing call, so errno belongs to that call; it is kept before
    // close can overwrite it. The destructor does not run when a constructor throws, so the
    // listener is closed by hand.
    const int error = errno;
    ::close(listener_);
    listener_ = -1;
    throw posixError("cannot listen at " + path_.string(), error);
  }
}

CompanionChannel::~CompanionChannel() {
  if (listener_ < 0) return;
  ::close(listener_);
  ::unlink(path_.c_str());
}

void CompanionChannel::observe(const PipelineSnapshot& snapshot, Date now) {
  // An unset since_ makes the first snapshot count as a change. Afterwards the time moves only
  // with the state or its reason: hotspot limits seen at 100 and again at 160 keep 100, and a
  // change to lowDataMode at 200 sets 200.
  if (since_ && snapshot.enforcing == enforcing_ && snapshot.reason == reason_) return;
  enforcing_ = snapshot.enforcing;
  reason_ = snapshot.reason;
  since_ = now;
}

std::string CompanionChannel::state() const {
  nlohmann::json reply = {{"enforcing", enforcing_},
                          {"reason", reason_ ? nlohmann::json(reasonText(*reason_)) : nlohmann::json(nullptr)},
                          {"since", since_ ? nlohmann::json(since_->seconds) : nlohmann::json(nullptr)}};
  return reply.dump();
}

std::string CompanionChannel::reply(const std::string& request, const Switch& switchLimits, Date now) {
  if (request == "on" || request == "off") {
    // Observing the returned snapshot before state runs makes the answer show the outcome, which
    // may differ from what was asked.
    observe(switchLimits(request == "on"), now);
  } else if (request != "status") {
    return nlohmann::json{{"error", "unknown request"}}.dump();
  }
  return state();
}

void CompanionChannel::serve(const Switch& switchLimits, Date now) {
  for (;;) {
    Descriptor peer(::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC));
    if (peer.get() < 0) return;  // nothing more waiting (or a peer that gave up)
    ucred credentials{};
    socklen_t size = sizeof credentials;
    // Root is let in as well: it may already signal, trace and read everything of this
    // user, so refusing it protects nothing and leaves `sudo vantry limits` no way in.
    if (::getsockopt(peer.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
        (credentials.uid != ::geteuid() && credentials.uid != 0)) {
      writeAll(peer.get(), nlohmann::json{{"error", "refused: the companion runs as another user"}}.dump() + "\n");
      continue;
    }
    const auto request = readLine(peer.get(), kPeerWaitMilliseconds);
    // A peer that sent nothing in time is closed without a reply, so one stuck client cannot keep
    // the later ones waiting on it.
    if (!request) continue;
    writeAll(peer.get(), reply(*request, switchLimits, now) + "\n");
  }
}

int limitsCommand(const std::vector<std::filesystem::path>& paths, const std::optional<std::string>& request,
                  std::ostream& out, std::ostream& err) {
  if (request && *request != "on" && *request != "off") {
    throw UsageError("limits takes on, off or nothing (to show them), not \"" + *request + "\"");
  }
  // Empty until a connection succeeds; Descriptor cannot be assigned, so the winning attempt is
  // released into a new one.
  std::optional<Descriptor> socket;
  std::filesystem::path path;
  std::string tried;
  for (const auto& candidate : paths) {
    const auto address = addressOf(candidate);
    if (!address) throw CommandFailure("the companion's socket path " + candidate.string() + " is too long");
    Descriptor attempt(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (attempt.get() < 0) throw CommandFailure("cannot create a socket: " + errorText(errno));
    if (::connect(attempt.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) {
      socket.emplace(attempt.release());
      path = candidate;
      break;
    }
    const int error = errno;
    // No socket file, or one that nobody listens on, means no companion here, so the next path is
    // tried. Other errors end the search.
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
  // Parsing without exceptions gives a discarded value for bad or empty text, and a time-out gives
  // null; neither is an object, so one check covers them all.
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
  // Indexing a missing key inserts null, so an absent reason or time is just left out of the
  // sentence.
  if (enforcing && reply["reason"].is_string()) text += ": " + reasonWords(reply["reason"].get<std::string>());
  if (reply["since"].is_number()) text += ", since " + localTime(reply["since"].get<double>());
  out << text << "\n";
  // Compares the wish with the outcome: "off" answered by enforcing true gives false != true,
  // hence a failure status although the state was printed. A plain query has no wish and skips
  // this.
  if (request && (*request == "on") != enforcing) {
    // Limits that a limited network switched on stay on after "off", and the other way round.
    err << "vantry: limits are still " << (enforcing ? "on" : "off")
        << (enforcing ? "; the network itself asks for them" : "") << "\n";
    return kExitFailure;
  }
  return kExitOK;
}

}  // namespace vantry
