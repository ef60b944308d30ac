// CMS SignedData reader and the two signer checks verification makes.
#include "core/cms/cms.hpp"

namespace vl {

namespace {

std::optional<DigestAlgorithm> digest_of_rsa_algorithm(std::string_view dotted) {
  if (dotted == "1.2.840.113549.1.1.5") return DigestAlgorithm::Sha1;
  if (dotted == "1.2.840.113549.1.1.11") return DigestAlgorithm::Sha256;
  if (dotted == "1.2.840.113549.1.1.12") return DigestAlgorithm::Sha384;
  if (dotted == "1.2.840.113549.1.1.13") return DigestAlgorithm::Sha512;
  return std::nullopt;
}


constexpr std::uint8_t kSequence = 0x30;
constexpr std::uint8_t kSet = 0x31;
constexpr std::uint8_t kInteger = 0x02;
constexpr std::uint8_t kOctetString = 0x04;
constexpr std::uint8_t kContext0 = 0xA0;
constexpr std::uint8_t kContext1 = 0xA1;

// Archived revocation information: SEQUENCE { [0] SEQUENCE OF CRL,
// [1] SEQUENCE OF OCSPResponse, ... }.
DerResult<void> read_archived_revocation(const DerElement& value, SignerInfo& info) {
  auto members = VL_TRY(der_children(value));
  for (const DerElement& member : members) {
    if (member.tag != kContext0 && member.tag != kContext1) continue;
    auto inner = VL_TRY(der_children(member));
    // The context tag wraps the list instead of replacing its tag, so the items sit one level
    // down, inside inner[0]. An empty wrapper adds nothing.
    if (inner.empty()) continue;
    auto items = VL_TRY(der_children(inner[0]));
    auto& list = member.tag == kContext0 ? info.archived_crls : info.archived_ocsps;
    for (const DerElement& item : items) list.push_back(der_copy(item.whole));
  }
  return {};
}

// SigningCertificate / SigningCertificateV2: SEQUENCE { SEQUENCE OF
// ESSCertID(v2), policies }. v2 entries name their hash (SHA-256 when left out).
DerResult<void> read_signing_certificate(const DerElement& value, bool v2, SignerInfo& info) {
  auto fields = VL_TRY(der_children(value));
  auto certs = VL_TRY(der_required(fields, 0, kSequence));
  auto ids = VL_TRY(der_children(certs));
  for (const DerElement& id : ids) {
    auto parts = VL_TRY(der_children(id));
    DigestAlgorithm algorithm = v2 ? DigestAlgorithm::Sha256 : DigestAlgorithm::Sha1;
    std::size_t hash_at = 0;
    // A leading SEQUENCE is the hash algorithm and moves the hash to index 1; without it the hash
    // stands at index 0 and SHA-256 holds. In v1 entries the hash comes first and is SHA-1.
    if (v2 && !parts.empty() && parts[0].tag == kSequence) {
      auto alg = VL_TRY(der_children(parts[0]));
      if (alg.empty()) return der_fail(kMissingElement);
      auto oid = VL_TRY(der_oid_text(alg[0]));
      auto known = digest_from_oid(oid);
      if (!known) return der_fail("unknown digest");
      algorithm = *known;
      hash_at = 1;
    }
    auto hash = VL_TRY(der_required(parts, hash_at, kOctetString));
    info.cert_hashes.emplace_back(algorithm, der_copy(hash.content));
  }
  return {};
}

// Fills the SignerInfo from the signed attributes. Only the first value of an attribute's set is
// read, and an attribute with an empty set is ignored. Certificate hashes and revocation items
// accumulate across attributes.
DerResult<void> read_signed_attributes(const DerElement& attrs, SignerInfo& info) {
  Bytes signed_attrs = der_copy(attrs.whole);
  // In the message the attributes carry the tag [0], but CMS computes the signature over them with
  // the SET tag. The copy keeps the original length and content bytes, since re-encoding could
  // change the digest.
  signed_attrs[0] = 0x31;
  info.signed_attrs = std::move(signed_attrs);
  // A length byte of 80 means the indefinite form, whose end marker would enter the digest. The
  // signature is defined over the DER encoding, so this form is refused.
  if (attrs.whole.size() > 1 && attrs.whole[1] == 0x80) return der_fail("signed attributes must be DER");
  auto list = VL_TRY(der_children(attrs));
  for (const DerElement& attribute : list) {
    auto parts = VL_TRY(der_children(attribute));
    if (parts.empty()) return der_fail(kMissingElement);
    auto type = VL_TRY(der_oid_text(parts[0]));
    auto set = VL_TRY(der_required(parts, 1, kSet));
    auto values = VL_TRY(der_children(set));
    if (values.empty()) continue;
    const DerElement& value = values[0];
    if (type == kOidMessageDigestAttr) {
      auto digest = VL_TRY(der_octet_string(value));
      info.message_digest = std::move(digest);
    } else if (type == kOidContentTypeAttr) {
      auto oid = VL_TRY(der_oid_text(value));
      info.content_type = std::move(oid);
    } else if (type == kOidSigningTimeAttr) {
      // Unlike the other attributes read here, an unreadable time does not refuse the message;
      // signing_time is just left empty.
      auto time = der_time(value);
      if (time) {
        info.signing_time = *time;
      } else {
        info.signing_time.reset();
      }
    } else if (type == kOidArchivedRevocation) {
      VL_TRY(read_archived_revocation(value, info));
    } else if (type == kOidSigningCertificate || type == kOidSigningCertificateV2) {
      VL_TRY(read_signing_certificate(value, type == kOidSigningCertificateV2, info));
    }
  }
  return {};
}

// Lets serials written with different padding compare equal: 00 8F and 8F both give 8F. The last
// byte stays, so a zero serial remains 00 rather than becoming empty.
ByteView strip_leading_zeros(ByteView serial) {
  while (serial.size() > 1 && serial[0] == 0) serial = serial.subspan(1);
  return serial;
}

bool is_certificate_choice(std::uint8_t tag) { return tag == kSequence || (tag >= 0xA0 && tag <= 0xA3); }

}  // namespace

// Reads the fields by position: version, signer identifier, digest algorithm, optional signed
// attributes, signature algorithm, signature, optional unsigned attributes. A missing or wrongly
// tagged required field ends the reading with an error, so no half-filled SignerInfo is returned.
DerResult<SignerInfo> parse_signer_info(const DerElement& element) {
  if (element.tag != kSequence) return der_fail(kUnexpectedElement);
  auto children = VL_TRY(der_children(element));
  const auto& c = children;
  VL_TRY(der_required(c, 0, kInteger));
  SignerInfo info;

  if (c.size() < 2) return der_fail(kMissingElement);
  const DerElement& sid = c[1];
  if (sid.tag == 0x80) {
    info.subject_key_id = der_copy(sid.content);
  } else if (sid.tag == kSequence) {
    auto ias = VL_TRY(der_children(sid));
    auto issuer = VL_TRY(der_required(ias, 0, kSequence));
    auto serial = VL_TRY(der_required(ias, 1, kInteger));
    // The issuer is kept with its tag and length because find_signer_certificate compares it byte
    // for byte with the certificate's issuer.raw; the serial is kept as content alone.
    info.issuer = der_copy(issuer.whole);
    info.serial = der_copy(serial.content);
  } else {
    return der_fail("unknown signer identifier");
  }

  auto digest_alg = VL_TRY(der_required(c, 2, kSequence));
  auto digest_parts_ = VL_TRY(der_children(digest_alg));
  if (digest_parts_.empty()) return der_fail(kMissingElement);
  auto digest_oid_text = VL_TRY(der_oid_text(digest_parts_[0]));
  auto digest = digest_from_oid(digest_oid_text);
  // Several signing products write the RSA signature algorithm with its
  // digest (sha256WithRSAEncryption) where the digest alone belongs: the
  // digest it names is meant.
  if (!digest) digest = digest_of_rsa_algorithm(digest_oid_text);
  if (!digest) return der_fail("unsupported digest");
  info.digest = *digest;

  // Index of the signature algorithm: 3 without signed attributes, 4 with them. The later fields
  // are addressed relative to it.
  std::size_t next = 3;
  if (c.size() > 3 && c[3].tag == kContext0) {
    VL_TRY(read_signed_attributes(c[3], info));
    next = 4;
  }

  auto sig_alg = VL_TRY(der_required(c, next, kSequence));
  // Takes info.digest, so the digest algorithm has to be settled before this point.
  auto algorithm = VL_TRY(parse_signature_algorithm(sig_alg, info.digest));
  info.signature_algorithm = algorithm;
  auto sig = VL_TRY(der_required(c, next + 1, kOctetString));
  auto signature = VL_TRY(der_octet_string(sig));
  info.signature = std::move(signature);

  if (c.size() > next + 2 && c[next + 2].tag == kContext1) {
    auto unsigned_attrs = VL_TRY(der_children(c[next + 2]));
    for (const DerElement& attribute : unsigned_attrs) {
      auto parts = VL_TRY(der_children(attribute));
      if (parts.empty()) return der_fail(kMissingElement);
      auto type = VL_TRY(der_oid_text(parts[0]));
      // Of the unsigned attributes only the signature's time stamp is kept, as undecoded DER.
      if (type != kOidTimeStampTokenAttr) continue;
      auto set = VL_TRY(der_required(parts, 1, kSet));
      auto values = VL_TRY(der_children(set));
      if (!values.empty()) info.timestamp_token = der_copy(values[0].whole);
    }
  }
  return info;
}

// Unwraps ContentInfo down to the SignedData fields. The first three are at fixed positions; from
// there an index moves on only past the optional certificates and CRLs that are present, so the
// signer set is found at 3, 4 or 5.
DerResult<SignedData> parse_signed_data(ByteView input) {
  auto outer = VL_TRY(der_read_exact(input));
  if (outer.tag != kSequence) return der_fail(kUnexpectedElement);
  auto content_info = VL_TRY(der_children(outer));
  if (content_info.empty()) return der_fail(kMissingElement);
  auto type = VL_TRY(der_oid_text(content_info[0]));
  if (type != kOidSignedData) return der_fail("not signed data");
  auto explicit0 = VL_TRY(der_required(content_info, 1, kContext0));
  auto wrapped = VL_TRY(der_children(explicit0));
  if (wrapped.empty()) return der_fail("empty");
  auto signed_data = VL_TRY(der_required(wrapped, 0, kSequence));
  auto fields = VL_TRY(der_children(signed_data));
  const auto& f = fields;
  VL_TRY(der_required(f, 0, kInteger));
  VL_TRY(der_required(f, 1, kSet));
  auto encap = VL_TRY(der_required(f, 2, kSequence));

  SignedData result;
  auto encap_parts = VL_TRY(der_children(encap));
  if (encap_parts.empty()) return der_fail(kMissingElement);
  auto content_type = VL_TRY(der_oid_text(encap_parts[0]));
  result.content_type = std::move(content_type);
  // Absent content marks a detached signature and leaves result.content empty; a [0] wrapper with
  // nothing inside is an error instead.
  if (encap_parts.size() > 1 && encap_parts[1].tag == kContext0) {
    auto econtent = VL_TRY(der_children(encap_parts[1]));
    if (econtent.empty()) return der_fail("empty content");
    auto octets = VL_TRY(der_octet_string(econtent[0]));
    result.content = std::move(octets);
  }

  std::size_t next = 3;
  if (f.size() > next && f[next].tag == kContext0) {
    auto certs = VL_TRY(der_children(f[next]));
    for (const DerElement& cert : certs) {
      // CertificateChoices: a certificate, or one of the older forms and
      // attribute certificates ([0] to [3]), which are passed over. Any
      // other element means the field is not what it claims to be, and a
      // message with it is refused as a whole rather than checked with
      // whatever certificate happens to stand beside it.
      if (!is_certificate_choice(cert.tag)) return der_fail(kUnexpectedElement);
      if (cert.tag != kSequence) continue;
      // A certificate that does not parse is left out without failing the message; if it was the
      // signer's, find_signer_certificate cannot return it later.
      if (auto parsed = parse_certificate(cert.whole)) result.certificates.push_back(std::move(*parsed));
    }
    ++next;
  }
  if (f.size() > next && f[next].tag == kContext1) {
    auto crls = VL_TRY(der_children(f[next]));
    for (const DerElement& crl : crls) {
      if (crl.tag == kSequence) result.crls.push_back(der_copy(crl.whole));
    }
    ++next;
  }
  auto signer_set = VL_TRY(der_required(f, next, kSet));
  auto signers = VL_TRY(der_children(signer_set));
  // parse_timestamp_token_digest takes front() of this list without a test of its own and relies
  // on it being non-empty.
  if (signers.empty()) return der_fail("no signer");
  for (const DerElement& signer : signers) {
    auto info = VL_TRY(parse_signer_info(signer));
    result.signer_infos.push_back(std::move(info));
  }
  return result;
}

const Certificate* find_signer_certificate(const std::vector<Certificate>& certificates,
                                           const SignerInfo& signer) {
  for (const Certificate& cert : certificates) {
    // parse_signer_info sets either issuer and serial or the key identifier, so its output takes
    // one of the two branches. Issuer names are compared as encoded: the same name written in
    // another string type does not match.
    if (signer.issuer && signer.serial) {
      if (same_bytes(cert.issuer.raw, *signer.issuer) &&
          same_bytes(strip_leading_zeros(cert.serial), strip_leading_zeros(*signer.serial))) {
        return &cert;
      }
    } else if (signer.subject_key_id) {
      if (cert.subject_key_id && same_bytes(*cert.subject_key_id, *signer.subject_key_id)) return &cert;
    }
  }
  return nullptr;
}

SignerCheck check_signer_signature(const SignerInfo& signer, const Certificate& certificate,
                                   ByteView content_digest) {
  SignerCheck check;
  // Without signing-certificate attributes there is no hash to compare, and this check counts as
  // passed. With them, one matching hash is enough.
  check.certificate_matches = signer.cert_hashes.empty();
  for (const auto& [algorithm, hash] : signer.cert_hashes) {
    if (same_bytes(digest_parts(algorithm, {ByteView(certificate.der)}), hash)) check.certificate_matches = true;
  }
  if (!signer.signed_attrs) {
    // Without signed attributes the signature covers the content digest itself. That digest was
    // made under signer.digest, so the signature algorithm must use the same hash; otherwise both
    // signature flags stay false.
    if (!certificate.public_key || signer.digest != signer.signature_algorithm.digest) return check;
    check.signature_valid =
        verify_signature(*certificate.public_key, signer.signature_algorithm, content_digest, signer.signature);
    // There is no separate message digest to compare, so a valid signature is what shows that the
    // content matches.
    check.digest_matches = check.signature_valid;
    return check;
  }
  // A missing message digest counts as a mismatch. This comparison ties the content to the
  // attributes, and the signature below ties the attributes to the key, so a caller needs both
  // flags.
  check.digest_matches = signer.message_digest && same_bytes(*signer.message_digest, content_digest);
  if (certificate.public_key) {
    // The signature algorithm's hash applies to the attributes and signer.digest to the content;
    // the two may differ.
    const Bytes attrs_digest = digest_parts(signer.signature_algorithm.digest, {ByteView(*signer.signed_attrs)});
    check.signature_valid =
        verify_signature(*certificate.public_key, signer.signature_algorithm, attrs_digest, signer.signature);
  }
  return check;
}

}  // namespace vl
