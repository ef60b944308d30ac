// Revocation: CRLs, OCSP, the revocation verdict on a chain, and the
// long-term validation data a signing appends to the document.
//
//   parse_crl(bytes) -> Crl                 one CertificateList (zero padding allowed)
//   verify_crl_signature(crl, issuer)       issuer name and signature; never fails
//   crl_lists_revoked(crl, serial)          the entry that revokes a serial, if any
//                                           (removeFromCRL entries do not revoke)
//   ocsp_cert_id(serial, issuer)            SHA-1 CertID DER
//   ocsp_request(cert id)                   plain OCSPRequest (no nonce, unsigned)
//   parse_ocsp_response / parse_basic_ocsp  what an answer says about one
//                                           certificate: OcspResponse, nothing
//                                           (not about it) or DerError
//   revocation_status(chain, answers, crls, time)
//                                           one RevocationStatus per certificate
//                                           with an issuer; offline, never fails
//   gather_ltv(chain, token, store, now)    fetches CA-issuer certificates, OCSP
//                                           answers and CRLs over HTTP (pure of
//                                           any file)
//   ltv_update(file, material)              the incremental update that adds
//                                           them as the catalog's /DSS
//   add_ltv(file, chain, token, store, now) the two, appended to the file
//
// Readers fail with DerError (core/der); checks answer yes or no. Serials are
// the INTEGER content bytes as Certificate keeps them, compared byte for byte.
// Everything here is a pure function of its arguments except add_ltv, which
// blocks on the network (call it on the blocking pool), and gather_ltv,
// which add_ltv calls for that.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/der/der.hpp"
#include "core/http/http.hpp"
#include "core/pdf/pdf.hpp"
#include "core/trust/trust.hpp"
#include "core/x509/x509.hpp"

