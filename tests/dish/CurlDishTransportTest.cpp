/*
 * Runs the transport over real loopback connections to small test servers, whose handler picks
 * each reply and which record the requests they receive. Some tests go through StarlinkDish to
 * cover the path from request to decoded reading, while others send a single request and examine
 * the body, error and elapsed time in an Outcome. Together they fix what is sent, which replies
 * are refused, how long a silent server is tolerated, and how cancelling and concurrent use behave
 * across threads.
 */
#include "dish/CurlDishTransport.hpp"

#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dish/DishRequest.hpp"
#include "dish/Printers.hpp"
#include "dish/ProtoBuilder.hpp"
#include "dish/StarlinkDish.hpp"
#include "dish/TestDishServer.hpp"

namespace vantry {
namespace {

using testing::historyReply;
using testing::ReceivedRequest;
using testing::ServerReply;
using testing::statusReply;
using testing::TestDishServer;
using Clock = std::chrono::steady_clock;

// Uses a numeric address, so no name lookup takes part in the tests.
DishEndpoint loopback(std::uint16_t port) { return DishEndpoint{"127.0.0.1", port}; }

// The steady clock cannot be set back or forward, so an adjustment of the system time does not
// distort the measured durations.
double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The outcome of one send: the body, or the DishError it raised.
struct Outcome {
  std::optional<ProtoBytes> body;
  std::optional<DishError> error;
  double seconds = 0;
};

// On return exactly one of body and error is set. urlEndpoint is where the request goes; it is
// separate from the endpoint the transport was built with, so that a test can make the two
// disagree.
Outcome sendOnce(CurlDishTransport& transport, DishRequest request, const DishEndpoint& urlEndpoint) {
  Outcome outcome;
  const auto start = Clock::now();
  try {
    outcome.body = transport.send(request.urlRequest(urlEndpoint));
  } catch (const DishError& error) {
    outcome.error = error;
  }
  outcome.seconds = secondsSince(start);
  return outcome;
}

// Sets an environment variable for the life of the object, then restores it.
class ScopedEnvironment {
 public:
  // Keeps the name pointer without copying it, so the name must outlive the object, as the string
  // literals used here do.
  ScopedEnvironment(const char* name, const std::string& value) : name_(name) {
    // The old value is copied into a string before setenv runs, because the pointer from getenv
    // may stop being valid once the variable changes.
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnvironment() {
    // An absent old value and an empty one are different states: the first is restored by removing
    // the variable, the second by setting it to an empty string.
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Checks one status and one history read from end to end, then looks at what the server received
// for both.
TEST(CurlDishTransportTest, ReadsStatusAndHistoryFromAGrpcWebServer) {
  TestDishServer server([](const ReceivedRequest& request) {
    // A gRPC message is preceded by a five-byte prefix, so index 5 is the first byte of the
    // message itself, and a size of 8 leaves three message bytes. The cast is needed because char
    // may be signed, in which case 0xFA would compare as -6.
    const bool history = request.body.size() == 8 && static_cast<unsigned char>(request.body[5]) == 0xFA;
    return history ? ServerReply::ok(historyReply(4242, std::vector<float>(900, 8e6f), std::vector<float>(900, 1e6f)))
                   : ServerReply::ok(statusReply("dish-one"));
  });
  const auto endpoint = loopback(server.port());
  StarlinkDish dish(std::make_shared<CurlDishTransport>(endpoint), endpoint);

  EXPECT_EQ(dish.readStatus().id, "dish-one");
  const DishHistory history = dish.readHistory();
  EXPECT_EQ(history.current, 4242u);
  EXPECT_EQ(history.downlinkBps.size(), 900u);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.requestLine, "POST /SpaceX.API.Device.Device/Handle HTTP/1.1");
    EXPECT_EQ(request.headers.at("content-type"), "application/grpc-web+proto");
    EXPECT_EQ(request.headers.at("x-grpc-web"), "1");
    EXPECT_EQ(request.headers.at("host"), "127.0.0.1:" + std::to_string(server.port()));
    // libcurl can add an Expect header to a POST on its own, so its absence is checked explicitly.
    EXPECT_EQ(request.headers.count("expect"), 0u);
    EXPECT_EQ(request.headers.count("accept-encoding"), 0u);
  }
  // The status read came first, so it is request 0, and its body must be exactly the bytes that
  // DishRequest builds.
  const auto statusBody = DishRequest(DishRequest::status).body();
  EXPECT_EQ(requests[0].body, std::string(statusBody.begin(), statusBody.end()));
}

// Two sends over one transport are needed: the first reply plants a cookie, and only the second
// request could give it back.
TEST(CurlDishTransportTest, NeitherStoresNorSendsCookies) {
  TestDishServer server([](const ReceivedRequest&) {
    return ServerReply::ok(statusReply("dish"), "set-cookie: session=abc; Path=/\r\n");
  });
  CurlDishTransport transport(loopback(server.port()));
  sendOnce(transport, DishRequest::status, loopback(server.port()));
  sendOnce(transport, DishRequest::status, loopback(server.port()));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].headers.count("cookie"), 0u);
}

TEST(CurlDishTransportTest, IgnoresProxySettingsOfTheEnvironment) {
  // Both servers give a valid status and differ just in the id, so the decoded id tells which one
  // was reached.
  TestDishServer proxy([](const ReceivedRequest&) { return ServerReply::ok(statusReply("from-proxy")); });
  TestDishServer dish([](const ReceivedRequest&) { return ServerReply::ok(statusReply("from-dish")); });
  const std::string proxyURL = "http://127.0.0.1:" + std::to_string(proxy.port());
  ScopedEnvironment http("http_proxy", proxyURL);
  ScopedEnvironment all("ALL_PROXY", proxyURL);
  // An inherited no_proxy could exempt the loopback address and let the test pass for the wrong
  // reason, so it is emptied.
  ScopedEnvironment none("no_proxy", "");

  CurlDishTransport transport(loopback(dish.port()));
  const auto outcome = sendOnce(transport, DishRequest::status, loopback(dish.port()));
  ASSERT_TRUE(outcome.body) << outcome.error->what();
  EXPECT_EQ(StarlinkDish::decodeStatus(*outcome.body).id, "from-dish");
  EXPECT_TRUE(proxy.requests().empty());
}

TEST(CurlDishTransportTest, RefusesRepliesByTheirHeadBeforeReadingTheBody) {
  // Each head announces a body that never comes: a client that waited for it would
  // run into its time-out instead of failing at once.
  struct Case {
    const char* name;
    std::string head;
    std::string text;
  };
  // The first three are refused for their status. The last has status 200, but it announces more
  // than the 1,048,576 bytes that the next test shows to be the limit, so the length alone
  // decides.
  const std::vector<Case> cases = {
      {"redirect", "HTTP/1.1 302 Found\r\nlocation: /elsewhere\r\ncontent-length: 10\r\n", "HTTP 302"},
      {"server error", "HTTP/1.1 500 Internal Server Error\r\ncontent-length: 10\r\n", "HTTP 500"},
      {"not found", "HTTP/1.1 404 Not Found\r\ncontent-length: 10\r\n", "HTTP 404"},
      {"announced 2,000,000 bytes", "HTTP/1.1 200 OK\r\ncontent-length: 2000000\r\n", "reply too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestDishServer server([&](const ReceivedRequest&) { return ServerReply::headThenStall(c.head); });
    CurlDishTransport transport(loopback(server.port()));
    const auto outcome = sendOnce(transport, DishRequest::status, loopback(server.port()));
    // The error itself shows the head decided: a client that waited for the body would
    // have failed with its time-out instead.
    EXPECT_EQ(outcome.error, DishError::transport(c.text));
    EXPECT_EQ(server.requests().size(), 1u);  // a redirect is never followed
  }
}

// The cap is inclusive: 1,048,576 bytes pass and one byte more is refused.
TEST(CurlDishTransportTest, AbandonsAnUnannouncedBodyJustPastTheCap) {
  struct Case {
    std::size_t size;
    bool accepted;
  };
  for (const Case c : {Case{1'048'576, true}, Case{1'048'577, false}, Case{3'000'000, false}}) {
    SCOPED_TRACE(c.size);
    TestDishServer server([&](const ReceivedRequest&) {
      // Without a content-length the end of the body is marked by closing the connection, so the
      // client cannot know the size in advance and has to count the bytes as they arrive.
      return ServerReply{"HTTP/1.1 200 OK\r\nconnection: close\r\n", ProtoBytes(c.size, 0x00)};
    });
    CurlDishTransport transport(loopback(server.port()));
    const auto outcome = sendOnce(transport, DishRequest::history, loopback(server.port()));
    if (c.accepted) {
      ASSERT_TRUE(outcome.body);
      EXPECT_EQ(outcome.body->size(), c.size);
    } else {
      EXPECT_EQ(outcome.error, DishError::transport("reply too large"));
    }
  }
}

// The endpoint given to the constructor is the address a reply must come from, while the URL
// decides where the request goes. The server's answer here is valid, so the mismatch of ports is
// the sole ground for refusal.
TEST(CurlDishTransportTest, RefusesAReplyFromAnotherPort) {
  TestDishServer server([](const ReceivedRequest&) { return ServerReply::ok(statusReply("dish")); });
  // The transport expects the dish on another port than the one the request went to.
  CurlDishTransport transport(loopback(static_cast<std::uint16_t>(server.port() + 1)));
  const auto outcome = sendOnce(transport, DishRequest::status, loopback(server.port()));
  EXPECT_EQ(outcome.error, DishError::transport("reply from unexpected address"));
}

TEST(CurlDishTransportTest, GivesUpOnASilentServerAfterThreeSeconds) {
  TestDishServer server([](const ReceivedRequest&) { return ServerReply::never(); });
  CurlDishTransport transport(loopback(server.port()));
  const auto outcome = sendOnce(transport, DishRequest::status, loopback(server.port()));
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->kind(), DishError::Kind::transport);
  EXPECT_THAT(outcome.error->text(), ::testing::HasSubstr("timed out"));
  // The lower bound shows that the client really waited, with a little slack below three seconds
  // for timer precision.
  EXPECT_GT(outcome.seconds, 2.8);
  EXPECT_LT(outcome.seconds, 20.0);  // an outer limit: a loaded machine wakes late
}

TEST(CurlDishTransportTest, ReportsARefusedConnectionWithTheSystemsDescription) {
  std::uint16_t closedPort = 0;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor probe(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closedPort = probe.local_endpoint().port();
  }
  CurlDishTransport transport(loopback(closedPort));
  const auto outcome = sendOnce(transport, DishRequest::status, loopback(closedPort));
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->kind(), DishError::Kind::transport);
  EXPECT_FALSE(outcome.error->text().empty());
  EXPECT_THAT(outcome.error->text(), ::testing::Not(::testing::HasSubstr("timed out")))
      << "a refused connection fails at once, not by waiting out the time-out";
}

