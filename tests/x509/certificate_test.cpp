// Certificate reader, signing test, issuer check and certificate texts.
#include <functional>

#include <gtest/gtest.h>

#include "core/x509/x509.hpp"
#include "tests/x509/support.hpp"

namespace vl {
namespace {

using testing::hex;
using testing::ScratchDir;

// Checks the certificate reader and the functions built on it: issuer verification, signing
// suitability, summaries and name texts. Small helpers assemble DER by hand, so a test can swap or
// drop a single field of an otherwise well-formed certificate and see what the parser makes of it.
// Tables pair such inputs with either an exact error text or a check on the parsed fields. Real
// signatures come from the openssl tool through a shared fixture whose setup must run before its
// files are loaded, and the last test runs the parser over the system's CA bundle.
std::string error_of(const auto& result) {
  return result ? std::string("ok") : std::string(result.error().text());
}

// An uncompressed point: the byte 04, then 32 bytes each of X and Y. Being the curve's generator
// it surely lies on P-256, so a parser that checks the point still yields a key.
const Bytes kP256Generator = hex(
    "04 6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296"
    "4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5");

// The leading 00 is the BIT STRING's count of unused bits, not data. The 65-byte point therefore
// becomes 66 content bytes, and the parsed signature comes back without that byte.
Bytes bit_string(const Bytes& data) { return der_tlv(0x03, der_concat({hex("00"), data})); }

Bytes spki_p256() {
  return der_sequence2(der_sequence2(der_oid_element("1.2.840.10045.2.1"), der_oid_element("1.2.840.10045.3.1.7")),
                       bit_string(kP256Generator));
}

// Builds a name with one relative name holding one attribute: SEQUENCE, SET, then the pair of type
// and value, with the value as a UTF8String (0C).
Bytes name_cn(std::string_view cn) {
  return der_tlv(0x30, der_tlv(0x31, der_sequence2(der_oid_element("2.5.4.3"), der_tlv(0x0C, as_bytes(cn)))));
}

// `critical` is a whole encoded element rather than a bool, so tests can pass 01 01 01 or an
// overlong boolean. When absent, an empty view adds no bytes and the field is left out, which
// means not critical. `value` is the inner DER; the OCTET STRING around it is added here.
Bytes extension(std::string_view oid, const Bytes& value, std::optional<Bytes> critical = std::nullopt) {
  // Both arms of the conditional are made ByteView so that they share a type. The views point into
  // the parameters, which outlive the call.
  const Bytes parts = der_concat({der_oid_element(oid), critical ? ByteView(*critical) : ByteView(), der_tlv(0x04, value)});
  return der_tlv(0x30, parts);
}

// A3 is the explicit [3] tag that holds the extensions in a TBSCertificate; the SEQUENCE inside it
// is the list itself.
Bytes extensions(const std::vector<Bytes>& list) { return der_tlv(0xA3, der_tlv(0x30, der_concat(list))); }

// The parts of a certificate, each a complete DER element including tag and length. The defaults
// parse without error, so a test changes just the part it is about. The signature is well formed
// but made up: these certificates are for parsing, not for verify_issued_by.
struct CertFields {
  // Version is zero-based in the encoding, so the value 2 means v3. Resetting the optional leaves
  // the element out, which by default means v1.
  std::optional<Bytes> version = der_tlv(0xA0, hex("02 01 02"));
  Bytes serial = hex("02 01 2A");
  Bytes inner_algorithm = der_algorithm_id("1.2.840.10045.4.3.2", false);
  Bytes issuer = name_cn("Issuer");
  Bytes validity = der_sequence2(der_time_element(1700000000), der_time_element(1900000000));
  Bytes subject = name_cn("Subject");
  Bytes spki = spki_p256();
  std::vector<Bytes> tail;  // unique ids, extensions
  Bytes outer_algorithm = der_algorithm_id("1.2.840.10045.4.3.2", false);
  Bytes signature = bit_string(hex("30 06 02 01 01 02 01 01"));
};

// Joins the parts in the order X.509 prescribes, and the parser depends on that order. An empty
// Bytes contributes nothing, so clearing a field removes its element altogether. Lengths are
// computed from the content, so a changed field still gives a consistent outer structure.
Bytes make_cert(const CertFields& s) {
  std::vector<Bytes> fields;
  if (s.version) fields.push_back(*s.version);
  for (const Bytes& b : {s.serial, s.inner_algorithm, s.issuer, s.validity, s.subject, s.spki}) fields.push_back(b);
  for (const Bytes& b : s.tail) fields.push_back(b);
  const Bytes tbs = der_tlv(0x30, der_concat(fields));
  return der_tlv(0x30, der_concat({tbs, s.outer_algorithm, s.signature}));
}

// For certificates that must parse. A failure is recorded with its error text and an empty
// Certificate is returned, so the calling test goes on; ASSERT_TRUE can't be used in a function
// that returns a value.
Certificate parsed(const Bytes& der) {
  auto cert = parse_certificate(der);
  EXPECT_TRUE(cert) << error_of(cert);
  return cert ? *cert : Certificate{};
}

CertFields with_extensions(std::vector<Bytes> list) {
  CertFields s;
  s.tail = {extensions(list)};
  return s;
}

TEST(Certificates, PlainCertificateFields) {
  CertFields s;
  s.version.reset();
  // The 00 before 8F keeps the INTEGER positive, as 8F has its top bit set. The parser keeps all
  // nine content bytes; dropping the 00 is left to the text form in cert_summary.
  s.serial = hex("02 09 00 8F 01 02 03 04 05 06 07");
  const Bytes der = make_cert(s);
  const Certificate c = parsed(der);
  EXPECT_EQ(c.der, der);
  EXPECT_EQ(c.serial, hex("00 8F 01 02 03 04 05 06 07"));
  EXPECT_EQ(c.not_before, 1700000000);
  EXPECT_EQ(c.not_after, 1900000000);
  EXPECT_EQ(c.issuer.raw, name_cn("Issuer"));
  EXPECT_EQ(c.subject.attributes, (std::vector<NameAttribute>{{"2.5.4.3", "Subject"}}));
  EXPECT_EQ(c.spki, spki_p256());
  EXPECT_EQ(c.signature, hex("30 06 02 01 01 02 01 01"));
  EXPECT_EQ(c.signature_algorithm, der_algorithm_id("1.2.840.10045.4.3.2", false));
  ASSERT_TRUE(c.public_key);
  EXPECT_TRUE(std::holds_alternative<P256PublicKey>(*c.public_key));
  EXPECT_FALSE(c.key_usage || c.ext_key_usage || c.path_len_constraint || c.subject_key_id || c.authority_key_id);
  EXPECT_FALSE(c.is_ca || c.unknown_critical_extension);
  EXPECT_TRUE(c.ocsp_urls.empty() && c.ca_issuer_urls.empty() && c.crl_urls.empty());
  // With neither key usage nor extended key usage present there is no restriction, so the
  // certificate may sign.
  EXPECT_TRUE(usable_for_signing(c));

  // Zero padding after the certificate is accepted, anything else is not.
  EXPECT_EQ(parsed(der_concat({der, hex("00 00")})).der, der);
  // 0A is a line feed: even a single trailing newline is refused, as only zero bytes count as
  // padding.
  EXPECT_EQ(error_of(parse_certificate(der_concat({der, hex("0A")}))), "data after the element");
}

TEST(Certificates, VersionAndOddFieldsChangeNothing) {
  CertFields seven = with_extensions({extension("2.5.29.19", hex("30 03 01 01 FF"))});
  seven.version = der_tlv(0xA0, hex("02 01 07"));
  EXPECT_TRUE(parsed(make_cert(seven)).is_ca);
  CertFields v1 = seven;
  v1.version.reset();  // extensions are read whatever the version says
  EXPECT_TRUE(parsed(make_cert(v1)).is_ca);

  // The algorithm inside the signed part differs from the outer one. Parsing accepts this, so a
  // caller can't infer from a parsed certificate that the two agree.
  CertFields differing;
  differing.inner_algorithm = der_algorithm_id("1.2.840.113549.1.1.11", true);
  EXPECT_TRUE(parse_certificate(make_cert(differing)));

  CertFields unique_ids = with_extensions({extension("2.5.29.19", hex("30 03 01 01 FF"))});
  // The unique identifiers [1] and [2] go before the extensions, their place in the standard's
  // order. The parser must step over them to reach [3].
  unique_ids.tail.insert(unique_ids.tail.begin(), {hex("81 01 00"), hex("82 01 00")});
  EXPECT_TRUE(parsed(make_cert(unique_ids)).is_ca);

  CertFields junk_after;
  // An unexpected element sits where the extensions should start. The parser neither fails nor
  // searches past it, so the CA flag stays false although the bytes are there.
  junk_after.tail = {hex("04 00"), extensions({extension("2.5.29.19", hex("30 03 01 01 FF"))})};
  EXPECT_FALSE(parsed(make_cert(junk_after)).is_ca);  // only the element at its place counts
}

// An algorithm or curve the reader doesn't support is not a parse error. The raw key info is kept,
// public_key stays empty and the summary says "unknown", so code that uses public_key must test it
// first.
TEST(Certificates, UnsupportedKeysLeaveTheKeyAbsent) {
  const Bytes keys[] = {
      der_sequence2(der_tlv(0x30, der_oid_element("1.3.101.112")), bit_string(Bytes(32, 7))),
      der_sequence2(der_sequence2(der_oid_element("1.2.840.10045.2.1"), der_oid_element("1.3.132.0.35")),
                    bit_string(kP256Generator)),
      der_sequence2(der_sequence2(der_oid_element("1.2.840.10040.4.1"), der_tlv(0x30, {})), bit_string(hex("02 01 05"))),
  };
  for (const Bytes& key : keys) {
    CertFields s;
    s.spki = key;
    const Certificate c = parsed(make_cert(s));
    EXPECT_FALSE(c.public_key);
    EXPECT_EQ(c.spki, key);
    EXPECT_EQ(cert_summary(c).key, "unknown");
  }
}

TEST(Certificates, ExtensionsTable) {
  // DER encodes TRUE as FF, but the reader takes any non-zero byte as true, which the 01 in
  // any_true shows. A boolean of two bytes is still an error.
  const Bytes critical = hex("01 01 FF");
  const Bytes any_true = hex("01 01 01");
  struct Case {
    const char* what;
    // Replaces everything after the public key, so a row can supply malformed raw bytes such as A3
    // 00 as well as well-formed extensions.
    std::vector<Bytes> tail;
    const char* error;  // nullptr: parses
    // Run only on rows that parse. Left empty, the row merely demands that parsing succeeds.
    std::function<void(const Certificate&)> check;
  } cases[] = {
      {"empty extensions field", {hex("A3 00")}, "empty extensions", nullptr},
      {"empty Extensions sequence", {hex("A3 02 30 00")}, nullptr, nullptr},
      {"Extensions not constructed", {hex("A3 02 04 00")}, "not a constructed element", nullptr},
      {"unknown critical", {extensions({extension("1.2.3.4", hex("05 00"), critical)})}, nullptr,
       [](const Certificate& c) { EXPECT_TRUE(c.unknown_critical_extension); }},
      {"unknown critical, any non-zero byte", {extensions({extension("1.2.3.4", hex("05 00"), any_true)})}, nullptr,
       [](const Certificate& c) { EXPECT_TRUE(c.unknown_critical_extension); }},
      {"unknown, critical false", {extensions({extension("1.2.3.4", hex("05 00"), hex("01 01 00"))})}, nullptr,
       [](const Certificate& c) { EXPECT_FALSE(c.unknown_critical_extension); }},
      {"unknown non-critical garbage", {extensions({extension("1.2.3.4", hex("FF FF FF"))})}, nullptr,
       [](const Certificate& c) { EXPECT_FALSE(c.unknown_critical_extension); }},
      {"critical name constraints", {extensions({extension("2.5.29.30", hex("FF"), critical)})}, nullptr,
       [](const Certificate& c) { EXPECT_FALSE(c.unknown_critical_extension); }},
      {"critical policy mappings", {extensions({extension("2.5.29.33", hex("30 00"), critical)})}, nullptr,
       [](const Certificate& c) { EXPECT_FALSE(c.unknown_critical_extension); }},
      {"long boolean", {extensions({extension("1.2.3.4", hex("05 00"), hex("01 02 FF FF"))})}, "not a boolean", nullptr},
      {"extension without value", {extensions({der_sequence2(der_oid_element("1.2.3.4"), hex("01 01 FF"))})},
       "missing element", nullptr},
      {"extension value not octets", {extensions({der_sequence2(der_oid_element("1.2.3.4"), hex("03 01 00"))})},
       "unexpected element", nullptr},
      {"empty extension", {extensions({hex("30 00")})}, "missing element", nullptr},
      {"garbage subject key id", {extensions({extension("2.5.29.14", hex("04 05 41"))})}, "element longer than its data", nullptr},
      {"subject key id", {extensions({extension("2.5.29.14", hex("04 03 01 02 03"))})}, nullptr,
       [](const Certificate& c) { EXPECT_EQ(c.subject_key_id, hex("01 02 03")); }},
      {"basic constraints, path length only", {extensions({extension("2.5.29.19", hex("30 03 02 01 00"))})}, nullptr,
       [](const Certificate& c) {
         // The sequence holds just the integer 0. A missing cA means false, yet the path length is
         // still recorded.
         EXPECT_FALSE(c.is_ca);
         EXPECT_EQ(c.path_len_constraint, 0u);
       }},
      {"basic constraints, cA only", {extensions({extension("2.5.29.19", hex("30 03 01 01 FF"))})}, nullptr,
       [](const Certificate& c) {
         EXPECT_TRUE(c.is_ca);
         // No limit and a limit of 0 are different states: the field must be empty here, whereas
         // the row above expects a stored 0.
         EXPECT_FALSE(c.path_len_constraint);
       }},
      {"basic constraints, both", {extensions({extension("2.5.29.19", hex("30 06 01 01 FF 02 01 03"))})}, nullptr,
       [](const Certificate& c) {
         EXPECT_TRUE(c.is_ca);
         EXPECT_EQ(c.path_len_constraint, 3u);
       }},
      {"negative path length", {extensions({extension("2.5.29.19", hex("30 06 01 01 FF 02 01 FF"))})},
       "integer out of range", nullptr},
      {"long cA", {extensions({extension("2.5.29.19", hex("30 04 01 02 FF FF"))})}, "not a boolean", nullptr},
      {"key usage digitalSignature", {extensions({extension("2.5.29.15", hex("03 02 07 80"))})}, nullptr,
       [](const Certificate& c) {
         // In 03 02 07 80 the 07 says seven bits are unused, leaving the top bit of 80, which is
         // bit 0, digitalSignature.
         EXPECT_EQ(c.key_usage, kKeyUsageDigitalSignature);
         EXPECT_TRUE(usable_for_signing(c));
       }},
      {"key usage keyCertSign only", {extensions({extension("2.5.29.15", hex("03 02 02 04"))})}, nullptr,
       [](const Certificate& c) {
         // In 03 02 02 04 two bits are unused and 04 sets bit 5 counted from the top, keyCertSign.
         // A key usage that is present but names neither digitalSignature nor nonRepudiation rules
         // out signing.
         EXPECT_EQ(c.key_usage, kKeyUsageKeyCertSign);
         EXPECT_FALSE(usable_for_signing(c));
       }},
      {"key usage nonRepudiation", {extensions({extension("2.5.29.15", hex("03 02 06 40"))})}, nullptr,
       [](const Certificate& c) { EXPECT_TRUE(usable_for_signing(c)); }},
      {"key usage empty", {extensions({extension("2.5.29.15", hex("03 00"))})}, "not a bit string", nullptr},
      {"EKU server auth only", {extensions({extension("2.5.29.37", der_tlv(0x30, der_oid_element("1.3.6.1.5.5.7.3.1")))})},
       nullptr,
       [](const Certificate& c) {
         EXPECT_EQ(c.ext_key_usage, (std::vector<std::string>{"1.3.6.1.5.5.7.3.1"}));
         // A list that is present restricts the key to its purposes, and server authentication
         // isn't one that permits signing. The next row adds anyExtendedKeyUsage, which lifts the
         // restriction.
         EXPECT_FALSE(usable_for_signing(c));
       }},
      {"EKU server auth and any",
       {extensions({extension("2.5.29.37", der_sequence2(der_oid_element("1.3.6.1.5.5.7.3.1"), der_oid_element("2.5.29.37.0")))})},
       nullptr, [](const Certificate& c) { EXPECT_TRUE(usable_for_signing(c)); }},
      {"EKU document signing",
       {extensions({extension("2.5.29.37", der_tlv(0x30, der_oid_element("1.3.6.1.4.1.311.10.3.12")))})}, nullptr,
       [](const Certificate& c) { EXPECT_TRUE(usable_for_signing(c)); }},
      {"EKU empty list", {extensions({extension("2.5.29.37", hex("30 00"))})}, nullptr,
       [](const Certificate& c) {
         // Present but empty must not be confused with absent: an absent list allows signing, an
         // empty one allows no purpose at all. The comparison fails if the optional is empty.
         EXPECT_EQ(c.ext_key_usage, std::vector<std::string>{});
         EXPECT_FALSE(usable_for_signing(c));
       }},
      {"EKU with a non-OID", {extensions({extension("2.5.29.37", hex("30 02 05 00"))})}, "not an object identifier",
       nullptr},
      {"authority key id, later one without keyIdentifier",
       {extensions({extension("2.5.29.35", hex("30 04 80 02 AA BB")), extension("2.5.29.35", hex("30 03 82 01 05"))})},
       nullptr, [](const Certificate& c) { EXPECT_FALSE(c.authority_key_id); }},
      {"authority key id", {extensions({extension("2.5.29.35", hex("30 04 80 02 AA BB"))})}, nullptr,
       [](const Certificate& c) { EXPECT_EQ(c.authority_key_id, hex("AA BB")); }},
      {"basic constraints twice, later without cA",
       {extensions({extension("2.5.29.19", hex("30 03 01 01 FF")), extension("2.5.29.19", hex("30 00"))})}, nullptr,
       [](const Certificate& c) { EXPECT_FALSE(c.is_ca); }},
      {"authority information access",
       {extensions({extension(
           "1.3.6.1.5.5.7.1.1",
           der_concat({der_tlv(0x30, der_concat({der_tlv(0x30, der_concat({der_oid_element("1.3.6.1.5.5.7.48.2"),
                                                                            der_tlv(0x86, as_bytes("ldap://x/ca"))})),
                                                 der_tlv(0x30, der_concat({der_oid_element("1.3.6.1.5.5.7.48.1"),
                                                                            der_tlv(0x86, as_bytes("http://o\xFF"))})),
                                                 der_tlv(0x30, der_concat({der_oid_element("1.3.6.1.5.5.7.48.2"),
                                                                            der_tlv(0xA4, name_cn("dir"))}))}))}))})},
       nullptr,
       [](const Certificate& c) {
         // The URL is kept whatever its scheme, so whoever fetches it has to choose the ones it
         // can handle. The third entry gives a directory name (A4) instead of a URL and is skipped
         // without an error.
         EXPECT_EQ(c.ca_issuer_urls, (std::vector<std::string>{"ldap://x/ca"}));
         // The byte FF isn't valid UTF-8 and becomes U+FFFD, encoded EF BF BD, so the stored
         // string is valid text and the certificate still parses.
         EXPECT_EQ(c.ocsp_urls, (std::vector<std::string>{"http://o\xEF\xBF\xBD"}));
       }},
      {"AIA entry without location",
       {extensions({extension("1.3.6.1.5.5.7.1.1",
                              der_tlv(0x30, der_tlv(0x30, der_oid_element("1.3.6.1.5.5.7.48.1"))))})},
       "missing element", nullptr},
      {"CRL distribution points",
       {extensions({extension(
           "2.5.29.31",
           der_tlv(0x30, der_concat({der_tlv(0x30, der_tlv(0xA0, der_tlv(0xA0, der_concat({der_tlv(0x86, as_bytes("http://c/1.crl")),
                                                                                           der_tlv(0x86, as_bytes("ldap://c"))})))),
                                     der_tlv(0x30, der_tlv(0xA0, der_tlv(0xA1, name_cn("rel")))),
                                     der_tlv(0x30, der_tlv(0xA0, der_tlv(0xA0, der_tlv(0x86, as_bytes("http://c/2.crl")))))})))})},
       nullptr,
       [](const Certificate& c) {
         // The first point lists two URLs and the third one; they are collected in file order into
         // one flat list. The second point uses a name relative to the issuer (A1) and adds
         // nothing.
         EXPECT_EQ(c.crl_urls, (std::vector<std::string>{"http://c/1.crl", "ldap://c", "http://c/2.crl"}));
       }},
  };
  for (const Case& c : cases) {
    CertFields s;
    s.tail = c.tail;
    auto cert = parse_certificate(make_cert(s));
    if (c.error) {
      // The exact text is compared, so rewording an error in the parser means changing these
      // tables too.
      EXPECT_EQ(error_of(cert), c.error) << c.what;
    } else {
      // ASSERT ends the test at once, as the check below dereferences the result. The trace isn't
      // set yet, so the row's name goes into the message.
      ASSERT_TRUE(cert) << c.what << ": " << error_of(cert);
      SCOPED_TRACE(c.what);
      if (c.check) c.check(*cert);
    }
  }
}

TEST(Certificates, StructureErrorsTable) {
  // Applies one change to a fresh set of default fields and encodes it, so rows can't influence
  // each other.
  auto with = [](auto change) {
    CertFields s;
    change(s);
    return make_cert(s);
  };
  const Bytes good = make_cert(CertFields{});
  // An outer sequence whose only child is an empty one. The parser may meet the lack of fields
  // inside or the lack of siblings outside; both read "missing element".
  const Bytes tbs_only = der_tlv(0x30, der_tlv(0x30, {}));
  struct Case {
    const char* what;
    Bytes der;
    const char* error;
  } cases[] = {
      {"not a sequence", der_tlv(0x31, {}), "unexpected element"},
      {"no children", der_tlv(0x30, {}), "missing element"},
      {"tbs only", tbs_only, "missing element"},
      {"empty signature", with([](CertFields& s) { s.signature = hex("03 00"); }), "not a bit string"},
      {"signature not a bit string", with([](CertFields& s) { s.signature = hex("04 01 00"); }), "unexpected element"},
      {"serial not an integer", with([](CertFields& s) { s.serial = hex("04 01 01"); }), "unexpected element"},
      {"issuer a SET", with([](CertFields& s) { s.issuer = hex("31 00"); }), "unexpected element"},
      {"validity with one time",
       with([](CertFields& s) { s.validity = der_tlv(0x30, der_time_element(0)); }), "missing element"},
      {"bad time", with([](CertFields& s) { s.validity = der_sequence2(hex("17 01 41"), der_time_element(0)); }),
       "bad time"},
      {"spki not a sequence", with([](CertFields& s) { s.spki = hex("04 00"); }), "unexpected element"},
      {"truncated", Bytes(good.begin(), good.end() - 1), "element longer than its data"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(parse_certificate(c.der)), c.error) << c.what;
  // Missing subjectPublicKeyInfo.
  CertFields s;
  // Clearing removes the element instead of leaving an empty one. As the default tail is empty
  // too, the signed part ends after the subject and the parser runs out of elements.
  s.spki.clear();
  EXPECT_EQ(error_of(parse_certificate(make_cert(s))), "missing element");
}

// Issues certificates with the openssl tool once for the suite; the tests share the directory.
// Tests must work on copies of the parsed certificates and leave the issued files as they are, or
// the outcome would depend on test order.
class IssuedCertificates : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ScratchDir();
    // The root comes first because the leaf below is signed with its key file. Its pathlen and key
    // usage are read back by the signature test.
    dir_->run(
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout root.key -subj '/C=DE/O=Example/CN=Root' -days 30 "
        "-addext basicConstraints=critical,CA:TRUE,pathlen:1 -addext keyUsage=keyCertSign,cRLSign "
        "-outform DER -out root.der");
    dir_->run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-384 -nodes -keyout leaf.key "
              "-subj '/CN=Leaf' -out leaf.csr");
    // The doubled backslashes leave \n for the shell's printf to turn into line ends. The keyid
    // setting copies the issuer's subject key identifier into the leaf, which lets the two be
    // matched.
    dir_->run("printf 'authorityKeyIdentifier=keyid\\nsubjectKeyIdentifier=hash\\n' > leaf.ext");
    // An RSA key signs a certificate for an EC key, so the signature algorithm follows the
    // issuer's key and not the leaf's. The serial 8F01 has its top bit set and thus gets a leading
    // 00 in DER.
    dir_->run("openssl x509 -req -extfile leaf.ext -in leaf.csr -CA root.der -CAform DER -CAkey root.key -set_serial 0x8F01 -days 10 "
              "-sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32 -sha256 -outform DER -out leaf.der");
    dir_->run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ec.key -subj '/CN=EC' "
              "-sha384 -outform DER -out ec.der");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // Needs the directory made by SetUpTestSuite, so it can be called only while the suite runs.
  static Certificate load(std::string_view name) { return parsed(dir_->read(name)); }
  static ScratchDir* dir_;
};

