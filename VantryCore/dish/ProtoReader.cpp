/*
 * Decodes protobuf wire format into a flat list of numbered fields, without a schema.
 * ProtoReader::fields walks the bytes with a Cursor and throws ProtoError on malformed input. The
 * lookup functions then search that list by number and wire type, answering absent when nothing
 * fits. Nested messages stay as bytes until message() decodes them, one level at a time.
 */
#include "dish/ProtoReader.hpp"

#include <bit>
#include <cstring>

#include <utf8proc.h>

namespace vantry {

// The accessors return a pointer into this value, or null when it holds another wire type; the
// pointer lasts only as long as the value is alive and unchanged.
const std::uint64_t* ProtoValue::asVarint() const {
  auto* v = std::get_if<Varint>(&value);
  return v ? &v->value : nullptr;
}
const std::uint64_t* ProtoValue::asFixed64() const {
  auto* v = std::get_if<Fixed64>(&value);
  return v ? &v->value : nullptr;
}
const ProtoBytes* ProtoValue::asBytes() const {
  auto* v = std::get_if<Bytes>(&value);
  return v ? &v->value : nullptr;
}
const std::uint32_t* ProtoValue::asFixed32() const {
  auto* v = std::get_if<Fixed32>(&value);
  return v ? &v->value : nullptr;
}

ProtoError ProtoError::unsupportedWireType(std::int64_t wireType) {
  return ProtoError(Kind::unsupportedWireType, wireType,
                    "unsupportedWireType(" + std::to_string(wireType) + ")");
}
ProtoError ProtoError::truncated() { return ProtoError(Kind::truncated, 0, "truncated"); }
ProtoError ProtoError::varintTooLong() { return ProtoError(Kind::varintTooLong, 0, "varintTooLong"); }

namespace {

// Reads forward through bytes it does not own. Each read checks what is left before advancing, so
// position_ never passes the end.
class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  bool atEnd() const { return position_ == bytes_.size(); }
  std::size_t remaining() const { return bytes_.size() - position_; }

  // Each byte adds seven bits, lowest first, and a set high bit means more follow. E2 3E gives
  // 0x62 + (0x3E << 7) = 8034, which as a tag is field 1004 (8034 >> 3) with wire type 2 (8034 &
  // 7).
  std::uint64_t varint() {
    std::uint64_t result = 0;
    for (int k = 0; k < 10; ++k) {
      if (atEnd()) throw ProtoError::truncated();
      const std::uint8_t byte = bytes_[position_++];
      if (k == 9) {
        // The tenth byte may only carry bit 63; its other payload bits are dropped.
        if (byte & 0x80) throw ProtoError::varintTooLong();
        return result | (static_cast<std::uint64_t>(byte & 1) << 63);
      }
      result |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * k);
      if (!(byte & 0x80)) return result;
    }
    return result;  // not reached
  }

  // Assembles the value byte by byte, so the result does not depend on the machine's byte order.
  template <typename Unsigned>
  Unsigned littleEndian() {
    if (remaining() < sizeof(Unsigned)) throw ProtoError::truncated();
    Unsigned value = 0;
    for (std::size_t i = 0; i < sizeof(Unsigned); ++i)
      value |= static_cast<Unsigned>(bytes_[position_ + i]) << (8 * i);
    position_ += sizeof(Unsigned);
    return value;
  }

  ProtoBytes lengthDelimited() {
    const std::uint64_t length = varint();
    // Compared with what is left rather than added to position_, so a huge length cannot wrap
    // around. It also comes before the copy, so no memory is allocated for bytes that are not
    // there.
    if (length > remaining()) throw ProtoError::truncated();
    const auto begin = bytes_.begin() + static_cast<std::ptrdiff_t>(position_);
    ProtoBytes copy(begin, begin + static_cast<std::ptrdiff_t>(length));
    position_ += static_cast<std::size_t>(length);
    return copy;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t position_ = 0;
};

float floatFromBits(std::uint32_t bits) { return std::bit_cast<float>(bits); }

// The caller must guarantee four readable bytes. 00 00 80 3F gives 0x3F800000, which floatFromBits
// turns into 1.0.
std::uint32_t littleEndian32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Steps one code point at a time; utf8proc reports a bad sequence as a negative count. Empty input
// is valid.
bool isValidUTF8(const ProtoBytes& bytes) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(bytes.data());
  utf8proc_ssize_t remaining = static_cast<utf8proc_ssize_t>(bytes.size());
  while (remaining > 0) {
    utf8proc_int32_t scalar = 0;
    const utf8proc_ssize_t used = utf8proc_iterate(p, remaining, &scalar);
    if (used <= 0 || scalar < 0) return false;
    p += used;
    remaining -= used;
  }
  return true;
}

