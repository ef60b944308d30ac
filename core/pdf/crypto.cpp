/*
 * Binds the libcrypto functions at run time and builds on them the AES, digest and password-hash
 * operations that the decryption code calls; RC4 and the wiping of secrets are done here without
 * that library. Each operation that needs libcrypto goes through libcrypto(), whose first call
 * loads it, and returns false or nullopt when it is absent. hash_r6 combines digest and
 * aes_encrypt, wiping its buffers on the way out. An Rc4 object carries its key-stream position
 * from call to call, so the order of apply and skip matters.
 */
#include "core/pdf/crypto.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>

namespace vl::pdf::detail {

namespace {

constexpr const char* kLibcrypto = "libcrypto.so.3";

const Libcrypto* load_libcrypto() {
  // Stays loaded for the process's life.
  void* lib = dlopen(kLibcrypto, RTLD_NOW | RTLD_LOCAL);
  if (!lib) return nullptr;
  static Libcrypto c;
  bool all = true;
  // Casts each symbol to the type of the field it fills, so the signatures come from the OpenSSL
  // header. One missing name turns the whole table into null, which spares callers a check per
  // function.
  auto bind = [&](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
    all = all && fn;
  };
  bind(c.EVP_CIPHER_CTX_new, "EVP_CIPHER_CTX_new");
  bind(c.EVP_CIPHER_CTX_free, "EVP_CIPHER_CTX_free");
  bind(c.EVP_CIPHER_CTX_set_padding, "EVP_CIPHER_CTX_set_padding");
  bind(c.EVP_EncryptInit_ex, "EVP_EncryptInit_ex");
  bind(c.EVP_EncryptUpdate, "EVP_EncryptUpdate");
  bind(c.EVP_EncryptFinal_ex, "EVP_EncryptFinal_ex");
  bind(c.EVP_DecryptInit_ex, "EVP_DecryptInit_ex");
  bind(c.EVP_DecryptUpdate, "EVP_DecryptUpdate");
  bind(c.EVP_DecryptFinal_ex, "EVP_DecryptFinal_ex");
  bind(c.EVP_Digest, "EVP_Digest");
  bind(c.EVP_aes_128_cbc, "EVP_aes_128_cbc");
  bind(c.EVP_aes_256_cbc, "EVP_aes_256_cbc");
  bind(c.EVP_aes_256_ecb, "EVP_aes_256_ecb");
  bind(c.EVP_md5, "EVP_md5");
  bind(c.EVP_sha256, "EVP_sha256");
  bind(c.EVP_sha384, "EVP_sha384");
  bind(c.EVP_sha512, "EVP_sha512");
  return all ? &c : nullptr;
}

// Frees the context on every return path. lib must stay declared before ctx, whose initialiser
// reads it.
struct CipherCtx {
  const Libcrypto* lib = libcrypto();
  EVP_CIPHER_CTX* ctx = lib ? lib->EVP_CIPHER_CTX_new() : nullptr;
  ~CipherCtx() {
    if (ctx) lib->EVP_CIPHER_CTX_free(ctx);
  }
};

}  // namespace

// The static runs the load once, even with several threads calling, and a failed load is
// remembered rather than tried again.
const Libcrypto* libcrypto() {
  static const Libcrypto* const loaded = load_libcrypto();
  return loaded;
}

std::string libcrypto_missing() { return std::string(kLibcrypto) + " cannot be loaded"; }

const EVP_CIPHER* cipher_aes_128_cbc() { return libcrypto() ? libcrypto()->EVP_aes_128_cbc() : nullptr; }
const EVP_CIPHER* cipher_aes_256_cbc() { return libcrypto() ? libcrypto()->EVP_aes_256_cbc() : nullptr; }
const EVP_CIPHER* cipher_aes_256_ecb() { return libcrypto() ? libcrypto()->EVP_aes_256_ecb() : nullptr; }
const EVP_MD* digest_md5() { return libcrypto() ? libcrypto()->EVP_md5() : nullptr; }
const EVP_MD* digest_sha256() { return libcrypto() ? libcrypto()->EVP_sha256() : nullptr; }
const EVP_MD* digest_sha384() { return libcrypto() ? libcrypto()->EVP_sha384() : nullptr; }
const EVP_MD* digest_sha512() { return libcrypto() ? libcrypto()->EVP_sha512() : nullptr; }

bool aes_encrypt(const EVP_CIPHER* cipher, const std::uint8_t* key, const std::uint8_t* iv,
                 ByteView in, bool pad, Bytes& out) {
  CipherCtx c;
  // Key and IV are taken in here, before out is resized: crypt_bytes passes an IV that lies in out
  // itself, and the resize may move it.
  if (!cipher || !c.ctx || c.lib->EVP_EncryptInit_ex(c.ctx, cipher, nullptr, key, iv) != 1) return false;
  c.lib->EVP_CIPHER_CTX_set_padding(c.ctx, pad ? 1 : 0);
  std::size_t at = out.size();
  // Padding adds up to one block: 20 bytes in give 16 from the update and 16 from the final call,
  // 32 in all.
  out.resize(at + in.size() + 16);
  int len1 = 0, len2 = 0;
  if (c.lib->EVP_EncryptUpdate(c.ctx, out.data() + at, &len1, in.data(), static_cast<int>(in.size())) != 1 ||
      c.lib->EVP_EncryptFinal_ex(c.ctx, out.data() + at + len1, &len2) != 1)
    return false;
  out.resize(at + static_cast<std::size_t>(len1 + len2));
  return true;
}

// Replaces the contents of out, unlike the AES functions, which append. The input must not view
// out, since the resize may move it.
bool digest(const EVP_MD* md, ByteView in, Bytes& out) {
  unsigned len = 0;
  const Libcrypto* lib = libcrypto();
  if (!md || !lib) return false;
  out.resize(EVP_MAX_MD_SIZE);
  if (lib->EVP_Digest(in.data(), in.size(), out.data(), &len, md, nullptr) != 1) return false;
  out.resize(len);
  return true;
}

// The salt enters only the first hash; password and udata return in each round. udata is empty for
// the user password and the first 48 bytes of U for the owner's.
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
  if (!digest(digest_sha256(), input, k)) return std::nullopt;
  if (revision5) {
    Key out;
    std::memcpy(out.data(), k.data(), 32);
    return out;
  }
  // The first 64 passes always run, and the short circuit keeps e.back() off an empty buffer and
  // round - 32 from wrapping. After them round is 64, so a last byte of 33 or more asks for
  // another pass. A byte is at most 255, so the loop ends by round 287.
  for (unsigned round = 0; round < 64 || e.back() > round - 32; ++round) {
    wipe(k1);
    k1.clear();
    // Reserved in full so that the inserts never reallocate and leave key material in freed
    // memory.
    k1.reserve(64 * (password.size() + k.size() + udata.size()));
    // 64 copies make the length a multiple of 16 whatever the password's length, as encryption
    // without padding needs.
    for (int r = 0; r < 64; ++r) {
      k1.insert(k1.end(), password.begin(), password.end());
      k1.insert(k1.end(), k.begin(), k.end());
      k1.insert(k1.end(), udata.begin(), udata.end());
    }
    wipe(e);
    e.clear();
    if (!aes_encrypt(cipher_aes_128_cbc(), k.data(), k.data() + 16, k1, false, e)) return std::nullopt;
    unsigned sum = 0;
    // 256 leaves 1 when divided by 3, so the byte sum has the same remainder as the 16 bytes read
    // as one big number.
    for (int i = 0; i < 16; ++i) sum += e[static_cast<std::size_t>(i)];
    const EVP_MD* md = sum % 3 == 0 ? digest_sha256() : sum % 3 == 1 ? digest_sha384() : digest_sha512();
    if (!digest(md, e, k)) return std::nullopt;
  }
  Key out;
  // k may be 32, 48 or 64 bytes by now; the first 32 are the result.
  std::memcpy(out.data(), k.data(), 32);
  return out;
}

