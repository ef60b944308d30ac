// Password protection with the standard security handler, revision 6
// (AES-256), and the system random source.
#include <openssl/evp.h>
#include <sys/random.h>
#include <unicode/usprep.h>
#include <unicode/ustring.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include "core/pdf/pdf.hpp"

namespace vl::pdf {

namespace {

using Key = std::array<std::uint8_t, 32>;

struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

// One AES operation over whole blocks (no padding) or with PKCS#7 padding.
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

// The revision 6 password hash (ISO 32000-2, algorithm 2.B).
std::optional<Key> hash_r6(const std::string& password, ByteView salt, ByteView udata) {
  Bytes input(password.begin(), password.end());
  input.insert(input.end(), salt.begin(), salt.end());
  input.insert(input.end(), udata.begin(), udata.end());
  Bytes k;
  if (!digest(EVP_sha256(), input, k)) return std::nullopt;
  Bytes e;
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

// SASLprep, then at most 127 bytes of UTF-8, as revision 6 asks.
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

struct Crypter {
  Key key;
  std::string error;

  bool encrypt(Bytes& data) {
    std::uint8_t iv[16];
    if (auto r = fill_random(iv); !r) {
      error = r.error().detail;
      return false;
    }
    Bytes out(iv, iv + 16);
    if (!aes_encrypt(EVP_aes_256_cbc(), key.data(), iv, data, true, out)) {
      error = "AES encryption failed";
      return false;
    }
    data = std::move(out);
    return true;
  }

  bool encrypt(std::string& text) {
    Bytes data(text.begin(), text.end());
    if (!encrypt(data)) return false;
    text.assign(data.begin(), data.end());
    return true;
  }

  bool walk(PdfValue& value, unsigned depth) {
    if (depth > 512) {
      error = "object nested too deeply";
      return false;
    }
    switch (value.kind()) {
      case PdfKind::string: return encrypt(value.as_string()->bytes);
      case PdfKind::array:
        for (auto& e : *value.as_array())
          if (!walk(e, depth + 1)) return false;
        return true;
      case PdfKind::dictionary: return walk_dict(*value.as_dict(), depth);
      case PdfKind::stream: {
        PdfStream& s = *value.as_stream();
        if (!walk_dict(s.dict, depth)) return false;
        if (!stream_uses_own_crypt_filter(s.dict)) return encrypt(s.data);
        return true;
      }
      default: return true;
    }
  }

  bool walk_dict(PdfDict& dict, unsigned depth) {
    // A signature's Contents must stay as written, or its digest breaks.
    bool keep_contents = dict.name_is("Type", "Sig") || dict.name_is("Type", "DocTimeStamp") ||
                         (dict.has("ByteRange") && dict.has("Contents"));
    for (auto& [key, v] : dict) {
      if (keep_contents && key == "Contents") continue;
      if (!walk(v, depth + 1)) return false;
    }
    return true;
  }

  // True when the stream names the Identity crypt filter (explicitly or by
  // default), which leaves its data as it is.
  static bool stream_uses_own_crypt_filter(const PdfDict& dict) {
    const PdfValue* filter = dict.get("Filter");
    if (!filter) return false;
    const PdfValue* first = filter;
    if (auto a = filter->as_array()) first = a->empty() ? nullptr : &(*a)[0];
    if (!first || !first->is_name("Crypt")) return false;
    const PdfValue* parms = dict.get("DecodeParms");
    const PdfDict* p = nullptr;
    if (parms) {
      if (auto a = parms->as_array()) p = a->empty() ? nullptr : (*a)[0].as_dict();
      else p = parms->as_dict();
    }
    const std::string* name = p ? p->get_name("Name") : nullptr;
    return !name || *name == "Identity";
  }
};

}  // namespace

Result<void> fill_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      char buffer[256];
      const char* message = strerror_r(errno, buffer, sizeof buffer);
      return fail(ErrorCode::internal, std::string("random: ") + message);
    }
    if (n == 0) return fail(ErrorCode::internal, "random: unexpected situation");
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<std::vector<std::uint8_t>> random_bytes() {
  std::vector<std::uint8_t> out(24);
  if (auto r = fill_random(out); !r) return std::unexpected(r.error());
  return out;
}

Result<void> encrypt_document(ObjectStore& store, std::string_view user_password,
                              std::string_view owner_password, std::uint32_t permissions) {
  if (store.trailer.has("Encrypt")) return fail(ErrorCode::internal, "encrypt: the document is already encrypted");

  // 1. Identifier.
  auto id = store.trailer.get("ID");
  if (!id || !id->as_array() || id->as_array()->size() != 2) {
    std::string bytes(16, '\0');
    if (auto r = fill_random({reinterpret_cast<std::uint8_t*>(bytes.data()), 16}); !r) return r;
    store.trailer.set("ID", PdfValue(PdfArray{PdfValue::string(bytes, true), PdfValue::string(bytes, true)}));
  }

  // 2. File key.
  Crypter crypter;
  if (auto r = fill_random(crypter.key); !r) return r;

  // 3. Handler values.
  auto user = prepare_password(user_password);
  if (!user) return fail(ErrorCode::internal, "encryption setup: " + user.error().message);
  auto owner = prepare_password(owner_password);
  if (!owner) return fail(ErrorCode::internal, "encryption setup: " + owner.error().message);
  std::array<std::uint8_t, 36> salts;  // user validation, user key, owner validation, owner key, perms
  if (auto r = fill_random(salts); !r) return r;
  const ByteView uvs(salts.data(), 8), uks(salts.data() + 8, 8), ovs(salts.data() + 16, 8),
      oks(salts.data() + 24, 8);
  auto setup_failed = [] { return fail(ErrorCode::internal, "encryption setup: hashing failed"); };
  static constexpr std::uint8_t zero_iv[16] = {};

  auto uhash = hash_r6(*user, uvs, {});
  if (!uhash) return setup_failed();
  Bytes u(uhash->begin(), uhash->end());
  u.insert(u.end(), uvs.begin(), uvs.end());
  u.insert(u.end(), uks.begin(), uks.end());
  auto ukey = hash_r6(*user, uks, {});
  Bytes ue;
  if (!ukey || !aes_encrypt(EVP_aes_256_cbc(), ukey->data(), zero_iv, crypter.key, false, ue))
    return setup_failed();

  auto ohash = hash_r6(*owner, ovs, u);
  if (!ohash) return setup_failed();
  Bytes o(ohash->begin(), ohash->end());
  o.insert(o.end(), ovs.begin(), ovs.end());
  o.insert(o.end(), oks.begin(), oks.end());
  auto okey = hash_r6(*owner, oks, u);
  Bytes oe;
  if (!okey || !aes_encrypt(EVP_aes_256_cbc(), okey->data(), zero_iv, crypter.key, false, oe))
    return setup_failed();

  const std::uint32_t p = (permissions | 0xFFFFF0C0u) & ~3u;
  std::uint8_t block[16] = {static_cast<std::uint8_t>(p),       static_cast<std::uint8_t>(p >> 8),
                            static_cast<std::uint8_t>(p >> 16), static_cast<std::uint8_t>(p >> 24),
                            0xFF, 0xFF, 0xFF, 0xFF, 'T', 'a', 'd', 'b',
                            salts[32], salts[33], salts[34], salts[35]};
  Bytes perms;
  if (!aes_encrypt(EVP_aes_256_ecb(), crypter.key.data(), nullptr, ByteView(block, 16), false, perms))
    return setup_failed();

  // 4. The dictionary, numbered above every object.
  if (store.max_object_number() == 0xFFFFFFFFu)
    return fail(ErrorCode::internal, "encrypt: no object number left");
  auto as_string = [](const Bytes& b) { return PdfValue::string(std::string(b.begin(), b.end()), true); };
  PdfDict std_cf;
  std_cf.set("Type", PdfValue::name("CryptFilter"));
  std_cf.set("CFM", PdfValue::name("AESV3"));
  // The key length in bits, as ISO 32000-2 states it for AESV3; poppler-based
  // readers derive a wrong key length without it.
  std_cf.set("Length", PdfValue::integer(256));
  PdfDict cf;
  cf.set("StdCF", PdfValue(std::move(std_cf)));
  PdfDict dict;
  dict.set("Filter", PdfValue::name("Standard"));
  dict.set("V", PdfValue::integer(5));
  dict.set("R", PdfValue::integer(6));
  dict.set("EncryptMetadata", PdfValue::boolean(true));
  dict.set("O", as_string(o));
  dict.set("U", as_string(u));
  dict.set("P", PdfValue::integer(static_cast<std::int32_t>(p)));
  dict.set("CF", PdfValue(std::move(cf)));
  dict.set("StmF", PdfValue::name("StdCF"));
  dict.set("StrF", PdfValue::name("StdCF"));
  dict.set("OE", as_string(oe));
  dict.set("UE", as_string(ue));
  dict.set("Perms", as_string(perms));

  // 5. Every string and stream, cross-reference streams excepted.
  for (auto& [ref, value] : store.objects) {
    if (auto s = value.as_stream(); s && s->dict.name_is("Type", "XRef")) continue;
    if (!crypter.walk(value, 0)) return fail(ErrorCode::internal, "encrypt: " + crypter.error);
  }

  // 6. Hook it up.
  ObjectRef ref = store.add(PdfValue(std::move(dict)));
  store.trailer.set("Encrypt", PdfValue(ref));

  // 7. AES-256 needs 1.7 (with extension level 3) or later.
  if (store.version < "1.7") store.version = "1.7";
  return {};
}

}  // namespace vl::pdf
