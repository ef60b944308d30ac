// SHA-1 and SHA-2 through OpenSSL's EVP digests.
#include <openssl/evp.h>

#include <memory>

#include "core/x509/x509.hpp"

namespace vl {

namespace {

// One row joins an algorithm to its OID and its output length in bytes. digest_from_oid searches
// the rows by OID, while digest_oid and digest_length use the enum value as an index.
struct DigestInfo {
  DigestAlgorithm algorithm;
  std::string_view oid;
  std::size_t length;
};

// Row order is part of the contract: each row must stand at the integer value of its enumerator,
// or digest_oid and digest_length answer for another algorithm. A new row also needs a case in
// evp_md.
constexpr DigestInfo kDigests[] = {
    {DigestAlgorithm::Sha1, "1.3.14.3.2.26", 20},
    {DigestAlgorithm::Sha256, "2.16.840.1.101.3.4.2.1", 32},
    {DigestAlgorithm::Sha384, "2.16.840.1.101.3.4.2.2", 48},
    {DigestAlgorithm::Sha512, "2.16.840.1.101.3.4.2.3", 64},
};

const EVP_MD* evp_md(DigestAlgorithm algorithm) {
  switch (algorithm) {
    case DigestAlgorithm::Sha1: return EVP_sha1();
    case DigestAlgorithm::Sha256: return EVP_sha256();
    case DigestAlgorithm::Sha384: return EVP_sha384();
    case DigestAlgorithm::Sha512: return EVP_sha512();
  }
  // Reached only by a value outside the four cases above.
  return EVP_sha256();
}

// Shared by both digest_parts overloads. The parts are hashed as one continuous string without
// separators, so {"ab", "c"} and {"a", "bc"} give the same digest.
template <class Range>
Bytes digest_range(DigestAlgorithm algorithm, const Range& parts) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  // Digests cannot fail short of memory exhaustion; an empty result then makes
  // every comparison and signature check that uses it fail.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), evp_md(algorithm), nullptr) != 1) return {};
  for (ByteView part : parts) {
    if (EVP_DigestUpdate(ctx.get(), part.data(), part.size()) != 1) return {};
  }
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &length) != 1) return {};
  // The buffer starts at the largest size OpenSSL may write and is cut to the real one, such as 64
  // down to 32 bytes for SHA-256.
  out.resize(length);
  return out;
}

}  // namespace

std::optional<DigestAlgorithm> digest_from_oid(std::string_view dotted) {
  for (const DigestInfo& d : kDigests) {
    if (d.oid == dotted) return d.algorithm;
  }
  return std::nullopt;
}

std::string_view digest_oid(DigestAlgorithm algorithm) {
  return kDigests[static_cast<int>(algorithm)].oid;
}

std::size_t digest_length(DigestAlgorithm algorithm) {
  return kDigests[static_cast<int>(algorithm)].length;
}

Bytes digest_parts(DigestAlgorithm algorithm, std::initializer_list<ByteView> parts) {
  return digest_range(algorithm, parts);
}

Bytes digest_parts(DigestAlgorithm algorithm, const std::vector<ByteView>& parts) {
  return digest_range(algorithm, parts);
}

// Lets the caller push data piece by piece instead of holding it all in memory. The result is
// empty if the producer returns false or a hashing step fails. The feed refers to locals of this
// call, so the producer must not keep it after returning.
Bytes digest_fed(DigestAlgorithm algorithm, const std::function<bool(const DigestFeed& feed)>& produce) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), evp_md(algorithm), nullptr) != 1) return {};
  bool ok = true;
  const bool produced = produce([&](ByteView piece) {
    // Once an update has failed, ok stays false and later pieces are ignored, so a digest with a
    // gap is not returned.
    ok = ok && EVP_DigestUpdate(ctx.get(), piece.data(), piece.size()) == 1;
  });
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  if (!produced || !ok || EVP_DigestFinal_ex(ctx.get(), out.data(), &length) != 1) return {};
  out.resize(length);
  return out;
}

}  // namespace vl