// explicit_bzero, which the compiler keeps as OPENSSL_cleanse is kept,
// without libcrypto.
void wipe(void* data, std::size_t size) {
  if (size) explicit_bzero(data, size);
}

// Covers size() bytes, not spare capacity, so wipe before clearing or shrinking.
void wipe(Bytes& bytes) { wipe(bytes.data(), bytes.size()); }

void wipe(std::string& text) { wipe(text.data(), text.size()); }

bool aes_decrypt(const EVP_CIPHER* cipher, const std::uint8_t* key, const std::uint8_t* iv, ByteView in,
                 bool pad, Bytes& out) {
  CipherCtx c;
  if (!cipher || !c.ctx || c.lib->EVP_DecryptInit_ex(c.ctx, cipher, nullptr, key, iv) != 1) return false;
  c.lib->EVP_CIPHER_CTX_set_padding(c.ctx, pad ? 1 : 0);
  std::size_t at = out.size();
  out.resize(at + in.size() + 16);
  int len1 = 0, len2 = 0;
  if (c.lib->EVP_DecryptUpdate(c.ctx, out.data() + at, &len1, in.data(), static_cast<int>(in.size())) != 1 ||
      c.lib->EVP_DecryptFinal_ex(c.ctx, out.data() + at + len1, &len2) != 1) {
    // Drops partial output but keeps what out held before. Bad padding ends here too, and
    // crypt_bytes then tries again without padding.
    out.resize(at);
    return false;
  }
  out.resize(at + static_cast<std::size_t>(len1 + len2));
  return true;
}

Rc4::Rc4(ByteView key) {
  for (int i = 0; i < 256; ++i) s_[i] = static_cast<std::uint8_t>(i);
  // An empty key would make the modulo below divide by zero.
  if (key.empty()) return;
  for (unsigned i = 0, j = 0; i < 256; ++i) {
    j = (j + s_[i] + key[i % key.size()]) & 0xFF;
    std::swap(s_[i], s_[j]);
  }
}

Rc4::~Rc4() { wipe(s_, sizeof s_); }

// Continues where the last call stopped: 10 bytes and then 20 give the same result as 30 at once.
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

// RC4 cannot jump ahead, so the skipped bytes are generated and thrown away: 10000 takes passes of
// 4096, 4096 and 1808.
void Rc4::skip(std::uint64_t count) {
  std::uint8_t sink[4096];
  while (count > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, sizeof sink));
    apply(sink, n);
    count -= n;
  }
}

// Starts a new key stream on each call, so data handled in pieces needs one Rc4 object instead. An
// empty key leaves the data as it is.
void rc4(ByteView key, std::uint8_t* data, std::size_t size) {
  if (key.empty()) return;
  Rc4(key).apply(data, size);
}

}  // namespace vl::pdf::detail
