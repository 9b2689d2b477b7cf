#include "dashboard/DashboardServer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <list>
#include <cerrno>

#include "dashboard/WarmUpRequest.hpp"
#include "platform/netlink/LoopbackPeer.hpp"

namespace vantry {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kSpareWorkers = 16;  // for connections that are refused at once
constexpr std::size_t kReadChunk = 4096;

// The connection the calling worker serves; set for the span of one connection, so the
// handlers httplib calls on the same thread can mark it.
thread_local bool* tCloseAfterAnswer = nullptr;
// When the connection this worker now serves was accepted. Workers reach their
// connections in no fixed order, so a connection's wait is counted from its accept: one
// accepted after a flood of silent connections is never taken for older than they are.
thread_local std::optional<Clock::time_point> tAcceptedAt;

void closeAfterAnswer() {
  if (tCloseAfterAnswer) *tCloseAfterAnswer = true;
}

// A short answer for a connection that is not served, sent without waiting: a peer that
// does not read it loses it.
void refuseConnection(int socket, const char* status, const char* text) {
  const std::string answer = std::string("HTTP/1.1 ") + status +
                             "\r\nConnection: close\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                             std::to_string(std::char_traits<char>::length(text)) + "\r\n\r\n" + text;
  [[maybe_unused]] const ssize_t sent = ::send(socket, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

std::optional<std::pair<std::string, int>> address(int socket, bool peer) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  auto* raw = reinterpret_cast<sockaddr*>(&storage);
  if ((peer ? getpeername(socket, raw, &length) : getsockname(socket, raw, &length)) != 0) return std::nullopt;
  char text[INET6_ADDRSTRLEN] = {};
  if (storage.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(storage);
    inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    return std::pair{std::string(text), int(ntohs(v4.sin_port))};
  }
  if (storage.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(storage);
    inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    return std::pair{std::string(text), int(ntohs(v6.sin6_port))};
  }
  return std::nullopt;
}

// True iff `socket` has bytes (or its peer's end) waiting to be read; does not wait.
bool hasPendingBytes(int socket) {
  pollfd entry{socket, POLLIN, 0};
  return ::poll(&entry, 1, 0) > 0;
}

bool expectsBody(const httplib::Request& request) {
  const std::string& method = request.method;
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE" || method == "PRI";
}

// Answers a request whose body is refused unread (411, 413 or 400).
void refuseBody(httplib::Response& response, int status) {
  response.status = status;
  const char* text = status == 413   ? "The request is too large.\n"
                     : status == 411 ? "The request must state its length.\n"
                                     : "The request's length is not a number.\n";
  response.set_content(text, "text/plain; charset=utf-8");
  closeAfterAnswer();
}

}  // namespace

// A socket stream whose reads share one deadline per request and whose writes share one
// per answer, so a client that sends a byte now and then holds its worker no longer than
// that. Reads are buffered: httplib reads a request line byte by byte.
class DashboardServer::DeadlineStream : public httplib::Stream {
 public:
  DeadlineStream(int socket, const DashboardLimits& limits) : socket_(socket), limits_(limits), buffer_(kReadChunk) {}

  // Waits up to the idle timeout for the first byte of the next request and starts its
  // deadline. False when none came, the peer closed, or the connection was shut down.
  bool awaitRequest() {
    answering_ = false;
    if (begin_ == end_) {
      if (!wait(POLLIN, Clock::now() + limits_.idleTimeout)) return false;
      if (fill() <= 0) return false;
    }
    readDeadline_ = Clock::now() + limits_.requestDeadline;
    return true;
  }
  // True once a read or a write ran out of its deadline.
  bool expired() const { return expired_; }

  bool is_readable() const override { return begin_ != end_ || wait(POLLIN, readDeadline_); }
  bool is_writable() const override { return wait(POLLOUT, answering_ ? answerDeadline_ : Clock::now() + limits_.answerDeadline); }

  ssize_t read(char* data, size_t size) override {
    if (begin_ == end_) {
      if (!wait(POLLIN, readDeadline_)) return -1;
      const ssize_t received = fill();
      if (received <= 0) return received;
    }
    const std::size_t count = std::min(size, end_ - begin_);
    std::copy_n(buffer_.data() + begin_, count, data);
    begin_ += count;
    return static_cast<ssize_t>(count);
  }

  ssize_t write(const char* data, size_t size) override {
    if (!answering_) {
      answering_ = true;
      answerDeadline_ = Clock::now() + limits_.answerDeadline;
    }
    if (!wait(POLLOUT, answerDeadline_)) return -1;
    ssize_t sent;
    do {
      sent = ::send(socket_, data, size, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    if (auto found = address(socket_, true)) std::tie(ip, port) = *found;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    if (auto found = address(socket_, false)) std::tie(ip, port) = *found;
  }
  socket_t socket() const override { return socket_; }

 private:
  // True iff the socket is ready for `events` before `deadline`.
  bool wait(short events, Clock::time_point deadline) const {
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        expired_ = true;
        return false;
      }
      pollfd entry{socket_, events, 0};
      const int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left, 60'000)));
      if (ready > 0) return true;
      if (ready < 0 && errno != EINTR) return false;
    }
  }
  ssize_t fill() {
    ssize_t received;
    do {
      received = ::recv(socket_, buffer_.data(), buffer_.size(), 0);
    } while (received < 0 && errno == EINTR);
    begin_ = 0;
    end_ = received > 0 ? static_cast<std::size_t>(received) : 0;
    return received;
  }

