#include "core/pdf/decrypt.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

#include "core/base/password.hpp"
#include "core/base/random.hpp"
#include "core/pdf/crypto.hpp"

namespace vl::pdf::detail {

namespace {

constexpr std::uint8_t password_padding[32] = {
    0x28, 0xBF, 0x4E, 0x5E, 0x4E, 0x75, 0x8A, 0x41, 0x64, 0x00, 0x4E, 0x56, 0xFF, 0xFA, 0x01, 0x08,
    0x2E, 0x2E, 0x00, 0xB6, 0xD0, 0x68, 0x3E, 0x80, 0x2F, 0x0C, 0xA9, 0xFE, 0x64, 0x53, 0x69, 0x7A};

Bytes padded(std::string_view password) {
  Bytes out(password.begin(), password.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(password.size(), 32)));
  for (std::size_t i = 0; out.size() < 32; ++i) out.push_back(password_padding[i]);
  return out;
}

Bytes md5(ByteView in) {
  Bytes out;
  digest(digest_md5(), in, out);
  return out;
}

Bytes string_bytes(const PdfDict& d, std::string_view key) {
  auto v = d.get(key);
  auto s = v ? v->as_string() : nullptr;
  return s ? Bytes(s->bytes.begin(), s->bytes.end()) : Bytes{};
}

CommandError unsupported(std::string text) { return {ErrorCode::unsupported_security, std::move(text)}; }

}  // namespace

PdfResult<Decryptor> Decryptor::open(const PdfDict& encrypt, std::string_view first_id,
                                     const std::optional<std::string>& password) {
  Decryptor d;
  d.encrypt_ = encrypt;
  d.id_ = first_id;
  if (!encrypt.name_is("Filter", "Standard")) return std::unexpected(unsupported("unsupported security handler"));
  // Every revision's key is made with MD5 or SHA-256, which libcrypto holds.
  if (!libcrypto()) return std::unexpected(CommandError{ErrorCode::internal, "decrypt: " + libcrypto_missing()});
  d.v_ = static_cast<int>(encrypt.get_int("V").value_or(0));
  d.r_ = static_cast<int>(encrypt.get_int("R").value_or(0));
  d.p_ = static_cast<std::int32_t>(encrypt.get_int("P").value_or(0));
  d.o_ = string_bytes(encrypt, "O");
  d.u_ = string_bytes(encrypt, "U");
  d.oe_ = string_bytes(encrypt, "OE");
  d.ue_ = string_bytes(encrypt, "UE");
  if (auto em = encrypt.get("EncryptMetadata"); em && em->as_bool()) d.encrypt_metadata_ = *em->as_bool();

  // A key length the dictionary does not give (its /Length lost to
  // damage): 40 bits, and where the password does not open the file so,
  // 128, as qpdf reads such a file.
  std::optional<std::size_t> other_length;
  if (d.v_ == 1 || d.v_ == 2) {
    d.strings_ = d.streams_ = Method::rc4;
    const std::optional<std::int64_t> given = d.v_ == 1 ? 40 : encrypt.get_int("Length");
    d.key_length_ = static_cast<std::size_t>(std::clamp<std::int64_t>(given.value_or(40) / 8, 5, 16));
    if (!given) other_length = 16;
  } else if (d.v_ == 4 || d.v_ == 5) {
    d.key_length_ = d.v_ == 5 ? 32 : 16;
    if (d.v_ == 4)
      if (auto bits = encrypt.get_int("Length"))
        d.key_length_ = static_cast<std::size_t>(std::clamp<std::int64_t>(*bits / 8, 5, 16));
    auto name = [&](std::string_view key) {
      auto n = encrypt.get_name(key);
      return n ? *n : std::string("Identity");
    };
    d.strings_ = d.method_for(name("StrF"));
    d.streams_ = d.method_for(name("StmF"));
  } else {
    return std::unexpected(unsupported("unsupported encryption version " + std::to_string(d.v_)));
  }
  if (d.r_ < 2 || d.r_ > 6) return std::unexpected(unsupported("unsupported security revision " + std::to_string(d.r_)));
  if ((d.r_ >= 5) != (d.v_ == 5)) return std::unexpected(unsupported("inconsistent security revision"));
  const std::size_t hash_size = d.r_ >= 5 ? 48 : 32;
  if (d.o_.size() < hash_size || d.u_.size() < hash_size)
    return std::unexpected(unsupported("bad password entries in the encryption dictionary"));

  std::string pw = password.value_or("");
  const auto opens = [&] {
    if (d.authenticate_user(pw)) {
      d.info_.owner = false;
      return true;
    }
    if (d.authenticate_owner(pw)) {
      d.info_.owner = true;
      return true;
    }
    return false;
  };
  bool opened = opens();
  if (!opened && other_length) {
    d.key_length_ = *other_length;
    opened = opens();
  }
  if (!opened) {
    return fail(ErrorCode::password_required,
                password ? "the password does not open the document" : "password required");
  }
  // A crypt filter the file's strings or streams name, defined without a
  // method (its /CFM lost to damage: a stray token read `/AuthEvent ?
  // /DocOpen /CFM /AESV3` as other keys) decrypts nothing: read as plain,
  // the ciphertext showed as blank pages. The password is checked first,
  // as qpdf and poppler ask for it; past it, the file is damage.
  if (d.v_ == 4 || d.v_ == 5)
    for (const char* key : {"StrF", "StmF"})
      if (const std::string* name = encrypt.get_name(key); name && !d.defines_method(*name))
        return pdf_fail(std::string(unreadable_encryption_text));
  d.info_.revision = d.r_;
  d.info_.permissions = d.p_;
  return d;
}

