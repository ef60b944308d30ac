// Password protection with the standard security handler, revision 6
// (AES-256), and the system random source.
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include "core/base/password.hpp"
#include "core/base/random.hpp"
#include "core/pdf/crypto.hpp"
#include "core/pdf/pdf.hpp"

namespace vl::pdf {

namespace {

// Fills `out` from the system's random source.
Result<void> fill_random(std::span<std::uint8_t> out) {
  auto bytes = VL_TRY(random_bytes(out.size()));
  std::copy(bytes.begin(), bytes.end(), out.begin());
  detail::wipe(bytes);  // key material, often
  return {};
}

using detail::aes_encrypt;
using detail::hash_r6;
using detail::Key;
using detail::wipe;

struct Crypter {
  Key key;
  std::string error;
  // The key as the writer's copy of left-out data takes it; wiped when the
  // last stream holding it goes.
  std::shared_ptr<const Key> shared;

  ~Crypter() { wipe(key.data(), key.size()); }

  const std::shared_ptr<const Key>& shared_key() {
    if (!shared)
      shared = std::shared_ptr<const Key>(new Key(key), [](const Key* k) {
        wipe(const_cast<Key*>(k)->data(), k->size());
        delete k;
      });
    return shared;
  }

  bool encrypt(Bytes& data) {
    std::uint8_t iv[16];
    if (auto r = fill_random(iv); !r) {
      error = r.error().detail;
      return false;
    }
    Bytes out(iv, iv + 16);
    if (!aes_encrypt(detail::cipher_aes_256_cbc(), key.data(), iv, data, true, out)) {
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
        if (stream_uses_own_crypt_filter(s.dict)) return true;
        if (!s.held() && s.source) {
          s.encrypt_on_write = shared_key();
          return true;
        }
        s.own_data();
        return encrypt(s.data);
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

Result<void> encrypt_document(ObjectStore& store, std::string_view user_password,
                              std::string_view owner_password, std::uint32_t permissions) {
  if (store.trailer.has("Encrypt")) return fail(ErrorCode::internal, "encrypt: the document is already encrypted");
  if (!detail::libcrypto()) return fail(ErrorCode::internal, "encrypt: " + detail::libcrypto_missing());
  // Data left in the file stays there: the writer encrypts it as it copies
  // it (PdfStream::encrypt_on_write). Data left out without a source to
  // read it from cannot be written at all, and is refused here.
  for (const auto& [ref, value] : store.objects)
    if (const PdfStream* s = value.as_stream(); s && !s->held() && !s->source)
      return pdf_fail("stream data was not read");

  // 1. Identifier.
  auto id = store.trailer.get("ID");
  if (!id || !id->as_array() || id->as_array()->size() != 2) {
    std::string bytes(16, '\0');
    VL_TRY(fill_random({reinterpret_cast<std::uint8_t*>(bytes.data()), 16}));
    store.trailer.set("ID", PdfValue(PdfArray{PdfValue::string(bytes, true), PdfValue::string(bytes, true)}));
  }

  // 2. File key.
  Crypter crypter;
  VL_TRY(fill_random(crypter.key));

  // 3. Handler values.
  // The same preparation that check_password applies, so a password it let
  // through is never refused here.
  auto user = VL_TRY(prepare_password(user_password, PasswordUse::store));
  auto owner = prepare_password(owner_password, PasswordUse::store);
  if (!owner) {
    wipe(user);
    return std::unexpected(owner.error());
  }
  struct WipeAll {
    std::string& user;
    std::string& owner;
    ~WipeAll() {
      wipe(user);
      wipe(owner);
    }
  } wipe_passwords{user, *owner};
  std::array<std::uint8_t, 36> salts;  // user validation, user key, owner validation, owner key, perms
  VL_TRY(fill_random(salts));
  const ByteView uvs(salts.data(), 8), uks(salts.data() + 8, 8), ovs(salts.data() + 16, 8),
      oks(salts.data() + 24, 8);
  auto setup_failed = [] { return fail(ErrorCode::internal, "encryption setup: hashing failed"); };
  static constexpr std::uint8_t zero_iv[16] = {};

  auto uhash = hash_r6(user, uvs, {});
  if (!uhash) return setup_failed();
  Bytes u(uhash->begin(), uhash->end());
  u.insert(u.end(), uvs.begin(), uvs.end());
  u.insert(u.end(), uks.begin(), uks.end());
  auto ukey = hash_r6(user, uks, {});
  Bytes ue;
  const bool ue_ok = ukey && aes_encrypt(detail::cipher_aes_256_cbc(), ukey->data(), zero_iv, crypter.key, false, ue);
  if (ukey) wipe(ukey->data(), ukey->size());
  if (!ue_ok) return setup_failed();

  auto ohash = hash_r6(*owner, ovs, u);
  if (!ohash) return setup_failed();
  Bytes o(ohash->begin(), ohash->end());
  o.insert(o.end(), ovs.begin(), ovs.end());
  o.insert(o.end(), oks.begin(), oks.end());
  auto okey = hash_r6(*owner, oks, u);
  Bytes oe;
  const bool oe_ok = okey && aes_encrypt(detail::cipher_aes_256_cbc(), okey->data(), zero_iv, crypter.key, false, oe);
  if (okey) wipe(okey->data(), okey->size());
  if (!oe_ok) return setup_failed();

  const std::uint32_t p = (permissions | 0xFFFFF0C0u) & ~3u;
  std::uint8_t block[16] = {static_cast<std::uint8_t>(p),       static_cast<std::uint8_t>(p >> 8),
                            static_cast<std::uint8_t>(p >> 16), static_cast<std::uint8_t>(p >> 24),
                            0xFF, 0xFF, 0xFF, 0xFF, 'T', 'a', 'd', 'b',
                            salts[32], salts[33], salts[34], salts[35]};
  Bytes perms;
  if (!aes_encrypt(detail::cipher_aes_256_ecb(), crypter.key.data(), nullptr, ByteView(block, 16), false, perms))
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

  // 5. Every string and stream: the store holds no cross-reference stream
  // (the writer makes its own), and a stream calling itself one is content.
  for (auto& [ref, value] : store.objects) {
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
