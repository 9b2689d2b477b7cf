/*
 * Sends framed requests one at a time over a Unix socket that stays open between them, driven by
 * an asio event loop. call() queues a request, startNext() arms its deadline and connects if need
 * be, a standing read collects the reply, and finish() hands over the outcome and starts the next.
 * Late handlers are told apart by two counters: drop() raises socketGeneration_, while starting or
 * finishing a request raises requestSequence_. No lock guards this state, so calls and handlers
 * must not run at the same time.
 */
#include "platform/control/ControlConnection.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>

#include "support/SystemError.hpp"

namespace vantry {
namespace {

std::chrono::steady_clock::duration seconds(double s) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
}

}  // namespace

ControlConnection::ControlConnection(asio::io_context& context, std::filesystem::path socketPath,
                                     double timeoutSeconds)
    : context_(context), socketPath_(std::move(socketPath)), timeoutSeconds_(timeoutSeconds), socket_(context),
      deadline_(context), connectRetry_(context) {}

ControlConnection::~ControlConnection() {
  // Handlers still queued find a newer generation and do nothing.
  ++socketGeneration_;
  ++requestSequence_;
  std::error_code ignored;
  socket_.close(ignored);
  deadline_.cancel();
  connectRetry_.cancel();
}

void ControlConnection::call(std::string method, std::string argument, Done done) {
  if (method.size() > Framing::maxFrameBytes || argument.size() > Framing::maxFrameBytes) {
    // Posted, so `done` runs from the event loop and not inside call(). This request skips the
    // queue and may be answered before earlier ones.
    asio::post(context_, [done = std::move(done)] { done(ControlError{"request too large"}); });
    return;
  }
  waiting_.push_back(Request{Framing::frame(method) + Framing::frame(argument), std::move(done)});
  // A connect that fails at once runs `done` before call() returns. With a request already
  // running, finish() starts this one later.
  if (!current_) startNext();
}

void ControlConnection::startNext() {
  if (current_ || waiting_.empty()) return;
  current_ = std::move(waiting_.front());
  waiting_.pop_front();
  const auto sequence = ++requestSequence_;
  retried_ = false;
  replyStarted_ = false;
  deadline_.expires_after(seconds(timeoutSeconds_));
  deadline_.async_wait([this, sequence](const std::error_code& error) {
    // Cancelling the timer cannot recall a handler that has already expired and been queued; the
    // sequence number shows that its request is over.
    if (error || sequence != requestSequence_ || !current_) return;
    // Read before drop() clears connecting_, as it decides which message the caller gets.
    const bool wasConnecting = connecting_;
    drop();
    finish(ControlError{wasConnecting ? "cannot connect to " + socketPath_.string() + ": timed out"
                                      : std::string("no reply: timed out")});
  });
  if (socket_.is_open()) {
    reused_ = answered_ > 0;
    send();
  } else {
    reused_ = false;
    connect();
  }
}

