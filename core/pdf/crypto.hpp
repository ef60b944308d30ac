// Cryptographic pieces shared by encryption and decryption of the standard
// security handler. Private to the module.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <optional>
#include <string>

#include "core/pdf/pdf.hpp"

namespace vl::pdf::detail {

using Key = std::array<std::uint8_t, 32>;

// One AES operation over whole blocks (no padding) or with PKCS#7 padding;
// appends to `out`.
bool aes_encrypt(const EVP_CIPHER* cipher, const std::uint8_t* key, const std::uint8_t* iv, ByteView in,
                 bool pad, Bytes& out);
bool aes_decrypt(const EVP_CIPHER* cipher, const std::uint8_t* key, const std::uint8_t* iv, ByteView in,
                 bool pad, Bytes& out);
bool digest(const EVP_MD* md, ByteView in, Bytes& out);
// RC4 in place (OpenSSL keeps it in its legacy provider only).
void rc4(ByteView key, std::uint8_t* data, std::size_t size);

// RC4 as a running key stream, for data decrypted a piece at a time.
class Rc4 {
 public:
  explicit Rc4(ByteView key);
  ~Rc4();
  // XORs the next `size` bytes of the key stream into `data`.
  void apply(std::uint8_t* data, std::size_t size);
  // Moves on `count` bytes of the key stream.
  void skip(std::uint64_t count);

 private:
  std::uint8_t s_[256];
  unsigned i_ = 0, j_ = 0;
};

// The revision 6 password hash (ISO 32000-2, algorithm 2.B); with
// `revision5` the plain SHA-256 of the deprecated revision 5.
std::optional<Key> hash_r6(const std::string& password, ByteView salt, ByteView udata, bool revision5 = false);

// Overwrite secrets (keys, prepared passwords) before their memory is freed.
void wipe(Bytes& bytes);
void wipe(std::string& text);

}  // namespace vl::pdf::detail