Decryptor::~Decryptor() { wipe(key_); }

Decryptor::Method Decryptor::method_for(const std::string& filter_name) const {
  if (filter_name == "Identity") return Method::none;
  auto cf = encrypt_.get_dict("CF");
  auto filter = cf ? cf->get_dict(filter_name) : nullptr;
  if (!filter) return v_ == 5 ? Method::aes256 : Method::rc4;
  auto cfm = filter->get_name("CFM");
  if (!cfm || *cfm == "None") return Method::none;
  if (*cfm == "V2") return Method::rc4;
  if (*cfm == "AESV2") return Method::aes128;
  if (*cfm == "AESV3") return Method::aes256;
  return Method::none;
}

bool Decryptor::defines_method(const std::string& filter_name) const {
  if (filter_name == "Identity") return true;
  auto cf = encrypt_.get_dict("CF");
  auto filter = cf ? cf->get_dict(filter_name) : nullptr;
  // A filter /CF does not hold keeps the handler's default (method_for).
  return !filter || filter->get_name("CFM");
}

// ISO 32000-1 algorithm 2: the file key from a padded password.
Bytes Decryptor::legacy_key(ByteView padded_password) const {
  Bytes input(padded_password.begin(), padded_password.end());
  input.insert(input.end(), o_.begin(), o_.begin() + 32);
  const auto p = static_cast<std::uint32_t>(p_);
  for (int k = 0; k < 4; ++k) input.push_back(static_cast<std::uint8_t>(p >> (8 * k)));
  input.insert(input.end(), id_.begin(), id_.end());
  if (r_ >= 4 && !encrypt_metadata_) input.insert(input.end(), 4, 0xFF);
  Bytes hash = md5(input);
  if (r_ >= 3)
    for (int i = 0; i < 50; ++i) hash = md5(ByteView(hash.data(), key_length_));
  hash.resize(r_ == 2 ? 5 : key_length_);
  return hash;
}

// Algorithms 4 and 5: does this key reproduce U?
bool Decryptor::check_legacy_user(const Bytes& key) const {
  if (r_ == 2) {
    Bytes x(password_padding, password_padding + 32);
    rc4(key, x.data(), x.size());
    return std::equal(x.begin(), x.end(), u_.begin());
  }
  Bytes input(password_padding, password_padding + 32);
  input.insert(input.end(), id_.begin(), id_.end());
  Bytes x = md5(input);
  for (int i = 0; i < 20; ++i) {
    Bytes k = key;
    for (auto& b : k) b ^= static_cast<std::uint8_t>(i);
    rc4(k, x.data(), x.size());
  }
  return std::equal(x.begin(), x.begin() + 16, u_.begin());
}

