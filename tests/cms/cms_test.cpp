// CMS SignedData reading, signer checks and building, judged against the
// openssl tool in both directions.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/cms/cms.hpp"
#include "tests/cms/pki.hpp"

namespace vl {
namespace {

using testing::hex;
using testing::load_certificate;
using testing::ScratchDir;

constexpr std::string_view kSha256 = "2.16.840.1.101.3.4.2.1";
constexpr std::string_view kRsaSha256 = "1.2.840.113549.1.1.11";

// Turns success into "ok", so that the tables can hold accepted and refused messages side by side.
std::string error_of(const DerResult<SignedData>& result) {
  return result ? "ok" : std::string(result.error().text());
}

// Short form for an element whose content is several encoded parts put together.
Bytes tlv(std::uint8_t tag, std::initializer_list<ByteView> parts) { return der_tlv(tag, der_concat(parts)); }

// ---- hand-built messages ----

struct SignerParts {
  // A primitive [0] names the signer by key identifier. The value is arbitrary, since no
  // certificate goes with it.
  Bytes sid = der_tlv(0x80, hex("0102"));
  Bytes digest_alg = der_algorithm_id(kSha256, false);
  std::optional<Bytes> signed_attrs;  // whole [0] element
  Bytes sig_alg = der_algorithm_id(kRsaSha256, true);
  // Not a real signature: reading a message looks at its structure, and the signature is left to
  // check_signer_signature.
  Bytes signature = der_tlv(0x04, hex("AABB"));
  std::optional<Bytes> unsigned_attrs;  // whole [1] element
};

Bytes signer_info(const SignerParts& p) {
  // CMS fixes the order of these fields. The version is written as 1 although a key identifier
  // calls for 3, so the cases expecting "ok" also show that the reader accepts this number.
  std::vector<Bytes> parts = {der_tlv(0x02, hex("01")), p.sid, p.digest_alg};
  if (p.signed_attrs) parts.push_back(*p.signed_attrs);
  parts.push_back(p.sig_alg);
  parts.push_back(p.signature);
  if (p.unsigned_attrs) parts.push_back(*p.unsigned_attrs);
  return der_tlv(0x30, der_concat(parts));
}

struct MessageParts {
  // The defaults give a minimal message that the reader accepts: one signer, no certificates or
  // CRLs, and no embedded content. A test then changes just the fields it is about.
  Bytes content_type = der_oid_element(kOidSignedData);
  Bytes encap = der_tlv(0x30, der_oid_element(kOidData));
  // Absent and empty are different cases: nullopt leaves the field out, an empty vector writes it
  // with nothing in it.
  std::optional<std::vector<Bytes>> certificates;
  std::optional<std::vector<Bytes>> crls;
  std::optional<std::vector<Bytes>> signers = std::vector<Bytes>{signer_info({})};
};

Bytes message(const MessageParts& p) {
  // Builds from the inside out: the fields go into the SignedData SEQUENCE, that into an explicit
  // [0], and that into the ContentInfo beside its type.
  std::vector<Bytes> fields = {der_tlv(0x02, hex("01")), der_tlv(0x31, der_algorithm_id(kSha256, false)), p.encap};
  if (p.certificates) fields.push_back(der_tlv(0xA0, der_concat(*p.certificates)));
  if (p.crls) fields.push_back(der_tlv(0xA1, der_concat(*p.crls)));
  if (p.signers) fields.push_back(der_tlv(0x31, der_concat(*p.signers)));
  return der_sequence2(p.content_type, der_tlv(0xA0, der_tlv(0x30, der_concat(fields))));
}

Bytes attrs_element(std::vector<Bytes> attributes) { return der_tlv(0xA0, der_concat(attributes)); }

// Parses one SignerInfo without a message round it. A failure is recorded and gives an empty
// SignerInfo, so that the caller still has a value to look at.
SignerInfo read_signer(const SignerParts& parts) {
  const Bytes der = signer_info(parts);
  auto element = der_read_exact(der);
  EXPECT_TRUE(element);
  auto info = parse_signer_info(*element);
  EXPECT_TRUE(info) << info.error().debug();
  return info ? *info : SignerInfo{};
}

TEST(CmsReader, StructureErrorsTable) {
  const Bytes good = message({});
  Bytes padded = good;
  // Zero bytes after the message are accepted as padding. One other byte among them, even the last
  // of the 5000, makes the message refused.
  padded.resize(good.size() + 5000, 0);
  Bytes trailing = padded;
  trailing.back() = 1;

  MessageParts not_signed;
  not_signed.content_type = der_oid_element(kOidData);
  MessageParts empty_content;
  // The [0] is there but holds no OCTET STRING, which is an error, whereas leaving the [0] out
  // means detached content.
  empty_content.encap = tlv(0x30, {der_oid_element(kOidData), der_tlv(0xA0, {})});
  MessageParts no_signer;
  no_signer.signers = std::vector<Bytes>{};
  MessageParts no_signer_set;
  no_signer_set.signers.reset();
  MessageParts bad_sid;
  SignerParts constructed_sid;
  // The right tag number in its constructed form, A0 for 80, does not pass as a key identifier.
  constructed_sid.sid = der_tlv(0xA0, der_tlv(0x04, hex("0102")));
  // The bad signer stands second, so the case also shows that the reader goes on past the first.
  bad_sid.signers = std::vector<Bytes>{signer_info({}), signer_info(constructed_sid)};
  MessageParts md5;
  SignerParts md5_signer;
  md5_signer.digest_alg = der_algorithm_id("1.2.840.113549.2.5", true);
  md5.signers = std::vector<Bytes>{signer_info(md5_signer)};
  MessageParts indefinite;
  SignerParts indefinite_attrs;
  const Bytes attribute = der_attribute(kOidContentTypeAttr, der_oid_element(kOidData));
  // A length byte of 80 means indefinite length, closed by 00 00. The signature is computed over
  // the DER encoding of the attributes, which has no such form.
  indefinite_attrs.signed_attrs = der_concat({hex("A080"), attribute, hex("0000")});
  indefinite.signers = std::vector<Bytes>{signer_info(indefinite_attrs)};

  struct Case {
    const char* what;
    Bytes der;
    const char* error;
  } cases[] = {
      {"plain", good, "ok"},
      {"zero padding", padded, "ok"},
      {"non-zero byte after", trailing, "data after the element"},
      {"not signed data", message(not_signed), "not signed data"},
      {"empty [0]", der_sequence2(der_oid_element(kOidSignedData), der_tlv(0xA0, {})), "empty"},
      {"empty eContent", message(empty_content), "empty content"},
      {"no signer", message(no_signer), "no signer"},
      {"no signerInfos", message(no_signer_set), "missing element"},
      {"constructed key id", message(bad_sid), "unknown signer identifier"},
      {"md5", message(md5), "unsupported digest"},
      {"indefinite signed attributes", message(indefinite), "signed attributes must be DER"},
      {"not a sequence", der_tlv(0x31, {}), "unexpected element"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(parse_signed_data(c.der)), c.error) << c.what;
}

TEST(CmsReader, ContentCertificatesAndCrls) {
  ScratchDir dir;
  dir.run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout k.pem -subj /CN=A "
          "-outform DER -out a.der");
  const Bytes cert = dir.read("a.der");
  const Bytes broken = der_tlv(0x30, hex("0500"));  // a SEQUENCE, but no certificate

  MessageParts p;
  // eContent as a constructed OCTET STRING in two pieces.
  p.encap = tlv(0x30, {der_oid_element(kOidTstInfo),
                       der_tlv(0xA0, tlv(0x24, {der_tlv(0x04, hex("0102")), der_tlv(0x04, hex("03"))}))});
  // Three entries, one result: a SEQUENCE that does not parse as a certificate is skipped, so is
  // the entry under a context tag, and the real one is kept. Tags that fit neither are refused, as
  // MisencodedCertificatesFieldIsRefused shows.
  p.certificates = std::vector<Bytes>{broken, der_tlv(0xA1, {}), cert};
  p.crls = std::vector<Bytes>{der_tlv(0x30, hex("0500")), der_tlv(0xA0, hex("01"))};
  auto read = parse_signed_data(message(p));
  ASSERT_TRUE(read) << read.error().debug();
  EXPECT_EQ(read->content_type, kOidTstInfo);
  // The pieces are joined without their headers: 01 02 and 03 give 010203.
  EXPECT_EQ(read->content, hex("010203"));
  ASSERT_EQ(read->certificates.size(), 1u);
  EXPECT_EQ(read->certificates[0].der, cert);
  // A CRL is kept whole, header included, and its inside is not examined here; the entry under [0]
  // is dropped.
  EXPECT_EQ(read->crls, std::vector<Bytes>{hex("30020500")});

  auto bare = parse_signed_data(message({}));
  ASSERT_TRUE(bare);
  // Detached content is reported as nullopt, which a caller can tell from content of zero bytes.
  EXPECT_FALSE(bare->content);
  EXPECT_TRUE(bare->certificates.empty());
  EXPECT_TRUE(bare->crls.empty());
  EXPECT_EQ(bare->signer_infos.size(), 1u);
}

TEST(CmsReader, SignedAttributesTable) {
  const Bytes digest_attr = der_attribute(kOidMessageDigestAttr, der_tlv(0x04, hex("11223344")));
  const Bytes type_attr = der_attribute(kOidContentTypeAttr, der_oid_element(kOidData));
  const Bytes time_attr = der_attribute(kOidSigningTimeAttr, der_tlv(0x17, as_bytes("260102030405Z")));
  const Bytes bad_time_attr = der_attribute(kOidSigningTimeAttr, der_tlv(0x17, as_bytes("26010203xx05Z")));
  const Bytes empty_attr = der_sequence2(der_oid_element(kOidMessageDigestAttr), der_tlv(0x31, {}));
  const Bytes unknown_attr = der_attribute("1.2.3.4", der_tlv(0x05, {}));

  // Unsorted, with a non-minimal long-form length: accepted as it stands.
  SignerParts unsorted;
  const Bytes content = der_concat({time_attr, digest_attr, type_attr, unknown_attr});
  // 82 announces two length bytes, filled in below. The attributes take 30 + 21 + 26 + 11 = 88
  // bytes, so the two become 00 58 where DER would write 58 alone.
  unsorted.signed_attrs = der_concat({hex("A0820000"), content});
  (*unsorted.signed_attrs)[2] = static_cast<std::uint8_t>(content.size() >> 8);
  (*unsorted.signed_attrs)[3] = static_cast<std::uint8_t>(content.size());
  SignerInfo info = read_signer(unsorted);
  ASSERT_TRUE(info.signed_attrs);
  // The signature covers the attributes as a SET OF, so the leading A0 is handed out as 31. The
  // rest must stay byte for byte, odd length and order included, or the hash would differ from the
  // signer's.
  EXPECT_EQ((*info.signed_attrs)[0], 0x31);
  EXPECT_EQ(Bytes(info.signed_attrs->begin() + 1, info.signed_attrs->end()),
            Bytes(unsorted.signed_attrs->begin() + 1, unsorted.signed_attrs->end()));
  EXPECT_EQ(info.message_digest, hex("11223344"));
  EXPECT_EQ(info.content_type, std::string(kOidData));
  // UTCTime has a two-digit year; 26 is read as 2026.
  EXPECT_EQ(info.signing_time, unix_from_civil(2026, 1, 2, 3, 4, 5));
  EXPECT_EQ(info.subject_key_id, hex("0102"));
  EXPECT_FALSE(info.issuer);

  // A bad signing time leaves it absent; a value-less attribute is ignored.
  SignerParts bad_time;
  // empty_attr has the same OID as digest_attr and comes before it, so finding the digest below
  // shows that the empty one is passed over and does not end the search.
  bad_time.signed_attrs = attrs_element({bad_time_attr, empty_attr, digest_attr});
  info = read_signer(bad_time);
  EXPECT_FALSE(info.signing_time);
  EXPECT_EQ(info.message_digest, hex("11223344"));

  // Archived revocation information and the time-stamp token.
  SignerParts archived;
  const Bytes crl1 = der_tlv(0x30, hex("0101")), crl2 = der_tlv(0x30, hex("0102")), ocsp = der_tlv(0x30, hex("0103"));
  // The [2] between the CRLs and the OCSP responses is skipped, and the [1] after it is still
  // read.
  const Bytes revocation = tlv(0x30, {der_tlv(0xA0, tlv(0x30, {crl1, crl2})), der_tlv(0xA2, hex("00")),
                                      der_tlv(0xA1, tlv(0x30, {ocsp}))});
  archived.signed_attrs = attrs_element({der_attribute(kOidArchivedRevocation, revocation)});
  const Bytes token = der_tlv(0x30, hex("0607"));
  // An unknown attribute comes first, and the token attribute holds two values: the search goes
  // past the one and takes the first value of the other.
  archived.unsigned_attrs = tlv(0xA1, {der_attribute("1.2.3", der_tlv(0x05, {})),
                                       der_sequence2(der_oid_element(kOidTimeStampTokenAttr),
                                                     tlv(0x31, {token, der_tlv(0x30, hex("08"))}))});
  info = read_signer(archived);
  EXPECT_EQ(info.archived_crls, (std::vector<Bytes>{crl1, crl2}));
  EXPECT_EQ(info.archived_ocsps, std::vector<Bytes>{ocsp});
  EXPECT_EQ(info.timestamp_token, token);
}

TEST(CmsReader, CertificateHashesTable) {
  // The lengths are those of SHA-1, SHA-256 and SHA-512. The bytes are filler, since reading does
  // not compare them with a certificate.
  const Bytes h1 = Bytes(20, 0x11), h2 = Bytes(32, 0x22), h3 = Bytes(64, 0x33);
  const Bytes v1 = der_attribute(kOidSigningCertificate,
                                 tlv(0x30, {tlv(0x30, {tlv(0x30, {der_tlv(0x04, h1)})})}));
  // No algorithm is named here, which in the V2 attribute means SHA-256. The older attribute above
  // has no field for one, its hash being SHA-1 by definition.
  const Bytes v2_default = der_attribute(kOidSigningCertificateV2,
                                         tlv(0x30, {tlv(0x30, {tlv(0x30, {der_tlv(0x04, h2)})})}));
  const Bytes v2_sha512 = der_attribute(
      kOidSigningCertificateV2,
      tlv(0x30, {tlv(0x30, {tlv(0x30, {der_algorithm_id("2.16.840.1.101.3.4.2.3", false), der_tlv(0x04, h3)})})}));
  SignerParts parts;
  parts.signed_attrs = attrs_element({v1, v2_default, v2_sha512});
  const SignerInfo info = read_signer(parts);
  // The hashes come out in the order of the attributes, each with the algorithm it was made with.
  const std::vector<std::pair<DigestAlgorithm, Bytes>> expected = {
      {DigestAlgorithm::Sha1, h1}, {DigestAlgorithm::Sha256, h2}, {DigestAlgorithm::Sha512, h3}};
  EXPECT_EQ(info.cert_hashes, expected);

  SignerParts unknown;
  // A hash with an unknown algorithm fails the whole message. If it were dropped instead, the
  // signer would be left with no hashes, which check_signer_signature takes as a match.
  unknown.signed_attrs = attrs_element({der_attribute(
      kOidSigningCertificateV2,
      tlv(0x30, {tlv(0x30, {tlv(0x30, {der_algorithm_id("1.2.840.113549.2.5", false), der_tlv(0x04, h2)})})}))});
  MessageParts m;
  m.signers = std::vector<Bytes>{signer_info(unknown)};
  EXPECT_EQ(error_of(parse_signed_data(message(m))), "unknown digest");
}

// ---- against openssl ----

class CmsPeers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // One set of keys and certificates serves the whole suite. The tests share this directory and
    // overwrite files such as sig.der, so each has to make the messages it reads; the PKI and the
    // two content files must stay as they are.
    dir_ = new ScratchDir();
    testing::make_pki(*dir_);
    // tampered.bin is the content with one byte added. 70000 is above 65535, so a DER length for
    // the embedded content takes three bytes.
    dir_->run("head -c 70000 /dev/urandom > content.bin && cp content.bin tampered.bin && printf x >> tampered.bin");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static ScratchDir* dir_;
};

ScratchDir* CmsPeers::dir_ = nullptr;

struct Verdict {
  // Says whether the message itself held the certificate of its signer. check keeps its defaults
  // when there was no certificate to check with.
  bool found = false;
  SignerCheck check;
};

// Reads `cms` with our code and checks its first signer against `content`.
Verdict our_verdict(const Bytes& cms, const Bytes& content, const Certificate* other = nullptr) {
  Verdict v;
  auto read = parse_signed_data(cms);
  EXPECT_TRUE(read) << read.error().debug();
  if (!read) return v;
  // front() relies on the reader refusing messages without a signer.
  const SignerInfo& signer = read->signer_infos.front();
  const Certificate* cert = find_signer_certificate(read->certificates, signer);
  // Set before `other` takes the place of the certificate, so it speaks of the certificates in the
  // message.
  v.found = cert != nullptr;
  if (other) cert = other;
  if (!cert) return v;
  // The content is hashed here with the digest the signer names; the check itself sees just the
  // hash.
  v.check = check_signer_signature(signer, *cert, digest_parts(signer.digest, {ByteView(content)}));
  return v;
}

TEST_F(CmsPeers, OpensslSignaturesReadAndCheckTable) {
  const Bytes content = dir_->read("content.bin"), tampered = dir_->read("tampered.bin");
  // A certificate of the same PKI that made none of the signatures below, so none may verify with
  // its key.
  const Certificate stranger = load_certificate(*dir_, "noeku");
  struct Case {
    const char* key;
    const char* md;
    const char* extra;
  } cases[] = {
      {"rsa", "sha256", ""},
      {"rsa", "sha384", "-noattr"},
      {"rsa", "sha512", "-keyopt rsa_padding_mode:pss -keyopt rsa_pss_saltlen:32"},
      {"rsa", "sha256", "-keyopt rsa_padding_mode:pss -noattr"},
      {"p256", "sha256", ""},
      {"p256", "sha512", "-noattr"},
      {"p384", "sha384", ""},
      {"p384", "sha256", "-noattr"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.md + " " + c.extra);
    const std::string key = c.key;
    ASSERT_TRUE(dir_->run("openssl cms -sign -binary -in content.bin -signer " + key + ".pem -inkey " + key +
                          ".key -md " + c.md + " " + c.extra + " -outform DER -out sig.der"));
    const Bytes cms = dir_->read("sig.der");
    const bool with_attrs = std::string(c.extra).find("-noattr") == std::string::npos;

    Verdict good = our_verdict(cms, content);
    EXPECT_TRUE(good.found);
    EXPECT_EQ(good.check, (SignerCheck{true, true, true}));
    Verdict changed = our_verdict(cms, tampered);
    EXPECT_FALSE(changed.check.digest_matches);
    // With attributes the signature covers them, and they hold the digest of the content: changed
    // content breaks the digest but not the signature. With -noattr the signature covers the
    // content directly and fails too.
    EXPECT_EQ(changed.check.signature_valid, with_attrs);  // the attributes still hold
    Verdict wrong_cert = our_verdict(cms, content, &stranger);
    EXPECT_FALSE(wrong_cert.check.signature_valid);

    if (with_attrs) {
      // Change one digit of the signing time: both refuse.
      Bytes edited = cms;
      const Bytes oid = der_oid_element(kOidSigningTimeAttr);
      auto at = std::search(edited.begin(), edited.end(), oid.begin(), oid.end());
      ASSERT_NE(at, edited.end());
      // The first Z after the OID closes the time, so the byte before it is the last digit of the
      // seconds. Swapping one digit for another keeps lengths and structure intact, which leaves
      // the signature as the thing that breaks.
      const auto z = std::find(at, edited.end(), 'Z');
      *(z - 1) = *(z - 1) == '0' ? '1' : '0';
      Verdict edited_verdict = our_verdict(edited, content);
      EXPECT_TRUE(edited_verdict.check.digest_matches);
      EXPECT_FALSE(edited_verdict.check.signature_valid);
      dir_->write("edited.der", edited);
      EXPECT_NE(dir_->status("openssl cms -verify -binary -inform DER -in edited.der -content content.bin "
                             "-CAfile root.pem -out /dev/null"),
                0);
    }
    EXPECT_NE(dir_->status("openssl cms -verify -binary -inform DER -in sig.der -content tampered.bin "
                           "-CAfile root.pem -out /dev/null"),
              0);
    // The wrong certificate offered in place of the signer's.
    EXPECT_NE(dir_->status("openssl cms -verify -binary -inform DER -in sig.der -content content.bin -nointern "
                           "-certfile noeku.pem -CAfile root.pem -out /dev/null"),
              0);
  }
}

// `cms` rebuilt with the content of its certificates field replaced.
Bytes with_certificates(const Bytes& cms, const std::function<Bytes(ByteView)>& change) {
  // Walks down from the ContentInfo through its [0] to the fields of the SignedData. The results
  // are dereferenced without a check, so `cms` has to be a well-formed message.
  auto outer = der_read_exact(cms);
  auto info = der_children(*outer);
  auto wrapped = der_children((*info)[1]);
  auto fields = der_children((*wrapped)[0]);
  std::vector<Bytes> rebuilt;
  // At this level A0 is the certificates field; the [0] of embedded content lies deeper, inside a
  // SEQUENCE of its own. der_tlv writes new lengths round the changed content.
  for (const DerElement& field : *fields)
    rebuilt.push_back(field.tag == 0xA0 ? der_tlv(0xA0, change(field.content)) : der_copy(field.whole));
  return der_sequence2((*info)[0].whole, der_tlv(0xA0, der_tlv(0x30, der_concat(rebuilt))));
}

// Shapes of a mis-encoded certificates field: openssl refuses to read the
// message, and so do we, although the signer's certificate is there intact.
TEST_F(CmsPeers, MisencodedCertificatesFieldIsRefused) {
  // With root added the field holds two certificates, so there is a first one to damage and
  // another behind it.
  ASSERT_TRUE(dir_->run("openssl cms -sign -binary -in content.bin -signer rsa.pem -inkey rsa.key -certfile root.pem "
                        "-outform DER -out sig.der"));
  const Bytes cms = dir_->read("sig.der");
  auto same = [](ByteView c) { return der_copy(c); };
  ASSERT_EQ(with_certificates(cms, same), cms);  // the rebuild itself changes nothing

  struct Case {
    const char* what;
    std::function<Bytes(ByteView)> change;
  } cases[] = {
      {"a NULL after the certificates", [](ByteView c) { return der_concat({c, hex("0500")}); }},
      {"an OCTET STRING before them", [](ByteView c) { return der_concat({hex("040101"), c}); }},
      {"the first certificate tagged as a SET", [](ByteView c) {
         Bytes b = der_copy(c);
         b[0] = 0x31;
         return b;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes edited = with_certificates(cms, c.change);
    // The tags 05, 04 and 31 decide this. The broken SEQUENCE and the [1] in
    // ContentCertificatesAndCrls have tags that may occur in the field, and are skipped.
    EXPECT_EQ(error_of(parse_signed_data(edited)), "unexpected element");
    dir_->write("edited.der", edited);
    // -noverify leaves out the check of the certificate chain, so the refusal does not come from
    // there.
    EXPECT_NE(dir_->status("openssl cms -verify -binary -inform DER -in edited.der -content content.bin -noverify "
                           "-out /dev/null"),
              0);
  }
}

TEST_F(CmsPeers, OpensslSmimeAndEmbeddedContent) {
  const Bytes content = dir_->read("content.bin");
  // -nodetach embeds the content, so the reader has to return it equal to the file.
  ASSERT_TRUE(dir_->run("openssl smime -sign -binary -nodetach -in content.bin -signer p256.pem -inkey p256.key "
                        "-certfile root.pem -outform DER -out smime.der"));
  auto read = parse_signed_data(dir_->read("smime.der"));
  ASSERT_TRUE(read) << read.error().debug();
  EXPECT_EQ(read->content, content);
  // The certificate of the signer and the root added by -certfile.
  EXPECT_EQ(read->certificates.size(), 2u);
  EXPECT_EQ(our_verdict(dir_->read("smime.der"), content).check, (SignerCheck{true, true, true}));

  // A signer identified by its key id; the certificate's serial has a leading 00.
  ASSERT_TRUE(dir_->run("openssl cms -sign -binary -keyid -in content.bin -signer rsa.pem -inkey rsa.key "
                        "-outform DER -out keyid.der"));
  auto keyid = parse_signed_data(dir_->read("keyid.der"));
  ASSERT_TRUE(keyid);
  // A signer is named either by key identifier or by issuer and serial, so the verdict below
  // depends on the lookup by key identifier.
  EXPECT_TRUE(keyid->signer_infos[0].subject_key_id);
  EXPECT_EQ(our_verdict(dir_->read("keyid.der"), content).check, (SignerCheck{true, true, true}));
}

TEST_F(CmsPeers, SerialsMatchWithOrWithoutLeadingZero) {
  const Certificate cert = load_certificate(*dir_, "p256");
  // DER needs the leading 00 because 8F has its top bit set and would otherwise read as negative.
  // The lookup ignores it, and further zeros as well.
  ASSERT_EQ(cert.serial, hex("008F01"));
  // Both certificates have this issuer and serial, so a lookup by those gives the first. The key
  // identifier tells them apart and gives the second.
  const std::vector<Certificate> certs = {load_certificate(*dir_, "rsa"), cert};
  SignerInfo signer;
  signer.issuer = cert.issuer.raw;
  for (const Bytes& serial : {hex("8F01"), hex("008F01"), hex("00008F01")}) {
    signer.serial = serial;
    EXPECT_EQ(find_signer_certificate(certs, signer), &certs[0]);  // same issuer and serial: the first
  }
  signer.serial = hex("8F02");
  EXPECT_EQ(find_signer_certificate(certs, signer), nullptr);
  // Cleared so that the key identifier alone decides.
  signer.issuer.reset();
  signer.serial.reset();
  signer.subject_key_id = cert.subject_key_id;
  EXPECT_EQ(find_signer_certificate(certs, signer), &certs[1]);
}

TEST_F(CmsPeers, DigestMismatchWithoutAttributesIsRefused) {
  // sha1WithRSAEncryption under a SHA-256 digestAlgorithm: no, whatever the signature.
  const Bytes content = dir_->read("content.bin");
  // Without attributes openssl signs the SHA-1 of the content directly. The first check shows that
  // this signature holds, so the later refusal comes from the changed digest.
  ASSERT_TRUE(dir_->run("openssl cms -sign -binary -noattr -md sha1 -in content.bin -signer rsa.pem -inkey rsa.key "
                        "-outform DER -out sha1.der"));
  auto read = parse_signed_data(dir_->read("sha1.der"));
  ASSERT_TRUE(read);
  SignerInfo signer = read->signer_infos[0];
  ASSERT_EQ(signer.signature_algorithm.digest, DigestAlgorithm::Sha1);
  const Certificate cert = load_certificate(*dir_, "rsa");
  EXPECT_TRUE(check_signer_signature(signer, cert, digest_parts(DigestAlgorithm::Sha1, {ByteView(content)})).signature_valid);
  // The signer now names SHA-256 while its signature algorithm still says SHA-1; without signed
  // attributes the two have to agree. The certificate still matches, because the signer carries no
  // certificate hashes.
  signer.digest = DigestAlgorithm::Sha256;
  EXPECT_EQ(check_signer_signature(signer, cert, digest_parts(DigestAlgorithm::Sha256, {ByteView(content)})),
            (SignerCheck{false, false, true}));
}

TEST_F(CmsPeers, CertificateHashesDecideCertificateMatches) {
  const Certificate cert = load_certificate(*dir_, "rsa");
  SignerInfo signer;
  // Having no hash counts as a match, since the attribute may be absent. The digest is left empty
  // in these calls because the other two results are not looked at.
  EXPECT_TRUE(check_signer_signature(signer, cert, {}).certificate_matches);
  signer.cert_hashes = {{DigestAlgorithm::Sha256, Bytes(32, 0)}};
  EXPECT_FALSE(check_signer_signature(signer, cert, {}).certificate_matches);
  // One matching hash is enough: the SHA-256 entry still does not fit, the added SHA-512 does.
  signer.cert_hashes.push_back({DigestAlgorithm::Sha512, digest_parts(DigestAlgorithm::Sha512, {ByteView(cert.der)})});
  EXPECT_TRUE(check_signer_signature(signer, cert, {}).certificate_matches);
}

// Signs our signed attributes with the openssl tool, as the store signer would.
Bytes sign_attributes(const ScratchDir& dir, const Bytes& attrs, const std::string& key) {
  // The attributes are hashed and signed as they stand, with the SET tag in front, which is also
  // the form in which the reader hands them out for checking.
  dir.write("attrs.der", attrs);
  dir.run("openssl dgst -sha256 -sign " + key + ".key -out attrs.sig attrs.der");
  return dir.read("attrs.sig");
}

TEST_F(CmsPeers, BuiltSignaturesVerifyWithOpenssl) {
  const Bytes content = dir_->read("content.bin");
  const Bytes digest = digest_parts(DigestAlgorithm::Sha256, {ByteView(content)});
  const Certificate root = load_certificate(*dir_, "root");
  for (const std::string key : {"rsa", "p256", "p384"}) {
    SCOPED_TRACE(key);
    const Certificate signer = load_certificate(*dir_, key);
    const Bytes attrs = build_signed_attributes(digest, signer);
    const Bytes signature = sign_attributes(*dir_, attrs, key);
    // One signature serves both rounds: the token goes into the unsigned attributes, outside what
    // is signed, so it can be added afterwards.
    for (bool with_token : {false, true}) {
      // Any well-formed element will do here: openssl verifies the message without looking into
      // the token, and our reader returns it as it is.
      const Bytes token = der_tlv(0x30, hex("0500"));
      // The fourth argument tells that the key is an EC key and selects the signature algorithm
      // identifier, as BuiltBytesTable shows.
      const Bytes cms = build_signed_data(attrs, signature, {signer, root}, key != "rsa",
                                         with_token ? std::optional<ByteView>(token) : std::nullopt);
      dir_->write("ours.der", cms);
      EXPECT_EQ(dir_->status("openssl cms -verify -binary -inform DER -in ours.der -content content.bin "
                             "-CAfile root.pem -out /dev/null"),
                0);
      EXPECT_NE(dir_->status("openssl cms -verify -binary -inform DER -in ours.der -content tampered.bin "
                             "-CAfile root.pem -out /dev/null"),
                0);
      const Verdict v = our_verdict(cms, content);
      EXPECT_TRUE(v.found);
      EXPECT_EQ(v.check, (SignerCheck{true, true, true}));
      auto read = parse_signed_data(cms);
      ASSERT_TRUE(read);
      EXPECT_EQ(read->signer_infos[0].timestamp_token, with_token ? std::optional<Bytes>(token) : std::nullopt);
    }
  }
}

TEST_F(CmsPeers, BuiltBytesTable) {
  const Certificate rsa = load_certificate(*dir_, "rsa"), p384 = load_certificate(*dir_, "p384");
  const Certificate root = load_certificate(*dir_, "root"), p256 = load_certificate(*dir_, "p256");
  const Bytes digest(32, 0x5A);
  const Bytes attrs = build_signed_attributes(digest, rsa);

  // The length 18 is 24 bytes: 11 for the OID of the attribute and 13 for the SET with the data
  // OID in it.
  EXPECT_EQ(der_attribute(kOidContentTypeAttr, der_oid_element(kOidData)),
            hex("30 18 06 09 2A 86 48 86 F7 0D 01 09 03 31 0B 06 09 2A 86 48 86 F7 0D 01 07 01"));
  auto set = der_read_exact(attrs);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->tag, 0x31);
  auto members = der_children(*set);
  ASSERT_TRUE(members);
  ASSERT_EQ(members->size(), 3u);
  // These are the 17 bytes before the digest itself. 2F is 47, made of 11 for the OID and 36 for
  // the SET, which holds 04 20 and the 32 bytes of the digest.
  EXPECT_EQ(Bytes((*members)[1].whole.begin(), (*members)[1].whole.begin() + 17),
            hex("30 2F 06 09 2A 86 48 86 F7 0D 01 09 04 31 22 04 20"));
  const Bytes v2_oid = hex("06 0B 2A 86 48 86 F7 0D 01 09 10 02 2F");
  EXPECT_TRUE(std::search((*members)[2].whole.begin(), (*members)[2].whole.end(), v2_oid.begin(), v2_oid.end()) !=
              (*members)[2].whole.end());

  // The serial (00 8F 01) is copied, not re-encoded, in both places.
  const Bytes serial = hex("02 03 00 8F 01");
  // Without its 00 the number would turn negative and no longer be that of the certificate. The
  // other place is the SignerInfo, checked through info.serial below.
  EXPECT_TRUE(std::search(attrs.begin(), attrs.end(), serial.begin(), serial.end()) != attrs.end());

  // Filler: build_signed_data puts the signature in as it is given, without checking it against
  // the attributes.
  const Bytes sig = Bytes(256, 0x42);
  struct Case {
    const Certificate* signer;
    bool ec;
    std::vector<Certificate> chain;
    const char* sig_alg;
  } cases[] = {
      {&rsa, false, {rsa}, "30 0D 06 09 2A 86 48 86 F7 0D 01 01 0B 05 00"},
      {&p384, true, {p384, p256, root}, "30 0A 06 08 2A 86 48 CE 3D 04 03 02"},
  };
  // The RSA identifier carries a NULL (05 00), while the ECDSA one ends after its OID. The P-384
  // signer also gets the SHA-256 variant, since the digest is SHA-256 whatever the curve.
  for (const Case& c : cases) {
    const Bytes signer_attrs = build_signed_attributes(digest, *c.signer);
    const Bytes cms = build_signed_data(signer_attrs, sig, c.chain, c.ec);
    auto read = parse_signed_data(cms);
    ASSERT_TRUE(read) << read.error().debug();
    ASSERT_EQ(read->certificates.size(), c.chain.size());
    // The certificates go in as given and in the given order, even p256, which is no part of the
    // path from p384 to root.
    for (std::size_t i = 0; i < c.chain.size(); ++i) EXPECT_EQ(read->certificates[i], c.chain[i]);
    const SignerInfo& info = read->signer_infos[0];
    EXPECT_EQ(info.signed_attrs, signer_attrs);
    EXPECT_EQ(info.serial, hex("008F01"));
    EXPECT_EQ(info.message_digest, digest);
    const Bytes sig_alg = hex(c.sig_alg);
    EXPECT_TRUE(std::search(cms.begin(), cms.end(), sig_alg.begin(), sig_alg.end()) != cms.end());
    // The SET of digest algorithms has one member, SHA-256 without parameters: 0B covers the 11
    // bytes of the OID and nothing else.
    const Bytes digest_set = hex("31 0D 30 0B 06 09 60 86 48 01 65 03 04 02 01");
    EXPECT_TRUE(std::search(cms.begin(), cms.end(), digest_set.begin(), digest_set.end()) != cms.end());
    // The length 0B ends right after the OID, so no content is embedded; the A0 that follows
    // already opens the certificates.
    const Bytes encap = hex("30 0B 06 09 2A 86 48 86 F7 0D 01 07 01 A0");
    EXPECT_TRUE(std::search(cms.begin(), cms.end(), encap.begin(), encap.end()) != cms.end());
    // Without a token the SignerInfo ends with the signature.
    EXPECT_TRUE(std::equal(sig.begin(), sig.end(), cms.end() - static_cast<std::ptrdiff_t>(sig.size())));
    EXPECT_EQ(info.cert_hashes,
              (std::vector<std::pair<DigestAlgorithm, Bytes>>{
                  {DigestAlgorithm::Sha256, digest_parts(DigestAlgorithm::Sha256, {ByteView(c.signer->der)})}}));
  }
  // With a token: A1, a length, one attribute.
  const Bytes token = der_tlv(0x30, hex("0500"));
  const Bytes with_token = build_signed_data(attrs, sig, {rsa}, false, ByteView(token));
  // The unsigned attributes follow the signature, so with a token this element is what the message
  // ends with.
  const Bytes tail = der_tlv(0xA1, der_attribute(kOidTimeStampTokenAttr, token));
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), with_token.end() - static_cast<std::ptrdiff_t>(tail.size())));
}

}  // namespace
}  // namespace vl
