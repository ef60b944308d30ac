// SubjectPublicKeyInfo reader with the acceptance rules for RSA and the two
// NIST curves.
#include "core/x509/curves.hpp"
#include "core/x509/x509.hpp"

#include "core/base/error.hpp"

namespace vl {

namespace {

using x509_detail::Curve;

// Matched as dotted text against the algorithm and curve identifiers in parse_public_key.
constexpr std::string_view kRsaEncryption = "1.2.840.113549.1.1.1";
constexpr std::string_view kEcPublicKey = "1.2.840.10045.2.1";
constexpr std::string_view kP256 = "1.2.840.10045.3.1.7";
constexpr std::string_view kP384 = "1.3.132.0.34";
constexpr std::size_t kMaxModulusBits = 16384;

// Brings a number into the form bit_length and less_than rely on: no leading zero bytes. Zero
// itself becomes an empty vector, which parse_rsa tests for.
Bytes strip_zeros(ByteView bytes) {
  std::size_t i = 0;
  while (i < bytes.size() && bytes[i] == 0) ++i;
  return Bytes(bytes.begin() + i, bytes.end());
}

// Counts whole bytes after the first, then the significant bits of the first. 01 00 01 gives 2 * 8
// + 1 = 17. A leading zero byte would make the answer too large.
std::size_t bit_length(const Bytes& stripped) {
  if (stripped.empty()) return 0;
  std::size_t bits = (stripped.size() - 1) * 8;
  for (std::uint8_t b = stripped[0]; b != 0; b >>= 1) ++bits;
  return bits;
}

// Both without leading zeros: a shorter number is smaller.
bool less_than(const Bytes& a, const Bytes& b) {
  // At equal length, byte order on big-endian numbers is the same as numeric order.
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

// An RSAPublicKey INTEGER as an unsigned number: the sign byte goes, and a
// negative value is simply taken as its bytes.
DerResult<Bytes> rsa_integer(const std::vector<DerElement>& children, std::size_t index) {
  if (children.size() <= index) return der_fail(kMissingElement);
  const DerElement& e = children[index];
  if (e.tag != 0x02 || e.content.empty()) return der_fail("not an integer");
  return strip_zeros(e.content);
}

DerResult<PublicKey> parse_rsa(ByteView key_bytes) {
  auto key = VL_TRY(der_read_exact(key_bytes));
  auto children = VL_TRY(der_children(key));
  auto n = VL_TRY(rsa_integer(children, 0));
  auto e = VL_TRY(rsa_integer(children, 1));
  // The modulus must be odd and at most 16384 bits, that is 2048 bytes. The empty test comes first
  // because back() on an empty vector is undefined.
  const bool n_ok = !n.empty() && (n.back() & 1) && bit_length(n) <= kMaxModulusBits;
  const std::size_t e_bits = bit_length(e);
  // Accepts odd exponents from 3 up to 33 bits. 1 has one bit and a last byte below 3, so it is
  // refused; 3 has two bits and passes; 65537 has 17 bits and passes.
  const bool e_ok = !e.empty() && (e.back() & 1) && e_bits <= 33 && !(e_bits <= 2 && e.back() < 3);
  if (!n_ok || !e_ok || !less_than(e, n)) return der_fail("bad RSA key");
  // n is stored without leading zeros, and verify_rsa depends on that: it takes n.size() as the
  // exact length a signature must have.
  return RsaPublicKey{std::move(n), std::move(e)};
}

}  // namespace

// Splits the structure into algorithm and key bits, then chooses the reader by OID. A key type or
// curve not handled here is an error, which parse_certificate turns into an empty public_key.
DerResult<PublicKey> parse_public_key(const DerElement& spki) {
  auto children = VL_TRY(der_children(spki));
  if (children.empty()) return der_fail(kMissingElement);
  const DerElement& algorithm = children[0];
  if (algorithm.tag != 0x30) return der_fail(kUnexpectedElement);
  if (children.size() < 2) return der_fail(kMissingElement);
  const DerElement& bits = children[1];
  if (bits.tag != 0x03) return der_fail(kUnexpectedElement);
  if (bits.content.empty()) return der_fail("not a bit string");
  // Skips the octet that counts unused bits; the test above guarantees it is there.
  const ByteView key_bytes = bits.content.subspan(1);

  auto algorithm_children = VL_TRY(der_children(algorithm));
  if (algorithm_children.empty()) return der_fail(kMissingElement);
  auto oid = VL_TRY(der_oid_text(algorithm_children[0]));

  if (oid == kEcPublicKey) {
    // An EC key needs a second child naming the curve. For RSA the parameters are not looked at.
    if (algorithm_children.size() < 2) return der_fail(kMissingElement);
    auto curve = VL_TRY(der_oid_text(algorithm_children[1]));
    if (curve == kP256) {
      // decode_point checks that the point is on the curve and returns it uncompressed, so later
      // code deals with one form of 65 bytes here, or 97 for P-384, whatever form the certificate
      // used.
      auto point = x509_detail::decode_point(Curve::P256, key_bytes);
      if (!point) return der_fail("bad P-256 key");
      return P256PublicKey{std::move(*point)};
    }
    if (curve == kP384) {
      auto point = x509_detail::decode_point(Curve::P384, key_bytes);
      if (!point) return der_fail("bad P-384 key");
      return P384PublicKey{std::move(*point)};
    }
    return der_fail("unsupported elliptic curve");
  }
  if (oid == kRsaEncryption) return parse_rsa(key_bytes);
  return der_fail("unsupported key type");
}

}  // namespace vl
