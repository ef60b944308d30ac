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

// libcrypto, loaded the first time a document is decrypted or encrypted
// rather than linked: linked, it was mapped and relocated (21,000
// relocations) by every program that starts the PDF library: 4.8 ms of CPU
// a start on the benchmark machine (an empty C++ program with and without
// it, 31 interleaved runs; 3.6 ms in 21 at another load), for the few files
// that are encrypted. Null
// when the library or one of its names is missing; every operation below
// then fails.
struct Libcrypto {
  decltype(&::EVP_CIPHER_CTX_new) EVP_CIPHER_CTX_new;
  decltype(&::EVP_CIPHER_CTX_free) EVP_CIPHER_CTX_free;
  decltype(&::EVP_CIPHER_CTX_set_padding) EVP_CIPHER_CTX_set_padding;
  decltype(&::EVP_EncryptInit_ex) EVP_EncryptInit_ex;
  decltype(&::EVP_EncryptUpdate) EVP_EncryptUpdate;
  decltype(&::EVP_EncryptFinal_ex) EVP_EncryptFinal_ex;
  decltype(&::EVP_DecryptInit_ex) EVP_DecryptInit_ex;
  decltype(&::EVP_DecryptUpdate) EVP_DecryptUpdate;
  decltype(&::EVP_DecryptFinal_ex) EVP_DecryptFinal_ex;
  decltype(&::EVP_Digest) EVP_Digest;
  decltype(&::EVP_aes_128_cbc) EVP_aes_128_cbc;
  decltype(&::EVP_aes_256_cbc) EVP_aes_256_cbc;
  decltype(&::EVP_aes_256_ecb) EVP_aes_256_ecb;
  decltype(&::EVP_md5) EVP_md5;
  decltype(&::EVP_sha256) EVP_sha256;
  decltype(&::EVP_sha384) EVP_sha384;
  decltype(&::EVP_sha512) EVP_sha512;
};
const Libcrypto* libcrypto();
// What fails when libcrypto() is null: "libcrypto.so.3 cannot be loaded".
std::string libcrypto_missing();

// The ciphers and digests used, from libcrypto(); null without it.
const EVP_CIPHER* cipher_aes_128_cbc();
const EVP_CIPHER* cipher_aes_256_cbc();
const EVP_CIPHER* cipher_aes_256_ecb();
const EVP_MD* digest_md5();
const EVP_MD* digest_sha256();
const EVP_MD* digest_sha384();
const EVP_MD* digest_sha512();

// One AES operation over whole blocks (no padding) or with PKCS#7 padding;
// appends to `out`. False for a null cipher or digest.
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
void wipe(void* data, std::size_t size);

}  // namespace vl::pdf::detail
