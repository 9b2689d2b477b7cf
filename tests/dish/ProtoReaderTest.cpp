/*
 * Runs hand-written wire bytes through the Protocol Buffers reader and compares the decoded fields
 * or the error raised. The first tests cover the flat decoder, which either returns the whole list
 * or throws. The later ones decode a list first and then pass it to the pick functions, which
 * search by number and kind and report absence with an empty optional. Picking a nested message
 * runs the decoder again on the inner bytes, so that step can throw as well.
 */
#include "dish/ProtoReader.hpp"

#include <cmath>
#include <limits>
#include <variant>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dish/Printers.hpp"

namespace vantry {
namespace {

using ::testing::ElementsAre;

using Outcome = std::variant<std::vector<ProtoField>, ProtoError>;

// Turns a thrown error into an ordinary value, so one table can list successes and failures side
// by side. Other exception types are not caught and fail the test.
Outcome decode(const ProtoBytes& bytes) {
  try {
    return ProtoReader::fields(bytes);
  } catch (const ProtoError& error) {
    return error;
  }
}

// Makes a run of equal bytes with an optional ending, mainly for long varints.
ProtoBytes repeated(std::uint8_t byte, std::size_t count, ProtoBytes tail = {}) {
  ProtoBytes bytes(count, byte);
  bytes.insert(bytes.end(), tail.begin(), tail.end());
  return bytes;
}

// Takes the head by value because it is extended and returned; the caller's copy stays unchanged.
ProtoBytes prefixed(ProtoBytes head, const ProtoBytes& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// The expected outcome is either the full field list or the exact error.
struct DecodeCase {
  const char* name;
  ProtoBytes input;
  Outcome expected;
};

TEST(ProtoReaderTest, DecodesEveryWireTypeAndRefusesMalformedInput) {
  // A tag byte is the field number times 8 plus the wire type, so 0x08 is field 1 as varint and
  // 0x12 is field 2 as bytes. Varint 96 01 is 22 + 1 * 128 = 150. Nine varint bytes supply 63
  // bits, so a tenth has room for one more: 0x7F there contributes bit 63 alone, and an eleventh
  // byte is an error. The huge length is 2^64-1, which must be refused without the end position
  // wrapping round to a small number.
  const std::vector<DecodeCase> cases = {
      {"empty input", {}, std::vector<ProtoField>{}},
      {"varint 150", {0x08, 0x96, 0x01}, std::vector<ProtoField>{{1, ProtoValue::varint(150)}}},
      {"fixed32 1.0", {0x0D, 0x00, 0x00, 0x80, 0x3F},
       std::vector<ProtoField>{{1, ProtoValue::fixed32(0x3F800000)}}},
      {"fixed64 little-endian", {0x11, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08},
       std::vector<ProtoField>{{2, ProtoValue::fixed64(0x0807060504030201ULL)}}},
      {"bytes ABC", {0x12, 0x03, 0x41, 0x42, 0x43},
       std::vector<ProtoField>{{2, ProtoValue::bytes({0x41, 0x42, 0x43})}}},
      {"empty bytes", {0x12, 0x00}, std::vector<ProtoField>{{2, ProtoValue::bytes({})}}},
      {"field number 0 is accepted", {0x00, 0x07}, std::vector<ProtoField>{{0, ProtoValue::varint(7)}}},
      {"two-byte tag 1004", {0xE2, 0x3E, 0x00}, std::vector<ProtoField>{{1004, ProtoValue::bytes({})}}},
      {"repeated numbers stay separate", {0x08, 0x01, 0x08, 0x02},
       std::vector<ProtoField>{{1, ProtoValue::varint(1)}, {1, ProtoValue::varint(2)}}},
      {"nine FF then 01 is 2^64-1", prefixed({0x08}, repeated(0xFF, 9, {0x01})),
       std::vector<ProtoField>{{1, ProtoValue::varint(std::numeric_limits<std::uint64_t>::max())}}},
      {"tenth byte keeps only bit 63", prefixed({0x08}, repeated(0x80, 9, {0x7F})),
       std::vector<ProtoField>{{1, ProtoValue::varint(1ULL << 63)}}},
      {"ten FF then 01 is too long", prefixed({0x08}, repeated(0xFF, 10, {0x01})), ProtoError::varintTooLong()},
      {"overlong tag", repeated(0x80, 10, {0x00}), ProtoError::varintTooLong()},
      {"bytes longer than input", {0x12, 0x05, 0x41}, ProtoError::truncated()},
      {"length one byte past the end", {0x12, 0x04, 0x41, 0x42, 0x43}, ProtoError::truncated()},
      {"length one byte past the end after a field", {0x08, 0x01, 0x12, 0x02, 0x41}, ProtoError::truncated()},
      {"length ending exactly at the end after a field", {0x08, 0x01, 0x12, 0x01, 0x41},
       std::vector<ProtoField>{{1, ProtoValue::varint(1)}, {2, ProtoValue::bytes({0x41})}}},
      {"huge length", prefixed({0x12}, repeated(0xFF, 9, {0x01})), ProtoError::truncated()},
      {"varint cut short", {0x08, 0x96}, ProtoError::truncated()},
      {"tag cut short", {0x80}, ProtoError::truncated()},
      {"fixed32 cut short", {0x0D, 0x00, 0x00, 0x80}, ProtoError::truncated()},
      {"fixed64 cut short", {0x09, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}, ProtoError::truncated()},
      {"start group", {0x0B}, ProtoError::unsupportedWireType(3)},
      {"end group", {0x0C}, ProtoError::unsupportedWireType(4)},
      {"wire type 6", {0x0E}, ProtoError::unsupportedWireType(6)},
      {"wire type 7", {0x0F}, ProtoError::unsupportedWireType(7)},
      {"failure after a good field leaves no partial list", {0x08, 0x01, 0x0B}, ProtoError::unsupportedWireType(3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing the whole variant also catches a wrong kind of error, not just a missing one.
    EXPECT_EQ(decode(c.input), c.expected);
  }
}

TEST(ProtoReaderTest, ErrorsDescribeThemselves) {
  EXPECT_STREQ(ProtoError::unsupportedWireType(3).what(), "unsupportedWireType(3)");
  EXPECT_STREQ(ProtoError::truncated().what(), "truncated");
  // The wire type is part of the error's identity, so the decode table can tell group and reserved
  // types apart.
  EXPECT_NE(ProtoError::unsupportedWireType(3), ProtoError::unsupportedWireType(4));
}

std::vector<ProtoField> fieldsOf(const ProtoBytes& bytes) { return ProtoReader::fields(bytes); }

TEST(ProtoReaderTest, PicksTakeTheFirstFieldOfTheRightKind) {
  // Field 1: fixed64 then varint 9 then varint 10; field 2: varint then bytes "hi";
  // field 3: fixed32 2.5 then fixed32 1.0.
  const auto fields = fieldsOf({0x09, 1, 0, 0, 0, 0, 0, 0, 0, 0x08, 0x09, 0x08, 0x0A,
                                0x10, 0x05, 0x12, 0x02, 'h', 'i',
                                0x1D, 0x00, 0x00, 0x20, 0x40, 0x1D, 0x00, 0x00, 0x80, 0x3F});
  // The fixed64 that comes first under number 1 is passed over, and of the two varints the earlier
  // one wins.
  EXPECT_EQ(ProtoReader::uint64(fields, 1), 9u);
  EXPECT_EQ(ProtoReader::string(fields, 2), "hi");
  EXPECT_EQ(ProtoReader::float32(fields, 3), 2.5f);
  // Field 3 exists but holds fixed32 values; a wrong kind counts as absent and is neither
  // converted nor raised as an error.
  EXPECT_EQ(ProtoReader::uint64(fields, 3), std::nullopt);
  EXPECT_EQ(ProtoReader::string(fields, 1), std::nullopt);
  EXPECT_EQ(ProtoReader::float32(fields, 4), std::nullopt);
  EXPECT_EQ(ProtoReader::message(fields, 9), std::nullopt);

  // uint64 of a number whose only field is fixed64 is absent.
  EXPECT_EQ(ProtoReader::uint64(fieldsOf({0x09, 1, 0, 0, 0, 0, 0, 0, 0}), 1), std::nullopt);
}

TEST(ProtoReaderTest, StringIsAbsentWhenTheFirstBytesAreNotUTF8) {
  // The first field 1 is invalid UTF-8 (a lone continuation byte); the second is valid
  // but is not tried.
  const auto fields = fieldsOf({0x0A, 0x01, 0x80, 0x0A, 0x01, 'a'});
  // The kind decides which field is picked and the text is validated afterwards, so a bad first
  // value does not fall back to the next one.
  EXPECT_EQ(ProtoReader::string(fields, 1), std::nullopt);

  // ED A0 80 would be U+D800, half of a surrogate pair. C0 AF spells "/" (0x2F) in two bytes where
  // one is enough. E2 82 lacks its third byte, and F4 90 80 80 would be U+110000, one past the
  // last code point.
  const std::vector<std::pair<const char*, ProtoBytes>> invalid = {
      {"surrogate", {0xED, 0xA0, 0x80}},
      {"overlong slash", {0xC0, 0xAF}},
      {"truncated sequence", {0xE2, 0x82}},
      {"beyond U+10FFFF", {0xF4, 0x90, 0x80, 0x80}},
  };
  for (const auto& [name, bytes] : invalid) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ProtoReader::string({{1, ProtoValue::bytes(bytes)}}, 1), std::nullopt);
  }
  // The complete form of the truncated sequence above, U+20AC, is accepted, so multi-byte text as
  // such is not refused.
  EXPECT_EQ(ProtoReader::string({{1, ProtoValue::bytes({0xE2, 0x82, 0xAC})}}, 1), "\xE2\x82\xAC");
}

TEST(ProtoReaderTest, MessageDecodesNestedBytesAndRaisesWhenTheyAreMalformed) {
  // Field 1 is a varint, field 2 holds the bytes 08 2A (field 1 = 42) and field 3 holds the lone
  // byte 0B, a start-group tag. The outer decode succeeds because nested bytes are not looked into
  // until a message is asked for.
  const auto fields = fieldsOf({0x08, 0x01, 0x12, 0x02, 0x08, 0x2A, 0x1A, 0x01, 0x0B});
  EXPECT_THAT(ProtoReader::message(fields, 2).value(), ElementsAre(ProtoField{1, ProtoValue::varint(42)}));
  // The varint field 1 is passed over; there is no bytes field 1.
  EXPECT_EQ(ProtoReader::message(fields, 1), std::nullopt);
  // Present but malformed raises an error, while a missing message gives an empty optional;
  // callers can tell the two apart.
  EXPECT_THROW(ProtoReader::message(fields, 3), ProtoError);
}

TEST(ProtoReaderTest, Float32sJoinsPackedAndSingleValues) {
  // Field 1: packed 8 bytes (1.0, 2.0), a fixed32 (-3.0), packed 6 bytes (ignored), a
  // varint (ignored), an empty packed field (ignored).
  const auto fields = fieldsOf({0x0A, 0x08, 0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0x40,
                                0x0D, 0x00, 0x00, 0x40, 0xC0,
                                0x0A, 0x06, 1, 2, 3, 4, 5, 6,
                                0x08, 0x05,
                                0x0A, 0x00});
  // Values come out in wire order across packed and single fields. The six-byte payload is dropped
  // whole because 6 is not a multiple of 4; its first four bytes are not used either.
  EXPECT_THAT(ProtoReader::float32s(fields, 1), ElementsAre(1.0f, 2.0f, -3.0f));
  EXPECT_TRUE(ProtoReader::float32s(fields, 2).empty());

  // The bytes form 0x7FC00000, a quiet NaN. The reader passes it on unchanged, so replacing
  // unusable samples is left to its callers.
  const auto nan = ProtoReader::float32s(fieldsOf({0x0D, 0x00, 0x00, 0xC0, 0x7F}), 1);
  // Stops the test here if the list is empty, before the element is read.
  ASSERT_EQ(nan.size(), 1u);
  // NaN never equals itself, so an ordinary equality check could not pass.
  EXPECT_TRUE(std::isnan(nan[0]));
}

}  // namespace
}  // namespace vantry
