// A minimal Protocol Buffers wire-format decoder: a message becomes a flat list of
// fields in wire order, and the few fields a caller needs are picked by number.
// Pure functions over byte arrays; call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace vantry {

using ProtoBytes = std::vector<std::uint8_t>;

// One field's raw value. Equal when case and payload are equal.
struct ProtoValue {
  struct Varint { std::uint64_t value = 0; friend bool operator==(const Varint&, const Varint&) = default; };
  struct Fixed64 { std::uint64_t value = 0; friend bool operator==(const Fixed64&, const Fixed64&) = default; };
  struct Bytes { ProtoBytes value; friend bool operator==(const Bytes&, const Bytes&) = default; };
  struct Fixed32 { std::uint32_t value = 0; friend bool operator==(const Fixed32&, const Fixed32&) = default; };

  std::variant<Varint, Fixed64, Bytes, Fixed32> value;

  static ProtoValue varint(std::uint64_t v) { return {Varint{v}}; }
  static ProtoValue fixed64(std::uint64_t v) { return {Fixed64{v}}; }
  static ProtoValue bytes(ProtoBytes v) { return {Bytes{std::move(v)}}; }
  static ProtoValue fixed32(std::uint32_t v) { return {Fixed32{v}}; }

  // The payload when the value is of that case; null otherwise.
  const std::uint64_t* asVarint() const;
  const std::uint64_t* asFixed64() const;
  const ProtoBytes* asBytes() const;
  const std::uint32_t* asFixed32() const;

  friend bool operator==(const ProtoValue&, const ProtoValue&) = default;
};

struct ProtoField {
  std::int64_t number = 0;  // the tag shifted right by 3
  ProtoValue value;
  friend bool operator==(const ProtoField&, const ProtoField&) = default;
};

// A failure to decode. Equal when case and wire type are equal.
class ProtoError : public std::runtime_error {
 public:
  enum class Kind { unsupportedWireType, truncated, varintTooLong };

  static ProtoError unsupportedWireType(std::int64_t wireType);
  static ProtoError truncated();
  static ProtoError varintTooLong();

  Kind kind() const { return kind_; }
  // The offending wire type for unsupportedWireType; 0 otherwise.
  std::int64_t wireType() const { return wireType_; }

  friend bool operator==(const ProtoError& a, const ProtoError& b) {
    return a.kind_ == b.kind_ && a.wireType_ == b.wireType_;
  }

 private:
  ProtoError(Kind kind, std::int64_t wireType, const std::string& description)
      : std::runtime_error(description), kind_(kind), wireType_(wireType) {}
  Kind kind_;
  std::int64_t wireType_;
};

namespace ProtoReader {

// Decodes the whole input; raises ProtoError at the first malformed field (no partial
// list). Never reads past the input's end.
std::vector<ProtoField> fields(std::span<const std::uint8_t> bytes);

// The first field `number` holding bytes, decoded with `fields`; absent when there is
// none. Raises ProtoError when those bytes do not decode.
std::optional<std::vector<ProtoField>> message(const std::vector<ProtoField>& fields, std::int64_t number);

// The first field `number` holding bytes, as UTF-8 text; absent when there is none or
// when those bytes are not valid UTF-8 (later fields are not tried).
std::optional<std::string> string(const std::vector<ProtoField>& fields, std::int64_t number);

// The first field `number` holding a varint.
std::optional<std::uint64_t> uint64(const std::vector<ProtoField>& fields, std::int64_t number);

// The first field `number` holding a fixed32, its bits read as an IEEE 754 single.
std::optional<float> float32(const std::vector<ProtoField>& fields, std::int64_t number);

// Every float of field `number` in order: packed bytes (length a positive multiple of 4)
// add their little-endian groups, a fixed32 adds itself, anything else is skipped.
std::vector<float> float32s(const std::vector<ProtoField>& fields, std::int64_t number);

}  // namespace ProtoReader
}  // namespace vantry
