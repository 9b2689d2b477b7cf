/*
 * Exercises the dish reader end to end without a network. A fake transport hands back reply bytes
 * made by the message builder, the reader strips the gRPC-web framing, decodes the message and
 * picks out status or history, and the tests compare the result. Most failure cases call the
 * static decode functions directly, since they need no transport. Errors are expected to say which
 * stage failed: framing, a missing field, the history rings or the transport itself.
 */
#include "dish/StarlinkDish.hpp"

#include <cmath>
#include <limits>
#include <memory>
#include <variant>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dish/DisabledDish.hpp"
#include "dish/DishRequest.hpp"
#include "dish/Printers.hpp"
#include "dish/ProtoBuilder.hpp"

namespace vantry {
namespace {

using testing::frame;
using testing::historyReply;
using testing::joined;
using testing::Proto;
using testing::statusReply;
using testing::trailers;

// Answers every send with a canned reply and remembers what was sent.
class FakeTransport final : public DishTransport {
 public:
  explicit FakeTransport(ProtoBytes reply) : reply_(std::move(reply)) {}
  ProtoBytes send(const DishHTTPRequest& request) override {
    // Recorded before the reply goes back, so a test can check the request even when decoding the
    // reply fails.
    sent.push_back(request);
    return reply_;
  }
  // Public so that tests can count and inspect the requests through the shared pointer they keep.
  std::vector<DishHTTPRequest> sent;

