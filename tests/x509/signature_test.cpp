// Keys, algorithm identifiers and signature checks against signatures made by
// the openssl tool at test time.
#include <gtest/gtest.h>

#include "core/x509/x509.hpp"
#include "tests/x509/support.hpp"

namespace vl {
namespace {

using testing::hex;
using testing::ScratchDir;

// Folds a result into one string, "ok" or the error's text, so a table can hold successes and
// failures in one column and compare both with a single EXPECT_EQ.
std::string error_of(const auto& result) {
  return result ? std::string("ok") : std::string(result.error().text());
}

// Runs both steps, reading the DER element and parsing the key, and passes on the error of
// whichever fails. Callers therefore see one error text and not which step produced it.
DerResult<PublicKey> key_from(const Bytes& spki) {
  auto element = der_read_exact(spki);
  if (!element) return std::unexpected(element.error());
  return parse_public_key(*element);
}

// The optional digest stands for one known from outside the identifier. It matters for identifiers
// such as rsaEncryption that name a key type but no digest, and when left out those must fail to
// parse.
DerResult<SignatureAlgorithm> algorithm_from(const Bytes& der, std::optional<DigestAlgorithm> digest = {}) {
  auto element = der_read_exact(der);
  if (!element) return std::unexpected(element.error());
  return parse_signature_algorithm(*element, digest);
}

// The name goes into commands in two places: as the option of openssl dgst, giving "-sha256", and
// as the value of rsa_mgf1_md. It must stay in the tool's own spelling.
const char* openssl_name(DigestAlgorithm d) {
  switch (d) {
    case DigestAlgorithm::Sha1: return "sha1";
    case DigestAlgorithm::Sha256: return "sha256";
    case DigestAlgorithm::Sha384: return "sha384";
    case DigestAlgorithm::Sha512: return "sha512";
  }
  return "";
}

// Loops over this list pass each entry to openssl_name, so a digest added here needs a case there
// too.
constexpr DigestAlgorithm kAllDigests[] = {DigestAlgorithm::Sha1, DigestAlgorithm::Sha256,
                                           DigestAlgorithm::Sha384, DigestAlgorithm::Sha512};

// Keys are made once: RSA generation is the slow part of these tests.
class Signatures : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. Each spec is a file stem, a colon, and the
  // arguments for genpkey. The split is at the first colon, because the arguments contain another:
  // "rsa1025:RSA -pkeyopt rsa_keygen_bits:1025" gives the stem rsa1025 and so rsa1025.pem and
  // rsa1025.spki.
  static void SetUpTestSuite() {
    dir_ = new ScratchDir();
    // These 13 bytes, with no newline, are what both digest() and sign() work on. A test that
    // rewrote msg would change the input of every later test in the suite.
    dir_->write("msg", Bytes{'h', 'e', 'l', 'l', 'o', ' ', 'v', 'e', 'l', 'l', 'o', 'r', 'a'});
    for (const char* spec : {"rsa2048:RSA -pkeyopt rsa_keygen_bits:2048", "rsa1025:RSA -pkeyopt rsa_keygen_bits:1025",
                             "p256:EC -pkeyopt ec_paramgen_curve:P-256", "p384:EC -pkeyopt ec_paramgen_curve:P-384"}) {
      std::string s(spec);
      const std::string name = s.substr(0, s.find(':'));
      dir_->run("openssl genpkey -algorithm " + s.substr(s.find(':') + 1) + " -out " + name + ".pem");
      // The DER public key is what key() parses; the PEM file stays behind for signing.
      dir_->run("openssl pkey -in " + name + ".pem -pubout -outform DER -out " + name + ".spki");
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // Uses EXPECT because ASSERT macros return without a value and so need a void function. After a
  // failure the test carries on with a default-constructed key, and the message names the key file
  // that did not parse.
  static PublicKey key(const std::string& name) {
    auto k = key_from(dir_->read(name + ".spki"));
    EXPECT_TRUE(k) << name << ": " << error_of(k);
    return k ? *k : PublicKey{};
  }

  // Hashes the same file that sign() gives to openssl, but with the library's own digest code, so
  // a passing check also shows that the two digests agree.
  static Bytes digest(DigestAlgorithm d) { return digest_parts(d, {ByteView(dir_->read("msg"))}); }

  // openssl dgst -sign with extra options; returns the signature bytes.
  static Bytes sign(const std::string& key, DigestAlgorithm d, const std::string& options = "") {
    // Options go before the file name, since msg is the positional argument that ends the command.
    // Each call overwrites sig, so the bytes are read back before another signature can be made.
    dir_->run(std::string("openssl dgst -") + openssl_name(d) + " -sign " + key + ".pem " + options +
              " -out sig msg");
    return dir_->read("sig");
  }

  // Static because googletest builds a new fixture object for each test, while the directory and
  // its keys have to outlive them all.
  static ScratchDir* dir_;
};

ScratchDir* Signatures::dir_ = nullptr;

TEST_F(Signatures, Pkcs1v15WithEveryDigest) {
  const PublicKey rsa = key("rsa2048");
  ASSERT_EQ(key_description(rsa), "RSA 2048-bit");
  for (DigestAlgorithm d : kAllDigests) {
    const Bytes sig = sign("rsa2048", d);
    // The last member is the salt length, which only PSS uses. 20 is the value the parser fills in
    // for other schemes, as the identifier table further down expects.
    const SignatureAlgorithm alg{SignatureScheme::Pkcs1v15, d, 20};
    EXPECT_TRUE(verify_signature(rsa, alg, digest(d), sig)) << openssl_name(d);

    Bytes flipped = sig;
    // A 2048-bit signature has 256 bytes, so index 100 is in range; changing one bit there must
    // spoil the result.
    flipped[100] ^= 1;
    EXPECT_FALSE(verify_signature(rsa, alg, digest(d), flipped));
    // Dropping the first byte leaves 255 bytes, which no longer matches the length of the modulus.
    const Bytes shorter(sig.begin() + 1, sig.end());
    EXPECT_FALSE(verify_signature(rsa, alg, digest(d), shorter));
    // Key, digest and signature are still the good ones here. Only the scheme changes, so neither
    // another RSA padding nor an ECDSA label on an RSA key may pass.
    EXPECT_FALSE(verify_signature(rsa, {SignatureScheme::Pss, d, 20}, digest(d), sig));
    EXPECT_FALSE(verify_signature(rsa, {SignatureScheme::Ecdsa, d, 20}, digest(d), sig));
  }
  // A digest of the wrong length for the algorithm is refused before any arithmetic.
  const Bytes sig = sign("rsa2048", DigestAlgorithm::Sha256);
  // As CMS signer infos name it: rsaEncryption with the signer's digest.
  auto cms = algorithm_from(der_algorithm_id("1.2.840.113549.1.1.1", true), DigestAlgorithm::Sha256);
  ASSERT_TRUE(cms);
  EXPECT_TRUE(verify_signature(rsa, *cms, digest(DigestAlgorithm::Sha256), sig));
  // The digest and signature belong together, but the algorithm now names SHA-384, which needs 48
  // bytes where 32 are given.
  EXPECT_FALSE(verify_signature(rsa, {SignatureScheme::Pkcs1v15, DigestAlgorithm::Sha384, 20},
                                digest(DigestAlgorithm::Sha256), sig));
}

TEST_F(Signatures, Pkcs1v15NeedsTheDigestInfoWithNull) {
  const PublicKey rsa = key("rsa2048");
  const Bytes d = digest(DigestAlgorithm::Sha256);
  // A DigestInfo is a sequence of the digest's algorithm identifier and an octet string (tag 04)
  // with the digest. The two variants differ in whether the identifier carries a NULL parameter,
  // with the enclosing lengths following from that.
  const Bytes with_null = der_sequence2(der_algorithm_id("2.16.840.1.101.3.4.2.1", true), der_tlv(0x04, d));
  const Bytes without_null = der_sequence2(der_algorithm_id("2.16.840.1.101.3.4.2.1", false), der_tlv(0x04, d));
  const SignatureAlgorithm alg{SignatureScheme::Pkcs1v15, DigestAlgorithm::Sha256, 20};
  for (const auto& [info, expect] : {std::pair{with_null, true}, std::pair{without_null, false}}) {
    dir_->write("info", info);
    // Without a digest option pkeyutl pads and signs the input as it stands, which lets the test
    // choose the DigestInfo itself. Both signatures are thus properly padded, and only the
    // encoding inside decides the outcome.
    dir_->run("openssl pkeyutl -sign -inkey rsa2048.pem -pkeyopt rsa_padding_mode:pkcs1 -in info -out sig");
    EXPECT_EQ(verify_signature(rsa, alg, d, dir_->read("sig")), expect);
  }
}

TEST_F(Signatures, PssSaltLengthsAndOddModulus) {
  // PSS encodes into one bit less than the modulus. For 2048 bits that is 2047 bits, still 256
  // bytes, but for 1025 bits it is 1024 bits, or 128 bytes, while the signature takes 129. The odd
  // key catches code that treats the two lengths as equal.
  for (const char* name : {"rsa2048", "rsa1025"}) {
    const PublicKey rsa = key(name);
    for (DigestAlgorithm d : {DigestAlgorithm::Sha1, DigestAlgorithm::Sha256, DigestAlgorithm::Sha512}) {
      // PSS needs room for digest, salt and two more bytes. In 128 bytes SHA-512 with a 32-byte
      // salt takes 64 + 32 + 2 = 98 and fits; with a 64-byte salt it would take 130.
      for (int salt : {0, 20, 32, 64}) {
        // 1025 bits leave 128 bytes of encoded message: too short for a
        // 64-byte digest with a 64-byte salt.
        if (std::string(name) == "rsa1025" && d == DigestAlgorithm::Sha512 && salt == 64) continue;
        // The mask digest is set to the signature digest, because SignatureAlgorithm has one
        // digest member to describe both.
        const Bytes sig = sign(name, d,
                               "-sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:" + std::to_string(salt) +
                                   " -sigopt rsa_mgf1_md:" + openssl_name(d));
        const Bytes md = digest(d);
        EXPECT_TRUE(verify_signature(rsa, {SignatureScheme::Pss, d, std::uint64_t(salt)}, md, sig))
            << name << " " << openssl_name(d) << " salt " << salt;
        // The salt length has to match exactly and is not worked out from the signature: one made
        // with 32 bytes of salt must fail when 33 is claimed.
        EXPECT_FALSE(verify_signature(rsa, {SignatureScheme::Pss, d, std::uint64_t(salt + 1)}, md, sig));
        EXPECT_FALSE(verify_signature(rsa, {SignatureScheme::Pkcs1v15, d, 20}, md, sig));
      }
    }
  }
  const PublicKey rsa = key("rsa2048");
  const Bytes sig = sign("rsa2048", DigestAlgorithm::Sha256,
                         "-sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32");
  const Bytes md = digest(DigestAlgorithm::Sha256);
  EXPECT_FALSE(verify_signature(rsa, {SignatureScheme::Pss, DigestAlgorithm::Sha256, 20}, md, sig));
  // A size check that simply added would wrap in 64 bits: 32 + UINT64_MAX + 2 comes to 33, which
  // looks small enough for a 256-byte message.
  EXPECT_FALSE(verify_signature(rsa, {SignatureScheme::Pss, DigestAlgorithm::Sha256, UINT64_MAX}, md, sig));
  // 300 bytes of salt exceed the whole 256-byte encoded message, so this has to be refused before
  // anything is read at such an offset.
  EXPECT_FALSE(verify_signature(rsa, {SignatureScheme::Pss, DigestAlgorithm::Sha256, 300}, md, sig));
}

TEST_F(Signatures, EcdsaOnBothCurves) {
  // Each row is signed by openssl with the digest it names, so expect tells what the library
  // accepts and not whether the signature is genuine. A digest shorter than the curve is not
  // refused as such: P-256 takes SHA-1 and P-384 takes SHA-256, while P-384 with SHA-1 is turned
  // down.
  struct Case {
    const char* key;
    DigestAlgorithm digest;
    bool expect;
  } cases[] = {
      {"p256", DigestAlgorithm::Sha256, true},  {"p256", DigestAlgorithm::Sha1, true},
      {"p256", DigestAlgorithm::Sha512, true},  // leftmost 32 bytes of the digest
      {"p384", DigestAlgorithm::Sha384, true},  {"p384", DigestAlgorithm::Sha256, true},
      {"p384", DigestAlgorithm::Sha512, true},  {"p384", DigestAlgorithm::Sha1, false},
  };
  for (const Case& c : cases) {
    const PublicKey k = key(c.key);
    const Bytes sig = sign(c.key, c.digest);
    const SignatureAlgorithm alg{SignatureScheme::Ecdsa, c.digest, 20};
    EXPECT_EQ(verify_signature(k, alg, digest(c.digest), sig), c.expect) << c.key << " " << openssl_name(c.digest);
    EXPECT_FALSE(verify_signature(k, {SignatureScheme::Pkcs1v15, c.digest, 20}, digest(c.digest), sig));
  }
  EXPECT_EQ(key_description(key("p256")), "ECDSA P-256");
  EXPECT_EQ(key_description(key("p384")), "ECDSA P-384");
}

// Splits a DER Ecdsa-Sig-Value into r and s magnitudes.
std::pair<Bytes, Bytes> r_and_s(const Bytes& sig) {
  // Nothing is checked before the dereferences, so the input must be a well-formed sequence of two
  // integers. The caller makes sure of that by asserting that the signature verifies first.
  auto seq = der_read_exact(sig);
  auto kids = der_children(*seq);
  return {der_integer_bytes((*kids)[0]).value(), der_integer_bytes((*kids)[1]).value()};
}

TEST_F(Signatures, EcdsaEncodingIsStrict) {
  const PublicKey k = key("p256");
  const Bytes sig = sign("p256", DigestAlgorithm::Sha256);
  const Bytes md = digest(DigestAlgorithm::Sha256);
  const SignatureAlgorithm alg{SignatureScheme::Ecdsa, DigestAlgorithm::Sha256, 20};
  ASSERT_TRUE(verify_signature(k, alg, md, sig));
  auto [r, s] = r_and_s(sig);
  // Pads on the left with zeros to n bytes. v must not be longer than n, or the unsigned
  // subtraction wraps. For P-256 r and s have at most 32 bytes, and fewer when their leading bytes
  // are zero.
  auto pad = [](const Bytes& v, std::size_t n) {
    Bytes out(n - v.size(), 0);
    out.insert(out.end(), v.begin(), v.end());
    return out;
  };
  // Re-encoding r and s minimally reproduces openssl's signature.
  EXPECT_EQ(der_sequence2(der_integer_unsigned(r), der_integer_unsigned(s)), sig);

  const Bytes r_element = der_integer_unsigned(r);
  // Skips the tag and the length, which is a single byte as the content has at most 33, and puts a
  // 00 before the rest. If r already begins with a sign byte there are now two, and otherwise the
  // new one is not needed; either way the integer is no longer minimal.
  Bytes zero_r = {0x00};
  zero_r.insert(zero_r.end(), r_element.begin() + 2, r_element.end());
  // The order n of the P-256 group. Valid r and s lie between 1 and n - 1, so n itself is the
  // smallest value that is too large.
  const Bytes order = hex("FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551");
  Bytes trailing = sig;
  trailing.push_back(0);
  // Rewrites the length from short to long form, for example 30 46 to 30 81 46. Copying sig[1]
  // works because the content has at most 2 * (2 + 33) = 70 bytes, so the original length always
  // fits the one-byte form.
  Bytes long_form = {0x30, 0x81};
  long_form.push_back(sig[1]);
  long_form.insert(long_form.end(), sig.begin() + 2, sig.end());
  const Bytes raw = der_concat({pad(r, 32), pad(s, 32)});
  // The first four entries still carry the genuine r and s, so only strict decoding can refuse
  // them. The last three are well-formed DER and have to fail on the range of the numbers.
  const Bytes bad[] = {
      raw,                                                                          // bare r || s
      der_sequence2(der_tlv(0x02, zero_r), der_integer_unsigned(s)),                // superfluous 00 in r
      trailing,                                                                     // byte after the sequence
      long_form,                                                                    // non-minimal length
      der_sequence2(der_integer_unsigned({}), der_integer_unsigned(s)),             // r = 0
      der_sequence2(der_integer_unsigned(order), der_integer_unsigned(s)),          // r = n
      der_sequence2(der_integer_unsigned(r), der_integer_unsigned(order)),          // s = n
  };
  for (const Bytes& b : bad) EXPECT_FALSE(verify_signature(k, alg, md, b));
}

Bytes ec_spki(std::string_view curve_oid, const Bytes& point) {
  // A bit string's content starts with the number of unused bits in its last byte, which is zero
  // for whole bytes. The point follows unchecked, so tests can put in malformed ones.
  Bytes bits = {0x00};
  bits.insert(bits.end(), point.begin(), point.end());
  return der_sequence2(der_sequence2(der_oid_element("1.2.840.10045.2.1"), der_oid_element(curve_oid)),
                       der_tlv(0x03, bits));
}

// Takes modulus and exponent as big-endian magnitudes. The two integers form a sequence of their
// own, which is wrapped in the bit string of the outer key structure.
Bytes rsa_spki(const Bytes& n, const Bytes& e) {
  Bytes bits = {0x00};
  const Bytes key = der_sequence2(der_integer_unsigned(n), der_integer_unsigned(e));
  bits.insert(bits.end(), key.begin(), key.end());
  return der_sequence2(der_algorithm_id("1.2.840.113549.1.1.1", true), der_tlv(0x03, bits));
}

TEST_F(Signatures, PointFormsDecodeToTheSameKey) {
  for (const char* name : {"p256", "p384"}) {
    dir_->run(std::string("openssl pkey -in ") + name + ".pem -pubout -outform DER -ec_conv_form compressed -out c.spki");
    auto compressed = key_from(dir_->read("c.spki"));
    ASSERT_TRUE(compressed) << error_of(compressed);
    const PublicKey full = key(name);
    // Equality holds only if parsing expands a compressed point to the form that the uncompressed
    // key file yields.
    EXPECT_EQ(*compressed, full);

    // The compact form names x only; y is the smaller of the two roots.
    const Bytes& point = std::holds_alternative<P256PublicKey>(full) ? std::get<P256PublicKey>(full).point
                                                                     : std::get<P384PublicKey>(full).point;
    // The stored point is one prefix byte followed by x and y of equal size: 65 bytes give 32 for
    // P-256, and 97 give 48 for P-384.
    const std::size_t size = (point.size() - 1) / 2;
    const std::string_view curve = size == 32 ? "1.2.840.10045.3.1.7" : "1.3.132.0.34";
    Bytes x(point.begin() + 1, point.begin() + 1 + size);
    auto with_prefix = [&](std::uint8_t prefix) {
      Bytes p = {prefix};
      p.insert(p.end(), x.begin(), x.end());
      return key_from(ec_spki(curve, p));
    };
    // All three share the same x. Prefixes 02 and 03 choose y by its parity, so between them they
    // give both roots, and 05 leaves the choice to the decoder.
    auto even = with_prefix(0x02), odd = with_prefix(0x03), compact = with_prefix(0x05);
    ASSERT_TRUE(even && odd && compact);
    auto y_of = [&](const PublicKey& k) {
      // The size selects the variant alternative; std::get throws if the key is of the other
      // curve.
      const Bytes& p = size == 32 ? std::get<P256PublicKey>(k).point : std::get<P384PublicKey>(k).point;
      return Bytes(p.begin() + 1 + size, p.end());
    };
    // Comparing byte strings orders them like numbers here, because both y values are big-endian
    // and equally long.
    EXPECT_EQ(y_of(*compact), std::min(y_of(*even), y_of(*odd)));
  }
}

TEST(PublicKeys, AcceptanceTable) {
  const Bytes x = hex("6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296");
  const Bytes g256 = der_concat({hex("04"), x, hex("4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5")});
  // For a given x only y and its negative lie on the curve. Changing the last byte from F5 to F4
  // gives neither.
  Bytes off_curve = g256;
  off_curve.back() ^= 1;
  // These are made-up moduli, chosen for size and parity alone. 1024 bytes of FF have 8192 bits;
  // 2049 bytes starting with 01 have 2048 * 8 + 1 = 16385; ending in FE makes a number even.
  Bytes n8192(1024, 0xFF), n16385(2049, 0xFF), even_n(256, 0xFF);
  n16385[0] = 0x01;
  even_n.back() = 0xFE;
  const Bytes n2048(256, 0xFF);
  // Several causes share a text such as "bad RSA key", so a row proves that its input is refused
  // but not by which check. The exponent 2^33+1 is odd, which rules out parity as the reason
  // there. The P-521 row can reuse a P-256 point because the curve is rejected by name.
  struct Case {
    const char* what;
    Bytes spki;
    const char* expect;
  } cases[] = {
      {"P-256 generator", ec_spki("1.2.840.10045.3.1.7", g256), "ok"},
      {"P-256 compressed generator", ec_spki("1.2.840.10045.3.1.7", der_concat({hex("02"), x})), "ok"},
      {"point not on the curve", ec_spki("1.2.840.10045.3.1.7", off_curve), "bad P-256 key"},
      {"point at infinity", ec_spki("1.2.840.10045.3.1.7", hex("00")), "bad P-256 key"},
      {"hybrid form", ec_spki("1.2.840.10045.3.1.7", der_concat({hex("06"), Bytes(g256.begin() + 1, g256.end())})),
       "bad P-256 key"},
      {"P-256 point on P-384", ec_spki("1.3.132.0.34", g256), "bad P-384 key"},
      {"P-521", ec_spki("1.3.132.0.35", g256), "unsupported elliptic curve"},
      {"explicit curve parameters",
       der_sequence2(der_sequence2(der_oid_element("1.2.840.10045.2.1"), der_tlv(0x30, {})),
                     der_tlv(0x03, der_concat({hex("00"), g256}))),
       "not an object identifier"},
      {"EC without curve",
       der_sequence2(der_tlv(0x30, der_oid_element("1.2.840.10045.2.1")), der_tlv(0x03, der_concat({hex("00"), g256}))),
       "missing element"},
      {"Ed25519", der_sequence2(der_tlv(0x30, der_oid_element("1.3.101.112")), der_tlv(0x03, hex("00 01 02"))),
       "unsupported key type"},
      {"empty key bits", der_sequence2(der_algorithm_id("1.2.840.113549.1.1.1", true), der_tlv(0x03, {})),
       "not a bit string"},
      {"key not a bit string", der_sequence2(der_algorithm_id("1.2.840.113549.1.1.1", true), der_tlv(0x04, {})),
       "unexpected element"},
      {"RSA 8192", rsa_spki(n8192, hex("010001")), "ok"},
      {"RSA 16385 bits", rsa_spki(n16385, hex("010001")), "bad RSA key"},
      {"RSA even modulus", rsa_spki(even_n, hex("010001")), "bad RSA key"},
      {"RSA exponent 1", rsa_spki(n2048, hex("01")), "bad RSA key"},
      {"RSA exponent 3", rsa_spki(n2048, hex("03")), "ok"},
      {"RSA exponent 2^33+1", rsa_spki(n2048, hex("0200000001")), "bad RSA key"},
      {"RSA exponent 2^33-1", rsa_spki(n2048, hex("01FFFFFFFF")), "ok"},
      {"RSA even exponent", rsa_spki(n2048, hex("010000")), "bad RSA key"},
      {"RSA exponent above modulus", rsa_spki(hex("0F"), hex("11")), "bad RSA key"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(key_from(c.spki)), c.expect) << c.what;

  // Leading zero bytes do not count towards the key size.
  auto padded = key_from(rsa_spki(der_concat({Bytes(5, 0), n2048}), hex("010001")));
  ASSERT_TRUE(padded);
  // If the five zero bytes counted, the 261-byte modulus would be reported as 2088 bits.
  EXPECT_EQ(key_description(*padded), "RSA 2048-bit");
}

// Joins the fields in the order given without checking them, so tests can build empty, partial or
// misordered parameters.
Bytes pss_params(std::vector<Bytes> fields) { return der_tlv(0x30, der_concat(fields)); }

// pss_id({}) passes an empty optional and leaves the parameters out altogether, whereas
// pss_id(pss_params({})) includes an empty sequence. Both encodings must be read as the defaults,
// SHA-1 with a 20-byte salt.
Bytes pss_id(std::optional<Bytes> params) {
  const Bytes oid = der_oid_element("1.2.840.113549.1.1.10");
  return params ? der_sequence2(oid, *params) : der_tlv(0x30, oid);
}

// Field [1] of the PSS parameters: the MGF1 identifier, whose own parameter is the identifier of
// the digest it uses.
Bytes mgf1(const char* digest_oid) {
  return der_tlv(0xA1, der_sequence2(der_oid_element("1.2.840.113549.1.1.8"), der_algorithm_id(digest_oid, true)));
}

TEST(SignatureAlgorithms, IdentifierTable) {
  constexpr const char* kSha256 = "2.16.840.1.101.3.4.2.1";
  constexpr const char* kSha1 = "1.3.14.3.2.26";
  // Tag A0 is field [0], the message digest. In the rows below A2 is field [2], the salt length,
  // so 02 01 20 inside it means 32 bytes.
  const Bytes hash256 = der_tlv(0xA0, der_algorithm_id(kSha256, true));
  using S = SignatureScheme;
  using D = DigestAlgorithm;
  // caller is the digest handed in from outside, as with a CMS signer. expect is compared only
  // when error is null, so failing rows leave it empty. The huge salt has nine content bytes: a 00
  // that keeps the integer positive, then eight FF, which is exactly UINT64_MAX and must be kept
  // without overflow.
  struct Case {
    const char* what;
    Bytes der;
    std::optional<D> caller;
    const char* error;  // nullptr: success
    SignatureAlgorithm expect;
  } cases[] = {
      {"sha256WithRSA", der_algorithm_id("1.2.840.113549.1.1.11", true), {}, nullptr, {S::Pkcs1v15, D::Sha256, 20}},
      {"sha1WithRSA", der_algorithm_id("1.2.840.113549.1.1.5", false), {}, nullptr, {S::Pkcs1v15, D::Sha1, 20}},
      {"ecdsa-with-SHA384", der_algorithm_id("1.2.840.10045.4.3.3", false), {}, nullptr, {S::Ecdsa, D::Sha384, 20}},
      {"rsaEncryption, no digest", der_algorithm_id("1.2.840.113549.1.1.1", true), {}, "no digest for RSA", {}},
      {"rsaEncryption, CMS digest", der_algorithm_id("1.2.840.113549.1.1.1", true), D::Sha256, nullptr,
       {S::Pkcs1v15, D::Sha256, 20}},
      {"id-ecPublicKey, no digest", der_algorithm_id("1.2.840.10045.2.1", false), {}, "no digest for ECDSA", {}},
      {"id-ecPublicKey, CMS digest", der_algorithm_id("1.2.840.10045.2.1", false), D::Sha512, nullptr,
       {S::Ecdsa, D::Sha512, 20}},
      {"md5WithRSA", der_algorithm_id("1.2.840.113549.1.1.4", true), {}, "unsupported signature algorithm", {}},
      {"empty", der_tlv(0x30, {}), {}, "missing element", {}},
      {"PSS without parameters", pss_id({}), {}, nullptr, {S::Pss, D::Sha1, 20}},
      {"PSS, empty parameters", pss_id(pss_params({})), {}, nullptr, {S::Pss, D::Sha1, 20}},
      {"PSS SHA-256, no mask", pss_id(pss_params({hash256})), {}, nullptr, {S::Pss, D::Sha256, 20}},
      {"PSS SHA-256, MGF1 SHA-256, salt 32",
       pss_id(pss_params({hash256, mgf1(kSha256), der_tlv(0xA2, hex("02 01 20"))})), {}, nullptr,
       {S::Pss, D::Sha256, 32}},
      {"PSS SHA-256 with MGF1 SHA-1", pss_id(pss_params({hash256, mgf1(kSha1)})), {}, "PSS with different digests", {}},
      {"PSS mask first keeps SHA-1", pss_id(pss_params({mgf1(kSha1)})), {}, nullptr, {S::Pss, D::Sha1, 20}},
      {"PSS mask first with SHA-256", pss_id(pss_params({mgf1(kSha256)})), {}, "PSS with different digests", {}},
      {"PSS MGF1 without digest",
       pss_id(pss_params({der_tlv(0xA1, der_tlv(0x30, der_oid_element("1.2.840.113549.1.1.8")))})), {},
       "missing element", {}},
      {"PSS unknown mask",
       pss_id(pss_params({der_tlv(0xA1, der_sequence2(der_oid_element("1.2.3.4"), der_algorithm_id(kSha1, true)))})),
       {}, "unknown PSS mask", {}},
      {"PSS MD5", pss_id(pss_params({der_tlv(0xA0, der_algorithm_id("1.2.840.113549.2.5", true))})), {},
       "unknown PSS digest", {}},
      {"PSS MGF1 MD5", pss_id(pss_params({mgf1("1.2.840.113549.2.5")})), {}, "unknown MGF digest", {}},
      {"PSS empty [0]", pss_id(pss_params({der_tlv(0xA0, {})})), {}, "bad PSS", {}},
      {"PSS salt only", pss_id(pss_params({der_tlv(0xA2, hex("02 01 40"))})), {}, nullptr, {S::Pss, D::Sha1, 64}},
      {"PSS huge salt", pss_id(pss_params({der_tlv(0xA2, hex("02 09 00 FF FF FF FF FF FF FF FF"))})), {}, nullptr,
       {S::Pss, D::Sha1, UINT64_MAX}},
      {"PSS fields out of order", pss_id(pss_params({der_tlv(0xA2, hex("02 01 40")), hash256})), {}, nullptr,
       {S::Pss, D::Sha1, 64}},
  };
  for (const Case& c : cases) {
    auto got = algorithm_from(c.der, c.caller);
    if (c.error) {
      EXPECT_EQ(error_of(got), c.error) << c.what;
    } else {
      // Has to be an ASSERT because the next line dereferences the result. An unexpected error
      // therefore ends the table at this row, while a mismatch in the other checks lets the
      // remaining rows run.
      ASSERT_TRUE(got) << c.what << ": " << error_of(got);
      EXPECT_EQ(*got, c.expect) << c.what;
    }
  }
}

TEST(Digests, PartsAreFedInOrderWithoutJoining) {
  for (DigestAlgorithm d : kAllDigests) {
    const Bytes joined = digest_parts(d, {as_bytes("abc")});
    // Splitting the input must not affect the hash. The loop compares the library with itself, so
    // the fixed values after it are what tie the results to the real algorithms.
    EXPECT_EQ(digest_parts(d, {as_bytes("ab"), as_bytes("c")}), joined);
    EXPECT_EQ(joined.size(), digest_length(d));
    // Mapping a digest to its identifier and back must return the same digest, which catches an
    // entry present in only one direction.
    EXPECT_EQ(digest_from_oid(digest_oid(d)), d);
  }
  // With no parts at all the result is the digest of an empty message, not an error or an empty
  // value.
  EXPECT_EQ(hex_upper(digest_parts(DigestAlgorithm::Sha256, std::vector<ByteView>{})),
            "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855");
  EXPECT_EQ(hex_upper(digest_parts(DigestAlgorithm::Sha1, {as_bytes("abc")})),
            "A9993E364706816ABA3E25717850C26C9CD0D89D");
  // The identifier of MD5 is well-formed but maps to no supported digest, which is reported as an
  // empty optional.
  EXPECT_EQ(digest_from_oid("1.2.840.113549.2.5"), std::nullopt);
}

}  // namespace
}  // namespace vl
