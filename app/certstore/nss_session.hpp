// One call's use of the NSS database: opens it (making it when missing),
// carries the password dialog of the call, turns NSS failures into
// CommandError, and closes it again. Private to the module.
#pragma once

#include <cert.h>
#include <certdb.h>
#include <keyhi.h>
#include <nss.h>
#include <pk11pub.h>
#include <prerror.h>

#include <memory>
#include <string_view>

#include "app/certstore/certstore.hpp"

namespace vl::certstore {

// What the password callback of one call remembers.
struct PromptState {
  bool cancelled = false;
  int attempts = 0;
};

class NssSession {
 public:
  // context: the error context of a failure to open ("certificate database").
  static Result<std::unique_ptr<NssSession>> open();
  ~NssSession();
  NssSession(const NssSession&) = delete;
  NssSession& operator=(const NssSession&) = delete;

  // The `wincx` argument every NSS call that may ask for a password takes.
  void* wincx() { return &prompt_; }
  bool cancelled() const { return prompt_.cancelled; }

  // The failure NSS reports for `context`: "cancelled" with "{context}:
  // cancelled" when the user cancelled the password dialog, else
  // "sign_failed" with "{context}: {message} (0x{code})".
  CommandError error(std::string_view context) const;

 private:
  NssSession() = default;
  NSSInitContext* context_ = nullptr;
  PromptState prompt_;
};

// Owning handles of NSS objects.
struct CertDeleter {
  void operator()(CERTCertificate* c) const { CERT_DestroyCertificate(c); }
};
struct CertListDeleter {
  void operator()(CERTCertList* l) const { CERT_DestroyCertList(l); }
};
struct PrivateKeyDeleter {
  void operator()(SECKEYPrivateKey* k) const { SECKEY_DestroyPrivateKey(k); }
};
struct PublicKeyDeleter {
  void operator()(SECKEYPublicKey* k) const { SECKEY_DestroyPublicKey(k); }
};
struct SlotDeleter {
  void operator()(PK11SlotInfo* s) const { PK11_FreeSlot(s); }
};
using CertPtr = std::unique_ptr<CERTCertificate, CertDeleter>;
using CertListPtr = std::unique_ptr<CERTCertList, CertListDeleter>;
using PrivateKeyPtr = std::unique_ptr<SECKEYPrivateKey, PrivateKeyDeleter>;
using PublicKeyPtr = std::unique_ptr<SECKEYPublicKey, PublicKeyDeleter>;
using SlotPtr = std::unique_ptr<PK11SlotInfo, SlotDeleter>;

inline ByteView der_of(const CERTCertificate* cert) { return {cert->derCert.data, cert->derCert.len}; }

// The nickname, or nothing when it is empty or over-long (4096 bytes).
std::optional<std::string> nickname_of(const CERTCertificate* cert);

// The certificate of "MY" whose SHA-1 thumbprint is `thumbprint`.
CertPtr find_user_cert(NssSession& session, ByteView thumbprint);
// The same among every certificate of the database, with a key or without.
CertPtr find_any_cert(NssSession& session, ByteView thumbprint);

// Signs a SHA-256 digest with a key of the session: RSA PKCS#1 v1.5, or
// ECDSA written as DER SEQUENCE { r, s }.
Result<Bytes> sign_with_key(NssSession& session, SECKEYPrivateKey* key, ByteView digest);

}  // namespace vl::certstore
