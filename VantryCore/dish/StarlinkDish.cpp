/*
 * Turns raw gRPC-web reply bytes into checked status and history values. A read sends one request
 * through the transport, and the reply body then passes through replyMessage, which strips the
 * frame header and decodes the payload, through nested, which opens the wanted submessage, and
 * through the rate sanitizers. Decoding errors from ProtoReader leave here as DishError, so
 * callers of the decoders need not handle ProtoError.
 */
#include "dish/StarlinkDish.hpp"

#include <cmath>

#include "dish/DishRequest.hpp"
#include "support/Utf8.hpp"

namespace vantry {

namespace {

constexpr std::int64_t kStatusField = 2004;
constexpr std::int64_t kHistoryField = 2006;
constexpr std::size_t kMaxIDCharacters = 64;

// A nested message that must be present; a failure to decode it is a bad frame.
std::optional<std::vector<ProtoField>> nested(const std::vector<ProtoField>& fields, std::int64_t number) {
  try {
    return ProtoReader::message(fields, number);
  } catch (const ProtoError&) {
    throw DishError::badFrame();
  }
}

// An ID needs 1 to 64 characters as utf8::characterCount counts them, while the loop looks at
// single scalars. One control or format scalar anywhere, such as a line feed or a zero-width
// joiner, rejects the whole ID.
bool isUsableID(const std::string& id) {
  if (id.empty() || utf8::characterCount(id) > kMaxIDCharacters) return false;
  for (char32_t scalar : utf8::decode(id)) {
    const auto category = utf8::category(scalar);
    if (category == utf8::Category::control || category == utf8::Category::format) return false;
  }
  return true;
}

// Throughput must be a finite, non-negative number of bits per second.
float sanitizedRate(float value) { return std::isfinite(value) && value >= 0 ? value : 0.0f; }

// An absent rate stays absent, while one that was sent as NaN, infinite or negative becomes 0.
std::optional<float> sanitizedRate(std::optional<float> value) {
  if (!value) return std::nullopt;
  return sanitizedRate(*value);
}

std::vector<float> sanitizedRates(std::vector<float> values) {
  for (float& value : values) value = sanitizedRate(value);
  return values;
}

// The casts come before the shifts because a byte of 0x80 or more would not fit a signed int once
// shifted by 24. The bytes 00 00 01 02 give 258.
std::uint32_t bigEndian32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | static_cast<std::uint32_t>(p[3]);
}

}  // namespace

StarlinkDish::StarlinkDish(std::shared_ptr<DishTransport> transport, DishEndpoint endpoint)
    : transport_(std::move(transport)), endpoint_(std::move(endpoint)) {}

std::vector<ProtoField> StarlinkDish::replyMessage(std::span<const std::uint8_t> reply) {
  std::size_t p = 0;
  while (true) {
    // Ending exactly on a frame boundary means the body was empty or held only trailers; 1 to 4
    // leftover bytes are a header cut short.
    if (p == reply.size()) throw DishError::noMessage();
    if (reply.size() - p < 5) throw DishError::badFrame();
    const std::uint8_t flags = reply[p];
    const std::uint64_t length = bigEndian32(reply.data() + p + 1);
    // Comparing with the bytes left, instead of adding length to p, cannot overflow, and the check
    // above guarantees the 5 header bytes. With 12 bytes and p at 0, a length of 7 fits and 8 is
    // refused.
    if (reply.size() - p - 5 < length) throw DishError::badFrame();
    const auto frame = reply.subspan(p + 5, static_cast<std::size_t>(length));
    p += 5 + static_cast<std::size_t>(length);
    if (flags & 0x80) continue;  // trailers: the gRPC status in them is not read
    if (flags & 0x01) throw DishError::badFrame();  // compressed data is not supported
    try {
      return ProtoReader::fields(frame);
    } catch (const ProtoError&) {
      throw DishError::badFrame();
    }
  }
}

DishStatus StarlinkDish::decodeStatus(std::span<const std::uint8_t> reply) {
  const auto message = replyMessage(reply);
  const auto status = nested(message, kStatusField);
  if (!status) throw DishError::missingField("status");
  const auto info = nested(*status, 1);
  if (!info) throw DishError::missingField("id");
  auto id = ProtoReader::string(*info, 1);
  if (!id || !isUsableID(*id)) throw DishError::missingField("id");

  DishStatus result;
  result.id = std::move(*id);
  result.hardwareVersion = ProtoReader::string(*info, 2);
  result.softwareVersion = ProtoReader::string(*info, 3);
  result.downlinkBps = sanitizedRate(ProtoReader::float32(*status, 1007));
  result.uplinkBps = sanitizedRate(ProtoReader::float32(*status, 1008));
  return result;
}

DishHistory StarlinkDish::decodeHistory(std::span<const std::uint8_t> reply) {
  const auto message = replyMessage(reply);
  const auto history = nested(message, kHistoryField);
  if (!history) throw DishError::missingField("history");
  const auto current = ProtoReader::uint64(*history, 1);
  if (!current) throw DishError::missingField("current");

  DishHistory result;
  result.current = *current;
  result.downlinkBps = sanitizedRates(ProtoReader::float32s(*history, 1003));
  result.uplinkBps = sanitizedRates(ProtoReader::float32s(*history, 1004));
  // Sanitizing replaces values but drops none, so these sizes are the numbers of samples the reply
  // carried.
  if (result.downlinkBps.size() != DishHistory::ringSize || result.uplinkBps.size() != DishHistory::ringSize)
    throw DishError::badHistory();
  return result;
}

DishStatus StarlinkDish::readStatus() {
  const ProtoBytes reply = transport_->send(DishRequest(DishRequest::status).urlRequest(endpoint_));
  return decodeStatus(reply);
}

DishHistory StarlinkDish::readHistory() {
  const ProtoBytes reply = transport_->send(DishRequest(DishRequest::history).urlRequest(endpoint_));
  return decodeHistory(reply);
}

}  // namespace vantry
