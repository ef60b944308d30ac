// OCSP for one certificate at a time: the SHA-1 CertID, the plain request,
// and the reader of basic answers with the responder's signature check.
#include <algorithm>
#include <string>

#include "core/revocation/revocation.hpp"

namespace vl {

namespace {

// Builds the CertID and request that ask about one certificate, and reads the answer that comes
// back. parse_ocsp_response peels off the outer envelope and hands the inner part to
// parse_basic_ocsp, which takes the first entry whose CertID matches and then checks the signature
// over the whole signed element. A signature that does not verify is no error: the answer is
// returned with signature_ok false, so callers must test that flag before they use the status. The
// dates are passed on without being judged, and no state is kept between calls.
constexpr std::string_view kOidSha1 = "1.3.14.3.2.26";
constexpr std::string_view kOidOcspBasic = "1.3.6.1.5.5.7.48.1.1";
constexpr std::string_view kOidOcspSigning = "1.3.6.1.5.5.7.3.9";

// The subjectPublicKey bits of a certificate, without the unused-bits byte.
DerResult<ByteView> key_bits(const Certificate& certificate) {
  auto spki = VL_TRY(der_read_exact(certificate.spki));
  auto parts = VL_TRY(der_children(spki));
  auto bits = VL_TRY(der_required(parts, 1, 0x03));
  if (bits.content.empty()) return der_fail("not a bit string");
  // The CertID key hash and the responder's key hash both cover the key bits alone, so keeping the
  // count byte would make each comparison fail. The view points into certificate.spki and must not
  // outlive it.
  return bits.content.subspan(1);
}

// An unlisted hash gives nullopt, which cert_id_matches reports as "no match" rather than as an
// error, so the entries after it are still looked at.
std::optional<DigestAlgorithm> cert_id_digest(std::string_view oid) {
  if (oid == "1.3.14.3.2.26") return DigestAlgorithm::Sha1;
  if (oid == "2.16.840.1.101.3.4.2.1") return DigestAlgorithm::Sha256;
  if (oid == "2.16.840.1.101.3.4.2.2") return DigestAlgorithm::Sha384;
  if (oid == "2.16.840.1.101.3.4.2.3") return DigestAlgorithm::Sha512;
  return std::nullopt;
}

}  // namespace

DerResult<Bytes> ocsp_cert_id(ByteView serial, const Certificate& issuer) {
  // The issuer's own subject name is hashed, not its issuer field, because that subject is what
  // the certificate asked about names as its issuer.
  const Bytes name_hash = digest_parts(DigestAlgorithm::Sha1, {ByteView(issuer.subject.raw)});
  auto bits = VL_TRY(key_bits(issuer));
  const Bytes key_hash = digest_parts(DigestAlgorithm::Sha1, {bits});
  const Bytes algorithm = der_algorithm_id(kOidSha1, true);
  const Bytes name = der_tlv(0x04, name_hash);
  const Bytes key = der_tlv(0x04, key_hash);
  // The serial is wrapped as it stands, so it must be INTEGER content bytes with any leading zero
  // kept: 00 9A becomes 02 02 00 9A.
  const Bytes number = der_tlv(0x02, serial);
  return der_tlv(0x30, der_concat({algorithm, name, key, number}));
}

Bytes ocsp_request(ByteView cert_id) {
  Bytes out(cert_id.begin(), cert_id.end());
  // From the inside out, the four SEQUENCEs are Request, requestList, TBSRequest and OCSPRequest.
  // Plain wrapping is enough because the optional fields are left out and each level holds a
  // single child.
  for (int i = 0; i < 4; ++i) out = der_tlv(0x30, out);
  return out;
}

DerResult<bool> cert_id_matches(const DerElement& cert_id, ByteView own_cert_id, ByteView serial,
                                const Certificate& issuer) {
  // Equal bytes settle the common case. Otherwise the responder may have used another hash or
  // encoded the algorithm parameters differently, so the hashes are recomputed below with the
  // algorithm it names.
  if (same_bytes(cert_id.whole, own_cert_id)) return true;
  auto parts = VL_TRY(der_children(cert_id));
  auto algorithm = VL_TRY(der_required(parts, 0, 0x30));
  auto algorithm_parts = VL_TRY(der_children(algorithm));
  if (algorithm_parts.empty()) return der_fail(kMissingElement);
  auto oid = VL_TRY(der_oid_text(algorithm_parts[0]));
  const std::optional<DigestAlgorithm> digest = cert_id_digest(oid);
  if (!digest) return false;
  auto name_hash = VL_TRY(der_required(parts, 1, 0x04));
  auto key_hash = VL_TRY(der_required(parts, 2, 0x04));
  auto number = VL_TRY(der_required(parts, 3, 0x02));
  auto bits = VL_TRY(key_bits(issuer));
  // A serial is unique only within one issuer, so name hash and key hash must agree as well.
  return same_bytes(digest_parts(*digest, {ByteView(issuer.subject.raw)}), name_hash.content) &&
         same_bytes(digest_parts(*digest, {bits}), key_hash.content) &&
         same_bytes(number.content, serial);
}

bool responder_id_matches(const DerElement& responder_id, const Certificate& certificate) {
  auto children = der_children(responder_id);
  if (!children || children->empty()) return false;
  // Tag 0xA1 (byName) holds a whole Name. Tag 0xA2 (byKey) holds an OCTET STRING with the SHA-1 of
  // the key bits, whatever hash the CertIDs use. An element that does not read counts as no match.
  if (responder_id.tag == 0xA1) return same_bytes((*children)[0].whole, certificate.subject.raw);
  if (responder_id.tag == 0xA2) {
    auto bits = key_bits(certificate);
    if (!bits) return false;
    return same_bytes((*children)[0].content, digest_parts(DigestAlgorithm::Sha1, {*bits}));
  }
  return false;
}

bool verify_response_signature(const SignatureAlgorithm& algorithm, ByteView signed_bytes,
                               ByteView signature, const PublicKey& key) {
  const Bytes digest = digest_parts(algorithm.digest, {signed_bytes});
  return verify_signature(key, algorithm, digest, signature);
}

bool delegated_responder_signed(const std::vector<Certificate>& carried, const DerElement& responder_id,
                                const Certificate& issuer, const SignatureAlgorithm& algorithm,
                                ByteView signed_bytes, ByteView signature) {
  // These certificates come out of the answer itself, so one counts only if it fits the responder
  // ID, was issued by this issuer and carries the OCSP-signing usage. A candidate that fails any
  // test is passed over and the next is tried.
  for (const Certificate& responder : carried) {
    if (!responder_id_matches(responder_id, responder)) continue;
    if (!same_bytes(responder.issuer.raw, issuer.subject.raw)) continue;
    if (!verify_issued_by(responder, issuer)) continue;
    // Without the extension there is no delegation; otherwise every ordinary certificate of this
    // issuer could sign answers.
    if (!responder.ext_key_usage) continue;
    const auto& usages = *responder.ext_key_usage;
    if (std::find(usages.begin(), usages.end(), kOidOcspSigning) == usages.end()) continue;
    if (!responder.public_key) continue;
    if (verify_response_signature(algorithm, signed_bytes, signature, *responder.public_key)) return true;
  }
  return false;
}

DerResult<std::optional<OcspResponse>> parse_ocsp_response(ByteView input, ByteView serial,
                                                           const Certificate& issuer) {
  auto outer = VL_TRY(der_read_exact(input));
  if (outer.tag != 0x30) return der_fail(kUnexpectedElement);
  auto top = VL_TRY(der_children(outer));
  auto status = VL_TRY(der_required(top, 0, 0x0A));
  // Only the single byte 0 means successful. Other values, such as 3 (tryLater), are refusals
  // without a response to read.
  if (status.content.size() != 1 || status.content[0] != 0) {
    return der_fail("the OCSP responder did not answer");
  }
  // The [0] tag is explicit: its child is the SEQUENCE holding the type OID and an OCTET STRING,
  // whose content is the basic response in DER.
  auto bytes = VL_TRY(der_required(top, 1, 0xA0));
  auto wrapped = VL_TRY(der_children(bytes));
  if (wrapped.empty()) return der_fail("empty OCSP");
  auto response_bytes = VL_TRY(der_children(wrapped[0]));
  if (response_bytes.empty()) return der_fail(kMissingElement);
  auto type = VL_TRY(der_oid_text(response_bytes[0]));
  if (type != kOidOcspBasic) return der_fail("unknown OCSP response type");
  auto response = VL_TRY(der_required(response_bytes, 1, 0x04));
  return parse_basic_ocsp(response.content, serial, issuer);
}

DerResult<std::optional<OcspResponse>> parse_basic_ocsp(ByteView input, ByteView serial,
                                                        const Certificate& issuer) {
  auto outer = VL_TRY(der_read_exact(input));
  auto top = VL_TRY(der_children(outer));
  auto tbs = VL_TRY(der_required(top, 0, 0x30));
  auto algorithm_element = VL_TRY(der_required(top, 1, 0x30));
  auto signature_element = VL_TRY(der_required(top, 2, 0x03));
  if (signature_element.content.empty()) return der_fail("not a bit string");
  const ByteView signature = signature_element.content.subspan(1);

  std::vector<Certificate> carried;
  if (top.size() > 3 && top[3].tag == 0xA0) {
    auto wrapped = VL_TRY(der_children(top[3]));
    if (!wrapped.empty()) {
      auto list = VL_TRY(der_children(wrapped[0]));
      for (const DerElement& element : list) {
        // A carried certificate that does not read is skipped, since an answer signed directly by
        // the issuer needs none of them.
        auto certificate = parse_certificate(element.whole);
        if (certificate) carried.push_back(std::move(*certificate));
      }
    }
  }

  auto data = VL_TRY(der_children(tbs));
  std::size_t at = 0;
  // The version is optional and shifts what follows. With it, responder ID, producedAt and
  // responses sit at 1, 2 and 3; without it, at 0, 1 and 2. The tags cannot be confused, as a
  // responder ID has 0xA1 or 0xA2.
  if (!data.empty() && data[0].tag == 0xA0) at = 1;
  if (at >= data.size()) return der_fail(kMissingElement);
  const DerElement responder_id = data[at++];
  auto produced_element = VL_TRY(der_required(data, at++, 0x18));
  auto produced_at = VL_TRY(der_time(produced_element));

  auto own_cert_id = VL_TRY(ocsp_cert_id(serial, issuer));
  auto responses = VL_TRY(der_required(data, at, 0x30));
  auto singles = VL_TRY(der_children(responses));

  std::optional<OcspResponse> found;
  // The first matching entry decides. Entries for other certificates are skipped, but a malformed
  // one met before the match fails the whole answer.
  for (const DerElement& single : singles) {
    auto parts = VL_TRY(der_children(single));
    auto cert_id = VL_TRY(der_required(parts, 0, 0x30));
    auto matches = VL_TRY(cert_id_matches(cert_id, own_cert_id, serial, issuer));
    if (!matches) continue;
    OcspResponse answer;
    answer.produced_at = produced_at;
    if (parts.size() < 2) return der_fail(kMissingElement);
    const DerElement& status = parts[1];
    if (status.tag == 0x80) {
      answer.status = OcspStatus::good;
    } else if (status.tag == 0xA1) {
      answer.status = OcspStatus::revoked;
      // This tag is implicit, so the revocation time is the first child directly, with no SEQUENCE
      // in between.
      auto info = VL_TRY(der_children(status));
      if (info.empty()) return der_fail(kMissingElement);
      auto when = VL_TRY(der_time(info[0]));
      answer.revocation_time = when;
    } else {
      answer.status = OcspStatus::unknown;
    }
    auto this_update_element = VL_TRY(der_required(parts, 2, 0x18));
    auto this_update = VL_TRY(der_time(this_update_element));
    answer.this_update = this_update;
    // Position 3 may hold extensions instead, hence the tag test. The tag is explicit, so the time
    // lies one level deeper; if it is absent, next_update stays empty.
    if (parts.size() > 3 && parts[3].tag == 0xA0) {
      auto next = VL_TRY(der_children(parts[3]));
      if (next.empty()) return der_fail("bad nextUpdate");
      auto next_update = VL_TRY(der_time(next[0]));
      answer.next_update = next_update;
    }
    found = answer;
    break;
  }
  // An answer about other certificates ends here, before its signature algorithm is even parsed.
  if (!found) return std::optional<OcspResponse>{};

  auto algorithm = VL_TRY(parse_signature_algorithm(algorithm_element));
  // The signature covers the element as received, tag and length included, so these bytes must not
  // be re-encoded.
  const ByteView signed_bytes = tbs.whole;
  const bool by_issuer = responder_id_matches(responder_id, issuer) && issuer.public_key &&
                         verify_response_signature(algorithm, signed_bytes, signature, *issuer.public_key);
  const bool by_delegate =
      delegated_responder_signed(carried, responder_id, issuer, algorithm, signed_bytes, signature);
  found->signature_ok = by_issuer || by_delegate;
  return found;
}

}  // namespace vl
