// The readers of what names a destination: DNS answers, TLS ClientHellos (whole and in
// pieces) and QUIC v1 Initials, with the name table that keeps what they tell.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestHello.hpp"
#include "destinations/ClientHello.hpp"
#include "destinations/DestinationNames.hpp"
#include "destinations/DnsAnswers.hpp"
#include "destinations/QuicInitial.hpp"

namespace vantry {
namespace {

using Bytes = std::vector<std::uint8_t>;

// DNS messages put together as resolvers write them: the question's name spelled out at
// offset 12, later names compressed against it.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Bytes name(const std::vector<std::string>& labels, std::optional<std::uint16_t> pointer = std::nullopt) {
  Bytes bytes;
  for (const std::string& label : labels) {
    bytes.push_back(static_cast<std::uint8_t>(label.size()));
    bytes.insert(bytes.end(), label.begin(), label.end());
  }
  if (pointer) return bytes + Bytes{static_cast<std::uint8_t>(0xc0 | *pointer >> 8), static_cast<std::uint8_t>(*pointer)};
  return bytes + Bytes{0};
}
Bytes u16(std::uint16_t value) { return {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)}; }
Bytes header(std::uint16_t flags, std::uint16_t answers) {
  return u16(0x1234) + u16(flags) + u16(1) + u16(answers) + u16(0) + u16(0);
}
Bytes record(const Bytes& owner, std::uint16_t type, const Bytes& data) {
  return owner + u16(type) + u16(1) + Bytes{0, 0, 0x0e, 0x10} + u16(static_cast<std::uint16_t>(data.size())) + data;
}
constexpr std::uint16_t kAnswer = 0x8180;  // response, recursion desired and available, no error
const Bytes kQuestion = name({"www", "Video", "test"}) + u16(1) + u16(1);  // at 12; "video.test" at 16

TEST(DnsAnswers, GivesEveryAddressReachedFromTheQuestionTheQuestionsName) {
  struct Case {
    const char* what;
    Bytes message;
    std::vector<NamedAddress> expected;
  };
  // Offsets: the question's name at 12 (www.video.test), its end at 28 (type, class to 32).
  const Bytes cname = name({"edge", "cdn"}, 16);  // edge.cdn.video.test
  const std::vector<Case> cases = {
      {"one A record, owner compressed", header(kAnswer, 1) + kQuestion + record(name({}, 12), 1, {192, 0, 2, 7}),
       {{"192.0.2.7", "www.video.test"}}},
      {"A and AAAA", header(kAnswer, 2) + kQuestion + record(name({}, 12), 1, {192, 0, 2, 7}) +
                         record(name({}, 12), 28, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
       {{"192.0.2.7", "www.video.test"}, {"2001:db8::1", "www.video.test"}}},
      // www → edge.cdn.video.test (at 44, after the CNAME's fixed fields) → two addresses
      {"a CNAME chain", header(kAnswer, 3) + kQuestion + record(name({}, 12), 5, cname) +
                            record(name({}, 44), 1, {198, 51, 100, 1}) + record(name({}, 44), 1, {198, 51, 100, 2}),
       {{"198.51.100.1", "www.video.test"}, {"198.51.100.2", "www.video.test"}}},
      {"records in any order", header(kAnswer, 2) + kQuestion + record(name({"x"}, 16), 1, {203, 0, 113, 9}) +
                                   record(name({}, 12), 5, name({"x"}, 16)),
       {{"203.0.113.9", "www.video.test"}}},
      {"an address of an unrelated owner is not the question's",
       header(kAnswer, 1) + kQuestion + record(name({"other"}, 16), 1, {192, 0, 2, 8}), {}},
      {"a query", header(0x0100, 0) + kQuestion, {}},
      {"an error answer", header(0x8183, 1) + kQuestion + record(name({}, 12), 1, {192, 0, 2, 7}), {}},
      {"an A record of the wrong size", header(kAnswer, 1) + kQuestion + record(name({}, 12), 1, {192, 0, 2}), {}},
      {"a pointer forward", header(kAnswer, 1) + kQuestion + record(name({}, 40), 1, {192, 0, 2, 7}), {}},
      {"a pointer to itself", header(kAnswer, 1) + kQuestion + record(name({}, 32), 1, {192, 0, 2, 7}), {}},
      {"a truncated record", Bytes(header(kAnswer, 1) + kQuestion + name({}, 12) + u16(1)), {}},
      {"an empty message", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(DnsAnswers::parse(c.message), c.expected);
  }
}

TEST(DnsAnswers, NamesAreLowerCaseAndNeverCarryFieldSeparators) {
  // A name the usage stream could not carry is refused here, where the address is still
  // counted, rather than losing its destination line at the reader. Regression: quotes,
  // slashes and angle brackets passed here and the reader then dropped the line.
  for (const std::string label : {"a,b", "a%b", "a b", "a\nb", "a\"b", "a'b", "a/b", "a<b>", "a;b", "a\\b"}) {
    SCOPED_TRACE(label);
    const Bytes odd = name({label, "test"}) + u16(1) + u16(1);
    EXPECT_TRUE(DnsAnswers::parse(header(kAnswer, 1) + odd + record(name({}, 12), 1, {192, 0, 2, 1})).empty());
  }
  auto found = DnsAnswers::parse(header(kAnswer, 1) + kQuestion + record(name({}, 12), 1, {192, 0, 2, 1}));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].name, "www.video.test");
}