  const int socket_;
  const DashboardLimits& limits_;
  Clock::time_point readDeadline_{}, answerDeadline_{};
  bool answering_ = false;
  mutable bool expired_ = false;
  std::vector<char> buffer_;
  std::size_t begin_ = 0, end_ = 0;
};

// Worker threads started as connections come, up to a fixed number; beyond that number
// connections wait in order. A worker idle for a while ends, but for the few kept for
// the next connections, so a burst leaves no crowd of sleeping threads behind.
class DashboardServer::Workers : public httplib::TaskQueue {
 public:
  explicit Workers(std::size_t most) : most_(most) {}
  ~Workers() override { shutdown(); }

  void enqueue(std::function<void()> job) override {
    // The listener hands each accepted connection over at once: now is its accept.
    job = [job = std::move(job), acceptedAt = Clock::now()] {
      tAcceptedAt = acceptedAt;
      job();
      tAcceptedAt.reset();
    };
    std::list<Worker> ended;
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
      // Workers that ended are joined here, where their threads are known to be done.
      for (auto it = workers_.begin(); it != workers_.end();) {
        auto next = std::next(it);
        if (it->ended) ended.splice(ended.end(), workers_, it);
        it = next;
      }
      if (jobs_.size() > idle_ && workers_.size() < most_) {
        workers_.emplace_back();
        Worker& worker = workers_.back();
        worker.thread = std::thread([this, &worker] { work(worker); });
      }
    }
    ready_.notify_one();
    for (auto& worker : ended) worker.thread.join();
  }

  void shutdown() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
    for (auto& worker : workers_) {
      if (worker.thread.joinable()) worker.thread.join();
    }
  }

 private:
  struct Worker {
    std::thread thread;
    bool ended = false;  // guarded by mutex_
  };
  // Workers kept waiting however long they idle, and how long the others wait.
  static constexpr std::size_t kKept = 1;
  static constexpr auto kIdleEnd = std::chrono::seconds(10);

  void work(Worker& self) {
    pthread_setname_np(pthread_self(), "dash-http");
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      bool timedOut = false;
      while (!stopping_ && jobs_.empty() && !timedOut) {
        if (idle_ <= kKept) {
          ready_.wait(lock);
        } else {
          // Ends only if, when its time is up, others still idle beside it.
          timedOut = ready_.wait_for(lock, kIdleEnd) == std::cv_status::timeout && idle_ > kKept;
        }
      }
      --idle_;
      if (jobs_.empty()) {
        // Stopping, or idle for long with others idle besides.
        if (!stopping_) self.ended = true;
        return;
      }
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  const std::size_t most_;
  std::mutex mutex_;
  // Guarded by mutex_; workers_ changes only under it, and is joined once stopping_.
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  std::list<Worker> workers_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

DashboardServer::DashboardServer(DashboardLimits limits, std::uint32_t ownerUid)
    : limits_(limits), ownerUid_(ownerUid) {
  new_task_queue = [this] { return new Workers(limits_.maxConnections + kSpareWorkers); };
  set_payload_max_length(limits_.maxBodyBytes);
  set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(limits_.idleTimeout).count());
  // A client that announces a body too large learns it before it sends the body.
  set_expect_100_continue_handler([this](const httplib::Request& request, httplib::Response& response) {
    if (auto status = bodyRefusal(request)) {
      refuseBody(response, *status);
      return *status;
    }
    return 100;
  });
  // A request that ended in a malformed or refused read leaves the connection in an
  // unknown place: the rest of what the client sends is not read as another request.
  set_logger([](const httplib::Request&, const httplib::Response& response) {
    if (response.status == 400 || (response.status >= 411 && response.status <= 431)) closeAfterAnswer();
  });
}

DashboardServer::~DashboardServer() { shutdown(); }

std::optional<int> DashboardServer::bind(int port) {
  const int bound = port == 0 ? bind_to_any_port("127.0.0.1") : (bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound <= 0) return std::nullopt;
  // Room for a burst of connections that are refused at once, so they do not crowd out
  // the page's own.
  ::listen(svr_sock_, SOMAXCONN);
  return bound;
}

