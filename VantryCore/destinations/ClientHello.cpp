#include "destinations/ClientHello.hpp"

#include <algorithm>
#include <optional>
#include <vector>

namespace vantry::ClientHello {
namespace {

constexpr std::uint8_t kHandshakeRecord = 22;
constexpr std::uint8_t kClientHelloType = 1;
constexpr std::uint16_t kServerNameExtension = 0;
constexpr std::size_t kMaxNameLength = 253;
// A ClientHello larger than this is not read on; real ones stay far below it.
constexpr std::size_t kMaxHello = 64 * 1024;

// A cursor over the bytes so far that tells a short read (more may come) from a field
// that contradicts its container (damage).
class Cursor {
 public:
  Cursor(std::span<const std::uint8_t> bytes, std::size_t end) : bytes_(bytes), end_(end) {}

  // false when the field would pass the end of its container
  bool fits(std::size_t count) const { return at_ + count <= end_; }
  // false when the bytes so far stop before the field's end
  bool have(std::size_t count) const { return at_ + count <= bytes_.size(); }
  std::uint32_t number(std::size_t width) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < width; ++i) value = value << 8 | bytes_[at_ + i];
    at_ += width;
    return value;
  }
  void skip(std::size_t count) { at_ += count; }
  std::size_t at() const { return at_; }
  std::span<const std::uint8_t> bytes(std::size_t count) const { return bytes_.subspan(at_, count); }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t end_;
  std::size_t at_ = 0;
};

// Reads a field of `width` bytes: nullopt-with-NeedMore when short, NoName when it
// would pass the container.
#define READ_OR_RETURN(cursor, width, out)            \
  do {                                                \
    if (!(cursor).fits(width)) return NoName{};       \
    if (!(cursor).have(width)) return NeedMore{};     \
    (out) = (cursor).number(width);                   \
  } while (false)

#define SKIP_OR_RETURN(cursor, count)                 \
  do {                                                \
    if (!(cursor).fits(count)) return NoName{};       \
    if (!(cursor).have(count)) return NeedMore{};     \
    (cursor).skip(count);                             \
  } while (false)

Scan serverNameOf(std::span<const std::uint8_t> data) {
  Cursor list(data, data.size());
  std::uint32_t listLength = 0;
  if (!list.fits(2)) return NoName{};
  listLength = list.number(2);
  if (listLength + 2 != data.size()) return NoName{};
  while (list.at() < data.size()) {
    if (!list.fits(3)) return NoName{};
    const std::uint32_t type = list.number(1);
    const std::uint32_t length = list.number(2);
    if (!list.fits(length)) return NoName{};
    if (type == 0) {  // host_name
      if (length == 0 || length > kMaxNameLength) return NoName{};
      std::string name;
      for (std::uint8_t byte : list.bytes(length)) {
        char c = static_cast<char>(byte);
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        const bool fine = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
        if (!fine) return NoName{};
        name += c;
      }
      if (name.back() == '.') name.pop_back();
      if (name.empty()) return NoName{};
      return ServerName{std::move(name)};
    }
    list.skip(length);
  }
  return NoName{};
}

}  // namespace

Scan fromHandshake(std::span<const std::uint8_t> handshake) {
  if (handshake.empty()) return NeedMore{};
  if (handshake[0] != kClientHelloType) return NoName{};
  if (handshake.size() < 4) return NeedMore{};
  const std::size_t bodyLength = static_cast<std::size_t>(handshake[1] << 16 | handshake[2] << 8 | handshake[3]);
  if (bodyLength > kMaxHello) return NoName{};
  Cursor hello(handshake, 4 + bodyLength);
  hello.skip(4);
  std::uint32_t ignored = 0;
  std::uint32_t length = 0;
  READ_OR_RETURN(hello, 2, ignored);  // legacy version
  SKIP_OR_RETURN(hello, 32);          // random
  READ_OR_RETURN(hello, 1, length);   // session id
  SKIP_OR_RETURN(hello, length);
  READ_OR_RETURN(hello, 2, length);   // cipher suites
  SKIP_OR_RETURN(hello, length);
  READ_OR_RETURN(hello, 1, length);   // compression methods
  SKIP_OR_RETURN(hello, length);
  if (hello.at() == 4 + bodyLength) return NoName{};  // no extensions at all
  std::uint32_t extensionsLength = 0;
  READ_OR_RETURN(hello, 2, extensionsLength);
  if (hello.at() + extensionsLength != 4 + bodyLength) return NoName{};
  while (hello.at() < 4 + bodyLength) {
    std::uint32_t type = 0;
    READ_OR_RETURN(hello, 2, type);
    READ_OR_RETURN(hello, 2, length);
    if (!hello.fits(length)) return NoName{};
    if (type == kServerNameExtension) {
      if (!hello.have(length)) return NeedMore{};
      return serverNameOf(hello.bytes(length));
    }
    SKIP_OR_RETURN(hello, length);
  }
  (void)ignored;
  return NoName{};
}

Scan fromRecords(std::span<const std::uint8_t> stream) {
  // The handshake bytes of the leading handshake records, joined: a ClientHello may
  // span several records.
  std::vector<std::uint8_t> handshake;
  std::size_t at = 0;
  while (true) {
    if (at == stream.size()) break;
    if (stream[at] != kHandshakeRecord) return at == 0 ? Scan{NoName{}} : fromHandshake(handshake);
    if (stream.size() - at < 5) break;
    if (stream[at + 1] != 3) return NoName{};  // record versions are 3.x
    const std::size_t length = static_cast<std::size_t>(stream[at + 3] << 8 | stream[at + 4]);
    if (length == 0 || length > 16384 + 2048) return NoName{};
    const std::size_t available = std::min(length, stream.size() - at - 5);
    handshake.insert(handshake.end(), stream.begin() + static_cast<std::ptrdiff_t>(at + 5),
                     stream.begin() + static_cast<std::ptrdiff_t>(at + 5 + available));
    if (available < length) break;
    at += 5 + length;
    if (handshake.size() > kMaxHello) return NoName{};
  }
  return fromHandshake(handshake);
}

}  // namespace vantry::ClientHello
