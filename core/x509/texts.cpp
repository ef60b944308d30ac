// Texts shown for names, keys and certificates. They must come out the same
// in the certificate list, the signer name of a new signature and the report.
#include "core/x509/x509.hpp"

namespace vl {

namespace {

struct ShortName {
  std::string_view oid;
  std::string_view name;
};

// An OID missing from this table is shown in its dotted form, so adding a row changes the text of
// names that carry it.
constexpr ShortName kShortNames[] = {
    {"2.5.4.3", "CN"},          {"2.5.4.6", "C"},           {"2.5.4.7", "L"},
    {"2.5.4.8", "ST"},          {"2.5.4.5", "SERIALNUMBER"}, {"2.5.4.10", "O"},
    {"2.5.4.11", "OU"},         {"2.5.4.17", "PostalCode"}, {"2.5.4.65", "Pseudonym"},
    {"2.5.4.46", "dnQualifier"}, {"2.5.4.20", "Telephone"}, {"2.5.4.12", "Title"},
    {"1.2.840.113549.1.9.1", "E"},
};

// The fallback returns a view into the argument itself, so the caller's string must outlive the
// result; dn_text appends it at once.
std::string_view short_name(const std::string& oid) {
  for (const ShortName& s : kShortNames) {
    if (s.oid == oid) return s.name;
  }
  return oid;
}

// Counts from the highest set bit: 01 00 01 has two full bytes after the first, giving 16, and the
// first byte 01 adds one more, giving 17.
std::size_t bit_length(const Bytes& n) {
  std::size_t i = 0;
  while (i < n.size() && n[i] == 0) ++i;
  // Empty or all-zero input ends here, before n[i] could read past the end.
  if (i == n.size()) return 0;
  std::size_t bits = (n.size() - i - 1) * 8;
  for (std::uint8_t b = n[i]; b != 0; b >>= 1) ++bits;
  return bits;
}

}  // namespace

std::string dn_text(const std::vector<NameAttribute>& attributes) {
  std::string out;
  for (std::size_t i = 0; i < attributes.size(); ++i) {
    if (i > 0) out += ", ";
    out += short_name(attributes[i].oid);
    out += '=';
    out += attributes[i].value;
  }
  return out;
}

std::string display_name(const std::vector<NameAttribute>& attributes) {
  // The OIDs form the outer loop, so their order here decides, not the order in the name; among
  // repeated attributes the first wins.
  for (std::string_view oid : {"2.5.4.3", "2.5.4.10", "2.5.4.11", "1.2.840.113549.1.9.1"}) {
    for (const NameAttribute& a : attributes) {
      if (a.oid == oid) return a.value;
    }
  }
  return dn_text(attributes);
}

std::string key_description(const PublicKey& key) {
  if (const auto* rsa = std::get_if<RsaPublicKey>(&key)) return "RSA " + std::to_string(bit_length(rsa->n)) + "-bit";
  if (std::holds_alternative<P256PublicKey>(key)) return "ECDSA P-256";
  // Reached only for P384PublicKey; a further alternative in PublicKey would need its own test
  // above.
  return "ECDSA P-384";
}

std::string hex_upper(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

CertificateSummary cert_summary(const Certificate& certificate) {
  CertificateSummary s;
  s.thumbprint = hex_upper(digest_parts(DigestAlgorithm::Sha1, {ByteView(certificate.der)}));
  s.name = display_name(certificate.subject.attributes);
  s.subject = dn_text(certificate.subject.attributes);
  s.issuer = dn_text(certificate.issuer.attributes);
  ByteView serial(certificate.serial);
  // DER puts 00 before a positive integer whose top bit is set, so 00 9F shows as "9F", while a
  // lone 00 stays "00".
  if (serial.size() >= 2 && serial[0] == 0) serial = serial.subspan(1);
  s.serial = hex_upper(serial);
  s.not_before = certificate.not_before;
  s.not_after = certificate.not_after;
  // Without a parsed key the field still gets text.
  s.key = certificate.public_key ? key_description(*certificate.public_key) : "unknown";
  return s;
}

Json certificate_summary_json(const CertificateSummary& s) {
  Json j = Json::object();
  j["thumbprint"] = s.thumbprint;
  j["name"] = s.name;
  j["subject"] = s.subject;
  j["issuer"] = s.issuer;
  j["serial"] = s.serial;
  j["not_before"] = s.not_before;
  j["not_after"] = s.not_after;
  j["key"] = s.key;
  return j;
}

}  // namespace vl
