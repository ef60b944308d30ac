// X.509 certificates, public keys, digests and signature checks, and the
// texts a user sees for them. The policy (what is accepted) is ours; OpenSSL 3
// supplies only the arithmetic (digests, RSA public operation, ECDSA, points).
//
// Digests:      DigestAlgorithm, digest_from_oid, digest_oid, digest_length,
//               digest_parts (the one digest entry point; parts are fed in
//               order without being joined), digest_fed (pieces handed
//               over as they are read).
// Keys:         PublicKey (RsaPublicKey | P256PublicKey | P384PublicKey),
//               parse_public_key(SubjectPublicKeyInfo element).
// Signatures:   SignatureAlgorithm, parse_signature_algorithm(AlgorithmIdentifier,
//               caller's digest for rsaEncryption / id-ecPublicKey),
//               verify_signature(key, algorithm, digest, signature) -> bool,
//               never fails: every problem is false.
// Certificates: Certificate (owned copies of everything), parse_certificate,
//               usable_for_signing, verify_issued_by, parse_oid_list.
// Texts:        display_name, dn_text, key_description, cert_summary ->
//               CertificateSummary (+ certificate_summary_json), hex_upper.
// Readers fail with DerError (core/der); names, certificates and keys are
// compared byte for byte on their DER (raw, der, spki).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/json.hpp"
#include "core/der/der.hpp"

namespace vl {

// ---- digests ----

enum class DigestAlgorithm : std::uint8_t { Sha1 = 0, Sha256 = 1, Sha384 = 2, Sha512 = 3 };

std::optional<DigestAlgorithm> digest_from_oid(std::string_view dotted);
std::string_view digest_oid(DigestAlgorithm algorithm);
std::size_t digest_length(DigestAlgorithm algorithm);
Bytes digest_parts(DigestAlgorithm algorithm, std::initializer_list<ByteView> parts);
Bytes digest_parts(DigestAlgorithm algorithm, const std::vector<ByteView>& parts);
// The same over pieces handed over one at a time by `produce` (a file read
// in pieces, never held whole); empty when `produce` answers false.
using DigestFeed = std::function<void(ByteView piece)>;
Bytes digest_fed(DigestAlgorithm algorithm, const std::function<bool(const DigestFeed& feed)>& produce);

// ---- public keys ----

struct RsaPublicKey {
  Bytes n;  // modulus, big-endian without leading zero bytes
  Bytes e;  // public exponent, the same form
  bool operator==(const RsaPublicKey&) const = default;
};

// Curve points are kept in the uncompressed SEC1 form 04 || X || Y whatever
// form the certificate used.
struct P256PublicKey {
  Bytes point;
  bool operator==(const P256PublicKey&) const = default;
};

struct P384PublicKey {
  Bytes point;
  bool operator==(const P384PublicKey&) const = default;
};

using PublicKey = std::variant<RsaPublicKey, P256PublicKey, P384PublicKey>;

DerResult<PublicKey> parse_public_key(const DerElement& spki);

// ---- signature algorithms and checks ----

enum class SignatureScheme : std::uint8_t { Pkcs1v15 = 0, Pss = 1, Ecdsa = 2 };

struct SignatureAlgorithm {
  SignatureScheme scheme = SignatureScheme::Pkcs1v15;
  DigestAlgorithm digest = DigestAlgorithm::Sha256;
  std::uint64_t salt_len = 20;  // PSS only
  bool operator==(const SignatureAlgorithm&) const = default;
};

DerResult<SignatureAlgorithm> parse_signature_algorithm(
    const DerElement& algorithm_identifier,
    std::optional<DigestAlgorithm> caller_digest = std::nullopt);

// `digest` is the message digest the signature covers (already computed).
bool verify_signature(const PublicKey& key, const SignatureAlgorithm& algorithm, ByteView digest,
                      ByteView signature);

// ---- certificates ----

// RFC 5280 KeyUsage bit numbers as they appear in Certificate::key_usage.
inline constexpr std::uint32_t kKeyUsageDigitalSignature = 1u << 0;
inline constexpr std::uint32_t kKeyUsageNonRepudiation = 1u << 1;
inline constexpr std::uint32_t kKeyUsageKeyCertSign = 1u << 5;
inline constexpr std::uint32_t kKeyUsageCrlSign = 1u << 6;

struct Certificate {
  Bytes der;                  // the certificate element as read (no padding)
  Bytes tbs;                  // whole tbsCertificate: the signed bytes
  Bytes serial;               // serialNumber content octets, unchanged
  Bytes signature_algorithm;  // whole outer AlgorithmIdentifier
  Bytes signature;            // signatureValue without the unused-bits byte
  DistinguishedName issuer;
  DistinguishedName subject;
  std::int64_t not_before = 0;
  std::int64_t not_after = 0;
  Bytes spki;  // whole subjectPublicKeyInfo
  std::optional<PublicKey> public_key;
  std::optional<std::uint32_t> key_usage;
  std::optional<std::vector<std::string>> ext_key_usage;
  bool is_ca = false;
  std::optional<std::uint64_t> path_len_constraint;
  std::optional<Bytes> subject_key_id;
  std::optional<Bytes> authority_key_id;
  std::vector<std::string> ocsp_urls;
  std::vector<std::string> ca_issuer_urls;
  std::vector<std::string> crl_urls;
  bool unknown_critical_extension = false;

  // Certificates are the same when their DER is.
  bool operator==(const Certificate& other) const { return der == other.der; }
};

// One certificate's DER, optionally followed by zero bytes.
DerResult<Certificate> parse_certificate(ByteView input);
DerResult<std::vector<std::string>> parse_oid_list(const std::vector<DerElement>& elements);
bool usable_for_signing(const Certificate& certificate);
// The certificate's signature checks out with the issuer's key; names,
// validity and CA flags are the trust-path code's business.
bool verify_issued_by(const Certificate& certificate, const Certificate& issuer);

// ---- texts ----

std::string display_name(const std::vector<NameAttribute>& attributes);
std::string dn_text(const std::vector<NameAttribute>& attributes);
std::string key_description(const PublicKey& key);
std::string hex_upper(ByteView bytes);

struct CertificateSummary {
  std::string thumbprint;
  std::string name;
  std::string subject;
  std::string issuer;
  std::string serial;
  std::int64_t not_before = 0;
  std::int64_t not_after = 0;
  std::string key;
  bool operator==(const CertificateSummary&) const = default;
};

CertificateSummary cert_summary(const Certificate& certificate);
// Keys in declaration order; no value is ever null.
Json certificate_summary_json(const CertificateSummary& summary);

}  // namespace vl