namespace vl {

// ---- CRLs ----

// CRLReason values the code looks at.
inline constexpr std::uint8_t kCrlReasonRemoveFromCrl = 8;

struct CrlEntry {
  Bytes serial;  // userCertificate INTEGER content, unchanged
  std::int64_t revocation_time = 0;
  std::optional<std::uint8_t> reason;  // reasonCode entry extension, when present
};

// What an IssuingDistributionPoint says the list is about.
struct CrlScope {
  bool named_point = false;       // a distributionPoint is named
  std::vector<std::string> urls;  // its fullName URIs
  bool only_user = false;         // onlyContainsUserCerts
  bool only_ca = false;           // onlyContainsCACerts
  bool some_reasons = false;      // onlySomeReasons present
  bool indirect = false;          // indirectCRL
  bool only_attribute = false;    // onlyContainsAttributeCerts
};

struct Crl {
  Bytes issuer;  // whole issuer Name element
  std::int64_t this_update = 0;
  std::optional<std::int64_t> next_update;
  std::vector<CrlEntry> revoked;  // in encoded order
  Bytes tbs;                      // whole TBSCertList: the signed bytes
  Bytes signature_algorithm;      // whole outer AlgorithmIdentifier
  Bytes signature;                // signatureValue without the unused-bits byte
  // A critical CRL or entry extension we cannot evaluate (delta CRL
  // indicator, certificate issuer, ...), or extensions that do not read.
  // Such a list still proves revocations but never that a certificate is in
  // good standing.
  bool unhandled_critical_extension = false;
  // The IssuingDistributionPoint (RFC 5280 requires it critical), read and
  // judged per certificate by crl_covers.
  std::optional<CrlScope> scope;
};

DerResult<Crl> parse_crl(ByteView input);
bool verify_crl_signature(const Crl& crl, const Certificate& issuer);
// The first entry for `serial` (same length, same bytes) unless its reason is
// removeFromCRL, which takes a certificate off a list rather than revoking it.
const CrlEntry* crl_lists_revoked(const Crl& crl, ByteView serial);
// The list is complete for `certificate`, so not being listed on it is good
// standing: no critical extension left unevaluated, and a scope (if any) that
// takes in the certificate: no indirect list, no onlySomeReasons, the user or
// CA restriction met by its basic constraints, and a named distribution point
// among the certificate's own CRL addresses.
bool crl_covers(const Crl& crl, const Certificate& certificate);

// ---- OCSP ----

enum class OcspStatus : std::uint8_t { good, revoked, unknown };

struct OcspResponse {
  OcspStatus status = OcspStatus::unknown;
  std::int64_t revocation_time = 0;  // meaningful for revoked only
  std::int64_t produced_at = 0;
  std::int64_t this_update = 0;
  std::optional<std::int64_t> next_update;
  // Signed by the issuer, or by a responder certificate the issuer issued
  // with the OCSP-signing extended key usage.
  bool signature_ok = false;
};

DerResult<Bytes> ocsp_cert_id(ByteView serial, const Certificate& issuer);
Bytes ocsp_request(ByteView cert_id);
// Nothing when the answer holds no SingleResponse for the certificate.
DerResult<std::optional<OcspResponse>> parse_ocsp_response(ByteView input, ByteView serial,
                                                           const Certificate& issuer);
DerResult<std::optional<OcspResponse>> parse_basic_ocsp(ByteView input, ByteView serial,
                                                        const Certificate& issuer);
DerResult<bool> cert_id_matches(const DerElement& cert_id, ByteView own_cert_id, ByteView serial,
                                const Certificate& issuer);
bool responder_id_matches(const DerElement& responder_id, const Certificate& certificate);
bool delegated_responder_signed(const std::vector<Certificate>& carried, const DerElement& responder_id,
                                const Certificate& issuer, const SignatureAlgorithm& algorithm,
                                ByteView signed_bytes, ByteView signature);
bool verify_response_signature(const SignatureAlgorithm& algorithm, ByteView signed_bytes,
                               ByteView signature, const PublicKey& key);

// ---- revocation status ----

// Ordered by precedence: a later value never gives way to an earlier one.
enum class RevocationStatus : std::uint8_t { not_checked, good, revoked_later, revoked };

// "good", "revoked", "revoked_later", "not_checked": the report's texts.
std::string_view revocation_status_text(RevocationStatus status);

// A statement of good standing must cover the time asked within this.
inline constexpr std::int64_t kRevocationTolerance = 300;

// One status per certificate of `chain` (end certificate first) except the
// last, judged at `time` from OCSP answers (OCSPResponse or bare
// BasicOCSPResponse) and CRLs. Sources that do not read, are not about the
// certificate or were not signed by its issuer (or a delegated responder) are
// ignored; the order of the sources does not matter.
std::vector<RevocationStatus> revocation_status(const std::vector<Certificate>& chain,
                                                const std::vector<Bytes>& answers,
                                                const std::vector<Bytes>& crls, std::int64_t time);
// The report's single value: revoked > revoked_later > good (all good, list
// not empty) > not_checked.
RevocationStatus overall_revocation(const std::vector<RevocationStatus>& statuses);

// ---- long-term validation data ----

// Bounds of one gathering besides each exchange's own time-outs. A gathering
// that runs out stops asking, keeps what it has and says so in a note.
// Measured: a two-chain signing with OCSP answering needs 4 to 6 exchanges
// and well under a second on a local network.
struct LtvLimits {
  std::chrono::milliseconds budget{120000};  // all exchanges together
  std::size_t max_exchanges = 40;
  HttpTimeouts exchange{};                    // per exchange (overall clipped to what is left)
};

// What one gathering found: the DER items of the security store, each once,
// in the order first found, and the notes for the user.
struct LtvMaterial {
  std::vector<Bytes> certs;
  std::vector<Bytes> answers;
  std::vector<Bytes> crls;
  std::vector<std::string> notes;  // certificates without revocation material, budget notes
};

struct LtvOutput {
  Bytes bytes;                     // the file with the second incremental update
  std::vector<std::string> notes;  // certificates without revocation material, budget notes
};

// `chain`: signer's certificate first. `token`: the DER of the signature's
// time-stamp token, when it has one. Fails with sign_revoked when a fetched
// answer or CRL says a certificate of a chain is revoked; nothing else is an
// error.
Result<LtvMaterial> gather_ltv(const std::vector<Certificate>& chain, const std::optional<Bytes>& token,
                               const TrustStore& store, std::int64_t now, const LtvLimits& limits = {});
// The bytes to append to `file` (parsed with `options`) that add `material`
// as the catalog's /DSS, in a cross-reference section of the kind of the
// file's last. The update writes dictionaries only, so a reading that
// leaves stream data out (a large file read as the signature check reads
// it) gives the same bytes. Fails with internal: the parser's text, "update"
// (the last section is neither a table nor a stream) or "no catalog".
Result<Bytes> ltv_update(ByteView file, const LtvMaterial& material, const pdf::ParseOptions& options = {});
// gather_ltv, then ltv_update appended to `file`; fails as either does.
Result<LtvOutput> add_ltv(Bytes file, const std::vector<Certificate>& chain,
                          const std::optional<Bytes>& token, const TrustStore& store, std::int64_t now,
                          const LtvLimits& limits = {});

// The store's anchors; its intermediates followed by `certificates`.
TrustStore ltv_chain(const TrustStore& store, const std::vector<Certificate>& certificates);

}  // namespace vl