void ControlConnection::connect() {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = socketPath_.string();
  if (path.size() >= sizeof address.sun_path) return finish(ControlError{"socket path too long"});
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  std::error_code error;
  // After a full backlog the retry comes back here with the socket still open and uses it again.
  if (!socket_.is_open()) {
    socket_.open(asio::local::stream_protocol(), error);
    if (!error) socket_.non_blocking(true, error);
    if (error) {
      drop();
      return finish(ControlError{"socket: " + error.message()});
    }
  }
  connecting_ = true;
  if (::connect(socket_.native_handle(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    return connected();
  }
  const int failure = errno;
  const auto generation = socketGeneration_;
  if (failure == EAGAIN) {
    // The listener's backlog is full and nothing was started: tried again shortly, until
    // the request's deadline.
    connectRetry_.expires_after(std::chrono::milliseconds(10));
    connectRetry_.async_wait([this, generation](const std::error_code& waited) {
      if (!waited && generation == socketGeneration_ && current_) connect();
    });
    return;
  }
  if (failure == EINPROGRESS) {
    socket_.async_wait(Socket::wait_write, [this, generation](const std::error_code& waited) {
      if (generation != socketGeneration_ || !current_) return;
      // A failed wait leaves no socket error to ask for, so it is reported as EIO.
      int soError = waited ? EIO : 0;
      socklen_t length = sizeof soError;
      if (!waited) ::getsockopt(socket_.native_handle(), SOL_SOCKET, SO_ERROR, &soError, &length);
      if (soError == 0) return connected();
      drop();
      finish(ControlError{"cannot connect to " + socketPath_.string() + ": " + errorText(soError)});
    });
    return;
  }
  drop();
  finish(ControlError{"cannot connect to " + path + ": " + errorText(failure)});
}

void ControlConnection::connected() {
  connecting_ = false;
  ++opened_;
  answered_ = 0;
  reader_ = Framing::Reader{};
  // One read stays posted for as long as the connection is open: it takes the replies,
  // and between requests it is what notices that the filter has gone.
  readMore();
  send();
}

void ControlConnection::send() {
  const auto generation = socketGeneration_;
  asio::async_write(socket_, asio::buffer(current_->bytes),
                    [this, generation](const std::error_code& error, std::size_t) {
                      // A broken connection can fail both this write and the standing read. The
                      // first handler to run drops the socket, and the other stops at the changed
                      // generation.
                      if (generation != socketGeneration_ || !current_) return;
                      if (error) lost("cannot send: " + error.message(), true);
                    });
}

void ControlConnection::readMore() {
  const auto generation = socketGeneration_;
  socket_.async_read_some(asio::buffer(buffer_), [this, generation](const std::error_code& error, std::size_t count) {
    // current_ is not tested here: between requests the end of the stream must still reach lost().
    if (generation != socketGeneration_) return;
    if (error) {
      const bool ended = error == asio::error::eof;
      return lost(ended ? std::string("the filter closed the connection") : "cannot receive: " + error.message(),
                  !replyStarted_);
    }
    received(count);
  });
}

void ControlConnection::received(std::size_t count) {
  if (!current_) {
    // The filter speaks only when asked: bytes between requests mean the stream is out of
    // step, so the connection goes and the next request opens a new one.
    const auto answered = answered_;
    drop();
    if (ended_) ended_(answered);
    return;
  }
  replyStarted_ = true;
  reader_.feed(std::string_view(buffer_.data(), count));
  if (auto reply = reader_.next()) {
    ++answered_;
    // If one read brings two frames, the first still answers the request, but the second would
    // pass for the next request's reply, so the connection goes.
    if (reader_.bufferedBytes() > 0) {
      drop();  // more than one reply to one request
    } else {
      // Posted before finish(), which may start the next request on this same connection and needs
      // a read waiting for its reply.
      readMore();
    }
    return finish(std::move(*reply));
  }
  if (reader_.tooLarge()) {
    drop();
    return finish(ControlError{"reply too large"});
  }
  readMore();
}

void ControlConnection::lost(const std::string& why, bool beforeReply) {
  // Copied first because drop() zeroes answered_.
  const auto answered = answered_;
  drop();
  if (!current_) {
    if (ended_) ended_(answered);
    return;
  }
  // A connection that answered before may have been closed by the filter since (it
  // restarted, or closes after each answer): the request goes again, once, over a new one.
  if (reused_ && beforeReply && !retried_) {
    // The request stays in current_ and its deadline keeps running: after 2 of 5 seconds, the
    // second try has 3 left. Another loss is reported, since reused_ is now false.
    retried_ = true;
    reused_ = false;
    return connect();
  }
  finish(ControlError{why});
}

void ControlConnection::finish(Reply reply) {
  connecting_ = false;
  ++requestSequence_;
  deadline_.cancel();
  connectRetry_.cancel();
  // Needs a current request. It is moved out before `done` runs, so a `done` that uses call() can
  // start the next request at once; startNext() below then finds one running and returns.
  auto request = std::move(*current_);
  current_.reset();
  request.done(std::move(reply));
  startNext();
}

// Leaves current_ and the timers alone, so the caller chooses between finish() and another
// connect(). The fresh reader keeps half a frame from being joined to the next connection's bytes.
void ControlConnection::drop() {
  ++socketGeneration_;
  connecting_ = false;
  answered_ = 0;
  replyStarted_ = false;
  reader_ = Framing::Reader{};
  std::error_code ignored;
  socket_.close(ignored);
}

}  // namespace vantry