ScratchDir* IssuedCertificates::dir_ = nullptr;

TEST_F(IssuedCertificates, SignaturesCheckWithTheIssuersKey) {
  const Certificate root = load("root.der"), leaf = load("leaf.der"), ec = load("ec.der");
  EXPECT_TRUE(verify_issued_by(root, root));
  EXPECT_TRUE(verify_issued_by(leaf, root));  // RSASSA-PSS with SHA-256 and 32-byte salt
  EXPECT_TRUE(verify_issued_by(ec, ec));      // ECDSA P-256 with SHA-384
  // Neither the leaf's own key nor, on the next line, an unrelated EC key may verify a signature
  // made by the RSA root. A key of the wrong type gives false, not an error.
  EXPECT_FALSE(verify_issued_by(leaf, leaf));
  EXPECT_FALSE(verify_issued_by(root, ec));

  Certificate tampered = leaf;
  // Flips one bit of the signed part alone and leaves `der` and the signature as they were. The
  // check fails, so it must read `tbs`; code that edits only `der` would not affect the result.
  tampered.tbs.back() ^= 1;
  EXPECT_FALSE(verify_issued_by(tampered, root));

  Certificate keyless = root;
  keyless.public_key.reset();
  EXPECT_FALSE(verify_issued_by(leaf, keyless));

  // A certificate signed "with rsaEncryption" names no digest and never verifies.
  Certificate no_digest = root;
  // The root verified against itself above, so the changed algorithm is the only reason for the
  // failure.
  no_digest.signature_algorithm = der_algorithm_id("1.2.840.113549.1.1.1", true);
  EXPECT_FALSE(verify_issued_by(no_digest, root));

  EXPECT_TRUE(root.is_ca);
  EXPECT_EQ(root.path_len_constraint, 1u);
  EXPECT_EQ(root.key_usage, kKeyUsageKeyCertSign | kKeyUsageCrlSign);
  // Guards the dereferences below. Path building relies on this equality when it compares a
  // candidate's key identifier with the one the certificate names.
  ASSERT_TRUE(root.subject_key_id && leaf.authority_key_id);
  EXPECT_EQ(*root.subject_key_id, *leaf.authority_key_id);
}

