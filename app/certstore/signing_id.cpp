// Personal signing IDs: a new RSA key on the database's internal token and a
// self-signed certificate for it, built with our DER writer and signed
// through the token; and their removal.
#include <secmod.h>

#include "app/certstore/nss_session.hpp"
#include "core/base/random.hpp"
#include "core/base/text.hpp"

namespace vl {

namespace {

using certstore::CertPtr;
using certstore::NssSession;
using certstore::PrivateKeyPtr;
using certstore::PublicKeyPtr;
using certstore::SlotPtr;

constexpr std::string_view kOrganizationOid = "2.5.4.10";
constexpr std::string_view kCommonNameOid = "2.5.4.3";
constexpr std::string_view kEmailOid = "1.2.840.113549.1.9.1";
constexpr std::string_view kSha256WithRsaOid = "1.2.840.113549.1.1.11";
constexpr std::string_view kKeyUsageOid = "2.5.29.15";
constexpr std::string_view kExtKeyUsageOid = "2.5.29.37";
constexpr std::string_view kBasicConstraintsOid = "2.5.29.19";
constexpr std::string_view kDocumentSigningOid = "1.3.6.1.4.1.311.10.3.12";
constexpr std::string_view kEmailProtectionOid = "1.3.6.1.5.5.7.3.4";

constexpr int kKeyBits = 3072;
constexpr unsigned long kPublicExponent = 65537;
constexpr std::int64_t kValidFromOffset = 300;           // seconds before now
constexpr std::int64_t kValidSeconds = 1825LL * 86400;  // five years
constexpr std::size_t kMaxNameChars = 64;
constexpr std::size_t kMaxEmailBytes = 128;

CommandError invalid(std::string_view field) { return {ErrorCode::invalid_request, std::string(field)}; }

// At most `max` scalar values, none of them a control character.
bool plain_text(std::string_view text, std::size_t max) {
  std::size_t pos = 0, count = 0;
  char32_t c;
  while (next_code_point(text, pos, c)) {
    if (is_control_char(c) || ++count > max) return false;
  }
  return true;
}

bool acceptable_email(std::string_view email) {
  if (email.size() > kMaxEmailBytes) return false;
  for (char ch : email) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c == ' ' || (c >= '\t' && c <= '\r')) return false;
  }
  const std::size_t at = email.find('@');
  if (at == std::string_view::npos || at == 0) return false;
  const std::string_view domain = email.substr(at + 1);
  return domain.find('.') != std::string_view::npos && domain.front() != '.' && domain.back() != '.' &&
         domain.find('@') == std::string_view::npos;
}

std::optional<std::string_view> given(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = trim_unicode_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

Bytes extension(std::string_view oid, bool critical, const Bytes& value) {
  std::vector<Bytes> parts{der_oid_element(oid)};
  if (critical) parts.push_back({0x01, 0x01, 0xFF});
  parts.push_back(der_tlv(0x04, value));
  return der_tlv(0x30, der_concat(parts));
}

Bytes signing_id_extensions() {
  const Bytes key_usage{0x03, 0x02, 0x06, 0xC0};  // digitalSignature, nonRepudiation
  const Bytes ext_key_usage = der_sequence2(der_oid_element(kDocumentSigningOid), der_oid_element(kEmailProtectionOid));
  const Bytes basic_constraints{0x30, 0x00};  // not a CA
  return der_tlv(0xA3, der_tlv(0x30, der_concat(std::vector<Bytes>{
                                         extension(kKeyUsageOid, true, key_usage),
                                         extension(kExtKeyUsageOid, false, ext_key_usage),
                                         extension(kBasicConstraintsOid, true, basic_constraints),
                                     })));
}

// Everything made during one creation that a failure must take back.
struct NewKey {
  PrivateKeyPtr private_key;
  PublicKeyPtr public_key;
  bool keep = false;

  ~NewKey() {
    if (keep) return;
    if (public_key) PK11_DestroyTokenObject(public_key->pkcs11Slot, public_key->pkcs11ID);
    if (private_key) PK11_DeleteTokenPrivateKey(private_key.release(), PR_TRUE);
  }
};

// The token's public-key objects named `nickname` (any name when null) whose
// key is the certificate's: they belong to the signing ID and go with it.
void delete_public_keys(PK11SlotInfo* slot, const char* nickname, const Bytes& spki) {
  SECKEYPublicKeyList* list = PK11_ListPublicKeysInSlot(slot, const_cast<char*>(nickname));
  if (!list) return;
  for (SECKEYPublicKeyListNode* node = PUBKEY_LIST_HEAD(list); !PUBKEY_LIST_END(node, list);
       node = PUBKEY_LIST_NEXT(node)) {
    SECItem* der = SECKEY_EncodeDERSubjectPublicKeyInfo(node->key);
    if (der && Bytes(der->data, der->data + der->len) == spki)
      PK11_DestroyTokenObject(node->key->pkcs11Slot, node->key->pkcs11ID);
    if (der) SECITEM_FreeItem(der, PR_TRUE);
  }
  SECKEY_DestroyPublicKeyList(list);
}

}  // namespace