bool Decryptor::authenticate_user(const std::string& password) {
  if (r_ <= 4) {
    Bytes key = legacy_key(padded(password));
    if (!check_legacy_user(key)) {
      wipe(key);
      return false;
    }
    key_ = std::move(key);
    return true;
  }
  return authenticate_r6(password, false);
}

bool Decryptor::authenticate_owner(const std::string& password) {
  if (r_ <= 4) {
    // Algorithm 7: the owner password unlocks the user password held in O.
    Bytes hash = md5(padded(password));
    if (r_ >= 3)
      for (int i = 0; i < 50; ++i) hash = md5(hash);
    hash.resize(r_ == 2 ? 5 : key_length_);
    Bytes user(o_.begin(), o_.begin() + 32);
    if (r_ == 2) {
      rc4(hash, user.data(), user.size());
    } else {
      for (int i = 19; i >= 0; --i) {
        Bytes k = hash;
        for (auto& b : k) b ^= static_cast<std::uint8_t>(i);
        rc4(k, user.data(), user.size());
      }
    }
    Bytes key = legacy_key(user);
    wipe(user);
    wipe(hash);
    if (!check_legacy_user(key)) {
      wipe(key);
      return false;
    }
    key_ = std::move(key);
    return true;
  }
  return authenticate_r6(password, true);
}

// Revisions 5 and 6: the password (prepared as a query string for revision
// 6) checked against U or O, then the file key unwrapped from UE or OE.
// Writers that skip the preparation store the bytes as typed, so those are
// tried when the prepared form differs and fails.
bool Decryptor::authenticate_r6(const std::string& password, bool owner) {
  std::vector<std::string> candidates;
  if (r_ == 6) {
    if (auto prepared = prepare_password(password, PasswordUse::open)) candidates.push_back(std::move(*prepared));
  }
  std::string raw = password.substr(0, 127);
  if (candidates.empty() || candidates.front() != raw) candidates.push_back(std::move(raw));
  else wipe(raw);
  const Bytes& hash_entry = owner ? o_ : u_;
  const Bytes& key_entry = owner ? oe_ : ue_;
  const ByteView udata = owner ? ByteView(u_.data(), 48) : ByteView();
  bool found = false;
  for (std::string& candidate : candidates) {
    auto check = hash_r6(candidate, ByteView(hash_entry.data() + 32, 8), udata, r_ == 5);
    if (!found && check && std::equal(check->begin(), check->end(), hash_entry.begin())) {
      auto wrap = hash_r6(candidate, ByteView(hash_entry.data() + 40, 8), udata, r_ == 5);
      static constexpr std::uint8_t zero_iv[16] = {};
      Bytes key;
      if (wrap && key_entry.size() >= 32 &&
          aes_decrypt(cipher_aes_256_cbc(), wrap->data(), zero_iv, ByteView(key_entry.data(), 32), false, key)) {
        wipe(key_);
        key_ = std::move(key);
        found = true;
      }
      if (wrap) wipe(wrap->data(), wrap->size());
    }
    wipe(candidate);
  }
  return found;
}

// Algorithm 1: a key per object; AES-256 uses the file key itself.
Bytes Decryptor::object_key(ObjectRef ref, Method method) const {
  if (method == Method::aes256) return key_;
  Bytes input = key_;
  for (int k = 0; k < 3; ++k) input.push_back(static_cast<std::uint8_t>(ref.num >> (8 * k)));
  for (int k = 0; k < 2; ++k) input.push_back(static_cast<std::uint8_t>(ref.gen >> (8 * k)));
  if (method == Method::aes128) input.insert(input.end(), {'s', 'A', 'l', 'T'});
  Bytes key = md5(input);
  wipe(input);
  key.resize(std::min<std::size_t>(key_.size() + 5, 16));
  return key;
}

