// Signature algorithm identifiers and signature checks. The encodings are
// checked here byte for byte (PKCS#1 v1.5 DigestInfo, EMSA-PSS, strict ECDSA
// DER and ranges); OpenSSL only computes s^e mod n and the ECDSA equation.
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <memory>

#include "core/x509/curves.hpp"
#include "core/x509/x509.hpp"

#include "core/base/error.hpp"

namespace vl {

namespace {

using x509_detail::Curve;

// One signature OID with the scheme it selects and, where the OID settles it, the digest.
struct KnownAlgorithm {
  std::string_view oid;
  SignatureScheme scheme;
  std::optional<DigestAlgorithm> digest;  // none: the caller's digest
};

// Handled before the table is searched, because the digest and salt length of PSS come from
// parameters and not from the OID.
constexpr std::string_view kPssOid = "1.2.840.113549.1.1.10";
constexpr std::string_view kMgf1Oid = "1.2.840.113549.1.1.8";

// The two rows without a digest carry the plain key type OIDs for RSA and EC. They are usable only
// when the caller says which digest was applied.
constexpr KnownAlgorithm kAlgorithms[] = {
    {"1.2.840.113549.1.1.5", SignatureScheme::Pkcs1v15, DigestAlgorithm::Sha1},
    {"1.2.840.113549.1.1.11", SignatureScheme::Pkcs1v15, DigestAlgorithm::Sha256},
    {"1.2.840.113549.1.1.12", SignatureScheme::Pkcs1v15, DigestAlgorithm::Sha384},
    {"1.2.840.113549.1.1.13", SignatureScheme::Pkcs1v15, DigestAlgorithm::Sha512},
    {"1.2.840.113549.1.1.1", SignatureScheme::Pkcs1v15, std::nullopt},
    {"1.2.840.10045.4.1", SignatureScheme::Ecdsa, DigestAlgorithm::Sha1},
    {"1.2.840.10045.4.3.2", SignatureScheme::Ecdsa, DigestAlgorithm::Sha256},
    {"1.2.840.10045.4.3.3", SignatureScheme::Ecdsa, DigestAlgorithm::Sha384},
    {"1.2.840.10045.4.3.4", SignatureScheme::Ecdsa, DigestAlgorithm::Sha512},
    {"1.2.840.10045.2.1", SignatureScheme::Ecdsa, std::nullopt},
};

// The digest named by child 0 of an AlgorithmIdentifier.
DerResult<std::optional<DigestAlgorithm>> algorithm_digest(const DerElement& identifier) {
  // Keeps two outcomes apart: a malformed identifier is an error, while a well-formed OID that is
  // not in the digest table gives an empty optional. parse_pss turns the latter into its own
  // message.
  auto children = VL_TRY(der_children(identifier));
  if (children.empty()) return der_fail(kMissingElement);
  return digest_from_oid(VL_TRY(der_oid_text(children[0])));
}

// The first child of an explicit [n] PSS field.
DerResult<DerElement> pss_field(const DerElement& field) {
  auto children = VL_TRY(der_children(field));
  if (children.empty()) return der_fail("bad PSS");
  return children[0];
}

DerResult<SignatureAlgorithm> parse_pss(const std::vector<DerElement>& identifier) {
  // The starting values, SHA-1 and a 20-byte salt, stand for fields that are absent, so an
  // identifier without parameters returns them unchanged.
  SignatureAlgorithm out{SignatureScheme::Pss, DigestAlgorithm::Sha1, 20};
  if (identifier.size() < 2) return out;
  auto fields = VL_TRY(der_children(identifier[1]));
  std::size_t pos = 0;
  // The fields are optional but come in ascending tag order. pos advances only when the expected
  // tag is found, so with just [2] present the first two tests fail and the salt is still read
  // from index 0.
  auto next_is = [&](std::uint8_t tag) { return pos < fields.size() && fields[pos].tag == tag; };
  if (next_is(0xA0)) {
    auto hash = VL_TRY(pss_field(fields[pos++]));
    auto digest = VL_TRY(algorithm_digest(hash));
    if (!digest) return der_fail("unknown PSS digest");
    out.digest = *digest;
  }
  if (next_is(0xA1)) {
    auto mask = VL_TRY(pss_field(fields[pos++]));
    auto mask_children = VL_TRY(der_children(mask));
    if (mask_children.empty()) return der_fail(kMissingElement);
    auto mask_oid = VL_TRY(der_oid_text(mask_children[0]));
    if (mask_oid != kMgf1Oid) return der_fail("unknown PSS mask");
    if (mask_children.size() < 2) return der_fail(kMissingElement);
    auto mgf_digest = VL_TRY(algorithm_digest(mask_children[1]));
    if (!mgf_digest) return der_fail("unknown MGF digest");
    // SignatureAlgorithm carries a single digest, and check_pss uses it both for the hash and for
    // the mask. A mask digest that differs could not be expressed, so it is refused.
    if (*mgf_digest != out.digest) return der_fail("PSS with different digests");
  }
  if (next_is(0xA2)) {
    auto salt = VL_TRY(pss_field(fields[pos++]));
    // Taken as it stands, however large; check_pss compares it with the space available before
    // using it.
    out.salt_len = VL_TRY(der_integer_u64(salt));
  }
  return out;
}

// ---- OpenSSL glue ----

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// Builds a public key from parameters that are only read here; the const_cast is there because the
// OpenSSL call takes a non-const pointer. The caller owns the result, and null means OpenSSL
// refused the parameters.
PkeyPtr key_from_params(const char* type, const OSSL_PARAM* params) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, const_cast<OSSL_PARAM*>(params)) != 1) {
    return nullptr;
  }
  return PkeyPtr(key);
}