std::optional<CommandError> validate_signing_id_request(std::string_view name,
                                                        const std::optional<std::string>& organization,
                                                        const std::optional<std::string>& email) {
  const std::string_view trimmed_name = trim_unicode_space(name);
  if (trimmed_name.empty() || !plain_text(trimmed_name, kMaxNameChars)) return invalid("name");
  if (organization && !plain_text(*organization, kMaxNameChars)) return invalid("organization");
  if (auto address = given(email); address && !acceptable_email(*address)) return invalid("email");
  return std::nullopt;
}

Bytes der_rdn(std::string_view oid, Bytes value) {
  std::vector<Bytes> members;
  members.push_back(der_sequence2(der_oid_element(oid), value));
  return der_set_of_sorted(std::move(members));
}

Bytes signing_id_subject(std::string_view name, const std::optional<std::string>& organization,
                         const std::optional<std::string>& email) {
  std::vector<Bytes> rdns;
  if (auto org = given(organization)) rdns.push_back(der_rdn(kOrganizationOid, der_tlv(0x0C, as_bytes(*org))));
  rdns.push_back(der_rdn(kCommonNameOid, der_tlv(0x0C, as_bytes(trim_unicode_space(name)))));
  if (auto address = given(email)) rdns.push_back(der_rdn(kEmailOid, der_tlv(0x16, as_bytes(*address))));
  return der_tlv(0x30, der_concat(rdns));
}

Result<CertificateEntry> create_signing_id_work(std::string_view name, const std::optional<std::string>& organization,
                                                const std::optional<std::string>& email) {
  const std::int64_t now = unix_now();
  if (auto refused = validate_signing_id_request(name, organization, email)) return std::unexpected(*refused);
  auto random = random_bytes(8 + 16);
  if (!random) return std::unexpected(random.error());
  const ByteView drawn(*random);
  const std::string key_digits = hex_upper(drawn.first(8));
  const std::string key_name = "Vellora-" + key_digits;
  const std::string nickname = std::string(kSigningIdName) + " #" + key_digits;
  Bytes serial(drawn.begin() + 8, drawn.end());
  serial[0] = static_cast<std::uint8_t>((serial[0] & 0x7F) | 0x40);  // positive, full length

  auto opened = NssSession::open();
  if (!opened) return std::unexpected(opened.error());
  NssSession& session = **opened;
  SlotPtr slot(PK11_GetInternalKeySlot());
  if (!slot) return std::unexpected(session.error("key storage"));
  if (PK11_NeedLogin(slot.get()) && PK11_Authenticate(slot.get(), PR_TRUE, session.wincx()) != SECSuccess)
    return std::unexpected(session.error("key storage"));

  NewKey key;
  {
    // Sensitive and not extractable: the key is never read out in the clear,
    // and a token that honours CKA_EXTRACTABLE also refuses to wrap it for a
    // PKCS#12 export. NSS's own software token (3.87) does not check the
    // attribute when wrapping, so pk12util -o still exports a key of the
    // internal token, under the password the exporter chooses.
    PK11RSAGenParams params{kKeyBits, kPublicExponent};
    SECKEYPublicKey* public_key = nullptr;
    constexpr PK11AttrFlags kKeyAttributes =
        PK11_ATTR_TOKEN | PK11_ATTR_SENSITIVE | PK11_ATTR_PRIVATE | PK11_ATTR_UNEXTRACTABLE;
    key.private_key.reset(PK11_GenerateKeyPairWithOpFlags(slot.get(), CKM_RSA_PKCS_KEY_PAIR_GEN, &params,
                                                          &public_key, kKeyAttributes, 0, 0, session.wincx()));
    key.public_key.reset(public_key);
    if (!key.private_key || !key.public_key) return std::unexpected(session.error("new key"));
  }
  PK11_SetPrivateKeyNickname(key.private_key.get(), key_name.c_str());
  PK11_SetPublicKeyNickname(key.public_key.get(), key_name.c_str());

  SECItem* spki_item = SECKEY_EncodeDERSubjectPublicKeyInfo(key.public_key.get());
  if (!spki_item) return std::unexpected(session.error("new key"));
  const Bytes spki(spki_item->data, spki_item->data + spki_item->len);
  SECITEM_FreeItem(spki_item, PR_TRUE);

  const Bytes subject = signing_id_subject(name, organization, email);
  const Bytes algorithm = der_algorithm_id(kSha256WithRsaOid, true);
  const Bytes tbs = der_tlv(0x30, der_concat(std::vector<Bytes>{
                                      der_tlv(0xA0, der_integer_unsigned(std::vector<std::uint8_t>{2})),
                                      der_integer_unsigned(serial),
                                      algorithm,
                                      subject,
                                      der_sequence2(der_time_element(now - kValidFromOffset),
                                                    der_time_element(now + kValidSeconds)),
                                      subject,
                                      spki,
                                      signing_id_extensions(),
                                  }));
  auto signature = certstore::sign_with_key(session, key.private_key.get(), digest_parts(DigestAlgorithm::Sha256, {tbs}));
  if (!signature) {
    if (signature.error().code == ErrorCode::cancelled) return std::unexpected(signature.error());
    return fail(signature.error().code, "certificate: " + signature.error().detail);
  }
  Bytes bit_string{0x00};
  bit_string.insert(bit_string.end(), signature->begin(), signature->end());
  Bytes der = der_tlv(0x30, der_concat(std::vector<Bytes>{tbs, algorithm, der_tlv(0x03, bit_string)}));

  SECItem der_item{siBuffer, der.data(), static_cast<unsigned int>(der.size())};
  if (PK11_ImportDERCert(slot.get(), &der_item, CK_INVALID_HANDLE, const_cast<char*>(nickname.c_str()), PR_FALSE) !=
      SECSuccess)
    return std::unexpected(session.error("personal certificate database"));
  auto parsed = parse_certificate(der);
  if (!parsed) return fail(ErrorCode::internal, "new certificate");
  key.keep = true;
  return certificate_entry(*parsed, nickname, now);
}