TEST_F(IssuedCertificates, SummaryMatchesOpenssl) {
  const Certificate leaf = load("leaf.der"), root = load("root.der");
  dir_->run("openssl x509 -inform DER -in leaf.der -noout -fingerprint -sha1 > fp.txt");
  const Bytes fp_file = dir_->read("fp.txt");
  std::string fp(fp_file.begin(), fp_file.end());
  // The tool prints a label, "=", then hex pairs split by colons. Cutting the label, colons and
  // line end leaves 40 upper-case digits, the form the thumbprint must have. Without a "=", find
  // gives npos, the cut starts at 0 and the comparison simply fails.
  fp = fp.substr(fp.find('=') + 1);
  std::erase(fp, ':');
  std::erase(fp, '\n');

  const CertificateSummary s = cert_summary(leaf);
  EXPECT_EQ(s.thumbprint, fp);
  EXPECT_EQ(s.name, "Leaf");
  EXPECT_EQ(s.subject, "CN=Leaf");
  EXPECT_EQ(s.issuer, "C=DE, O=Example, CN=Root");
  EXPECT_EQ(s.serial, "8F01");
  EXPECT_EQ(s.key, "ECDSA P-384");
  EXPECT_EQ(cert_summary(root).key, "RSA 2048-bit");
  EXPECT_EQ(cert_summary(root).name, "Root");

  const Json json = certificate_summary_json(s);
  std::vector<std::string> keys;
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  // The order matters as well as the names. It isn't alphabetical, so the JSON type has to keep
  // insertion order.
  EXPECT_EQ(keys, (std::vector<std::string>{"thumbprint", "name", "subject", "issuer", "serial", "not_before",
                                            "not_after", "key"}));
  EXPECT_TRUE(json["not_before"].is_number_integer());
}

