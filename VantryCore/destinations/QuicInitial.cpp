#include "destinations/QuicInitial.hpp"

#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <algorithm>
#include <array>
#include <memory>

namespace vantry {
namespace {

constexpr std::uint32_t kVersion1 = 1;
constexpr std::array<std::uint8_t, 20> kInitialSalt = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                                       0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
constexpr std::size_t kTagLength = 16;
constexpr std::size_t kMaxCrypto = 64 * 1024;

struct PkeyContextFree {
  void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

using Bytes = std::vector<std::uint8_t>;

std::optional<Bytes> hkdf(int mode, std::span<const std::uint8_t> key, std::span<const std::uint8_t> saltOrInfo,
                          std::size_t length) {
  std::unique_ptr<EVP_PKEY_CTX, PkeyContextFree> context(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  if (!context || EVP_PKEY_derive_init(context.get()) <= 0 ||
      EVP_PKEY_CTX_set_hkdf_md(context.get(), EVP_sha256()) <= 0 ||
      EVP_PKEY_CTX_hkdf_mode(context.get(), mode) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_key(context.get(), key.data(), static_cast<int>(key.size())) <= 0) {
    return std::nullopt;
  }
  if (mode == EVP_PKEY_HKDEF_MODE_EXTRACT_ONLY) {
    if (EVP_PKEY_CTX_set1_hkdf_salt(context.get(), saltOrInfo.data(), static_cast<int>(saltOrInfo.size())) <= 0) {
      return std::nullopt;
    }
  } else if (EVP_PKEY_CTX_add1_hkdf_info(context.get(), saltOrInfo.data(), static_cast<int>(saltOrInfo.size())) <= 0) {
    return std::nullopt;
  }
  Bytes out(length);
  std::size_t outLength = out.size();
  if (EVP_PKEY_derive(context.get(), out.data(), &outLength) <= 0 || outLength != length) return std::nullopt;
  return out;
}

// TLS 1.3's HKDF-Expand-Label with an empty context.
std::optional<Bytes> expandLabel(std::span<const std::uint8_t> secret, std::string_view label, std::size_t length) {
  const std::string full = "tls13 " + std::string(label);
  Bytes info = {static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length),
                static_cast<std::uint8_t>(full.size())};
  info.insert(info.end(), full.begin(), full.end());
  info.push_back(0);
  return hkdf(EVP_PKEY_HKDEF_MODE_EXPAND_ONLY, secret, info, length);
}

struct Keys {
  Bytes key, iv, hp;
};

std::optional<Keys> clientKeys(std::span<const std::uint8_t> connectionID) {
  auto initial = hkdf(EVP_PKEY_HKDEF_MODE_EXTRACT_ONLY, connectionID, kInitialSalt, 32);
  if (!initial) return std::nullopt;
  auto client = expandLabel(*initial, "client in", 32);
  if (!client) return std::nullopt;
  auto key = expandLabel(*client, "quic key", 16);
  auto iv = expandLabel(*client, "quic iv", 12);
  auto hp = expandLabel(*client, "quic hp", 16);
  if (!key || !iv || !hp) return std::nullopt;
  return Keys{std::move(*key), std::move(*iv), std::move(*hp)};
}

std::optional<Bytes> headerMask(const Bytes& hp, std::span<const std::uint8_t> sample) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> context(EVP_CIPHER_CTX_new());
  Bytes mask(32);
  int length = 0;
  if (!context || EVP_EncryptInit_ex(context.get(), EVP_aes_128_ecb(), nullptr, hp.data(), nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(context.get(), 0) != 1 ||
      EVP_EncryptUpdate(context.get(), mask.data(), &length, sample.data(), 16) != 1 || length != 16) {
    return std::nullopt;
  }
  mask.resize(16);
  return mask;
}

std::optional<Bytes> openPayload(const Keys& keys, std::uint64_t packetNumber, std::span<const std::uint8_t> header,
                                 std::span<const std::uint8_t> sealed) {
  if (sealed.size() < kTagLength) return std::nullopt;
  Bytes nonce = keys.iv;
  for (std::size_t i = 0; i < 8; ++i) nonce[nonce.size() - 1 - i] ^= static_cast<std::uint8_t>(packetNumber >> (8 * i));
  std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> context(EVP_CIPHER_CTX_new());
  const std::size_t textLength = sealed.size() - kTagLength;
  Bytes plain(textLength + 16);
  int length = 0;
  int finalLength = 0;
  Bytes tag(sealed.end() - kTagLength, sealed.end());
  if (!context || EVP_DecryptInit_ex(context.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_DecryptInit_ex(context.get(), nullptr, nullptr, keys.key.data(), nonce.data()) != 1 ||
      EVP_DecryptUpdate(context.get(), nullptr, &length, header.data(), static_cast<int>(header.size())) != 1 ||
      EVP_DecryptUpdate(context.get(), plain.data(), &length, sealed.data(), static_cast<int>(textLength)) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, kTagLength, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(context.get(), plain.data() + length, &finalLength) != 1) {
    return std::nullopt;
  }
  plain.resize(static_cast<std::size_t>(length + finalLength));
  return plain;
}

// A variable-length integer at `at`, which moves past it.
std::optional<std::uint64_t> varint(std::span<const std::uint8_t> bytes, std::size_t& at) {
  if (at >= bytes.size()) return std::nullopt;
  const std::size_t width = std::size_t{1} << (bytes[at] >> 6);
  if (at + width > bytes.size()) return std::nullopt;
  std::uint64_t value = bytes[at] & 0x3f;
  for (std::size_t i = 1; i < width; ++i) value = value << 8 | bytes[at + i];
  at += width;
  return value;
}

// The CRYPTO frames of a decrypted Initial payload; false on a frame an Initial may not
// carry or a damaged one.
bool cryptoFrames(std::span<const std::uint8_t> payload, std::vector<CryptoPiece>& crypto) {
  std::size_t at = 0;
  while (at < payload.size()) {
    auto type = varint(payload, at);
    if (!type) return false;
    if (*type == 0x00 || *type == 0x01) continue;  // padding, ping
    if (*type == 0x06) {
      auto offset = varint(payload, at);
      auto length = varint(payload, at);
      if (!offset || !length || *length > payload.size() - at || *offset + *length > kMaxCrypto) return false;
      crypto.push_back({*offset, Bytes(payload.begin() + static_cast<std::ptrdiff_t>(at),
                                       payload.begin() + static_cast<std::ptrdiff_t>(at + *length))});
      at += *length;
      continue;
    }
    if (*type == 0x02 || *type == 0x03) {  // ack, with or without counts
      auto largest = varint(payload, at);
      auto delay = varint(payload, at);
      auto ranges = varint(payload, at);
      auto first = varint(payload, at);
      if (!largest || !delay || !ranges || !first || *ranges > payload.size()) return false;
      for (std::uint64_t n = 0; n < 2 * *ranges; ++n) {
        if (!varint(payload, at)) return false;
      }
      if (*type == 0x03) {
        for (int n = 0; n < 3; ++n) {
          if (!varint(payload, at)) return false;
        }
      }
      continue;
    }
    if (*type == 0x1c) {  // connection close: nothing more to read
      return true;
    }
    return false;
  }
  return true;
}

}  // namespace

std::optional<ClientInitial> QuicInitial::read(std::span<const std::uint8_t> datagram) {
  std::optional<ClientInitial> found;
  std::size_t start = 0;
  while (start < datagram.size()) {
    std::span<const std::uint8_t> rest = datagram.subspan(start);
    // A long header with the fixed bit, of type Initial.
    if (rest.size() < 7 || (rest[0] & 0xc0) != 0xc0 || (rest[0] & 0x30) != 0) break;
    const std::uint32_t version = static_cast<std::uint32_t>(rest[1] << 24 | rest[2] << 16 | rest[3] << 8 | rest[4]);
    if (version != kVersion1) break;
    std::size_t at = 5;
    const std::size_t idLength = rest[at++];
    if (idLength > 20 || at + idLength >= rest.size()) break;
    Bytes connectionID(rest.begin() + static_cast<std::ptrdiff_t>(at),
                       rest.begin() + static_cast<std::ptrdiff_t>(at + idLength));
    at += idLength;
    const std::size_t sourceLength = rest[at++];
    if (sourceLength > 20 || at + sourceLength > rest.size()) break;
    at += sourceLength;
    auto tokenLength = varint(rest, at);
    if (!tokenLength || *tokenLength > rest.size() - at) break;
    at += *tokenLength;
    auto length = varint(rest, at);
    if (!length || *length > rest.size() - at || *length < 4 + kTagLength) break;
    const std::size_t numberAt = at;
    if (numberAt + 4 + 16 > rest.size()) break;
    // Coalesced packets of one datagram share the first packet's connection id.
    if (found && connectionID != found->connectionID) break;
    auto keys = clientKeys(connectionID);
    if (!keys) break;
    auto mask = headerMask(keys->hp, rest.subspan(numberAt + 4, 16));
    if (!mask) break;
    Bytes header(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(numberAt));
    header[0] ^= (*mask)[0] & 0x0f;
    const std::size_t numberLength = (header[0] & 0x03) + 1;
    std::uint64_t packetNumber = 0;
    for (std::size_t i = 0; i < numberLength; ++i) {
      const std::uint8_t byte = rest[numberAt + i] ^ (*mask)[1 + i];
      header.push_back(byte);
      packetNumber = packetNumber << 8 | byte;
    }
    auto payload = openPayload(*keys, packetNumber, header,
                               rest.subspan(numberAt + numberLength, *length - numberLength));
    if (!payload) break;
    if (!found) found = ClientInitial{std::move(connectionID), {}};
    if (!cryptoFrames(*payload, found->crypto)) break;
    start += numberAt + *length;
  }
  return found;
}

ClientHello::Scan QuicHello::add(std::span<const std::uint8_t> datagram) {
  auto initial = QuicInitial::read(datagram);
  if (!initial) return ClientHello::NoName{};
  Pending& pending = pending_[initial->connectionID];
  pending.age = ++clock_;
  for (CryptoPiece& piece : initial->crypto) pending.pieces.insert_or_assign(piece.offset, std::move(piece.bytes));
  // The bytes from offset 0 as far as they run without a gap.
  Bytes joined;
  for (const auto& [offset, bytes] : pending.pieces) {
    if (offset > joined.size()) break;
    const std::size_t skip = static_cast<std::size_t>(joined.size() - offset);
    if (skip < bytes.size()) joined.insert(joined.end(), bytes.begin() + static_cast<std::ptrdiff_t>(skip), bytes.end());
  }
  ClientHello::Scan scan = ClientHello::fromHandshake(joined);
  if (!std::holds_alternative<ClientHello::NeedMore>(scan)) {
    pending_.erase(initial->connectionID);
  } else if (pending_.size() > kMaxPending) {
    auto oldest = std::min_element(pending_.begin(), pending_.end(),
                                   [](const auto& a, const auto& b) { return a.second.age < b.second.age; });
    pending_.erase(oldest);
  }
  return scan;
}

}  // namespace vantry
