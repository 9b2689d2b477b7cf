// One kept connection to the filter's control socket, driven on an Asio context: each
// request goes out over the connection already open, a connection that turns out broken
// (the filter restarted or closed it) is replaced once per request, and the end of an open
// connection between requests is reported as an event. Set it up before its first call;
// call it on the context's thread and destroy it there or once the context has stopped.
// Every callback runs on that thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include <asio.hpp>

#include "platform/control/ControlClient.hpp"
#include "platform/control/Framing.hpp"

namespace vantry {

class ControlConnection {
 public:
  using Reply = std::variant<std::string, ControlError>;
  using Done = std::function<void(Reply)>;
  // The open connection ended between requests, after answering `answered` of them.
  using Ended = std::function<void(std::size_t answered)>;

  // `timeoutSeconds` bounds each request (connect, send, receive), a retry included.
  ControlConnection(asio::io_context& context, std::filesystem::path socketPath, double timeoutSeconds);
  ~ControlConnection();
  ControlConnection(const ControlConnection&) = delete;
  ControlConnection& operator=(const ControlConnection&) = delete;

  // Sends one request (a method frame and an argument frame) and calls `done` once with
  // the reply frame's bytes or why there is none. Requests wait their turn: one at a
  // time, in order. Any failure closes the connection, so a late reply is never taken
  // for the next request's.
  void call(std::string method, std::string argument, Done done);
  void onEnded(Ended ended) { ended_ = std::move(ended); }

  // A request is under way or waiting.
  bool busy() const { return current_ || !waiting_.empty(); }
  // Requests answered over the connection open now; 0 with none open.
  std::size_t answeredOnCurrent() const { return answered_; }
  // Connections opened so far; any thread.
  std::uint64_t opened() const { return opened_.load(); }

 private:
  using Socket = asio::local::stream_protocol::socket;
  struct Request {
    std::string bytes;
    Done done;
  };

  void startNext();
  void connect();
  void connected();
  void send();
  void readMore();
  void received(std::size_t count);
  void lost(const std::string& why, bool beforeReply);
  void finish(Reply reply);
  void drop();

  asio::io_context& context_;
  const std::filesystem::path socketPath_;
  const double timeoutSeconds_;
  Socket socket_;
  asio::steady_timer deadline_;
  asio::steady_timer connectRetry_;
  std::deque<Request> waiting_;
  std::optional<Request> current_;
  std::uint64_t requestSequence_ = 0;    // of the request under way
  std::uint64_t socketGeneration_ = 0;   // bumped whenever the socket is dropped
  bool connecting_ = false;
  bool reused_ = false;                  // the request went out over a connection that answered before
  bool retried_ = false;                 // the request's one reconnection is spent
  bool replyStarted_ = false;            // a byte of its reply has come
  std::size_t answered_ = 0;
  Framing::Reader reader_;
  std::array<char, 16384> buffer_{};
  Ended ended_;
  std::atomic<std::uint64_t> opened_{0};
};

}  // namespace vantry
