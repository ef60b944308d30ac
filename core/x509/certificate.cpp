// Certificate reader: keeps the signed bytes, names, validity, key and the
// few extensions the signature code acts on; notes unknown critical ones.
#include "core/x509/x509.hpp"

#include "core/base/error.hpp"

namespace vl {

namespace {

// Gives null for an index past the end, so optional trailing fields can be probed without a size
// check. The pointer refers into `children` and is good only as long as that vector lives.
const DerElement* child_at(const std::vector<DerElement>& children, std::size_t index) {
  return index < children.size() ? &children[index] : nullptr;
}

// A required child with a required tag.
DerResult<const DerElement*> required(const std::vector<DerElement>& children, std::size_t index,
                                      std::uint8_t tag) {
  // An absent child and a child with the wrong tag give different errors, so the bounds test has
  // to come before the tag is read. The result points into `children`, as in child_at.
  const DerElement* e = child_at(children, index);
  if (!e) return der_fail(kMissingElement);
  if (e->tag != tag) return der_fail(kUnexpectedElement);
  return e;
}

// Makes an owned copy, so a Certificate field does not depend on the lifetime of the buffer behind
// the view.
Bytes copy(ByteView view) { return Bytes(view.begin(), view.end()); }

// Looks at the content alone; both callers test for tag 0x01 first. A non-zero octet counts as
// true, so 0x01 reads the same as 0xFF.
DerResult<bool> read_boolean(const DerElement& e) {
  if (e.content.size() != 1) return der_fail("not a boolean");
  return e.content[0] != 0;
}

// Compared as dotted text with what der_oid_text returns, so the spelling must match exactly. A
// new extension to be read needs both a term in the `read` test and a branch in read_extension.
constexpr std::string_view kBasicConstraints = "2.5.29.19";
constexpr std::string_view kKeyUsage = "2.5.29.15";
constexpr std::string_view kExtKeyUsage = "2.5.29.37";
constexpr std::string_view kSubjectKeyId = "2.5.29.14";
constexpr std::string_view kAuthorityKeyId = "2.5.29.35";
constexpr std::string_view kCrlDistributionPoints = "2.5.29.31";
constexpr std::string_view kAuthorityInfoAccess = "1.3.6.1.5.5.7.1.1";
// This and the next constant are not extensions: they name the access method inside an entry of
// the authority information access extension.
constexpr std::string_view kOcspMethod = "1.3.6.1.5.5.7.48.1";
constexpr std::string_view kCaIssuersMethod = "1.3.6.1.5.5.7.48.2";

// Recognised, but nothing in them is read or enforced.
constexpr std::string_view kKnownUnread[] = {
    "2.5.29.17", "2.5.29.18", "2.5.29.32", "2.5.29.30",
    "2.5.29.33", "2.5.29.36", "2.5.29.54", "2.5.29.9",  "1.3.6.1.5.5.7.48.1.5",
};

std::string text_of(ByteView bytes) { return utf8_lossy(bytes); }

// Both members of the sequence are optional and are told apart by tag. Children 01 FF, 02 00 give
// is_ca true with path length 0; a lone 02 03 gives is_ca false with path length 3; an empty
// sequence gives false and no length.
DerResult<void> read_basic_constraints(const DerElement& value, Certificate& cert) {
  auto children = VL_TRY(der_children(value));
  std::size_t look = 0;
  cert.is_ca = false;
  if (!children.empty() && children[0].tag == 0x01) {
    auto ca = VL_TRY(read_boolean(children[0]));
    cert.is_ca = ca;
    look = 1;
  }
  // Absent and zero are different answers here: an empty optional means no limit was stated, while
  // 0 is a stated limit.
  cert.path_len_constraint.reset();
  const DerElement* len = child_at(children, look);
  if (len && len->tag == 0x02) {
    auto n = VL_TRY(der_integer_u64(*len));
    cert.path_len_constraint = n;
  }
  return {};
}

// Descends point, [0] field, [0] name, then the entries with tag 0x86, whose content is taken as a
// URL. Other tags at those levels are skipped, but an element that is entered and cannot be split
// into children fails the whole read. URLs are appended in the order found, duplicates included.
DerResult<void> read_crl_distribution_points(const DerElement& value, Certificate& cert) {
  auto points = VL_TRY(der_children(value));
  for (const DerElement& point : points) {
    auto fields = VL_TRY(der_children(point));
    for (const DerElement& field : fields) {
      if (field.tag != 0xA0) continue;
      auto names = VL_TRY(der_children(field));
      for (const DerElement& name : names) {
        if (name.tag != 0xA0) continue;
        auto general_names = VL_TRY(der_children(name));
        for (const DerElement& general : general_names) {
          if (general.tag == 0x86) cert.crl_urls.push_back(text_of(general.content));
        }
      }
    }
  }
  return {};
}

// Each entry must hold a method and a location. The method is decoded before the location is
// looked at, so a malformed method fails the read even if the location would have been skipped.
DerResult<void> read_authority_info_access(const DerElement& value, Certificate& cert) {
  auto descriptions = VL_TRY(der_children(value));
  for (const DerElement& description : descriptions) {
    auto parts = VL_TRY(der_children(description));
    if (parts.empty()) return der_fail(kMissingElement);
    auto method = VL_TRY(der_oid_text(parts[0]));
    if (parts.size() < 2) return der_fail(kMissingElement);
    const DerElement& location = parts[1];
    // Locations that are not URLs are passed over rather than refused; the same goes for methods
    // other than the two compared below.
    if (location.tag != 0x86) continue;
    if (method == kOcspMethod) cert.ocsp_urls.push_back(text_of(location.content));
    if (method == kCaIssuersMethod) cert.ca_issuer_urls.push_back(text_of(location.content));
  }
  return {};
}

// Sorts an extension into one of three groups: read into a field, recognised but left unread, or
// unknown. Just the first group has its octets parsed, so odd content in the others cannot make
// the certificate fail.
DerResult<void> read_extension(std::string_view oid, bool critical, ByteView octets, Certificate& cert) {
  const bool read = oid == kBasicConstraints || oid == kKeyUsage || oid == kExtKeyUsage ||
                    oid == kSubjectKeyId || oid == kAuthorityKeyId || oid == kCrlDistributionPoints ||
                    oid == kAuthorityInfoAccess;
  if (!read) {
    bool known = false;
    for (std::string_view k : kKnownUnread) known = known || k == oid;
    // The flag is set and never cleared here, so the order of the extensions does not matter. A
    // non-critical unknown extension leaves no trace.
    if (critical && !known) cert.unknown_critical_extension = true;
    return {};
  }
  // The octets must hold exactly one DER element; for the extensions that are read, a failure here
  // becomes a failure of the whole certificate.
  auto value = VL_TRY(der_read_exact(octets));
  if (oid == kBasicConstraints) return read_basic_constraints(value, cert);
  if (oid == kKeyUsage) {
    auto bits = VL_TRY(der_bit_string(value));
    cert.key_usage = bits;
  } else if (oid == kExtKeyUsage) {
    auto children = VL_TRY(der_children(value));
    auto purposes = VL_TRY(parse_oid_list(children));
    cert.ext_key_usage = std::move(purposes);
  } else if (oid == kSubjectKeyId) {
    auto id = VL_TRY(der_octet_string(value));
    cert.subject_key_id = std::move(id);
  } else if (oid == kAuthorityKeyId) {
    auto children = VL_TRY(der_children(value));
    // The key identifier is taken when it is the first child, with tag 0x80. Otherwise the field
    // is left empty, which an issuer search has to treat as "no identifier given" and not as a
    // mismatch.
    if (!children.empty() && children[0].tag == 0x80) {
      cert.authority_key_id = copy(children[0].content);
    } else {
      cert.authority_key_id.reset();
    }
  } else if (oid == kCrlDistributionPoints) {
    return read_crl_distribution_points(value, cert);
  } else if (oid == kAuthorityInfoAccess) {
    return read_authority_info_access(value, cert);
  }
  return {};
}

// The field is an explicit wrapper, so the list of extensions sits one level further down, in its
// first child. The first extension that fails ends the read with its error.
DerResult<void> read_extensions(const DerElement& field, Certificate& cert) {
  auto wrapper = VL_TRY(der_children(field));
  if (wrapper.empty()) return der_fail("empty extensions");
  auto extensions = VL_TRY(der_children(wrapper[0]));
  for (const DerElement& extension : extensions) {
    auto parts = VL_TRY(der_children(extension));
    if (parts.empty()) return der_fail(kMissingElement);
    auto oid = VL_TRY(der_oid_text(parts[0]));
    bool critical = false;
    std::size_t value_index = 1;
    // The critical flag is optional and shifts the value by one. With {oid, boolean, octets} the
    // value is at index 2; with {oid, octets} it stays at 1 and the extension counts as not
    // critical.
    if (parts.size() > 1 && parts[1].tag == 0x01) {
      auto flag = VL_TRY(read_boolean(parts[1]));
      critical = flag;
      value_index = 2;
    }
    auto value = VL_TRY(required(parts, value_index, 0x04));
    VL_TRY(read_extension(oid, critical, value->content, cert));
  }
  return {};
}

}  // namespace

// One malformed identifier fails the whole list. An empty input gives an empty list, which for
// ext_key_usage differs from no list: usable_for_signing refuses the first and accepts the second.
DerResult<std::vector<std::string>> parse_oid_list(const std::vector<DerElement>& elements) {
  std::vector<std::string> out;
  out.reserve(elements.size());
  for (const DerElement& e : elements) {
    auto oid = VL_TRY(der_oid_text(e));
    out.push_back(std::move(oid));
  }
  return out;
}

DerResult<Certificate> parse_certificate(ByteView input) {
  auto top = VL_TRY(der_read(input, 0));
  // Zero bytes after the certificate are tolerated as padding; a single non-zero byte is refused.
  for (std::uint8_t b : top.rest) {
    if (b != 0) return der_fail("data after the element");
  }
  const DerElement& element = top.element;
  if (element.tag != 0x30) return der_fail(kUnexpectedElement);
  Certificate cert;
  // Copies the element alone, so trailing padding does not end up in `der` and two copies of a
  // certificate with different padding hold the same bytes.
  cert.der = copy(element.whole);

  auto outer = VL_TRY(der_children(element));
  auto tbs = VL_TRY(required(outer, 0, 0x30));
  auto algorithm = VL_TRY(required(outer, 1, 0x30));
  auto signature = VL_TRY(required(outer, 2, 0x03));
  // This test must precede the subspan(1) below, which is undefined on an empty span. The octet
  // skipped there is the bit string's count of unused bits, not part of the signature.
  if (signature->content.empty()) return der_fail("not a bit string");
  // Kept with tag and length, exactly as received, because verify_issued_by hashes these bytes.
  // Re-encoding them could change the digest.
  cert.tbs = copy(tbs->whole);
  cert.signature_algorithm = copy(algorithm->whole);
  cert.signature = copy(signature->content.subspan(1));

  auto fields = VL_TRY(der_children(*tbs));
  // The version field is optional, so later positions are relative to p. With it, p is 1 and the
  // serial is child 1, the issuer 3, the validity 4, the subject 5 and the key 6; without it each
  // is one lower.
  const std::size_t p = (!fields.empty() && fields[0].tag == 0xA0) ? 1 : 0;
  auto serial = VL_TRY(required(fields, p, 0x02));
  cert.serial = copy(serial->content);
  [[maybe_unused]] auto inner_algorithm = VL_TRY(required(fields, p + 1, 0x30));
  const DerElement* issuer = child_at(fields, p + 2);
  if (!issuer) return der_fail(kMissingElement);
  auto issuer_name = VL_TRY(parse_name(*issuer));
  cert.issuer = std::move(issuer_name);
  auto validity = VL_TRY(required(fields, p + 3, 0x30));
  auto times = VL_TRY(der_children(*validity));
  if (times.size() < 1) return der_fail(kMissingElement);
  auto not_before = VL_TRY(der_time(times[0]));
  if (times.size() < 2) return der_fail(kMissingElement);
  auto not_after = VL_TRY(der_time(times[1]));
  cert.not_before = not_before;
  cert.not_after = not_after;
  const DerElement* subject = child_at(fields, p + 4);
  if (!subject) return der_fail(kMissingElement);
  auto subject_name = VL_TRY(parse_name(*subject));
  cert.subject = std::move(subject_name);
  auto spki = VL_TRY(required(fields, p + 5, 0x30));
  cert.spki = copy(spki->whole);
  // An unsupported or malformed key does not fail the certificate. public_key stays empty, names
  // and dates can still be used, and verify_issued_by answers false for such an issuer.
  if (auto key = parse_public_key(*spki)) cert.public_key = std::move(*key);

  // Two optional fields may stand between the key and the extensions. q moves on only when their
  // tag is present, so the extensions are found at p + 6, p + 7 or p + 8.
  std::size_t q = p + 6;
  if (const DerElement* e = child_at(fields, q); e && e->tag == 0x81) ++q;
  if (const DerElement* e = child_at(fields, q); e && e->tag == 0x82) ++q;
  if (const DerElement* e = child_at(fields, q); e && e->tag == 0xA3) {
    VL_TRY(read_extensions(*e, cert));
  }
  return cert;
}

// Two independent gates. A key usage, if present, needs at least one of the two bits; an extended
// key usage, if present, needs at least one listed purpose. An absent extension sets no
// restriction.
bool usable_for_signing(const Certificate& certificate) {
  if (certificate.key_usage &&
      !(*certificate.key_usage & (kKeyUsageDigitalSignature | kKeyUsageNonRepudiation))) {
    return false;
  }
  if (!certificate.ext_key_usage) return true;
  static constexpr std::string_view kSigningPurposes[] = {
      "2.5.29.37.0",          "1.0.32000.1.1",         "1.3.6.1.5.5.7.3.4",
      "1.3.6.1.5.5.7.3.2",    "1.2.840.113583.1.1.5",  "1.3.6.1.4.1.311.10.3.12",
  };
  // One match is enough, whatever other purposes stand beside it. An empty list falls through to
  // false.
  for (const std::string& purpose : *certificate.ext_key_usage) {
    for (std::string_view allowed : kSigningPurposes) {
      if (purpose == allowed) return true;
    }
  }
  return false;
}

// Answers just whether the issuer's key verifies the signature over tbs. Names, dates and the CA
// flag are not consulted, so a caller building a path has to check those itself.
bool verify_issued_by(const Certificate& certificate, const Certificate& issuer) {
  if (!issuer.public_key) return false;
  auto read = der_read(certificate.signature_algorithm, 0);
  if (!read) return false;
  for (std::uint8_t b : read->rest) {
    if (b != 0) return false;
  }
  auto algorithm = parse_signature_algorithm(read->element);
  if (!algorithm) return false;
  // If hashing fails the digest is empty, and verify_signature refuses it by its length check, so
  // the error ends as false.
  const Bytes digest = digest_parts(algorithm->digest, {ByteView(certificate.tbs)});
  return verify_signature(*issuer.public_key, *algorithm, digest, certificate.signature);
}

}  // namespace vl
