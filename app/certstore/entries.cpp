// Certificate entries as the certificate list shows them, and certificate ids.
#include <time.h>

#include "app/certstore/certstore.hpp"

namespace vl {

namespace {

constexpr std::string_view kEmailOid = "1.2.840.113549.1.9.1";
constexpr std::string_view kOrganizationOid = "2.5.4.10";

// The first match wins when a name repeats an attribute; a present but empty value is returned as
// it is.
std::optional<std::string> first_attribute(const DistinguishedName& name, std::string_view oid) {
  for (const NameAttribute& a : name.attributes) {
    if (a.oid == oid) return a.value;
  }
  return std::nullopt;
}

// An absent value becomes an explicit JSON null, so the key is still there.
Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool is_signing_id_name(const std::optional<std::string>& friendly_name) {
  if (!friendly_name) return false;
  const std::string_view name = *friendly_name;
  if (name == kSigningIdName) return true;
  // The suffixed form: "Vellora signing ID #" and 16 upper-case hex digits.
  constexpr std::string_view kSeparator = " #";
  // 18 + 2 + 16 = 36 characters. Checking the length first keeps both substr positions below
  // within the name.
  if (name.size() != kSigningIdName.size() + kSeparator.size() + 16) return false;
  if (!name.starts_with(kSigningIdName) || name.substr(kSigningIdName.size(), 2) != kSeparator) return false;
  // Lower-case digits do not count: create_signing_id_work writes these digits with hex_upper.
  for (char c : name.substr(kSigningIdName.size() + 2)) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

CertificateEntry certificate_entry(const Certificate& certificate, const std::optional<std::string>& friendly_name,
                                   std::int64_t now) {
  CertificateEntry e;
  // 40 hexadecimal digits that delete_signing_id_work turns back into the 20 thumbprint bytes it
  // searches for.
  e.id = hex_upper(digest_parts(DigestAlgorithm::Sha1, {certificate.der}));
  e.name = display_name(certificate.subject.attributes);
  e.issuer = display_name(certificate.issuer.attributes);
  e.email = first_attribute(certificate.subject, kEmailOid);
  e.organization = first_attribute(certificate.subject, kOrganizationOid);
  e.not_before = certificate.not_before;
  e.not_after = certificate.not_after;
  // Also true for a certificate that is not valid yet; both end points still count as valid.
  e.expired = certificate.not_after < now || now < certificate.not_before;
  e.usable = usable_for_signing(certificate) && !e.expired && certificate.public_key.has_value();
  e.personal = is_signing_id_name(friendly_name);
  // Equal names alone prove nothing, so the certificate's own key must also verify its signature.
  // The cheap name comparison comes first and spares most certificates issued by others that
  // check.
  e.self_signed = certificate.issuer.raw == certificate.subject.raw && verify_issued_by(certificate, certificate);
  e.key = certificate.public_key ? key_description(*certificate.public_key) : "unsupported key";
  return e;
}

Json certificate_entry_json(const CertificateEntry& e) {
  Json out = Json::object();
  out["id"] = e.id;
  out["name"] = e.name;
  out["issuer"] = e.issuer;
  out["email"] = optional_text(e.email);
  out["organization"] = optional_text(e.organization);
  out["not_before"] = e.not_before;
  out["not_after"] = e.not_after;
  out["usable"] = e.usable;
  out["expired"] = e.expired;
  out["personal"] = e.personal;
  out["self_signed"] = e.self_signed;
  out["key"] = e.key;
  return out;
}

Json certificate_entries_json(const std::vector<CertificateEntry>& entries) {
  Json out = Json::array();
  for (const CertificateEntry& e : entries) out.push_back(certificate_entry_json(e));
  return out;
}

std::optional<Bytes> parse_thumbprint(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 2);
  // The length is even here, so i + 1 stays inside the text. For "a3", high is 10 and low is 3,
  // which gives 10 * 16 + 3 = 163.
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = hex_value(text[i]);
    const int low = hex_value(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  return out;
}

std::int64_t unix_now() {
  // Zeroed first, so a failing clock_gettime reads as 0.
  struct timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec < 0 ? 0 : static_cast<std::int64_t>(now.tv_sec);
}

}  // namespace vl
