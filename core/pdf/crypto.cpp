#include "core/pdf/crypto.hpp"

#include <unicode/usprep.h>
#include <unicode/ustring.h>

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
  Bytes k;
  if (!digest(EVP_sha256(), input, k)) return std::nullopt;
  Bytes e;
  if (revision5) {
    Key out;
    std::memcpy(out.data(), k.data(), 32);
    return out;
  }
  for (unsigned round = 0; round < 64 || e.back() > round - 32; ++round) {
    Bytes k1;
    k1.reserve(64 * (password.size() + k.size() + udata.size()));
    for (int r = 0; r < 64; ++r) {
      k1.insert(k1.end(), password.begin(), password.end());
      k1.insert(k1.end(), k.begin(), k.end());
      k1.insert(k1.end(), udata.begin(), udata.end());
    }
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

PdfResult<std::string> prepare_password(std::string_view password) {
  if (password.empty()) return std::string();
  if (password.find('\0') != std::string_view::npos) return pdf_fail("password contains NUL");
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UStringPrepProfile, decltype(&usprep_close)> profile(
      usprep_openByType(USPREP_RFC4013_SASLPREP, &status), &usprep_close);
  if (U_FAILURE(status)) return pdf_fail(std::string("SASLprep: ") + u_errorName(status));
  std::vector<UChar> wide(password.size() + 1);
  int32_t wide_len = 0;
  u_strFromUTF8(wide.data(), static_cast<int32_t>(wide.size()), &wide_len, password.data(),
                static_cast<int32_t>(password.size()), &status);
  if (U_FAILURE(status)) return pdf_fail(std::string("password is not UTF-8: ") + u_errorName(status));
  std::vector<UChar> prepared(static_cast<std::size_t>(wide_len) * 4 + 16);
  UParseError parse_error;
  int32_t prepared_len = usprep_prepare(profile.get(), wide.data(), wide_len, prepared.data(),
                                        static_cast<int32_t>(prepared.size()), USPREP_DEFAULT,
                                        &parse_error, &status);
  if (U_FAILURE(status)) return pdf_fail(std::string("SASLprep rejected the password: ") + u_errorName(status));
  std::string utf8(static_cast<std::size_t>(prepared_len) * 3 + 4, '\0');
  int32_t utf8_len = 0;
  u_strToUTF8(utf8.data(), static_cast<int32_t>(utf8.size()), &utf8_len, prepared.data(), prepared_len,
              &status);
  if (U_FAILURE(status)) return pdf_fail(std::string("password conversion: ") + u_errorName(status));
  utf8.resize(static_cast<std::size_t>(std::min(utf8_len, 127)));
  return utf8;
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

void rc4(ByteView key, std::uint8_t* data, std::size_t size) {
  std::uint8_t s[256];
  for (int i = 0; i < 256; ++i) s[i] = static_cast<std::uint8_t>(i);
  if (key.empty()) return;
  for (unsigned i = 0, j = 0; i < 256; ++i) {
    j = (j + s[i] + key[i % key.size()]) & 0xFF;
    std::swap(s[i], s[j]);
  }
  unsigned i = 0, j = 0;
  for (std::size_t k = 0; k < size; ++k) {
    i = (i + 1) & 0xFF;
    j = (j + s[i]) & 0xFF;
    std::swap(s[i], s[j]);
    data[k] ^= s[(s[i] + s[j]) & 0xFF];
  }
}

}  // namespace vl::pdf::detail
