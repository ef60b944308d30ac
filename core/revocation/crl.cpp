// CertificateList reader and the check of a CRL's signature.
#include <algorithm>
#include <string>

#include "core/revocation/revocation.hpp"

namespace vl {

namespace {

// Extension OIDs in dotted form, as compared with what der_oid_text returns. The first, second and
// last may be critical among the list's own extensions, the third and fourth on a single entry;
// parse_crl passes each group to scan_extensions as `understood`.
constexpr std::string_view kOidCrlNumber = "2.5.29.20";
constexpr std::string_view kOidAuthorityKeyId = "2.5.29.35";
constexpr std::string_view kOidReasonCode = "2.5.29.21";
constexpr std::string_view kOidInvalidityDate = "2.5.29.24";
constexpr std::string_view kOidIssuingDistributionPoint = "2.5.29.28";

// Result of one scan. reason stays empty when no readable reasonCode was found, which is not an
// error.
struct ExtensionScan {
  bool unhandled_critical = false;
  std::optional<std::uint8_t> reason;
};

// Looks through an Extensions SEQUENCE for critical extensions outside
// `understood` and for a reasonCode. Extensions that do not read count as
// unhandled critical ones: they must not make a list look complete.
ExtensionScan scan_extensions(const DerElement& extensions, std::initializer_list<std::string_view> understood) {
  ExtensionScan scan;
  auto list = der_children(extensions);
  if (!list) {
    scan.unhandled_critical = true;
    return scan;
  }
  for (const DerElement& extension : *list) {
    auto parts = der_children(extension);
    // An Extension needs at least an OID (tag 06) and a value. A malformed one sets the flag but
    // does not stop the loop, so a reasonCode further on is still picked up.
    if (!parts || parts->size() < 2 || (*parts)[0].tag != 0x06) {
      scan.unhandled_critical = true;
      continue;
    }
    auto oid = der_oid_text((*parts)[0]);
    if (!oid) {
      scan.unhandled_critical = true;
      continue;
    }
    bool critical = false;
    // The critical BOOLEAN is optional, so the value's index moves: {OID, OCTET STRING} has it at
    // 1, {OID, BOOLEAN, OCTET STRING} at 2. With {OID, BOOLEAN} alone, value_at is 2 and the size
    // test below keeps it from reading past the end.
    std::size_t value_at = 1;
    if ((*parts)[1].tag == 0x01) {
      critical = (*parts)[1].content.size() == 1 && (*parts)[1].content[0] != 0;
      value_at = 2;
    }
    bool known = false;
    for (std::string_view u : understood) known = known || *oid == u;
    if (critical && !known) scan.unhandled_critical = true;
    if (*oid == kOidReasonCode && value_at < parts->size() && (*parts)[value_at].tag == 0x04) {
      // The OCTET STRING wraps a DER value of its own: content 0A 01 01 is an ENUMERATED of one
      // byte and gives reason 1. Any other shape leaves reason as it was, and the entry stays on
      // the list.
      auto inner = der_read_exact((*parts)[value_at].content);
      if (inner && inner->tag == 0x0A && inner->content.size() == 1) scan.reason = inner->content[0];
    }
  }
  return scan;
}

// An IMPLICIT BOOLEAN of the IssuingDistributionPoint: any non-zero byte is
// true (DER writes FF, and a DEFAULT FALSE is left out).
bool implicit_true(const DerElement& element) {
  return element.content.size() == 1 && element.content[0] != 0;
}

// IssuingDistributionPoint ::= SEQUENCE { distributionPoint [0], onlyContains
// UserCerts [1], onlyContainsCACerts [2], onlySomeReasons [3], indirectCRL
// [4], onlyContainsAttributeCerts [5] }.
DerResult<CrlScope> read_issuing_point(ByteView value) {
  const DerElement point = VL_TRY(der_read_exact(value));
  if (point.tag != 0x30) return der_fail(kUnexpectedElement);
  CrlScope scope;
  for (const DerElement& field : VL_TRY(der_children(point))) {
    switch (field.tag) {
      case 0xA0: {
        // DistributionPointName: fullName [0] GeneralNames, whose URIs are
        // compared with the certificate's, or a name relative to the issuer,
        // which no certificate of ours can be matched against.
        scope.named_point = true;
        // A named point with no URI, whether empty or relative to the issuer, leaves urls empty.
        // crl_covers then finds no match and refuses the list.
        const std::vector<DerElement> name = VL_TRY(der_children(field));
        if (!name.empty() && name[0].tag == 0xA0)
          for (const DerElement& general : VL_TRY(der_children(name[0])))
            if (general.tag == 0x86) scope.urls.emplace_back(general.content.begin(), general.content.end());
        break;
      }
      case 0x81: scope.only_user = implicit_true(field); break;
      case 0x82: scope.only_ca = implicit_true(field); break;
      // Presence is enough here: the reason bits are not read, and crl_covers turns down any list
      // that has this field.
      case 0x83: scope.some_reasons = true; break;
      case 0x84: scope.indirect = implicit_true(field); break;
      case 0x85: scope.only_attribute = implicit_true(field); break;
      // An unknown field could narrow the scope in a way not modelled here, so the whole read
      // fails and parse_crl marks the list as having an unhandled critical extension.
      default: return der_fail(kUnexpectedElement);
    }
  }
  return scope;
}

// The IssuingDistributionPoint among the crlExtensions, when there is one.
DerResult<std::optional<CrlScope>> find_issuing_point(const DerElement& extensions) {
  for (const DerElement& extension : VL_TRY(der_children(extensions))) {
    const std::vector<DerElement> parts = VL_TRY(der_children(extension));
    if (parts.size() < 2 || parts[0].tag != 0x06 || VL_TRY(der_oid_text(parts[0])) != kOidIssuingDistributionPoint)
      continue;
    // Same index shift as in scan_extensions: the value follows the critical BOOLEAN when there is
    // one.
    const std::size_t value_at = parts[1].tag == 0x01 ? 2 : 1;
    if (value_at >= parts.size()) return der_fail(kMissingElement);
    if (parts[value_at].tag != 0x04) return der_fail(kUnexpectedElement);
    return VL_TRY(read_issuing_point(parts[value_at].content));
  }
  // An empty optional is a success and means no restriction, which crl_covers takes as covering
  // the issuer's certificates. It must stay distinct from a failure.
  return std::nullopt;
}

}  // namespace

// Structural errors in the outer list or in an entry fail the parse, while trouble inside
// extensions only sets unhandled_critical_extension, so the caller still gets a Crl but crl_covers
// rejects it.
DerResult<Crl> parse_crl(ByteView input) {
  auto outer = VL_TRY(der_read_exact(input));
  if (outer.tag != 0x30) return der_fail(kUnexpectedElement);
  auto top = VL_TRY(der_children(outer));
  auto tbs = VL_TRY(der_required(top, 0, 0x30));
  auto algorithm = VL_TRY(der_required(top, 1, 0x30));
  auto value = VL_TRY(der_required(top, 2, 0x03));
  // The first content byte of a BIT STRING counts unused bits and is dropped below; without this
  // check subspan(1) would run past an empty value.
  if (value.content.empty()) return der_fail("not a bit string");

  Crl crl;
  // The signature is computed over the complete tbs encoding, tag and length included, so `whole`
  // is kept and not just the content.
  crl.tbs = der_copy(tbs.whole);
  crl.signature_algorithm = der_copy(algorithm.whole);
  crl.signature = der_copy(value.content.subspan(1));

  auto fields = VL_TRY(der_children(tbs));
  std::size_t at = 0;
  // The version INTEGER is optional. With it, algorithm, issuer and this_update sit at 1, 2 and 3;
  // without it, at 0, 1 and 2. `at` walks on from there, so the order of the steps below matters.
  if (!fields.empty() && fields[0].tag == 0x02) at = 1;
  auto inner_algorithm = VL_TRY(der_required(fields, at, 0x30));
  (void)inner_algorithm;
  ++at;
  auto issuer = VL_TRY(der_required(fields, at, 0x30));
  crl.issuer = der_copy(issuer.whole);
  ++at;
  if (at >= fields.size()) return der_fail(kMissingElement);
  auto this_update = VL_TRY(der_time(fields[at]));
  crl.this_update = this_update;
  ++at;
  // nextUpdate is optional and is told apart by tag alone: 17 is UTCTime, 18 GeneralizedTime. When
  // absent, `at` stays put and the same field is tried as the entry list.
  if (at < fields.size() && (fields[at].tag == 0x17 || fields[at].tag == 0x18)) {
    auto next_update = VL_TRY(der_time(fields[at]));
    crl.next_update = next_update;
    ++at;
  }
  // A list that revokes nothing may leave this SEQUENCE out; crl.revoked then stays empty.
  if (at < fields.size() && fields[at].tag == 0x30) {
    auto entries = VL_TRY(der_children(fields[at]));
    crl.revoked.reserve(entries.size());
    for (const DerElement& entry : entries) {
      auto parts = VL_TRY(der_children(entry));
      auto serial = VL_TRY(der_required(parts, 0, 0x02));
      if (parts.size() < 2) return der_fail(kMissingElement);
      auto when = VL_TRY(der_time(parts[1]));
      // Only the INTEGER's content bytes are kept, so crl_lists_revoked must be given a serial
      // without tag and length.
      CrlEntry out{der_copy(serial.content), when, std::nullopt};
      if (parts.size() > 2 && parts[2].tag == 0x30) {
        const ExtensionScan scan = scan_extensions(parts[2], {kOidReasonCode, kOidInvalidityDate});
        out.reason = scan.reason;
        // One such entry taints the whole list, not just itself, because the flag lives on the
        // Crl.
        if (scan.unhandled_critical) crl.unhandled_critical_extension = true;
      }
      crl.revoked.push_back(std::move(out));
    }
    ++at;
  }
  // crlExtensions, [0] EXPLICIT Extensions.
  if (at < fields.size() && fields[at].tag == 0xA0) {
    auto wrapped = der_children(fields[at]);
    if (!wrapped || wrapped->empty() || (*wrapped)[0].tag != 0x30) {
      crl.unhandled_critical_extension = true;
    } else {
      if (scan_extensions((*wrapped)[0], {kOidCrlNumber, kOidAuthorityKeyId, kOidIssuingDistributionPoint})
              .unhandled_critical)
        crl.unhandled_critical_extension = true;
      // A scope that does not read cannot show that it covers anything.
      if (auto scope = find_issuing_point((*wrapped)[0])) crl.scope = std::move(*scope);
      else crl.unhandled_critical_extension = true;
    }
  }
  return crl;
}

bool verify_crl_signature(const Crl& crl, const Certificate& issuer) {
  // Both names are compared as encoded bytes, so a name that reads the same but is encoded
  // differently does not match.
  if (!same_bytes(crl.issuer, issuer.subject.raw)) return false;
  auto read = der_read(crl.signature_algorithm, 0);
  if (!read) return false;
  for (std::uint8_t b : read->rest) {
    if (b != 0) return false;
  }
  auto algorithm = parse_signature_algorithm(read->element);
  if (!algorithm || !issuer.public_key) return false;
  // Hashes the tbs bytes saved by parse_crl, with the digest that the outer signature algorithm
  // names.
  const Bytes digest = digest_parts(algorithm->digest, {ByteView(crl.tbs)});
  return verify_signature(*issuer.public_key, *algorithm, digest, crl.signature);
}

// Tells whether absence from this list means anything for the certificate. False means the list
// can't answer, not that the certificate is revoked.
bool crl_covers(const Crl& crl, const Certificate& certificate) {
  if (crl.unhandled_critical_extension) return false;
  if (!crl.scope) return true;
  const CrlScope& scope = *crl.scope;
  // Lists that speak for another issuer's certificates or for some reasons
  // only are not complete for this certificate; attribute certificates are
  // not public-key certificates at all.
  if (scope.indirect || scope.some_reasons || scope.only_attribute) return false;
  // With both only_user and only_ca set, one of these two tests fails for every certificate.
  if (scope.only_user && certificate.is_ca) return false;
  if (scope.only_ca && !certificate.is_ca) return false;
  if (!scope.named_point) return true;
  // One shared URL is enough, compared as exact text. A certificate without CRL URLs is never
  // covered by a list with a named point.
  return std::any_of(scope.urls.begin(), scope.urls.end(), [&](const std::string& url) {
    return std::find(certificate.crl_urls.begin(), certificate.crl_urls.end(), url) != certificate.crl_urls.end();
  });
}

// The pointer refers into crl.revoked, so it is valid only while that Crl lives unchanged. The
// first entry with the serial decides.
const CrlEntry* crl_lists_revoked(const Crl& crl, ByteView serial) {
  for (const CrlEntry& entry : crl.revoked) {
    if (same_bytes(entry.serial, serial)) {
      // A removeFromCRL entry lifts an earlier hold, so it counts as not revoked. An entry without
      // a reason never equals the constant and is returned as revoked.
      if (entry.reason == kCrlReasonRemoveFromCrl) return nullptr;
      return &entry;
    }
  }
  return nullptr;
}

}  // namespace vl
