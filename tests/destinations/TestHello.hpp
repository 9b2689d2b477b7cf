// A real ClientHello, as OpenSSL's client writes it for a server name, made in memory
// without any connection; and a QUIC v1 client Initial packet carrying CRYPTO data,
// sealed with the keys that RFC 9001's example connection id derives.
#pragma once

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vantry::testing {

// The first bytes OpenSSL's client sends (TLS records), asking for `serverName`.
inline std::vector<std::uint8_t> clientHelloRecords(const std::string& serverName) {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(context);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  SSL_set_tlsext_host_name(ssl, serverName.c_str());
  SSL_connect(ssl);  // wants to read the server's answer: the hello is written by then
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(BIO_ctrl_pending(out)));
  BIO_read(out, bytes.data(), static_cast<int>(bytes.size()));
  SSL_free(ssl);
  SSL_CTX_free(context);
  return bytes;
}

// The handshake message alone, without its record header.
inline std::vector<std::uint8_t> clientHelloMessage(const std::string& serverName) {
  std::vector<std::uint8_t> records = clientHelloRecords(serverName);
  return std::vector<std::uint8_t>(records.begin() + 5, records.end());
}

// RFC 9001 appendix A: the client's Initial keys for connection id 8394c8f03e515708.
inline const std::vector<std::uint8_t> kExampleConnectionID = {0x83, 0x94, 0xc8, 0xf0, 0x3e, 0x51, 0x57, 0x08};

inline std::vector<std::uint8_t> quicVarint(std::uint64_t value) {
  if (value < 64) return {static_cast<std::uint8_t>(value)};
  if (value < 16384) return {static_cast<std::uint8_t>(0x40 | value >> 8), static_cast<std::uint8_t>(value)};
  return {static_cast<std::uint8_t>(0x80 | value >> 24), static_cast<std::uint8_t>(value >> 16),
          static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

// A CRYPTO frame followed by padding to `frameBytes` at least.
inline std::vector<std::uint8_t> cryptoFrame(std::uint64_t offset, const std::vector<std::uint8_t>& data,
                                             std::size_t frameBytes = 0) {
  std::vector<std::uint8_t> frame = {0x06};
  for (auto part : {quicVarint(offset), quicVarint(data.size())}) frame.insert(frame.end(), part.begin(), part.end());
  frame.insert(frame.end(), data.begin(), data.end());
  if (frame.size() < frameBytes) frame.resize(frameBytes, 0x00);
  return frame;
}

// One client Initial packet of `frames`, packet number `number` in 4 bytes, sealed and
// header-protected with the example keys.
inline std::vector<std::uint8_t> sealedInitial(const std::vector<std::uint8_t>& frames, std::uint32_t number) {
  const std::uint8_t key[16] = {0x1f, 0x36, 0x96, 0x13, 0xdd, 0x76, 0xd5, 0x46, 0x77, 0x30, 0xef, 0xcb, 0xe3, 0xb1, 0xa2, 0x2d};
  const std::uint8_t iv[12] = {0xfa, 0x04, 0x4b, 0x2f, 0x42, 0xa3, 0xfd, 0x3b, 0x46, 0xfb, 0x25, 0x5c};
  const std::uint8_t hp[16] = {0x9f, 0x50, 0x44, 0x9e, 0x04, 0xa0, 0xe8, 0x10, 0x28, 0x3a, 0x1e, 0x99, 0x33, 0xad, 0xed, 0xd2};
  std::vector<std::uint8_t> header = {0xc3, 0x00, 0x00, 0x00, 0x01, 0x08};
  header.insert(header.end(), kExampleConnectionID.begin(), kExampleConnectionID.end());
  header.push_back(0x00);  // no source connection id
  header.push_back(0x00);  // no token
  const std::size_t length = 4 + frames.size() + 16;
  header.push_back(static_cast<std::uint8_t>(0x40 | length >> 8));
  header.push_back(static_cast<std::uint8_t>(length));
  const std::size_t numberAt = header.size();
  for (int shift : {24, 16, 8, 0}) header.push_back(static_cast<std::uint8_t>(number >> shift));

  std::uint8_t nonce[12];
  for (int i = 0; i < 12; ++i) nonce[i] = iv[i];
  for (int i = 0; i < 4; ++i) nonce[11 - i] ^= static_cast<std::uint8_t>(number >> (8 * i));
  std::vector<std::uint8_t> sealed(frames.size() + 16);
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  int written = 0;
  EVP_EncryptInit_ex(context, EVP_aes_128_gcm(), nullptr, key, nonce);
  EVP_EncryptUpdate(context, nullptr, &written, header.data(), static_cast<int>(header.size()));
  EVP_EncryptUpdate(context, sealed.data(), &written, frames.data(), static_cast<int>(frames.size()));
  EVP_EncryptFinal_ex(context, sealed.data() + written, &written);
  EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, 16, sealed.data() + frames.size());
  EVP_CIPHER_CTX_free(context);

  std::vector<std::uint8_t> packet = header;
  packet.insert(packet.end(), sealed.begin(), sealed.end());
  std::uint8_t mask[32];
  context = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(context, EVP_aes_128_ecb(), nullptr, hp, nullptr);
  EVP_CIPHER_CTX_set_padding(context, 0);
  EVP_EncryptUpdate(context, mask, &written, packet.data() + numberAt + 4, 16);
  EVP_CIPHER_CTX_free(context);
  packet[0] ^= mask[0] & 0x0f;
  for (int i = 0; i < 4; ++i) packet[numberAt + i] ^= mask[1 + i];
  return packet;
}

}  // namespace vantry::testing
