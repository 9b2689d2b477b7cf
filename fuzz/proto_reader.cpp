// Fuzzes the protobuf wire decoder: any input either decodes or raises ProtoError, and
// whatever decodes re-encodes (minimally) to bytes that decode to the same fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "dish/ProtoReader.hpp"

namespace {

using vantry::ProtoBytes;
using vantry::ProtoField;

// Writes seven bits per byte, lowest group first, with the top bit set on all but the last: 300
// becomes AC 02, and 0 still takes one byte.
void putVarint(ProtoBytes& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

void putLittle(ProtoBytes& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Each field opens with a tag, its number shifted left by 3 plus the wire type, so a bytes value
// in field 1 starts with 0A. Fields keep their order, since the later comparison depends on it.
ProtoBytes encode(const std::vector<ProtoField>& fields) {
  ProtoBytes out;
  for (const auto& field : fields) {
    const auto number = static_cast<std::uint64_t>(field.number);
    if (const auto* v = field.value.asVarint()) {
      putVarint(out, number << 3 | 0);
      putVarint(out, *v);
    } else if (const auto* v = field.value.asFixed64()) {
      putVarint(out, number << 3 | 1);
      putLittle(out, *v, 8);
    } else if (const auto* v = field.value.asBytes()) {
      putVarint(out, number << 3 | 2);
      putVarint(out, v->size());
      out.insert(out.end(), v->begin(), v->end());
    } else if (const auto* v = field.value.asFixed32()) {
      putVarint(out, number << 3 | 5);
      putLittle(out, *v, 4);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<ProtoField> fields;
  try {
    fields = vantry::ProtoReader::fields(std::span<const std::uint8_t>(data, size));
  } catch (const vantry::ProtoError&) {
    return 0;
  }

  // The tag's number is the tag shifted right by 3, so it always fits 61 bits.
  for (const auto& field : fields)
    if (field.number < 0 || static_cast<std::uint64_t>(field.number) >> 61) std::abort();

  // Fields are compared rather than bytes, because the input may spell a varint longer than
  // needed, such as 80 00 for 0. This decode stands outside the try, so a ProtoError here ends the
  // run as a failure.
  if (vantry::ProtoReader::fields(encode(fields)) != fields) std::abort();

  for (const auto& field : fields) {
    const auto number = field.number;
    (void)vantry::ProtoReader::string(fields, number);
    (void)vantry::ProtoReader::uint64(fields, number);
    (void)vantry::ProtoReader::float32(fields, number);
    (void)vantry::ProtoReader::float32s(fields, number);
    // Of these getters only message may raise ProtoError; one from the others would escape and
    // stop the run.
    try {
      (void)vantry::ProtoReader::message(fields, number);
    } catch (const vantry::ProtoError&) {
    }
  }
  return 0;
}