void DashboardServer::start() {
  // httplib builds its request-line parser on first use, behind a guard that a race
  // detector cannot see inside the library: one request handled here, before any worker
  // starts, builds it once on this thread.
  {
    WarmUpRequest warmUp;
    bool closed = false;
    bool ignored = false;
    tCloseAfterAnswer = &ignored;
    process_request(warmUp, true, closed, nullptr);
    tCloseAfterAnswer = nullptr;
  }
  listener_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "dash-listen");
    listen_after_bind();
  });
  // stop() only ends a server that is already listening; wait until it is.
  for (int i = 0; i < 5000 && !is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void DashboardServer::setAdmission(HandlerWithResponse admit) {
  admit_ = std::move(admit);
  set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
    if (auto status = bodyRefusal(request)) {
      refuseBody(response, *status);
      return HandlerResponse::Handled;
    }
    const HandlerResponse decision = admit_ ? admit_(request, response) : HandlerResponse::Unhandled;
    if (decision == HandlerResponse::Handled && expectsBody(request)) closeAfterAnswer();
    return decision;
  });
}

void DashboardServer::shutdown() {
  {
    MutexLock lock(mutex_);
    stopping_ = true;
    // A shutdown wakes the worker of each connection; it closes the socket itself.
    for (auto& connection : connections_) ::shutdown(connection.socket, SHUT_RDWR);
  }
  if (listener_.joinable()) {
    stop();
    listener_.join();
  }
}

std::optional<int> DashboardServer::bodyRefusal(const httplib::Request& request) const {
  if (!expectsBody(request)) return std::nullopt;
  // Without a length httplib would read until the client closes.
  if (request.has_header("Transfer-Encoding") || !request.has_header("Content-Length")) return 411;
  const std::string length = request.get_header_value("Content-Length");
  if (length.empty() || length.size() > 18 || !std::all_of(length.begin(), length.end(), ::isdigit)) return 400;
  if (std::stoull(length) > limits_.maxBodyBytes) return 413;
  return std::nullopt;
}

std::optional<std::list<DashboardServer::Connection>::iterator> DashboardServer::admitConnection(int socket,
                                                                                                 const std::string& peer) {
  MutexLock lock(mutex_);
  if (stopping_) return std::nullopt;
  std::size_t total = 0, fromPeer = 0;
  for (const auto& connection : connections_) {
    if (connection.evicted) continue;
    ++total;
    if (connection.peer == peer) ++fromPeer;
  }
  const bool peerFull = fromPeer >= limits_.maxPerPeer;
  if (total >= limits_.maxConnections || peerFull) {
    // The place of the connection that has waited longest for a request, of this peer
    // when it is the peer's places that are taken. One whose next request has arrived
    // but not yet been seen by its worker is busy, not idle.
    const auto longestIdle = [&] {
      mutex_.assertHeld();  // called below, under the lock
      auto oldest = connections_.end();
      for (auto it = connections_.begin(); it != connections_.end(); ++it) {
        if (it->evicted || !it->idleSince || (peerFull && it->peer != peer)) continue;
        if (oldest == connections_.end() || *it->idleSince < *oldest->idleSince) oldest = it;
      }
      return oldest;
    };
    auto oldest = longestIdle();
    while (oldest != connections_.end() && hasPendingBytes(oldest->socket)) {
      oldest->idleSince.reset();
      oldest = longestIdle();
    }
    if (oldest == connections_.end()) return std::nullopt;
    oldest->evicted = true;
    // Only shut down: its worker still owns the descriptor and closes it.
    ::shutdown(oldest->socket, SHUT_RDWR);
  }
  connections_.push_back(Connection{socket, peer, tAcceptedAt.value_or(Clock::now()), false});
  return std::prev(connections_.end());
}

void DashboardServer::setIdle(Connection& connection, bool idle) {
  MutexLock lock(mutex_);
  if (idle) {
    connection.idleSince = Clock::now();
  } else {
    connection.idleSince.reset();
  }
}

bool DashboardServer::process_and_close_socket(socket_t sock) {
  // The kernel says whose the peer socket is before anything it sent is read: another
  // user's browser, server or script is refused even when it holds the token.
  const auto uid = loopbackPeerUid(sock);
  const auto peer = address(sock, true);
  bool served = false;
  if (!uid || *uid != ownerUid_ || !peer) {
    refuseConnection(sock, "403 Forbidden", "This dashboard serves only the user who runs the companion.\n");
  } else if (auto connection = admitConnection(sock, peer->first)) {
    serve(**connection);
    MutexLock lock(mutex_);
    connections_.erase(*connection);
    served = true;
  } else {
    refuseConnection(sock, "503 Service Unavailable", "The dashboard is serving too many connections.\n");
  }
  ::shutdown(sock, SHUT_WR);
  ::close(sock);
  return served;
}

void DashboardServer::serve(Connection& connection) {
  DeadlineStream stream(connection.socket, limits_);
  bool closeAfter = false;
  tCloseAfterAnswer = &closeAfter;
  for (std::size_t count = keep_alive_max_count_; count > 0; --count) {
    if (!stream.awaitRequest()) break;
    setIdle(connection, false);
    bool connectionClosed = false;
    const bool answered = process_request(stream, count == 1, connectionClosed, nullptr);
    if (!answered || connectionClosed || closeAfter || stream.expired()) break;
    {
      MutexLock lock(mutex_);
      if (stopping_ || connection.evicted) break;
    }
    setIdle(connection, true);
  }
  tCloseAfterAnswer = nullptr;
}

}  // namespace vantry