// s^e mod n as k bytes (k the modulus length), or nothing.
std::optional<Bytes> rsa_public_operation(const RsaPublicKey& key, ByteView signature) {
  // n and e are unsigned big-endian numbers. They, the builder and the key are held by smart
  // pointers, so the early returns below release them.
  std::unique_ptr<BIGNUM, BnFree> n(BN_bin2bn(key.n.data(), static_cast<int>(key.n.size()), nullptr));
  std::unique_ptr<BIGNUM, BnFree> e(BN_bin2bn(key.e.data(), static_cast<int>(key.e.size()), nullptr));
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> build(OSSL_PARAM_BLD_new());
  if (!n || !e || !build || OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
    return std::nullopt;
  }
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(build.get()));
  if (!params) return std::nullopt;
  PkeyPtr pkey = key_from_params("RSA", params.get());
  if (!pkey) return std::nullopt;
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
  // Without padding OpenSSL hands back the raw block, and the encoding is judged by check_pkcs1v15
  // or check_pss instead.
  if (!ctx || EVP_PKEY_verify_recover_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1) {
    return std::nullopt;
  }
  std::size_t length = 0;
  // The first call has no output buffer and only asks for the size; the second one writes.
  if (EVP_PKEY_verify_recover(ctx.get(), nullptr, &length, signature.data(), signature.size()) != 1) {
    return std::nullopt;
  }
  Bytes out(length);
  if (EVP_PKEY_verify_recover(ctx.get(), out.data(), &length, signature.data(), signature.size()) != 1) {
    return std::nullopt;
  }
  // The result must be as long as the modulus, leading zero bytes included, because the encoding
  // checks count positions from both ends. verify_rsa has already made the signature that long.
  if (length != signature.size()) return std::nullopt;
  out.resize(length);
  return out;
}

// ---- RSA encodings ----

