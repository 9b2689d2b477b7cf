// Reads the CRYPTO data of the QUIC version 1 Initial packets a client sends: their keys
// come from the connection id in the clear, so anyone on the path can remove their
// protection; the CRYPTO data starts with the client's ClientHello. `QuicHello` joins
// the pieces of the hellos of several connections, which may come over several
// datagrams and out of order. Pure; `QuicHello` is one thread's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "destinations/ClientHello.hpp"

namespace vantry {

struct CryptoPiece {
  std::uint64_t offset = 0;
  std::vector<std::uint8_t> bytes;
  bool operator==(const CryptoPiece&) const = default;
};

struct ClientInitial {
  std::vector<std::uint8_t> connectionID;  // the destination connection id
  std::vector<CryptoPiece> crypto;         // in packet order
};

namespace QuicInitial {

// The client Initial packets of one UDP datagram (coalesced packets included), each
// decrypted; absent when the datagram starts with no version 1 Initial packet or its
// protection does not check out.
std::optional<ClientInitial> read(std::span<const std::uint8_t> datagram);

}  // namespace QuicInitial

class QuicHello {
 public:
  // Connections whose hello is being joined at most; beyond it the oldest goes.
  static constexpr std::size_t kMaxPending = 64;

  // The server name of the connection this datagram belongs to, once its hello tells
  // one; NeedMore while it may still come; NoName for a datagram without an Initial and
  // for a hello that has no name.
  ClientHello::Scan add(std::span<const std::uint8_t> datagram);

 private:
  struct Pending {
    std::map<std::uint64_t, std::vector<std::uint8_t>> pieces;  // by offset
    std::uint64_t age = 0;
  };
  std::map<std::vector<std::uint8_t>, Pending> pending_;  // by connection id
  std::uint64_t clock_ = 0;
};

}  // namespace vantry
