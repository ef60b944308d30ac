// CMS SignedData (RFC 5652) and RFC 3161 time stamps: what a PDF signature's
// /Contents holds and what a time-stamp service answers.
//
// Reading (tolerant: tags and order of what is needed are checked, unknown
// elements and attributes are passed over; every refusal is a DerError):
//   parse_signed_data(bytes)                 ContentInfo -> SignedData; zero
//                                            bytes may follow (PDF padding)
//   parse_signer_info(element)               one SignerInfo
//   find_signer_certificate(certs, signer)   by issuer+serial or key id
//   check_signer_signature(signer, cert, content digest) -> SignerCheck,
//                                            never fails, answers yes/no
// Building (one signer, SHA-256, issuer+serial, detached, never fails):
//   der_attribute, build_signed_attributes, build_signed_data
// Time stamps:
//   parse_timestamp_token(token, stamped data) -> TimeStampToken with the
//                                            checks as flags
//   is_timestamping_cert(cert)
//   fetch_timestamp(url, data) -> token DER or CommandError (goes online)
//   build_timestamp_request / read_timestamp_answer: its two halves
//
// Digests and signature arithmetic go through core/x509 (digest_parts,
// verify_signature) only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.hpp"
#include "core/der/der.hpp"
#include "core/http/http.hpp"
#include "core/x509/x509.hpp"

namespace vl {

// Object identifiers of the CMS and time-stamp structures.
inline constexpr std::string_view kOidSignedData = "1.2.840.113549.1.7.2";
inline constexpr std::string_view kOidData = "1.2.840.113549.1.7.1";
inline constexpr std::string_view kOidTstInfo = "1.2.840.113549.1.9.16.1.4";
inline constexpr std::string_view kOidContentTypeAttr = "1.2.840.113549.1.9.3";
inline constexpr std::string_view kOidMessageDigestAttr = "1.2.840.113549.1.9.4";
inline constexpr std::string_view kOidSigningTimeAttr = "1.2.840.113549.1.9.5";
inline constexpr std::string_view kOidSigningCertificate = "1.2.840.113549.1.9.16.2.12";
inline constexpr std::string_view kOidSigningCertificateV2 = "1.2.840.113549.1.9.16.2.47";
inline constexpr std::string_view kOidArchivedRevocation = "1.2.840.113583.1.1.8";
inline constexpr std::string_view kOidTimeStampTokenAttr = "1.2.840.113549.1.9.16.2.14";
inline constexpr std::string_view kOidTimeStamping = "1.3.6.1.5.5.7.3.8";  // extended key usage

// ---- reading ----

struct SignerInfo {
  // Signer identifier: issuer and serial together, or the key id alone.
  std::optional<Bytes> issuer;          // whole issuer Name element
  std::optional<Bytes> serial;          // serialNumber content bytes, unchanged
  std::optional<Bytes> subject_key_id;  // content of the [0] identifier
  DigestAlgorithm digest = DigestAlgorithm::Sha256;
  // The signed attributes exactly as signed: their [0] element with the
  // first byte set to 0x31 (SET).
  std::optional<Bytes> signed_attrs;
  std::optional<std::string> content_type;
  std::optional<Bytes> message_digest;
  std::optional<std::int64_t> signing_time;
  // Every ESSCertID (SHA-1) and ESSCertIDv2 of the signing-certificate
  // attributes: the hash algorithm and the certificate hash.
  std::vector<std::pair<DigestAlgorithm, Bytes>> cert_hashes;
  std::vector<Bytes> archived_crls;   // whole DER each
  std::vector<Bytes> archived_ocsps;  // whole DER each
  SignatureAlgorithm signature_algorithm;
  Bytes signature;
  std::optional<Bytes> timestamp_token;  // whole DER of the first value
};

struct SignedData {
  std::string content_type;      // eContentType, dotted
  std::optional<Bytes> content;  // eContent; absent when detached
  std::vector<Certificate> certificates;  // those that parse, in order
  std::vector<Bytes> crls;                // whole DER each
  std::vector<SignerInfo> signer_infos;   // never empty
};

struct SignerCheck {
  bool digest_matches = false;
  bool signature_valid = false;
  bool certificate_matches = false;
  bool operator==(const SignerCheck&) const = default;
};

DerResult<SignedData> parse_signed_data(ByteView input);
DerResult<SignerInfo> parse_signer_info(const DerElement& element);
// The first certificate matching the signer identifier (serials compared
// without leading zero bytes), or nullptr. Points into `certificates`.
const Certificate* find_signer_certificate(const std::vector<Certificate>& certificates,
                                           const SignerInfo& signer);
// `content_digest` is the digest, under signer.digest, of the data the
// signature covers.
SignerCheck check_signer_signature(const SignerInfo& signer, const Certificate& certificate,
                                   ByteView content_digest);

// ---- building ----

// SEQUENCE { OID, SET { value } }; `value` is one complete DER element.
Bytes der_attribute(std::string_view dotted_type, ByteView value);
// SET OF { contentType id-data, messageDigest, signingCertificateV2 } with
// the SET tag 0x31: the bytes whose SHA-256 the signer's key signs.
Bytes build_signed_attributes(ByteView message_digest, const Certificate& signer);
// The detached ContentInfo. `signed_attributes` must be the unchanged output
// of build_signed_attributes; `chain` is non-empty, signer first; `ec_key`
// is true for P-256/P-384 signers (ecdsa-with-SHA256), false for RSA
// (sha256WithRSAEncryption).
Bytes build_signed_data(ByteView signed_attributes, ByteView signature, const std::vector<Certificate>& chain,
                        bool ec_key, std::optional<ByteView> timestamp_token = std::nullopt);

// ---- time stamps ----

struct TimeStampToken {
  std::optional<Certificate> signer_certificate;
  std::vector<Certificate> certificates;
  std::optional<Bytes> nonce;  // magnitude: one leading 00 dropped
  std::int64_t gen_time = 0;
  bool signature_valid = false;
  bool imprint_matches = false;
  bool tsa_usage = false;
};

// `stamped` is what the time stamp must cover: the signature value for a
// signature time stamp, the signed byte ranges for a document time stamp.
// A token that reads but does not hold answers with its flags false.
DerResult<TimeStampToken> parse_timestamp_token(ByteView token, ByteView stamped);
// The same over data given in parts (the byte ranges of a file, digested in
// place rather than copied together).
DerResult<TimeStampToken> parse_timestamp_token_parts(ByteView token, const std::vector<ByteView>& stamped);
// The same with the stamped data's digest made by the caller, in the
// algorithm the token names (the byte ranges of a file read in pieces).
DerResult<TimeStampToken> parse_timestamp_token_digest(
    ByteView token, const std::function<Bytes(DigestAlgorithm algorithm)>& stamped_digest);
bool is_timestamping_cert(const Certificate& certificate);

// TimeStampReq over SHA-256 of `data`, with the nonce made of `random8`
// (8 bytes, read as one unsigned big-endian number) and certReq TRUE.
Bytes build_timestamp_request(ByteView data, ByteView random8);
// Checks a TimeStampResp body against the request it answers and returns the
// token's DER ("sign_timestamp" errors otherwise).
Result<Bytes> read_timestamp_answer(ByteView answer, ByteView data, ByteView random8);
// Asks the service at `url` (an http:// address) for a time stamp over
// `data` and returns the checked token. Blocks for the whole exchange.
Result<Bytes> fetch_timestamp(std::string_view url, ByteView data, const HttpTimeouts& timeouts = {});

}  // namespace vl
