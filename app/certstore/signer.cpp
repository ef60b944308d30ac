// The store signer: the only place where a private key is used. The key
// never leaves its token; only the digest goes in and the signature comes out.
#include "app/certstore/nss_session.hpp"

namespace vl {

namespace certstore {

namespace {

constexpr std::string_view kSha256Oid = "2.16.840.1.101.3.4.2.1";

SECItem item_of(const Bytes& bytes) {
  return SECItem{siBuffer, const_cast<unsigned char*>(bytes.data()), static_cast<unsigned int>(bytes.size())};
}

// The PKCS#1 v1.5 DigestInfo the raw RSA operation pads and signs.
Bytes digest_info_sha256(ByteView digest) {
  return der_sequence2(der_algorithm_id(kSha256Oid, true), der_tlv(0x04, digest));
}

}  // namespace

Result<Bytes> sign_with_key(NssSession& session, SECKEYPrivateKey* key, ByteView digest) {
  const KeyType type = SECKEY_GetPrivateKeyType(key);
  if (type != rsaKey && type != ecKey) return fail(ErrorCode::sign_failed, "this key cannot sign documents");
  const Bytes input = type == rsaKey ? digest_info_sha256(digest) : Bytes(digest.begin(), digest.end());
  const int length = PK11_SignatureLen(key);
  if (length <= 0) return std::unexpected(session.error("signing"));
  Bytes signature(static_cast<std::size_t>(length));
  SECItem out{siBuffer, signature.data(), static_cast<unsigned int>(signature.size())};
  SECItem in = item_of(input);
  if (PK11_Sign(key, &out, &in) != SECSuccess) return std::unexpected(session.error("signing"));
  signature.resize(std::min<std::size_t>(out.len, signature.size()));
  if (type == rsaKey) return signature;
  // The token gives r followed by s, each half of the length.
  if (signature.empty() || signature.size() % 2 != 0) return fail(ErrorCode::sign_failed, "bad ECDSA signature");
  const std::size_t half = signature.size() / 2;
  const ByteView all(signature);
  return der_sequence2(der_integer_unsigned(all.first(half)), der_integer_unsigned(all.subspan(half)));
}

}  // namespace certstore

Result<std::vector<Certificate>> signing_chain(ByteView thumbprint) {
  auto session = certstore::NssSession::open();
  if (!session) return std::unexpected(session.error());
  certstore::CertPtr cert = certstore::find_user_cert(**session, thumbprint);
  if (!cert) return fail(ErrorCode::sign_certificate, "the certificate is no longer there");
  auto chosen = parse_certificate(certstore::der_of(cert.get()));
  if (!chosen) return fail(ErrorCode::sign_certificate, "unreadable certificate");
  // The issuers as the database links them; elements that do not parse are
  // left out, and a chain that cannot be built is no reason not to sign.
  std::vector<Certificate> chain;
  certstore::CertListPtr list(CERT_GetCertChainFromCert(cert.get(), PR_Now(), certUsageEmailSigner));
  if (list) {
    for (CERTCertListNode* node = CERT_LIST_HEAD(list.get()); !CERT_LIST_END(node, list.get());
         node = CERT_LIST_NEXT(node)) {
      if (auto parsed = parse_certificate(certstore::der_of(node->cert))) chain.push_back(std::move(*parsed));
    }
  }
  if (chain.empty() || chain.front().der != chosen->der) return std::vector<Certificate>{std::move(*chosen)};
  return chain;
}

Result<Bytes> sign_digest(const StoreSigner& signer, ByteView digest) {
  auto session = certstore::NssSession::open();
  if (!session) return std::unexpected(session.error());
  certstore::CertPtr cert = certstore::find_user_cert(**session, signer.thumbprint);
  if (!cert) return fail(ErrorCode::sign_certificate, "the certificate is no longer there");
  certstore::PrivateKeyPtr key(PK11_FindKeyByAnyCert(cert.get(), (*session)->wincx()));
  if (!key) return std::unexpected((*session)->error("the private key could not be used (is the token plugged in?)"));
  return certstore::sign_with_key(**session, key.get(), digest);
}

}  // namespace vl