// One thread blocks in a read while the test cancels through its own shared pointer to the same
// transport.
TEST(CurlDishTransportTest, CancelAbandonsExchangesInFlight) {
  TestDishServer server([](const ReceivedRequest&) { return ServerReply::never(); });
  const auto endpoint = loopback(server.port());
  auto transport = std::make_shared<CurlDishTransport>(endpoint);
  StarlinkDish dish(transport, endpoint);

  // std::launch::async is required: a deferred task would start only at get(), and the wait below
  // for the request would never succeed. The task returns the elapsed time if it ended as
  // cancelled and -1 for any other ending. Its future is declared after the objects it refers to,
  // so on an early return it is destroyed first and waits for the thread.
  auto read = std::async(std::launch::async, [&] {
    const auto start = Clock::now();
    try {
      dish.readStatus();
    } catch (const DishCancelled&) {
      return secondsSince(start);
    } catch (...) {
    }
    return -1.0;
  });
  // Cancel only once the request has reached the server, so the exchange is in flight.
  const auto limit = Clock::now() + std::chrono::seconds(60);
  while (server.requests().empty() && Clock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_FALSE(server.requests().empty()) << "the request never reached the server";
  transport->cancel();
  const double seconds = read.get();
  // Ending as cancelled (not with the transport's time-out) is what shows the cancel.
  EXPECT_GE(seconds, 0.0) << "the read did not end as cancelled";

  // Later sends are unaffected.
  TestDishServer other([](const ReceivedRequest&) { return ServerReply::ok(statusReply("dish")); });
  CurlDishTransport fresh(loopback(other.port()));
  transport->cancel();  // with nothing in flight this does nothing
  EXPECT_TRUE(sendOnce(fresh, DishRequest::status, loopback(other.port())).body);
}

// Six threads use one StarlinkDish at once. Each must receive its own answer, and the request
// count shows that no two reads were merged into one.
TEST(CurlDishTransportTest, ConcurrentReadsShareOneTransport) {
  TestDishServer server([](const ReceivedRequest&) { return ServerReply::ok(statusReply("dish")); });
  const auto endpoint = loopback(server.port());
  StarlinkDish dish(std::make_shared<CurlDishTransport>(endpoint), endpoint);
  std::vector<std::future<std::string>> reads;
  for (int i = 0; i < 6; ++i)
    reads.push_back(std::async(std::launch::async, [&] { return dish.readStatus().id; }));
  for (auto& read : reads) EXPECT_EQ(read.get(), "dish");
  EXPECT_EQ(server.requests().size(), 6u);
}

}  // namespace
}  // namespace vantry