void Decryptor::crypt_bytes(ObjectRef ref, Method method, Bytes& data, bool encrypt) const {
  if (method == Method::none) return;
  Bytes key = object_key(ref, method);
  struct WipeKey {
    Bytes& key;
    ~WipeKey() { wipe(key); }
  } wipe_key{key};
  if (method == Method::rc4) {
    rc4(key, data.data(), data.size());
    return;
  }
  const EVP_CIPHER* aes = method == Method::aes256 ? cipher_aes_256_cbc() : cipher_aes_128_cbc();
  if (encrypt) {
    auto iv = random_bytes(16);
    Bytes out = iv ? std::move(*iv) : Bytes{};
    if (out.size() != 16 || !aes_encrypt(aes, key.data(), out.data(), data, true, out)) {
      data.clear();  // no random bytes: nothing rather than the plain text
      return;
    }
    data = std::move(out);
    return;
  }
  if (data.size() < 16) {
    data.clear();  // nothing but a partial initialisation vector
    return;
  }
  const EVP_CIPHER* cipher = aes;
  ByteView body(data.data() + 16, (data.size() - 16) / 16 * 16);
  Bytes out;
  if (!aes_decrypt(cipher, key.data(), data.data(), body, true, out)) {
    out.clear();  // bad padding: keep the blocks as they decrypt
    if (!aes_decrypt(cipher, key.data(), data.data(), body, false, out)) return;
  }
  data = std::move(out);
}

void Decryptor::walk(ObjectRef ref, PdfValue& value, unsigned depth, bool encrypt) const {
  if (depth > 512) return;
  switch (value.kind()) {
    case PdfKind::string: {
      std::string& s = value.as_string()->bytes;
      Bytes data(s.begin(), s.end());
      crypt_bytes(ref, strings_, data, encrypt);
      s.assign(data.begin(), data.end());
      break;
    }
    case PdfKind::array:
      for (auto& e : *value.as_array()) walk(ref, e, depth + 1, encrypt);
      break;
    case PdfKind::dictionary: walk_dict(ref, *value.as_dict(), depth, encrypt); break;
    case PdfKind::stream: {
      // The file's cross-reference streams never reach here: only content.
      PdfStream& s = *value.as_stream();
      walk_dict(ref, s.dict, depth, encrypt);
      if (!encrypt_metadata_ && s.dict.name_is("Type", "Metadata")) return;
      Method method = streams_;
      // A stream may name its own crypt filter.
      const PdfValue* filter = s.dict.get("Filter");
      const PdfValue* first = filter;
      if (filter && filter->as_array()) first = filter->as_array()->empty() ? nullptr : &(*filter->as_array())[0];
      if (first && first->is_name("Crypt")) {
        const PdfValue* parms = s.dict.get("DecodeParms");
        const PdfDict* p = nullptr;
        if (parms) p = parms->as_array() ? (parms->as_array()->empty() ? nullptr : (*parms->as_array())[0].as_dict())
                                         : parms->as_dict();
        const std::string* name = p ? p->get_name("Name") : nullptr;
        method = method_for(name ? *name : "Identity");
      }
      if (!encrypt && !s.held()) {
        decrypt_in_source(ref, method, s);
        break;
      }
      s.own_data();
      crypt_bytes(ref, method, s.data, encrypt);
      break;
    }
    default: break;
  }
}

void Decryptor::decrypt_in_source(ObjectRef ref, Method method, PdfStream& s) const {
  // Without a source the data was never read and there is nothing to read
  // it from; it stays as it is, as data that does not decrypt does.
  if (method == Method::none || !s.source) return;
  const DecryptedSource::Cipher cipher = method == Method::rc4      ? DecryptedSource::Cipher::rc4
                                         : method == Method::aes128 ? DecryptedSource::Cipher::aes128
                                                                    : DecryptedSource::Cipher::aes256;
  auto plain = std::make_shared<DecryptedSource>(s.source, s.source_offset, s.left_out, cipher,
                                                 object_key(ref, method));
  s.left_out = plain->size();
  s.source_offset = 0;
  s.source = s.left_out > 0 ? std::move(plain) : nullptr;
  s.data.clear();
}

void Decryptor::walk_dict(ObjectRef ref, PdfDict& dict, unsigned depth, bool encrypt) const {
  // Signature contents are never encrypted.
  bool keep_contents = dict.name_is("Type", "Sig") || dict.name_is("Type", "DocTimeStamp") ||
                       (dict.has("ByteRange") && dict.has("Contents"));
  for (auto& [key, v] : dict) {
    if (keep_contents && key == "Contents") continue;
    walk(ref, v, depth + 1, encrypt);
  }
}