// The display name is the first common name if there is one; an organizational unit goes before an
// e-mail address, and an organization alone also serves. Otherwise the full text is used. An empty
// common name still wins, giving "". Types without a short name appear as dotted identifiers, and
// values are not escaped, so "O=A, B=C" can't be split back into attributes.
TEST(CertificateTexts, NamesTable) {
  const NameAttribute cn{"2.5.4.3", "Jane Doe"}, c{"2.5.4.6", "DE"}, o{"2.5.4.10", "Example"},
      ou{"2.5.4.11", "Signing"}, email{"1.2.840.113549.1.9.1", "jane@example.org"},
      serial{"2.5.4.5", "123"}, given{"2.5.4.42", "Jane"}, comma{"2.5.4.10", "A, B=C"};
  struct Case {
    std::vector<NameAttribute> name;
    const char* display;
    const char* dn;
  } cases[] = {
      {{c, o, cn}, "Jane Doe", "C=DE, O=Example, CN=Jane Doe"},
      {{ou, email}, "Signing", "OU=Signing, E=jane@example.org"},
      {{email}, "jane@example.org", "E=jane@example.org"},
      {{serial}, "SERIALNUMBER=123", "SERIALNUMBER=123"},
      {{cn, {"2.5.4.3", "Second"}}, "Jane Doe", "CN=Jane Doe, CN=Second"},
      {{given}, "2.5.4.42=Jane", "2.5.4.42=Jane"},
      {{comma}, "A, B=C", "O=A, B=C"},
      {{o, {"2.5.4.3", ""}}, "", "O=Example, CN="},
      {{}, "", ""},
      {{{"2.5.4.7", "L"}, {"2.5.4.8", "S"}, {"2.5.4.17", "P"}, {"2.5.4.65", "Ps"}, {"2.5.4.46", "Q"},
        {"2.5.4.20", "T"}, {"2.5.4.12", "Ti"}},
       "L=L, ST=S, PostalCode=P, Pseudonym=Ps, dnQualifier=Q, Telephone=T, Title=Ti",
       "L=L, ST=S, PostalCode=P, Pseudonym=Ps, dnQualifier=Q, Telephone=T, Title=Ti"},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(display_name(k.name), k.display);
    EXPECT_EQ(dn_text(k.name), k.dn);
  }
}