ByteView digest_info_prefix(DigestAlgorithm digest) {
  // The bytes that stand directly before the digest in a PKCS#1 v1.5 block. The arrays are static,
  // so the returned view stays valid after the call. A new digest needs its own array and case.
  static constexpr std::uint8_t kSha1[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                           0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
  static constexpr std::uint8_t kSha256[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                             0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  static constexpr std::uint8_t kSha384[] = {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                             0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
  static constexpr std::uint8_t kSha512[] = {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                             0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};
  switch (digest) {
    case DigestAlgorithm::Sha1: return kSha1;
    case DigestAlgorithm::Sha256: return kSha256;
    case DigestAlgorithm::Sha384: return kSha384;
    case DigestAlgorithm::Sha512: return kSha512;
  }
  return {};
}

// Builds the one acceptable block and compares it whole, rather than parsing the received one.
// Short padding, extra bytes after the digest or a different digest header therefore all end in a
// mismatch.
bool check_pkcs1v15(const Bytes& em, DigestAlgorithm algorithm, ByteView digest) {
  const ByteView prefix = digest_info_prefix(algorithm);
  const std::size_t t_len = prefix.size() + digest.size();
  // 11 is the three fixed bytes 00, 01 and 00 plus at least eight FF. The test also keeps the
  // padding count below from wrapping around.
  if (em.size() < t_len + 11) return false;
  Bytes expected;
  expected.reserve(em.size());
  expected.push_back(0x00);
  expected.push_back(0x01);
  // For a 256-byte modulus and SHA-256, t_len is 19 + 32 = 51, which leaves 256 - 51 - 3 = 202
  // bytes of FF.
  expected.insert(expected.end(), em.size() - t_len - 3, 0xFF);
  expected.push_back(0x00);
  expected.insert(expected.end(), prefix.begin(), prefix.end());
  expected.insert(expected.end(), digest.begin(), digest.end());
  return expected == em;
}

// Stretches the seed by hashing it with a 4-byte big-endian counter and joining the blocks. For
// 223 bytes with SHA-256 it makes seven blocks, 224 bytes, and drops the last byte. An empty
// result means hashing failed, which check_pss notices by the length.
Bytes mgf1(DigestAlgorithm algorithm, ByteView seed, std::size_t length) {
  Bytes mask;
  mask.reserve(length + 64);
  for (std::uint32_t counter = 0; mask.size() < length; ++counter) {
    const std::uint8_t c[4] = {static_cast<std::uint8_t>(counter >> 24), static_cast<std::uint8_t>(counter >> 16),
                               static_cast<std::uint8_t>(counter >> 8), static_cast<std::uint8_t>(counter)};
    const Bytes block = digest_parts(algorithm, {seed, ByteView(c, 4)});
    if (block.empty()) return {};
    mask.insert(mask.end(), block.begin(), block.end());
  }
  mask.resize(length);
  return mask;
}

// EMSA-PSS-VERIFY (RFC 8017 9.1.2) on the k-byte output of the public
// operation, with modulus bit length mod_bits.
bool check_pss(const Bytes& m, std::size_t mod_bits, DigestAlgorithm algorithm, std::uint64_t salt_len,
               ByteView digest) {
  // mod_bits must be at least 1 or this wraps around; verify_rsa ensures it by refusing an empty
  // modulus. 2048 bits give em_bits 2047 and em_len 256, and 2049 bits give 2048 and again 256,
  // one byte less than the modulus.
  const std::size_t em_bits = mod_bits - 1;
  const std::size_t em_len = (em_bits + 7) / 8;
  ByteView em(m);
  if (em.size() < em_len) return false;
  // When emBits is a multiple of 8 the public operation's output has one more
  // byte than EM, and that byte must be zero.
  for (std::size_t i = 0; i < em.size() - em_len; ++i) {
    if (em[i] != 0) return false;
  }
  em = em.subspan(em.size() - em_len);
  const std::size_t h_len = digest.size();
  // The left test must come first: it makes sure the subtraction on the right cannot wrap. The 2
  // stands for the 01 byte before the salt and the closing BC.
  if (em_len < h_len + 2 || salt_len > em_len - h_len - 2) return false;
  if (em.back() != 0xBC) return false;
  // The block is masked_db, then h, then BC. With em_len 256 and SHA-256 that is 223 + 32 + 1
  // bytes.
  const std::size_t db_len = em_len - h_len - 1;
  const ByteView masked_db = em.first(db_len);
  const ByteView h = em.subspan(db_len, h_len);
  // Number of bits in the first byte that lie above em_bits. For a 2048-bit modulus it is 2048 -
  // 2047 = 1, so top_mask is 0x7F and the highest bit must be clear.
  const unsigned top_bits = static_cast<unsigned>(8 * em_len - em_bits);
  const std::uint8_t top_mask = static_cast<std::uint8_t>(0xFF >> top_bits);
  if (masked_db[0] & ~top_mask) return false;
  Bytes db = mgf1(algorithm, h, db_len);
  if (db.size() != db_len) return false;
  for (std::size_t i = 0; i < db_len; ++i) db[i] ^= masked_db[i];
  // The mask also covers the unused top bits, so they are cleared after unmasking; otherwise the
  // zero test on the padding could fail for a good signature.
  db[0] &= top_mask;
  // Once unmasked, db is zeros, a 01 byte and the salt. With db_len 223 and a 32-byte salt there
  // must be 190 zeros. The salt length has to be the stated one; it is not searched for.
  const std::size_t ps_len = db_len - static_cast<std::size_t>(salt_len) - 1;
  for (std::size_t i = 0; i < ps_len; ++i) {
    if (db[i] != 0) return false;
  }
  if (db[ps_len] != 0x01) return false;
  static constexpr std::uint8_t kZeros[8] = {};
  const ByteView salt = ByteView(db).subspan(ps_len + 1);
  // Recomputes the hash over eight zero bytes, the message digest and the recovered salt. The size
  // test before std::equal covers a failed hash, which comes back empty.
  const Bytes expected = digest_parts(algorithm, {ByteView(kZeros, 8), digest, salt});
  return expected.size() == h_len && std::equal(expected.begin(), expected.end(), h.begin());
}

// Expects n without leading zero bytes, as parse_rsa stores it. 256 bytes starting with 0x80 or
// more give 255 * 8 + 8 = 2048.
std::size_t bit_length(const Bytes& n) {
  if (n.empty()) return 0;
  std::size_t bits = (n.size() - 1) * 8;
  for (std::uint8_t b = n[0]; b != 0; b >>= 1) ++bits;
  return bits;
}

bool verify_rsa(const RsaPublicKey& key, const SignatureAlgorithm& algorithm, ByteView digest,
                ByteView signature) {
  // An ECDSA identifier cannot be used with an RSA key. With that excluded, whatever is not PKCS#1
  // v1.5 at the end of this function is PSS.
  if (algorithm.scheme == SignatureScheme::Ecdsa) return false;
  // The lengths must be equal before the comparison below, which matches numeric order only for
  // byte strings of the same length.
  if (key.n.empty() || signature.size() != key.n.size()) return false;
  // The signature must be below the modulus; both are k bytes big-endian.
  if (!std::lexicographical_compare(signature.begin(), signature.end(), key.n.begin(), key.n.end())) {
    return false;
  }
  auto m = rsa_public_operation(key, signature);
  if (!m) return false;
  if (algorithm.scheme == SignatureScheme::Pkcs1v15) return check_pkcs1v15(*m, algorithm.digest, digest);
  return check_pss(*m, bit_length(key.n), algorithm.digest, algorithm.salt_len, digest);
}

// ---- ECDSA ----

// One INTEGER of an Ecdsa-Sig-Value in strict DER: short-form length,
// minimal, positive, at most `size` bytes and below the group order.
std::optional<ByteView> strict_scalar(ByteView& cursor, const Bytes& order) {
  // Reads the integer at the front of the cursor and moves the cursor past it, so a second call
  // reads the next one. The cursor may already have moved when nothing is returned; the caller
  // then gives up.
  if (cursor.size() < 2 || cursor[0] != 0x02) return std::nullopt;
  const std::size_t len = cursor[1];
  if (len == 0 || len >= 0x80 || cursor.size() < 2 + len) return std::nullopt;
  ByteView value = cursor.subspan(2, len);
  cursor = cursor.subspan(2 + len);
  // A set top bit would make the DER integer negative.
  if (value[0] & 0x80) return std::nullopt;
  if (value[0] == 0) {
    // A leading 00 is allowed only where the next byte has its top bit set: 00 80 is kept as 80,
    // while 00 7F is refused. Testing len first keeps value[1] in bounds.
    if (len == 1 || !(value[1] & 0x80)) return std::nullopt;  // zero or a superfluous 00
    value = value.subspan(1);
  }
  if (value.size() > order.size()) return std::nullopt;
  // Pads to the length of the order so that byte order equals numeric order. Should the order be
  // unavailable, curve_order is all zeros and no scalar is below it.
  Bytes padded(order.size() - value.size(), 0);
  padded.insert(padded.end(), value.begin(), value.end());
  if (!(padded < order)) return std::nullopt;
  return value;
}

bool verify_ecdsa(Curve curve, const Bytes& point, const SignatureAlgorithm& algorithm, ByteView digest,
                  ByteView signature) {
  if (algorithm.scheme != SignatureScheme::Ecdsa) return false;
  const Bytes& order = x509_detail::curve_order(curve);
  // A one-byte length is enough for both curves: two P-384 integers take at most 2 * (2 + 49) =
  // 102 bytes, below 0x80. The exact size test refuses bytes after the sequence.
  if (signature.size() < 2 || signature[0] != 0x30 || signature[1] >= 0x80 ||
      signature.size() != 2u + signature[1]) {
    return false;
  }
  ByteView cursor = signature.subspan(2);
  // The operands run left to right and share the cursor, so the first call reads r and the second
  // s. The last test refuses anything after them inside the sequence.
  if (!strict_scalar(cursor, order) || !strict_scalar(cursor, order) || !cursor.empty()) return false;

  const std::size_t size = x509_detail::curve_bytes(curve);
  // Refuses a digest under 24 bytes on P-384, which rules out SHA-1 with its 20 bytes, while
  // SHA-256 is still accepted.
  if (curve == Curve::P384 && digest.size() < 24) return false;
  Bytes e;
  // Fits the digest to the size of the curve. SHA-512 on P-256 keeps its first 32 bytes; SHA-256
  // on P-384 gets 16 zero bytes in front, which leaves its numeric value unchanged.
  if (digest.size() >= size) {
    e.assign(digest.begin(), digest.begin() + size);
  } else {
    e.assign(size - digest.size(), 0);
    e.insert(e.end(), digest.begin(), digest.end());
  }

  // The entries borrow the curve name and the point, so both must live until the key is built. A
  // length of 0 tells OpenSSL to measure the name itself.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME,
                                       const_cast<char*>(x509_detail::curve_group_name(curve)), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<std::uint8_t*>(point.data()),
                                        point.size()),
      OSSL_PARAM_construct_end(),
  };
  PkeyPtr pkey = key_from_params("EC", params);
  if (!pkey) return false;
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1) return false;
  // Compares with 1 because OpenSSL reports a wrong signature and an internal error with other
  // values, some negative, that would convert to true.
  return EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), e.data(), e.size()) == 1;
}

}  // namespace