TEST(ClientHello, ReadsTheServerNameOfARealHelloWholeAndInAnyTwoPieces) {
  const Bytes records = testing::clientHelloRecords("Backup.Example.test");
  ASSERT_GT(records.size(), 100u);
  EXPECT_EQ(ClientHello::fromRecords(records), ClientHello::Scan(ClientHello::ServerName{"backup.example.test"}));
  // Cut anywhere, the first piece says "more" (or already names it, once past the
  // extension); the two joined name it.
  for (std::size_t cut = 1; cut < records.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    ClientHello::Scan first = ClientHello::fromRecords(std::span(records).first(cut));
    EXPECT_FALSE(std::holds_alternative<ClientHello::NoName>(first));
  }
}

TEST(ClientHello, TellsWhatIsNoHelloOrHasNoName) {
  Bytes records = testing::clientHelloRecords("a.test");
  Bytes notHandshake = records;
  notHandshake[0] = 23;  // application data
  Bytes badLength = records;
  badLength[4] = static_cast<std::uint8_t>(badLength[4] + 1);  // the record claims one byte more: still "more"
  Bytes serverHello = records;
  serverHello[5] = 2;
  struct Case {
    const char* what;
    Bytes bytes;
    ClientHello::Scan expected;
  };
  const std::vector<Case> cases = {
      {"nothing yet", {}, ClientHello::NeedMore{}},
      {"plain HTTP", {'G', 'E', 'T', ' ', '/'}, ClientHello::NoName{}},
      {"application data", notHandshake, ClientHello::NoName{}},
      {"a ServerHello", serverHello, ClientHello::NoName{}},
      {"a record header alone", Bytes(records.begin(), records.begin() + 5), ClientHello::NeedMore{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ClientHello::fromRecords(c.bytes), c.expected);
  }
}

TEST(QuicInitial, ReadsTheHelloOfInitialsSealedWithTheExampleKeys) {
  const Bytes hello = testing::clientHelloMessage("Stream.Example.test");
  const Bytes packet = testing::sealedInitial(testing::cryptoFrame(0, hello, 1100), 2);
  auto initial = QuicInitial::read(packet);
  ASSERT_TRUE(initial);
  EXPECT_EQ(initial->connectionID, testing::kExampleConnectionID);
  ASSERT_EQ(initial->crypto.size(), 1u);
  EXPECT_EQ(initial->crypto[0].bytes, hello);

  QuicHello joiner;
  EXPECT_EQ(joiner.add(packet), ClientHello::Scan(ClientHello::ServerName{"stream.example.test"}));
}

TEST(QuicInitial, JoinsAHelloSplitOverTwoDatagramsInEitherOrder) {
  const Bytes hello = testing::clientHelloMessage("split.example.test");
  const std::size_t half = 60;  // within the cipher suites, before any extension
  const Bytes first = testing::sealedInitial(testing::cryptoFrame(0, Bytes(hello.begin(), hello.begin() + half)), 0);
  const Bytes second = testing::sealedInitial(testing::cryptoFrame(half, Bytes(hello.begin() + half, hello.end())), 1);
  for (bool reversed : {false, true}) {
    SCOPED_TRACE(reversed ? "second first" : "in order");
    QuicHello joiner;
    EXPECT_EQ(joiner.add(reversed ? second : first), ClientHello::Scan(ClientHello::NeedMore{}));
    EXPECT_EQ(joiner.add(reversed ? first : second), ClientHello::Scan(ClientHello::ServerName{"split.example.test"}));
  }
}

TEST(QuicInitial, RefusesWhatDoesNotOpen) {
  Bytes packet = testing::sealedInitial(testing::cryptoFrame(0, testing::clientHelloMessage("x.test"), 1100), 0);
  Bytes tampered = packet;
  tampered[tampered.size() - 20] ^= 1;
  Bytes version2 = packet;
  version2[4] = 2;
  for (const Bytes& bytes : {tampered, version2, Bytes(packet.begin(), packet.begin() + 30), Bytes{0x40, 1, 2}}) {
    EXPECT_FALSE(QuicInitial::read(bytes));
  }
}

TEST(DestinationNames, KeepsTheLatestNameAndEveryNameOfTheLastCapacity) {
  DestinationNames names(2);
  names.learn("192.0.2.1", "a.test");
  names.learn("192.0.2.1", "b.test");
  EXPECT_EQ(names.nameOf("192.0.2.1"), "b.test");
  names.learn("192.0.2.2", "c.test");
  names.learn("192.0.2.3", "d.test");  // the newer generation was full: it became the older
  EXPECT_EQ(names.nameOf("192.0.2.1"), "b.test");
  EXPECT_EQ(names.nameOf("192.0.2.3"), "d.test");
  names.learn("192.0.2.4", "e.test");
  names.learn("192.0.2.5", "f.test");  // and again: the first two are gone
  EXPECT_EQ(names.nameOf("192.0.2.1"), std::nullopt);
  EXPECT_EQ(names.nameOf("192.0.2.4"), "e.test");
  EXPECT_EQ(names.nameOf("192.0.2.9"), std::nullopt);
}

}  // namespace
}  // namespace vantry
