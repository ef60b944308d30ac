// The user's certificates and keys, and the one place where a private key is
// used. They live in the Linux desktop's per-user NSS database
// (sql:$HOME/.pki/nssdb, the one other desktop programs use; made with an
// empty password and folder mode 0700 when missing), through libnss3.
//
// How the certificate stores of the signing code map onto the database:
//   "MY"          certificates for which a private key exists on the same
//                 token (NSS's user certificates), on the internal token or
//                 on a PKCS#11 token the user registered (smart cards)
//   "ROOT"        certificates trusted as certificate authorities (trust
//                 flag C in any usage)
//   "CA"          other CA certificates, without a key and without C trust
//   "Disallowed"  certificates the user explicitly distrusts (trust flag p,
//                 "prohibited", in any usage)
//   anchors       the system bundle /etc/ssl/certs/ca-certificates.crt plus
//                 ROOT, minus Disallowed; the disallowed list also travels in
//                 the TrustStore so that no path through a distrusted
//                 certificate is ever trusted
//   anchor lookup a root among the anchors that issued the last certificate
//                 of a chain (its signature checked); never the network
//   friendly name the NSS nickname
//   keys          NSS's PK11 functions: RSA 3072 generation on the internal
//                 token, signing a SHA-256 digest, deleting a key
//
// A personal signing ID made here carries the nickname "Vellora signing ID #"
// and the 16 hexadecimal digits of its key name: NSS ties one nickname to one
// subject, so signing IDs of different people cannot share the bare mark.
// Both the bare mark and the suffixed form count as `personal`.
//
// A database (or token) protected by a password asks for it through the
// PasswordPrompt hook that the window (or a test) installs; the user's cancel
// there is "cancelled". Every call opens the database and closes it again:
// nothing is cached and no login outlives a call.
//
// Everything here blocks: call it from the blocking pool.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "core/der/der.hpp"
#include "core/trust/trust.hpp"
#include "core/x509/x509.hpp"

namespace vl {

inline constexpr std::string_view kSigningIdName = "Vellora signing ID";

// ---- the password dialog ----

struct PasswordRequest {
  std::string token;   // the token's name as NSS gives it
  bool retry = false;  // the previous answer was wrong
};
// Called exactly once with the password, or with nothing when the user
// cancelled. Dropping it unanswered counts as a cancel.
using PasswordAnswer = std::move_only_function<void(std::optional<std::string>)>;
// Shows the dialog (from any thread; the host hops to its main thread) and
// answers later. The asking thread waits for the answer.
using PasswordPrompt = std::function<void(PasswordRequest, PasswordAnswer)>;

// Installs the dialog for every later database call; an empty function
// removes it (a locked database then fails as if cancelled).
void set_password_prompt(PasswordPrompt prompt);

// ---- certificate entries ----

struct CertificateEntry {
  std::string id;
  std::string name;
  std::string issuer;
  std::optional<std::string> email;
  std::optional<std::string> organization;
  std::int64_t not_before = 0;
  std::int64_t not_after = 0;
  bool usable = false;
  bool expired = false;
  bool personal = false;
  bool self_signed = false;
  std::string key;
  bool operator==(const CertificateEntry&) const = default;
};

// Keys in declaration order.
Json certificate_entry_json(const CertificateEntry& entry);
Json certificate_entries_json(const std::vector<CertificateEntry>& entries);

// A friendly name that marks a signing ID made by create_signing_id.
bool is_signing_id_name(const std::optional<std::string>& friendly_name);
CertificateEntry certificate_entry(const Certificate& certificate, const std::optional<std::string>& friendly_name,
                                   std::int64_t now);

// Pairs of hexadecimal digits of either case; nothing for an odd length or
// any other character; the empty text gives no bytes.
std::optional<Bytes> parse_thumbprint(std::string_view text);

// The clock in whole Unix seconds, 0 before 1970.
std::int64_t unix_now();

// ---- stores ----

enum class StoreName : std::uint8_t { my, root, ca, disallowed };

// The database's folder ($HOME/.pki/nssdb).
std::string nss_database_dir();

// Certificates of a store that parse, in the database's order; a database
// that cannot be opened gives nothing.
std::vector<Certificate> read_system_store(StoreName store);
// Never fails.
TrustStore load_trust_store();
// The anchor that issued the last certificate of `chain`, or nothing. It
// reads the database and the system bundle on every call.
std::optional<Certificate> windows_anchor_lookup(const std::vector<Certificate>& chain);
// The same lookup over anchors already loaded: one check of a file asks it
// once per untrusted signature, and loading the anchors costs about 50 ms
// (100 untrusted signatures took 5.4 s against 0.52 s trusted).
AnchorLookup anchor_lookup_over(std::vector<Certificate> anchors);
// Every certificate of "MY" as an entry; fails only when the database cannot
// be opened ("certificate database").
Result<std::vector<CertificateEntry>> list_signing_ids(std::int64_t now);
// load_trust_store and list_signing_ids from one opening of the database,
// which costs as much as all the rest of checking a signed file.
struct TrustAndSigningIds {
  TrustStore trust;
  Result<std::vector<CertificateEntry>> signing_ids;
};
TrustAndSigningIds load_trust_and_signing_ids(std::int64_t now);

// ---- personal signing IDs ----

std::optional<CommandError> validate_signing_id_request(std::string_view name,
                                                        const std::optional<std::string>& organization,
                                                        const std::optional<std::string>& email);
// SET { SEQUENCE { OID, value } }
Bytes der_rdn(std::string_view oid, Bytes value);
// The subject Name of a signing ID: O (when given), CN, emailAddress (when
// given), each trimmed; blank optional values are left out.
Bytes signing_id_subject(std::string_view name, const std::optional<std::string>& organization,
                         const std::optional<std::string>& email);
Result<CertificateEntry> create_signing_id_work(std::string_view name, const std::optional<std::string>& organization,
                                                const std::optional<std::string>& email);
// Removes the signing ID `id` names: its certificate first, then its key, so
// that a failure never leaves a certificate whose key is gone.
Result<void> delete_signing_id_work(std::string_view id);

// ---- the signer ----

struct StoreSigner {
  std::vector<Certificate> chain;  // the signing certificate first
  Bytes thumbprint;                // SHA-1 of chain[0].der
};

// The certificate of "MY" whose SHA-1 thumbprint is `thumbprint`, followed
// by the issuers the database finds for it (up to its root). When that
// chain does not start with the certificate itself, the certificate alone.
// Fails with sign_certificate "the certificate is no longer there" or
// "unreadable certificate", or as the database fails to open.
Result<std::vector<Certificate>> signing_chain(ByteView thumbprint);

// RSA: the PKCS#1 v1.5 signature of the SHA-256 `digest` (modulus length);
// elliptic curve: DER SEQUENCE { INTEGER r, INTEGER s }.
Result<Bytes> sign_digest(const StoreSigner& signer, ByteView digest);

}  // namespace vl