// caller_digest matters only for the OIDs whose row has no digest; an identifier that names its
// own digest wins over it, and PSS does not use it.
DerResult<SignatureAlgorithm> parse_signature_algorithm(const DerElement& algorithm_identifier,
                                                        std::optional<DigestAlgorithm> caller_digest) {
  auto children = VL_TRY(der_children(algorithm_identifier));
  if (children.empty()) return der_fail(kMissingElement);
  auto oid = VL_TRY(der_oid_text(children[0]));
  if (oid == kPssOid) return parse_pss(children);
  for (const KnownAlgorithm& known : kAlgorithms) {
    if (known.oid != oid) continue;
    // The digest is replaced or the function fails before this is returned. The salt length is a
    // filler, since only check_pss reads it.
    SignatureAlgorithm out{known.scheme, DigestAlgorithm::Sha256, 20};
    if (known.digest) {
      out.digest = *known.digest;
    } else if (caller_digest) {
      out.digest = *caller_digest;
    } else {
      return der_fail(known.scheme == SignatureScheme::Ecdsa ? "no digest for ECDSA" : "no digest for RSA");
    }
    return out;
  }
  return der_fail("unsupported signature algorithm");
}

bool verify_signature(const PublicKey& key, const SignatureAlgorithm& algorithm, ByteView digest,
                      ByteView signature) {
  // A refused signature is an answer, not an error: leave nothing in the
  // thread's OpenSSL error queue for unrelated code to find later.
  struct ClearErrors {
    ~ClearErrors() { ERR_clear_error(); }
  } clear_errors;
  // Refuses a digest made with another algorithm, and the empty one that digest_parts returns on
  // failure, before the encoding checks take digest.size() as given.
  if (digest.size() != digest_length(algorithm.digest)) return false;
  // The key type picks the checker, and each checker refuses an algorithm whose scheme does not
  // fit its key.
  if (const auto* rsa = std::get_if<RsaPublicKey>(&key)) return verify_rsa(*rsa, algorithm, digest, signature);
  if (const auto* p256 = std::get_if<P256PublicKey>(&key)) {
    return verify_ecdsa(Curve::P256, p256->point, algorithm, digest, signature);
  }
  if (const auto* p384 = std::get_if<P384PublicKey>(&key)) {
    return verify_ecdsa(Curve::P384, p384->point, algorithm, digest, signature);
  }
  return false;
}

}  // namespace vl