void Decryptor::decrypt_object(ObjectRef ref, PdfValue& value) const { walk(ref, value, 0, false); }

void Decryptor::encrypt_object(ObjectRef ref, PdfValue& value) const { walk(ref, value, 0, true); }

// ---------------------------------------------------------------- sources

namespace {

constexpr std::uint64_t kBlock = 16;

const EVP_CIPHER* aes_cipher(DecryptedSource::Cipher cipher) {
  return cipher == DecryptedSource::Cipher::aes256 ? cipher_aes_256_cbc() : cipher_aes_128_cbc();
}

}  // namespace

DecryptedSource::DecryptedSource(std::shared_ptr<const ByteSource> file, std::uint64_t offset, std::uint64_t length,
                                 Cipher cipher, Bytes key)
    : file_(std::move(file)), offset_(offset), length_(length), cipher_(cipher), key_(std::move(key)) {
  if (cipher_ == Cipher::rc4) {
    size_ = length_;
    return;
  }
  // The IV, then whole blocks (a partial block at the end is dropped); the
  // last block says how much of it is padding.
  if (length_ < kBlock) return;
  const std::uint64_t body = (length_ - kBlock) / kBlock * kBlock;
  size_ = body;
  if (body == 0) return;
  std::uint8_t tail[2 * kBlock];
  Bytes last;
  if (!file_->read(offset_ + body - kBlock, tail) ||
      !aes_decrypt(aes_cipher(cipher_), key_.data(), tail, ByteView(tail + kBlock, kBlock), false, last) ||
      last.size() != kBlock)
    return;  // read as whole blocks; a read of the data fails the same way
  const std::uint8_t pad = last.back();
  if (pad >= 1 && pad <= kBlock &&
      std::all_of(last.end() - pad, last.end(), [pad](std::uint8_t b) { return b == pad; }))
    size_ = body - pad;
  wipe(last);
}

DecryptedSource::~DecryptedSource() { wipe(key_); }

bool DecryptedSource::read(std::uint64_t offset, std::span<std::uint8_t> out) const {
  if (offset > size_ || out.size() > size_ - offset) return false;
  if (out.empty()) return true;
  return cipher_ == Cipher::rc4 ? read_rc4(offset, out) : read_aes(offset, out);
}

bool DecryptedSource::read_aes(std::uint64_t offset, std::span<std::uint8_t> out) const {
  // Plain block k is cipher block k decrypted and XORed with cipher block
  // k - 1 (the IV for block 0), which lies just before it in the file.
  const std::uint64_t first = offset / kBlock, last = (offset + out.size() - 1) / kBlock;
  const std::size_t blocks = static_cast<std::size_t>(last - first + 1);
  Bytes cipher_text, plain;
  try {
    cipher_text.resize((blocks + 1) * kBlock);
    plain.reserve(blocks * kBlock + kBlock);
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (!file_->read(offset_ + first * kBlock, cipher_text)) return false;
  const bool done = aes_decrypt(aes_cipher(cipher_), key_.data(), cipher_text.data(),
                                ByteView(cipher_text).subspan(kBlock), false, plain) &&
                    plain.size() == blocks * kBlock;
  if (done) std::memcpy(out.data(), plain.data() + (offset - first * kBlock), out.size());
  wipe(plain);
  return done;
}

bool DecryptedSource::read_rc4(std::uint64_t offset, std::span<std::uint8_t> out) const {
  std::lock_guard lock(mutex_);
  // The key stream nearest before `offset`, else a fresh one in place of
  // the one used least lately.
  int use = -1;
  for (int k = 0; k < 2; ++k)
    if (rc4_[k].stream && rc4_[k].at <= offset && (use < 0 || rc4_[k].at > rc4_[use].at)) use = k;
  if (use < 0) {
    use = 1;
    rc4_[use] = {std::make_unique<Rc4>(key_), 0};
  }
  if (use == 1) std::swap(rc4_[0], rc4_[1]);
  Rc4At& state = rc4_[0];
  if (!file_->read(offset_ + offset, out)) return false;
  state.stream->skip(offset - state.at);
  state.stream->apply(out.data(), out.size());
  state.at = offset + out.size();
  return true;
}

}  // namespace vl::pdf::detail