// At most one leading 00 is dropped, and only when more bytes follow: 00 00 8F gives 008F, while a
// lone 00 stays 00. An empty serial gives an empty text.
TEST(CertificateTexts, SerialTable) {
  struct Case {
    const char* serial;
    const char* text;
  } cases[] = {{"00 8F 01", "8F01"}, {"00 00 8F", "008F"}, {"7F", "7F"}, {"00", "00"}, {"", ""}};
  for (const Case& k : cases) {
    // Everything but the serial stays at its default, so cert_summary must also cope with a
    // certificate that has no key and no names.
    Certificate c;
    c.serial = hex(k.serial);
    EXPECT_EQ(cert_summary(c).serial, k.text) << k.serial;
  }
}

TEST(CertificateBundle, EverySystemCertificateParsesAndSelfSignedOnesVerify) {
  const auto bundle = testing::pem_certificates("/etc/ssl/certs/ca-certificates.crt");
  // Keeps the test from passing on an empty or tiny bundle, where the loop would prove little. It
  // needs a system that has its CA bundle at this path.
  ASSERT_GT(bundle.size(), 50u);
  std::size_t self_signed = 0;
  for (const Bytes& der : bundle) {
    auto cert = parse_certificate(der);
    ASSERT_TRUE(cert) << error_of(cert);
    EXPECT_TRUE(cert->public_key) << dn_text(cert->subject.attributes);
    // Compares the encoded names byte for byte. Equal names only suggest a self-signed
    // certificate; the signature check inside confirms it. Others are only parsed, as their issuer
    // isn't looked up.
    if (cert->subject.raw == cert->issuer.raw) {
      ++self_signed;
      EXPECT_TRUE(verify_issued_by(*cert, *cert)) << dn_text(cert->subject.attributes);
    }
  }
  // Shows that the signature branch was really taken for many certificates, not skipped because
  // the names never matched.
  EXPECT_GT(self_signed, 50u);
}

}  // namespace
}  // namespace vl
