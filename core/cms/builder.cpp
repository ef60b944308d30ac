// The detached CMS SignedData a PDF signature carries: one signer, SHA-256,
// issuer-and-serial identifier, no eContent, no CRLs. Every element is built
// as its own byte string, inside out, so every length is exact and minimal.
#include <cstdlib>

#include "core/cms/cms.hpp"

namespace vl {

namespace {

constexpr std::string_view kOidSha256 = "2.16.840.1.101.3.4.2.1";
constexpr std::string_view kOidSha256WithRsa = "1.2.840.113549.1.1.11";
constexpr std::string_view kOidEcdsaWithSha256 = "1.2.840.10045.4.3.2";

}  // namespace

Bytes der_attribute(std::string_view dotted_type, ByteView value) {
  return der_sequence2(der_oid_element(dotted_type), der_tlv(0x31, value));
}

Bytes build_signed_attributes(ByteView message_digest, const Certificate& signer) {
  const Bytes content_type = der_attribute(kOidContentTypeAttr, der_oid_element(kOidData));
  const Bytes digest = der_attribute(kOidMessageDigestAttr, der_tlv(0x04, message_digest));

  // SigningCertificateV2 { SEQUENCE OF ESSCertIDv2 { certHash, IssuerSerial } };
  // the hash algorithm is left at its default, SHA-256.
  const Bytes general_names = der_tlv(0x30, der_tlv(0xA4, signer.issuer.raw));
  const Bytes issuer_serial = der_sequence2(general_names, der_tlv(0x02, signer.serial));
  const Bytes cert_hash = der_tlv(0x04, digest_parts(DigestAlgorithm::Sha256, {ByteView(signer.der)}));
  const Bytes ess_cert_id = der_sequence2(cert_hash, issuer_serial);
  const Bytes signing_certificate = der_tlv(0x30, der_tlv(0x30, ess_cert_id));
  const Bytes certificate_attr = der_attribute(kOidSigningCertificateV2, signing_certificate);

  return der_set_of_sorted({content_type, digest, certificate_attr});
}

Bytes build_signed_data(ByteView signed_attributes, ByteView signature, const std::vector<Certificate>& chain,
                        bool ec_key, std::optional<ByteView> timestamp_token) {
  // The attributes are always our own builder's output; anything else is a
  // fault in the caller, not a run-time condition.
  auto attrs = der_read(signed_attributes, 0);
  if (!attrs || chain.empty()) std::abort();
  for (std::uint8_t b : attrs->rest) {
    if (b != 0) std::abort();
  }
  const Certificate& signer = chain.front();

  const Bytes version = der_integer_unsigned(Bytes{1});
  const Bytes sha256 = der_algorithm_id(kOidSha256, false);
  const Bytes digest_algorithms = der_tlv(0x31, sha256);
  const Bytes encap = der_tlv(0x30, der_oid_element(kOidData));
  std::vector<Bytes> certs;
  for (const Certificate& cert : chain) certs.push_back(cert.der);
  const Bytes certificates = der_tlv(0xA0, der_concat(certs));

  const Bytes sid = der_sequence2(signer.issuer.raw, der_tlv(0x02, signer.serial));
  const Bytes signed_attrs = der_tlv(0xA0, attrs->element.content);
  const Bytes signature_algorithm =
      ec_key ? der_algorithm_id(kOidEcdsaWithSha256, false) : der_algorithm_id(kOidSha256WithRsa, true);
  std::vector<Bytes> signer_parts = {version, sid, sha256, signed_attrs, signature_algorithm,
                                     der_tlv(0x04, signature)};
  if (timestamp_token) {
    signer_parts.push_back(der_tlv(0xA1, der_attribute(kOidTimeStampTokenAttr, *timestamp_token)));
  }
  const Bytes signer_info = der_tlv(0x30, der_concat(signer_parts));

  const Bytes signed_data =
      der_tlv(0x30, der_concat({version, digest_algorithms, encap, certificates, der_tlv(0x31, signer_info)}));
  return der_sequence2(der_oid_element(kOidSignedData), der_tlv(0xA0, signed_data));
}

}  // namespace vl