 private:
  ProtoBytes reply_;
};

// Throws on every send, so whatever error a read reports must have come from the transport.
class FailingTransport final : public DishTransport {
 public:
  ProtoBytes send(const DishHTTPRequest&) override { throw DishError::transport("HTTP 500"); }
};

// Runs the call and returns the dish error it threw, or monostate when it finished normally.
// Another exception type is not caught and fails the test, so it cannot pass for a dish error.
template <typename Read>
std::variant<std::monostate, DishError> failureOf(Read read) {
  try {
    read();
  } catch (const DishError& error) {
    return error;
  }
  return std::monostate{};
}

TEST(DishRequestTest, BodiesAreSingleDataFramesAskingForStatusOrHistory) {
  // Flag 0, then a big-endian length of 3, then the message: E2 3E is the tag of field 1004 with
  // wire type 2, and 00 is its zero length. An empty nested message is enough to name the request.
  EXPECT_EQ(DishRequest(DishRequest::status).body(), (ProtoBytes{0x00, 0x00, 0x00, 0x00, 0x03, 0xE2, 0x3E, 0x00}));
  // The tag is 1007 * 8 + 2 = 8058, which encodes as FA 3E.
  EXPECT_EQ(DishRequest(DishRequest::history).body(), (ProtoBytes{0x00, 0x00, 0x00, 0x00, 0x03, 0xFA, 0x3E, 0x00}));
  EXPECT_EQ(DishRequest::allCases()[0], DishRequest::status);
  EXPECT_EQ(DishRequest::allCases()[1], DishRequest::history);

  // The request bodies are what the reader itself decodes as an empty field 1004 / 1007.
  const auto status = StarlinkDish::replyMessage(DishRequest(DishRequest::status).body());
  EXPECT_EQ(status, (std::vector<ProtoField>{{1004, ProtoValue::bytes({})}}));
}

TEST(DishRequestTest, URLRequestCarriesTheGrpcWebHeadersAndAThreeSecondTimeout) {
  // With no argument the URL uses the standard endpoint; the request below is built for another
  // one and must follow it.
  EXPECT_EQ(DishRequest::url(), "http://192.168.100.1:9201/SpaceX.API.Device.Device/Handle");
  const auto request = DishRequest(DishRequest::history).urlRequest(DishEndpoint{"127.0.0.1", 8080});
  EXPECT_EQ(request.url, "http://127.0.0.1:8080/SpaceX.API.Device.Device/Handle");
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.timeoutSeconds, 3);
  EXPECT_EQ(request.cachePolicy, DishHTTPRequest::CachePolicy::ignoreLocalCacheData);
  // Header order carries no meaning, but an additional header would fail this check.
  EXPECT_THAT(request.headers, ::testing::UnorderedElementsAre(
                                   std::pair<std::string, std::string>{"content-type", "application/grpc-web+proto"},
                                   std::pair<std::string, std::string>{"x-grpc-web", "1"}));
  EXPECT_EQ(request.body, DishRequest(DishRequest::history).body());
  // The brackets an IPv6 host needs in a URL are added here; the endpoint itself holds the bare
  // address.
  EXPECT_EQ(DishEndpoint({"::1", 9201}).handleURL(), "http://[::1]:9201/SpaceX.API.Device.Device/Handle");
}

TEST(DishErrorTest, PlainDescriptionsNameTheCaseAndQuoteTheText) {
  // The text is compared by content because what() returns a C string.
  EXPECT_STREQ(DishError::missingField("id").what(), "missingField(\"id\")");
  EXPECT_STREQ(DishError::transport("HTTP 302").what(), "transport(\"HTTP 302\")");
  EXPECT_STREQ(DishError::badFrame().what(), "badFrame");
  EXPECT_STREQ(DishError::noMessage().what(), "noMessage");
  EXPECT_STREQ(DishError::badHistory().what(), "badHistory");
  EXPECT_STREQ(DishError::disabled().what(), "disabled");
  EXPECT_EQ(DishError::transport("a"), DishError::transport("a"));
  // Equal text is not enough for equality; the kind of error counts too.
  EXPECT_NE(DishError::transport("a"), DishError::missingField("a"));
}

TEST(StarlinkDishTest, FindsTheMessageFrameOrFailsOnBadFraming) {
  Proto message;
  message.varint(1, 7);
  const auto data = frame(0x00, message.data());
  struct Case {
    const char* name;
    ProtoBytes reply;
    // Empty means the reply must decode to the message built above.
    std::optional<DishError> failure;
  };
  // A frame header takes five bytes, so four are too few, while an empty reply is well framed but
  // holds no message. One case announces 9 bytes and supplies 2. Another announces 2^32-1, where
  // adding the header size in 32 bits would wrap round to a small number. Bytes left after a
  // trailers frame must form a frame of their own, and an inner decoding error is reported as a
  // bad frame.
  const std::vector<Case> cases = {
      {"data frame alone", data, std::nullopt},
      {"trailers first, then data", joined({trailers(), data}), std::nullopt},
      {"data then trailers", joined({data, trailers()}), std::nullopt},
      {"only trailers", trailers(), DishError::noMessage()},
      {"empty reply", {}, DishError::noMessage()},
      {"four bytes", {0x00, 0x00, 0x00, 0x00}, DishError::badFrame()},
      {"compressed data frame", frame(0x01, message.data()), DishError::badFrame()},
      {"length beyond the reply", {0x00, 0x00, 0x00, 0x00, 0x09, 0x08, 0x07}, DishError::badFrame()},
      {"length near 2^32", {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x08}, DishError::badFrame()},
      {"trailers then a torn header", joined({trailers(), {0x00, 0x00}}), DishError::badFrame()},
      {"message that does not decode", frame(0x00, {0x0B}), DishError::badFrame()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<DishError> failure;
    try {
      // When the call throws, this comparison is never made and the handler records the error.
      // When it returns, the error stays empty, so a case that should have failed is caught by the
      // check after the handler.
      EXPECT_EQ(StarlinkDish::replyMessage(c.reply), (std::vector<ProtoField>{{1, ProtoValue::varint(7)}}));
    } catch (const DishError& error) {
      failure = error;
    }
    EXPECT_EQ(failure, c.failure);
  }
}

TEST(StarlinkDishTest, ReadStatusPicksIdVersionsAndThroughput) {
  Proto rates;
  // The negative uplink rate is there to be replaced by zero, as the expected status below shows.
  rates.fixed32(1007, 1.5e6f).fixed32(1008, -5.0f);
  // The test keeps its own shared pointer so it can look at the recorded requests after the dish
  // has used the transport.
  auto transport = std::make_shared<FakeTransport>(statusReply("ut01000000-00000000-0012ab34", rates));
  StarlinkDish dish(transport, DishEndpoint{"127.0.0.1", 1234});

  const DishStatus status = dish.readStatus();
  EXPECT_EQ(status, (DishStatus{"ut01000000-00000000-0012ab34", "rev4_prod1", "2025.01.01.mr1", 1.5e6f, 0.0f}));
  // Exactly one request per read; the assertion also guards the element access that follows.
  ASSERT_EQ(transport->sent.size(), 1u);
  EXPECT_EQ(transport->sent[0], DishRequest(DishRequest::status).urlRequest(DishEndpoint{"127.0.0.1", 1234}));

  // Without the throughput fields both stay absent.
  const auto bare = StarlinkDish::decodeStatus(statusReply("dish"));
  EXPECT_EQ(bare.downlinkBps, std::nullopt);
  EXPECT_EQ(bare.uplinkBps, std::nullopt);

  Proto odd;
  // Unusable rates that are present become zero, unlike missing ones, which stay absent.
  odd.fixed32(1007, std::numeric_limits<float>::quiet_NaN()).fixed32(1008, std::numeric_limits<float>::infinity());
  const auto sanitized = StarlinkDish::decodeStatus(statusReply("dish", odd));
  EXPECT_EQ(sanitized.downlinkBps, 0.0f);
  EXPECT_EQ(sanitized.uplinkBps, 0.0f);
}

TEST(StarlinkDishTest, ReadStatusRefusesUnusableIdentifiers) {
  struct Case {
    const char* name;
    std::string id;
    bool accepted;
  };
  // The limit of 64 counts characters as a reader sees them: "e" plus a combining accent is one
  // character but two scalars and three bytes, so 64 of them pass with 192 bytes. Control and
  // invisible format characters are refused wherever they stand. The byte-order mark literal is
  // split in two because "d" is a hex digit and would otherwise be read as part of the escape
  // before it.
  const std::vector<Case> cases = {
      {"64 characters", std::string(64, 'a'), true},
      {"65 characters", std::string(65, 'a'), false},
      {"64 accented characters in 128 scalars", [] {
         std::string s;
         for (int i = 0; i < 64; ++i) s += "e\xCC\x81";  // e + combining acute
         return s;
       }(), true},
      {"empty", "", false},
      {"line break", "dish\nid", false},
      {"tab", "dish\tid", false},
      {"zero-width space, a format character", "dish\xE2\x80\x8Bid", false},
      {"right-to-left mark", "dish\xE2\x80\x8Fid", false},
      {"byte-order mark", "\xEF\xBB\xBF" "dish", false},
      {"not UTF-8", "dish\xFF", false},
      {"non-ASCII letters", "d\xC3\xAE" "sh", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = statusReply(c.id);
    auto failure = failureOf([&] { StarlinkDish::decodeStatus(reply); });
    if (c.accepted) {
      EXPECT_TRUE(std::holds_alternative<std::monostate>(failure));
    } else {
      // An unusable identifier gives the same error as a missing one, so callers handle a single
      // case.
      EXPECT_EQ(failure, (std::variant<std::monostate, DishError>{DishError::missingField("id")}));
    }
  }
}

TEST(StarlinkDishTest, ReadStatusNamesTheMissingPart) {
  // A well-formed message that lacks field 2004.
  const auto noStatus = joined({frame(0x00, Proto().varint(1, 1).data())});
  // The status is present and has a rate but no device info, which is reported as a missing
  // identifier, not as a missing status.
  Proto statusWithoutInfo;
  statusWithoutInfo.fixed32(1007, 1.0f);
  const auto noInfo = frame(0x00, Proto().message(2004, statusWithoutInfo).data());
  const auto infoWithoutID = frame(0x00, Proto().message(2004, Proto().message(1, Proto().string(2, "hw"))).data());
  // 0x0B is a start-group tag, which the reader does not support. The outer frame is fine, so the
  // error comes from decoding the nested status.
  const auto brokenStatus = frame(0x00, Proto().bytes(2004, {0x0B}).data());
  // The tag 0x12 is followed by a length of 9 and then nothing, so the device info is cut short
  // one level deeper.
  const auto brokenInfo = frame(0x00, Proto().message(2004, Proto().bytes(1, {0x12, 0x09})).data());

  // Absent parts are named, while parts that are present but do not decode are reported as a bad
  // frame.
  const std::vector<std::pair<ProtoBytes, DishError>> cases = {
      {noStatus, DishError::missingField("status")},
      {noInfo, DishError::missingField("id")},
      {infoWithoutID, DishError::missingField("id")},
      {brokenStatus, DishError::badFrame()},
      {brokenInfo, DishError::badFrame()},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(failureOf([&] { StarlinkDish::decodeStatus(cases[i].first); }),
              (std::variant<std::monostate, DishError>{cases[i].second}));
  }
}

TEST(StarlinkDishTest, ReadHistoryTakesBothRingsAndZeroesBadSamples) {
  // The rings need 900 entries each to be accepted. Three samples are then spoiled in different
  // ways: negative, NaN and negative infinity.
  std::vector<float> down(900, 8e6f);
  std::vector<float> up(900, 1e5f);
  down[3] = -1;
  down[4] = std::numeric_limits<float>::quiet_NaN();
  up[5] = -std::numeric_limits<float>::infinity();
  auto transport = std::make_shared<FakeTransport>(historyReply(123456, down, up));
  // Without a second argument the dish uses its default endpoint.
  StarlinkDish dish(transport);

  const DishHistory history = dish.readHistory();
  EXPECT_EQ(history.current, 123456u);
  // The sizes are asserted first because the checks below index into the rings.
  ASSERT_EQ(history.downlinkBps.size(), 900u);
  ASSERT_EQ(history.uplinkBps.size(), 900u);
  EXPECT_EQ(history.downlinkBps[0], 8e6f);
  // Bad samples are set to zero in place and not removed. Dropping them would shift later samples
  // to other positions and change the ring length.
  EXPECT_EQ(history.downlinkBps[3], 0.0f);
  EXPECT_EQ(history.downlinkBps[4], 0.0f);
  EXPECT_EQ(history.uplinkBps[5], 0.0f);
  EXPECT_EQ(history.uplinkBps[6], 1e5f);
  // Uses at(), so a read that sent nothing raises an exception instead of reading past the end.
  EXPECT_EQ(transport->sent.at(0).body, DishRequest(DishRequest::history).body());
}

TEST(StarlinkDishTest, ReadHistoryAcceptsSingleFloatsAlongsidePackedOnes) {
  Proto history;
  // 899 packed values plus one single fixed32 under the same number make the required 900.
  history.varint(1, 900).packed(1003, std::vector<float>(899, 1.0f)).fixed32(1003, 2.0f);
  history.packed(1004, std::vector<float>(900, 0.0f));
  const auto decoded = StarlinkDish::decodeHistory(frame(0x00, Proto().message(2006, history).data()));
  // The single float was written last, so it must also be the last sample.
  EXPECT_EQ(decoded.downlinkBps.back(), 2.0f);
}

TEST(StarlinkDishTest, ReadHistoryRefusesIncompleteReplies) {
  const std::vector<float> full(900, 1.0f);
  // Both rings are complete here, so the missing counter is the one reason left to refuse the
  // reply.
  Proto noCurrent;
  noCurrent.packed(1003, full).packed(1004, full);
  // Rings of 899, 901 or 0 samples are refused; there is no padding or trimming. A history sent as
  // a varint counts as missing because its wire type is wrong, while the byte FF is a varint cut
  // short and makes a bad frame. A reply with trailers alone reports that there is no message,
  // whatever status the trailers carry.
  const std::vector<std::pair<ProtoBytes, DishError>> cases = {
      {historyReply(1, std::vector<float>(899, 1.0f), full), DishError::badHistory()},
      {historyReply(1, full, std::vector<float>(901, 1.0f)), DishError::badHistory()},
      {historyReply(1, {}, {}), DishError::badHistory()},
      {frame(0x00, Proto().message(2006, noCurrent).data()), DishError::missingField("current")},
      {frame(0x00, Proto().varint(2006, 5).data()), DishError::missingField("history")},
      {frame(0x00, Proto().bytes(2006, {0xFF}).data()), DishError::badFrame()},
      {trailers("grpc-status: 14\r\n"), DishError::noMessage()},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(failureOf([&] { StarlinkDish::decodeHistory(cases[i].first); }),
              (std::variant<std::monostate, DishError>{cases[i].second}));
  }
}

// The same error must come out of both reads, with its text intact and not wrapped in a decoding
// error.
TEST(StarlinkDishTest, TransportFailuresPassThroughUnchanged) {
  StarlinkDish dish(std::make_shared<FailingTransport>());
  EXPECT_EQ(failureOf([&] { dish.readStatus(); }),
            (std::variant<std::monostate, DishError>{DishError::transport("HTTP 500")}));
  EXPECT_EQ(failureOf([&] { dish.readHistory(); }),
            (std::variant<std::monostate, DishError>{DishError::transport("HTTP 500")}));
}

// This dish is built without a transport, and both reads report the disabled error.
TEST(DisabledDishTest, BothReadsFailAtOnce) {
  DisabledDish dish;
  EXPECT_EQ(failureOf([&] { dish.readStatus(); }), (std::variant<std::monostate, DishError>{DishError::disabled()}));
  EXPECT_EQ(failureOf([&] { dish.readHistory(); }), (std::variant<std::monostate, DishError>{DishError::disabled()}));
}

}  // namespace
}  // namespace vantry
