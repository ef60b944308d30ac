#include "core/pdf/crypto.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

namespace vl::pdf::detail {

namespace {

struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

}  // namespace

bool aes_encrypt(const EVP_CIPHER* cipher, const std::uint8_t* key, const std::uint8_t* iv,
                 ByteView in, bool pad, Bytes& out) {
  CipherCtx c;
  if (!c.ctx || EVP_EncryptInit_ex(c.ctx, cipher, nullptr, key, iv) != 1) return false;
  EVP_CIPHER_CTX_set_padding(c.ctx, pad ? 1 : 0);
  std::size_t at = out.size();
  out.resize(at + in.size() + 16);
  int len1 = 0, len2 = 0;
  if (EVP_EncryptUpdate(c.ctx, out.data() + at, &len1, in.data(), static_cast<int>(in.size())) != 1 ||
      EVP_EncryptFinal_ex(c.ctx, out.data() + at + len1, &len2) != 1)
    return false;
  out.resize(at + static_cast<std::size_t>(len1 + len2));
  return true;
}

bool digest(const EVP_MD* md, ByteView in, Bytes& out) {
  unsigned len = 0;
  out.resize(EVP_MAX_MD_SIZE);
  if (EVP_Digest(in.data(), in.size(), out.data(), &len, md, nullptr) != 1) return false;
  out.resize(len);
  return true;
}

std::optional<Key> hash_r6(const std::string& password, ByteView salt, ByteView udata, bool revision5) {
  Bytes input(password.begin(), password.end());
  input.insert(input.end(), salt.begin(), salt.end());
  input.insert(input.end(), udata.begin(), udata.end());
  Bytes k, k1, e;
  // Every intermediate holds the password or key material.
  struct Wipe {
    Bytes* buffers[4];
    ~Wipe() {
      for (Bytes* b : buffers) wipe(*b);
    }
  } wipe_all{{&input, &k, &k1, &e}};
  k.reserve(EVP_MAX_MD_SIZE);  // never moved, so no unwiped copy is freed
  if (!digest(EVP_sha256(), input, k)) return std::nullopt;
  if (revision5) {
    Key out;
    std::memcpy(out.data(), k.data(), 32);
    return out;
  }
  for (unsigned round = 0; round < 64 || e.back() > round - 32; ++round) {
    wipe(k1);
    k1.clear();
    k1.reserve(64 * (password.size() + k.size() + udata.size()));
    for (int r = 0; r < 64; ++r) {
      k1.insert(k1.end(), password.begin(), password.end());
      k1.insert(k1.end(), k.begin(), k.end());
      k1.insert(k1.end(), udata.begin(), udata.end());
    }
    wipe(e);
    e.clear();
    if (!aes_encrypt(EVP_aes_128_cbc(), k.data(), k.data() + 16, k1, false, e)) return std::nullopt;
    unsigned sum = 0;
    for (int i = 0; i < 16; ++i) sum += e[static_cast<std::size_t>(i)];
    const EVP_MD* md = sum % 3 == 0 ? EVP_sha256() : sum % 3 == 1 ? EVP_sha384() : EVP_sha512();
    if (!digest(md, e, k)) return std::nullopt;
  }
  Key out;
  std::memcpy(out.data(), k.data(), 32);
  return out;
}

void wipe(Bytes& bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

void wipe(std::string& text) {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
}

bool aes_decrypt(const EVP_CIPHER* cipher, const std::uint8_t* key, const std::uint8_t* iv, ByteView in,
                 bool pad, Bytes& out) {
  CipherCtx c;
  if (!c.ctx || EVP_DecryptInit_ex(c.ctx, cipher, nullptr, key, iv) != 1) return false;
  EVP_CIPHER_CTX_set_padding(c.ctx, pad ? 1 : 0);
  std::size_t at = out.size();
  out.resize(at + in.size() + 16);
  int len1 = 0, len2 = 0;
  if (EVP_DecryptUpdate(c.ctx, out.data() + at, &len1, in.data(), static_cast<int>(in.size())) != 1 ||
      EVP_DecryptFinal_ex(c.ctx, out.data() + at + len1, &len2) != 1) {
    out.resize(at);
    return false;
  }
  out.resize(at + static_cast<std::size_t>(len1 + len2));
  return true;
}

Rc4::Rc4(ByteView key) {
  for (int i = 0; i < 256; ++i) s_[i] = static_cast<std::uint8_t>(i);
  if (key.empty()) return;
  for (unsigned i = 0, j = 0; i < 256; ++i) {
    j = (j + s_[i] + key[i % key.size()]) & 0xFF;
    std::swap(s_[i], s_[j]);
  }
}

Rc4::~Rc4() { OPENSSL_cleanse(s_, sizeof s_); }

void Rc4::apply(std::uint8_t* data, std::size_t size) {
  unsigned i = i_, j = j_;
  for (std::size_t k = 0; k < size; ++k) {
    i = (i + 1) & 0xFF;
    j = (j + s_[i]) & 0xFF;
    std::swap(s_[i], s_[j]);
    data[k] ^= s_[(s_[i] + s_[j]) & 0xFF];
  }
  i_ = i;
  j_ = j;
}

void Rc4::skip(std::uint64_t count) {
  std::uint8_t sink[4096];
  while (count > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, sizeof sink));
    apply(sink, n);
    count -= n;
  }
}

void rc4(ByteView key, std::uint8_t* data, std::size_t size) {
  if (key.empty()) return;
  Rc4(key).apply(data, size);
}

}  // namespace vl::pdf::detail