// The first field with this number that holds bytes wins; one with another wire type is passed
// over. The pointer refers into fields, so the list must outlive it.
const ProtoBytes* firstBytes(const std::vector<ProtoField>& fields, std::int64_t number) {
  for (const auto& field : fields)
    if (field.number == number)
      if (const auto* bytes = field.value.asBytes()) return bytes;
  return nullptr;
}

}  // namespace

namespace ProtoReader {

// Fields keep their order and duplicates. One malformed field fails the whole call, and empty
// input gives an empty list.
std::vector<ProtoField> fields(std::span<const std::uint8_t> bytes) {
  std::vector<ProtoField> result;
  Cursor cursor(bytes);
  while (!cursor.atEnd()) {
    const std::uint64_t tag = cursor.varint();
    const auto number = static_cast<std::int64_t>(tag >> 3);
    switch (tag & 7) {
      case 0: result.push_back({number, ProtoValue::varint(cursor.varint())}); break;
      case 1: result.push_back({number, ProtoValue::fixed64(cursor.littleEndian<std::uint64_t>())}); break;
      case 2: result.push_back({number, ProtoValue::bytes(cursor.lengthDelimited())}); break;
      case 5: result.push_back({number, ProtoValue::fixed32(cursor.littleEndian<std::uint32_t>())}); break;
      // Without a known wire type the field's length is unknown, so reading cannot skip it and go
      // on.
      default: throw ProtoError::unsupportedWireType(static_cast<std::int64_t>(tag & 7));
    }
  }
  return result;
}

// A missing field is absent, an empty one gives an empty list, and malformed nested bytes throw
// ProtoError. The qualified call is needed because the parameter hides the function's name.
std::optional<std::vector<ProtoField>> message(const std::vector<ProtoField>& fields, std::int64_t number) {
  const ProtoBytes* bytes = firstBytes(fields, number);
  if (!bytes) return std::nullopt;
  return ProtoReader::fields(*bytes);
}

std::optional<std::string> string(const std::vector<ProtoField>& fields, std::int64_t number) {
  const ProtoBytes* bytes = firstBytes(fields, number);
  // Only the first bytes field is considered: if it is not valid UTF-8 the result is absent, even
  // when a later one would do.
  if (!bytes || !isValidUTF8(*bytes)) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

std::optional<std::uint64_t> uint64(const std::vector<ProtoField>& fields, std::int64_t number) {
  for (const auto& field : fields)
    if (field.number == number)
      if (const auto* value = field.value.asVarint()) return *value;
  return std::nullopt;
}

std::optional<float> float32(const std::vector<ProtoField>& fields, std::int64_t number) {
  for (const auto& field : fields)
    if (field.number == number)
      if (const auto* bits = field.value.asFixed32()) return floatFromBits(*bits);
  return std::nullopt;
}

// Accepts both encodings of a repeated float, packed in one bytes field or one fixed32 field per
// value, and joins them in wire order. No match gives an empty vector.
std::vector<float> float32s(const std::vector<ProtoField>& fields, std::int64_t number) {
  std::vector<float> result;
  for (const auto& field : fields) {
    if (field.number != number) continue;
    if (const auto* bytes = field.value.asBytes()) {
      // A packed block must be whole floats: 12 bytes add three values, while a 10-byte block is
      // skipped entirely without an error.
      if (bytes->empty() || bytes->size() % 4 != 0) continue;
      result.reserve(result.size() + bytes->size() / 4);
      for (std::size_t i = 0; i < bytes->size(); i += 4)
        result.push_back(floatFromBits(littleEndian32(bytes->data() + i)));
    } else if (const auto* bits = field.value.asFixed32()) {
      result.push_back(floatFromBits(*bits));
    }
  }
  return result;
}

}  // namespace ProtoReader
}  // namespace vantry
