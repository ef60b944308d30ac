// OCSP for one certificate at a time: the SHA-1 CertID, the plain request,
// and the reader of basic answers with the responder's signature check.
#include <algorithm>
#include <string>

#include "core/revocation/internal.hpp"
#include "core/revocation/revocation.hpp"

namespace vl {

using revocation_detail::same_bytes;

namespace {

constexpr std::string_view kOidSha1 = "1.3.14.3.2.26";
constexpr std::string_view kOidOcspBasic = "1.3.6.1.5.5.7.48.1.1";
constexpr std::string_view kOidOcspSigning = "1.3.6.1.5.5.7.3.9";

// The subjectPublicKey bits of a certificate, without the unused-bits byte.
DerResult<ByteView> key_bits(const Certificate& certificate) {
  VL_DER_TRY(spki, der_read_exact(certificate.spki));
  VL_DER_TRY(parts, der_children(*spki));
  VL_DER_TRY(bits, der_required(*parts, 1, 0x03));
  if ((*bits)->content.empty()) return der_fail("not a bit string");
  return (*bits)->content.subspan(1);
}

std::optional<DigestAlgorithm> cert_id_digest(std::string_view oid) {
  if (oid == "1.3.14.3.2.26") return DigestAlgorithm::Sha1;
  if (oid == "2.16.840.1.101.3.4.2.1") return DigestAlgorithm::Sha256;
  if (oid == "2.16.840.1.101.3.4.2.2") return DigestAlgorithm::Sha384;
  if (oid == "2.16.840.1.101.3.4.2.3") return DigestAlgorithm::Sha512;
  return std::nullopt;
}

}  // namespace

DerResult<Bytes> ocsp_cert_id(ByteView serial, const Certificate& issuer) {
  const Bytes name_hash = digest_parts(DigestAlgorithm::Sha1, {ByteView(issuer.subject.raw)});
  VL_DER_TRY(bits, key_bits(issuer));
  const Bytes key_hash = digest_parts(DigestAlgorithm::Sha1, {*bits});
  const Bytes algorithm = der_algorithm_id(kOidSha1, true);
  const Bytes name = der_tlv(0x04, name_hash);
  const Bytes key = der_tlv(0x04, key_hash);
  const Bytes number = der_tlv(0x02, serial);
  return der_tlv(0x30, der_concat({algorithm, name, key, number}));
}

Bytes ocsp_request(ByteView cert_id) {
  Bytes out(cert_id.begin(), cert_id.end());
  for (int i = 0; i < 4; ++i) out = der_tlv(0x30, out);
  return out;
}

DerResult<bool> cert_id_matches(const DerElement& cert_id, ByteView own_cert_id, ByteView serial,
                                const Certificate& issuer) {
  if (same_bytes(cert_id.whole, own_cert_id)) return true;
  VL_DER_TRY(parts, der_children(cert_id));
  VL_DER_TRY(algorithm, der_required(*parts, 0, 0x30));
  VL_DER_TRY(algorithm_parts, der_children(**algorithm));
  if (algorithm_parts->empty()) return der_fail(kMissingElement);
  VL_DER_TRY(oid, der_oid_text((*algorithm_parts)[0]));
  const std::optional<DigestAlgorithm> digest = cert_id_digest(*oid);
  if (!digest) return false;
  VL_DER_TRY(name_hash, der_required(*parts, 1, 0x04));
  VL_DER_TRY(key_hash, der_required(*parts, 2, 0x04));
  VL_DER_TRY(number, der_required(*parts, 3, 0x02));
  VL_DER_TRY(bits, key_bits(issuer));
  return same_bytes(digest_parts(*digest, {ByteView(issuer.subject.raw)}), (*name_hash)->content) &&
         same_bytes(digest_parts(*digest, {*bits}), (*key_hash)->content) &&
         same_bytes((*number)->content, serial);
}

bool responder_id_matches(const DerElement& responder_id, const Certificate& certificate) {
  auto children = der_children(responder_id);
  if (!children || children->empty()) return false;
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
  for (const Certificate& responder : carried) {
    if (!responder_id_matches(responder_id, responder)) continue;
    if (!same_bytes(responder.issuer.raw, issuer.subject.raw)) continue;
    if (!verify_issued_by(responder, issuer)) continue;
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
  VL_DER_TRY(outer, der_read_exact(input));
  if (outer->tag != 0x30) return der_fail(kUnexpectedElement);
  VL_DER_TRY(top, der_children(*outer));
  VL_DER_TRY(status, der_required(*top, 0, 0x0A));
  if ((*status)->content.size() != 1 || (*status)->content[0] != 0) {
    return der_fail("the OCSP responder did not answer");
  }
  VL_DER_TRY(bytes, der_required(*top, 1, 0xA0));
  VL_DER_TRY(wrapped, der_children(**bytes));
  if (wrapped->empty()) return der_fail("empty OCSP");
  VL_DER_TRY(response_bytes, der_children((*wrapped)[0]));
  if (response_bytes->empty()) return der_fail(kMissingElement);
  VL_DER_TRY(type, der_oid_text((*response_bytes)[0]));
  if (*type != kOidOcspBasic) return der_fail("unknown OCSP response type");
  VL_DER_TRY(response, der_required(*response_bytes, 1, 0x04));
  return parse_basic_ocsp((*response)->content, serial, issuer);
}

DerResult<std::optional<OcspResponse>> parse_basic_ocsp(ByteView input, ByteView serial,
                                                        const Certificate& issuer) {
  VL_DER_TRY(outer, der_read_exact(input));
  VL_DER_TRY(top, der_children(*outer));
  VL_DER_TRY(tbs, der_required(*top, 0, 0x30));
  VL_DER_TRY(algorithm_element, der_required(*top, 1, 0x30));
  VL_DER_TRY(signature_element, der_required(*top, 2, 0x03));
  if ((*signature_element)->content.empty()) return der_fail("not a bit string");
  const ByteView signature = (*signature_element)->content.subspan(1);

  std::vector<Certificate> carried;
  if (top->size() > 3 && (*top)[3].tag == 0xA0) {
    VL_DER_TRY(wrapped, der_children((*top)[3]));
    if (!wrapped->empty()) {
      VL_DER_TRY(list, der_children((*wrapped)[0]));
      for (const DerElement& element : *list) {
        auto certificate = parse_certificate(element.whole);
        if (certificate) carried.push_back(std::move(*certificate));
      }
    }
  }

  VL_DER_TRY(data, der_children(**tbs));
  std::size_t at = 0;
  if (!data->empty() && (*data)[0].tag == 0xA0) at = 1;
  if (at >= data->size()) return der_fail(kMissingElement);
  const DerElement responder_id = (*data)[at++];
  VL_DER_TRY(produced_element, der_required(*data, at++, 0x18));
  VL_DER_TRY(produced_at, der_time(**produced_element));

  VL_DER_TRY(own_cert_id, ocsp_cert_id(serial, issuer));
  VL_DER_TRY(responses, der_required(*data, at, 0x30));
  VL_DER_TRY(singles, der_children(**responses));

  std::optional<OcspResponse> found;
  for (const DerElement& single : *singles) {
    VL_DER_TRY(parts, der_children(single));
    VL_DER_TRY(cert_id, der_required(*parts, 0, 0x30));
    VL_DER_TRY(matches, cert_id_matches(**cert_id, *own_cert_id, serial, issuer));
    if (!*matches) continue;
    OcspResponse answer;
    answer.produced_at = *produced_at;
    if (parts->size() < 2) return der_fail(kMissingElement);
    const DerElement& status = (*parts)[1];
    if (status.tag == 0x80) {
      answer.status = OcspStatus::good;
    } else if (status.tag == 0xA1) {
      answer.status = OcspStatus::revoked;
      VL_DER_TRY(info, der_children(status));
      if (info->empty()) return der_fail(kMissingElement);
      VL_DER_TRY(when, der_time((*info)[0]));
      answer.revocation_time = *when;
    } else {
      answer.status = OcspStatus::unknown;
    }
    VL_DER_TRY(this_update_element, der_required(*parts, 2, 0x18));
    VL_DER_TRY(this_update, der_time(**this_update_element));
    answer.this_update = *this_update;
    if (parts->size() > 3 && (*parts)[3].tag == 0xA0) {
      VL_DER_TRY(next, der_children((*parts)[3]));
      if (next->empty()) return der_fail("bad nextUpdate");
      VL_DER_TRY(next_update, der_time((*next)[0]));
      answer.next_update = *next_update;
    }
    found = answer;
    break;
  }
  if (!found) return std::optional<OcspResponse>{};

  VL_DER_TRY(algorithm, parse_signature_algorithm(**algorithm_element));
  const ByteView signed_bytes = (*tbs)->whole;
  const bool by_issuer = responder_id_matches(responder_id, issuer) && issuer.public_key &&
                         verify_response_signature(*algorithm, signed_bytes, signature, *issuer.public_key);
  const bool by_delegate =
      delegated_responder_signed(carried, responder_id, issuer, *algorithm, signed_bytes, signature);
  found->signature_ok = by_issuer || by_delegate;
  return found;
}

}  // namespace vl
