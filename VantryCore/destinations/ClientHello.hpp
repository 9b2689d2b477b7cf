// Reads the server name an application asked for from the start of a TLS connection it
// opened: the server_name extension of its ClientHello. The ClientHello may come in
// pieces (TCP segments, TLS records, QUIC CRYPTO frames); the caller hands over what it has
// so far, from the first byte, and hears whether more could still tell. Pure; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>

namespace vantry::ClientHello {

struct ServerName {
  std::string name;  // lower case
  bool operator==(const ServerName&) const = default;
};
// The bytes so far are a ClientHello's beginning without its server name yet.
struct NeedMore {
  bool operator==(const NeedMore&) const = default;
};
// Not a ClientHello, or one without a (usable) server name: more bytes will not tell.
struct NoName {
  bool operator==(const NoName&) const = default;
};
using Scan = std::variant<ServerName, NeedMore, NoName>;

// `stream`: the first bytes a client sent on a TLS connection (records, 5-byte headers
// and all).
Scan fromRecords(std::span<const std::uint8_t> stream);
// `handshake`: the first bytes of the handshake messages themselves, as QUIC carries them.
Scan fromHandshake(std::span<const std::uint8_t> handshake);

}  // namespace vantry::ClientHello
