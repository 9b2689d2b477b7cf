// A small HTTP/1.1 server on 127.0.0.1 that plays the dish in transport tests. Each
// connection reads one request, records it, and answers with what the test's responder
// returns: a raw head and body, or nothing at all. Runs on its own thread; stopped and
// joined by the destructor.
#pragma once

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dish/ProtoReader.hpp"

namespace vantry::testing {

struct ReceivedRequest {
  std::string requestLine;                     // "POST /path HTTP/1.1"
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct ServerReply {
  enum class Then { close, hold };

  std::string head;  // status line and headers, each ending in CRLF, without the blank line
  ProtoBytes body;
  bool silent = false;    // send nothing at all
  Then then = Then::close;

  static ServerReply ok(ProtoBytes body, std::string extraHeaders = "") {
    return {"HTTP/1.1 200 OK\r\ncontent-type: application/grpc-web+proto\r\ncontent-length: " +
                std::to_string(body.size()) + "\r\n" + extraHeaders,
            std::move(body)};
  }
  // A head only, then the connection stays open: a client that tried to read the body
  // would wait for its time-out.
  static ServerReply headThenStall(std::string head) { return {std::move(head), {}, false, Then::hold}; }
  static ServerReply never() { return {{}, {}, true, Then::hold}; }
};

class TestDishServer {
 public:
  using Responder = std::function<ServerReply(const ReceivedRequest&)>;

  explicit TestDishServer(Responder responder)
      : responder_(std::move(responder)),
        acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, acceptLoop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }

  ~TestDishServer() {
    io_.stop();
    thread_.join();
  }

  std::uint16_t port() const { return port_; }

  std::vector<ReceivedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  asio::awaitable<void> acceptLoop() {
    while (true) {
      auto [error, socket] = co_await acceptor_.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
      if (error) co_return;
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(asio::ip::tcp::socket socket) {
    const auto tuple = asio::experimental::as_tuple(asio::use_awaitable);
    std::string buffer;
    auto [readError, headLength] = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), "\r\n\r\n", tuple);
    if (readError) co_return;
    ReceivedRequest request = parseHead(buffer.substr(0, headLength));
    std::size_t bodyLength = 0;
    if (auto it = request.headers.find("content-length"); it != request.headers.end())
      bodyLength = std::stoul(it->second);
    if (buffer.size() - headLength < bodyLength) {
      auto [bodyError, n] = co_await asio::async_read(
          socket, asio::dynamic_buffer(buffer), asio::transfer_exactly(bodyLength - (buffer.size() - headLength)), tuple);
      if (bodyError) co_return;
    }
    request.body = buffer.substr(headLength, bodyLength);
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }

    const ServerReply reply = responder_(request);
    if (!reply.silent) {
      std::string out = reply.head + "\r\n";
      out.append(reply.body.begin(), reply.body.end());
      co_await asio::async_write(socket, asio::buffer(out), tuple);
    }
    if (reply.then == ServerReply::Then::hold) {
      // Keep the connection open until the client gives up or the server stops.
      char sink[1024];
      while (true) {
        auto [error, n] = co_await socket.async_read_some(asio::buffer(sink), tuple);
        if (error) co_return;
      }
    }
    asio::error_code ignored;
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  }

  static ReceivedRequest parseHead(const std::string& head) {
    ReceivedRequest request;
    std::size_t start = 0;
    bool first = true;
    while (start < head.size()) {
      const std::size_t end = head.find("\r\n", start);
      if (end == std::string::npos || end == start) break;
      const std::string line = head.substr(start, end - start);
      start = end + 2;
      if (first) {
        request.requestLine = line;
        first = false;
        continue;
      }
      const std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      std::size_t valueStart = colon + 1;
      while (valueStart < line.size() && line[valueStart] == ' ') ++valueStart;
      request.headers[name] = line.substr(valueStart);
    }
    return request;
  }

  Responder responder_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<ReceivedRequest> requests_;  // guarded by mutex_
};

}  // namespace vantry::testing