Result<void> delete_signing_id_work(std::string_view id) {
  const std::optional<Bytes> thumbprint = parse_thumbprint(id);
  if (!thumbprint || thumbprint->size() != 20) return fail(ErrorCode::invalid_request, "certificate");
  auto opened = NssSession::open();
  if (!opened) return std::unexpected(opened.error());
  NssSession& session = **opened;
  CertPtr cert = certstore::find_user_cert(session, *thumbprint);
  // A signing ID whose key was deleted outside the program (certutil -F -k)
  // is no user certificate any more, but what is left of it is still ours to
  // take away; other certificates without a key stay out of reach.
  const bool keyless = !cert;
  if (keyless) {
    cert = certstore::find_any_cert(session, *thumbprint);
    if (cert && !is_signing_id_name(certstore::nickname_of(cert.get()))) cert.reset();
  }
  if (!cert) return fail(ErrorCode::invalid_request, "no such certificate");
  if (!is_signing_id_name(certstore::nickname_of(cert.get())))
    return fail(ErrorCode::not_allowed, "only signing IDs made by Vellora can be removed here");

  // The key is found first (this may ask for the database's password; a
  // cancel there changes nothing) but deleted last, so that no certificate is
  // ever left without its key.
  PrivateKeyPtr key(keyless ? nullptr : PK11_FindKeyByAnyCert(cert.get(), session.wincx()));
  if (session.cancelled()) return std::unexpected(session.error("removing the certificate"));
  const Bytes spki(cert->derPublicKey.data, cert->derPublicKey.data + cert->derPublicKey.len);
  SlotPtr cert_slot(cert->slot ? PK11_ReferenceSlot(cert->slot) : nullptr);
  if (SEC_DeletePermCertificate(cert.get()) != SECSuccess)
    return std::unexpected(session.error("removing the certificate"));
  if (keyless && cert_slot) delete_public_keys(cert_slot.get(), nullptr, spki);
  if (key) {
    if (char* key_name = PK11_GetPrivateKeyNickname(key.get())) {
      delete_public_keys(key->pkcs11Slot, key_name, spki);
      PORT_Free(key_name);
    }
    // A key already deleted elsewhere, or one that cannot be deleted, is not
    // reported: the signing ID is gone from the list either way.
    PK11_DeleteTokenPrivateKey(key.release(), PR_TRUE);
  }
  return {};
}

}  // namespace vl
