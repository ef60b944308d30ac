// RFC 3161 time stamps against openssl ts: a loopback time-stamp authority
// answering with `openssl ts -reply`, tokens checked by `openssl ts -verify`,
// and hand-made TSTInfo bodies signed with `openssl cms`.
#include <string>

#include <gtest/gtest.h>

#include "core/cms/cms.hpp"
#include "core/der/der.hpp"
#include "tests/cms/pki.hpp"
#include "tests/http/loopback_server.hpp"

namespace vl {
namespace {

using testing::hex;
using testing::LoopbackServer;
using testing::ScratchDir;
using testing::SeenRequest;

// Wraps the joined parts in one element. An empty list gives an element without content, so
// tlv(0x30, {}) is 30 00.
Bytes tlv(std::uint8_t tag, std::initializer_list<ByteView> parts) { return der_tlv(tag, der_concat(parts)); }

// Folds success and failure into one string, so a table row can expect either "ok" or an exact
// error text.
std::string detail_of(const Result<Bytes>& result) { return result ? "ok" : result.error().detail; }

// Key generation is slow, so the directory, the keys and the authority's configuration are made
// once and shared by the whole suite. Tests pass data to openssl through fixed file names in that
// directory and overwrite them as they go, so each result has to be read back before the next
// command reuses its name.
class Timestamps : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ScratchDir();
    testing::make_pki(*dir_);
    // The digests line has to list each hash the tests query with, since openssl refuses others.
    // accuracy and ordering put optional fields between genTime and the nonce, and tsa_name adds
    // one after it, so real tokens exercise the skipping of optional fields. tsaserial must exist
    // beforehand, as openssl ts reads the next serial from it and updates it with each reply.
    dir_->run(
        "printf '[ tsa ]\\ndefault_tsa = tsa1\\n[ tsa1 ]\\nserial = ./tsaserial\\nsigner_cert = ./tsa.pem\\n"
        "signer_key = ./tsa.key\\nsigner_digest = sha256\\ndefault_policy = 1.2.3.4.1\\n"
        "digests = sha1, sha256, sha384, sha512\\naccuracy = secs:1\\nordering = yes\\ntsa_name = yes\\n"
        "ess_cert_id_alg = sha256\\n' > ts.cnf && echo 01 > tsaserial");
    // data.bin must hold the same bytes as kDataText, with no newline at the end, or the imprints
    // made by openssl and by our code would differ.
    dir_->run("printf 'the signature value' > data.bin && printf 'something else' > other.bin");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // Signs a TSTInfo body with the openssl tool as a token would be.
  static Bytes token_over(const Bytes& tst_info, const std::string& signer, const std::string& extra = "") {
    // The econtent type marks the content as TSTInfo. -nodetach embeds the body in the token, and
    // -binary keeps openssl from translating line endings inside the DER. extra goes last on the
    // command line, for options such as -nocerts.
    dir_->write("tst.der", tst_info);
    dir_->run("openssl cms -sign -binary -nodetach -econtent_type 1.2.840.113549.1.9.16.1.4 -in tst.der "
              "-inform DER -signer " + signer + ".pem -inkey " + signer + ".key -outform DER -out tok.der " + extra);
    return dir_->read("tok.der");
  }

  static ScratchDir* dir_;
};

ScratchDir* Timestamps::dir_ = nullptr;

const std::string_view kDataText = "the signature value";
const Bytes kData(kDataText.begin(), kDataText.end());

// TSTInfo fields after the serial number, in order, over SHA-256 of kData.
Bytes tst_info(std::initializer_list<ByteView> after_serial, ByteView gen_time = {}) {
  // The imprint is always taken over kData, so a token built here matches only when it is parsed
  // against kData.
  const Bytes imprint = der_sequence2(der_algorithm_id("2.16.840.1.101.3.4.2.1", true),
                                      der_tlv(0x04, digest_parts(DigestAlgorithm::Sha256, {ByteView(kData)})));
  // gen_time is a complete element, tag included, which lets a caller swap in another time type.
  // When empty, it becomes the GeneralizedTime 2026-01-02 03:04:05 UTC that the hand-made table
  // expects back.
  const Bytes time = gen_time.empty() ? der_tlv(0x18, as_bytes("20260102030405Z")) : Bytes(gen_time.begin(), gen_time.end());
  // The fixed part is version 1, policy, imprint, serial 2A and genTime. The caller's elements
  // follow genTime exactly in the order given, even when that order is not the standard one.
  std::vector<Bytes> fields = {der_tlv(0x02, hex("01")), der_oid_element("1.2.3.4.1"), imprint, der_tlv(0x02, hex("2A")),
                               time};
  for (ByteView f : after_serial) fields.emplace_back(f.begin(), f.end());
  return der_tlv(0x30, der_concat(fields));
}

TEST_F(Timestamps, FetchFromLoopbackAuthority) {
  ScratchDir& dir = *dir_;
  // The handler plays the authority: the posted body becomes the query file, openssl signs a
  // reply, and the raw DER goes back as the HTTP body. Content-Length counts the binary reply,
  // which may contain zero bytes.
  LoopbackServer tsa([&dir](int fd, const SeenRequest& request, int) {
    dir.write("req.tsq", Bytes(request.body.begin(), request.body.end()));
    dir.run("openssl ts -reply -config ts.cnf -queryfile req.tsq -out resp.tsr");
    const Bytes reply = dir.read("resp.tsr");
    LoopbackServer::send_text(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/timestamp-reply\r\nContent-Length: " +
                                      std::to_string(reply.size()) + "\r\n\r\n" + testing::text_of(reply));
  });
  auto token = fetch_timestamp(tsa.url("/tsa"), kData);
  ASSERT_TRUE(token) << token.error().detail;

  const auto seen = tsa.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].head.find("Content-Type: application/timestamp-query\r\n"), std::string::npos);
  const Bytes request(seen[0].body.begin(), seen[0].body.end());
  // Offset 5 skips the outer header (2 bytes) and the version 02 01 01 (3 bytes). The 19 bytes
  // compared are the imprint's header, the SHA-256 algorithm and the header of the 32-byte digest.
  EXPECT_EQ(Bytes(request.begin() + 5, request.begin() + 24),
            hex("30 31 30 0D 06 09 60 86 48 01 65 03 04 02 01 05 00 04 20"));
  // Everything but the nonce takes 59 bytes: 5 up to the version, 51 for the imprint and 3 for the
  // final flag. The random nonce element takes 3 to 11 bytes, depending on its leading zeros and
  // top bit, hence 62 to 70.
  EXPECT_TRUE(request.size() >= 62 && request.size() <= 70);
  // The request ends with certReq TRUE, which asks the authority to put its certificate in the
  // token; the signer_certificate checks below depend on it.
  EXPECT_EQ(Bytes(request.end() - 3, request.end()), hex("01 01 FF"));

  auto parsed = parse_timestamp_token(*token, kData);
  ASSERT_TRUE(parsed) << parsed.error().debug();
  EXPECT_TRUE(parsed->signature_valid);
  EXPECT_TRUE(parsed->imprint_matches);
  EXPECT_TRUE(parsed->tsa_usage);
  EXPECT_TRUE(parsed->nonce);
  ASSERT_TRUE(parsed->signer_certificate);
  EXPECT_EQ(parsed->signer_certificate->der, dir.read("tsa.der"));
  EXPECT_NEAR(static_cast<double>(parsed->gen_time), static_cast<double>(time(nullptr)), 120.0);
  // Other data does not make parsing fail: the mismatch shows only in imprint_matches, so callers
  // have to look at that flag.
  EXPECT_FALSE(parse_timestamp_token(*token, as_bytes("something else"))->imprint_matches);

  dir.write("token.der", *token);
  // openssl acts as an independent judge of the fetched token: it must pass for the stamped data
  // and fail for other data.
  EXPECT_EQ(dir.status("openssl ts -verify -data data.bin -in token.der -token_in -CAfile root.pem -untrusted tsa.pem"), 0);
  EXPECT_NE(dir.status("openssl ts -verify -data other.bin -in token.der -token_in -CAfile root.pem -untrusted tsa.pem"), 0);
}

TEST_F(Timestamps, ServiceErrorsEndToEnd) {
  LoopbackServer refusing([](int fd, const SeenRequest&, int) {
    // The body is a bare status 2 with no token. No Content-Length is sent, so the client has to
    // take the body as running to the end of the connection.
    LoopbackServer::send_text(fd, "HTTP/1.1 200 OK\r\n\r\n\x30\x05\x30\x03\x02\x01\x02");
  });
  auto refused = fetch_timestamp(refusing.url(), kData);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::sign_timestamp);
  EXPECT_EQ(refused.error().detail, "the time-stamp server refused (status 2)");

  std::string gone;
  {
    // The server is destroyed at the end of this block, leaving a well-formed URL with a port
    // where nothing listens any more.
    LoopbackServer server([](int, const SeenRequest&, int) {});
    gone = server.url();
  }
  EXPECT_EQ(detail_of(fetch_timestamp(gone, kData)),
            "the time-stamp service could not be reached: 127.0.0.1: could not connect (Connection refused)");
}

TEST_F(Timestamps, OpensslTokensAreAccepted) {
  struct Case {
    const char* query;
    bool nonce;
  } cases[] = {
      {"-sha1", true}, {"-sha384 -no_nonce", false}, {"-sha512", true}, {"-sha256 -no_nonce", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    // One query yields both a full response, r.tsr, for read_timestamp_answer and a bare token,
    // t.der, for parse_timestamp_token. -cert makes the token carry the authority's certificate,
    // which gives the count of one below.
    ASSERT_TRUE(dir_->run("openssl ts -query -data data.bin -cert " + std::string(c.query) + " -out q.tsq"));
    ASSERT_TRUE(dir_->run("openssl ts -reply -config ts.cnf -queryfile q.tsq -out r.tsr"));
    ASSERT_TRUE(dir_->run("openssl ts -reply -config ts.cnf -queryfile q.tsq -token_out -out t.der"));
    auto parsed = parse_timestamp_token(dir_->read("t.der"), kData);
    ASSERT_TRUE(parsed) << parsed.error().debug();
    EXPECT_TRUE(parsed->signature_valid && parsed->imprint_matches && parsed->tsa_usage);
    EXPECT_EQ(parsed->nonce.has_value(), c.nonce);  // after accuracy and ordering
    EXPECT_EQ(parsed->certificates.size(), 1u);
    if (!c.nonce) {
      // No nonce in the token: accepted whatever we sent.
      EXPECT_EQ(detail_of(read_timestamp_answer(dir_->read("r.tsr"), kData, hex("0102030405060708"))), "ok");
    } else {
      // openssl chose its own random nonce for this query, so the fixed one passed here does not
      // match and the answer is refused.
      EXPECT_EQ(detail_of(read_timestamp_answer(dir_->read("r.tsr"), kData, hex("0102030405060708"))),
                "the time stamp received is not valid");
    }
  }
}

TEST_F(Timestamps, RequestBytesAndNonceTable) {
  // DER integers are minimal and signed. 12... is kept as it is (8 bytes); 80... gains a leading
  // 00 to stay positive (9 bytes); 0000FF... loses both zeros and then regains one because FF has
  // its top bit set (7 bytes). With 2 header bytes and the other 59, the sizes are 69, 70 and 68.
  struct Case {
    const char* random;
    std::size_t size;
    const char* nonce;
  } cases[] = {
      {"1203040506070809", 69, "02 08 12 03 04 05 06 07 08 09"},
      {"8003040506070809", 70, "02 09 00 80 03 04 05 06 07 08 09"},
      {"0000FF0506070809", 68, "02 07 00 FF 05 06 07 08 09"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.random);
    const Bytes random = hex(c.random);
    const Bytes request = build_timestamp_request(kData, random);
    EXPECT_EQ(request.size(), c.size);
    // 0x43 is 67, the 69 bytes less the outer header; the other sizes have another length byte.
    if (c.size == 69) { EXPECT_EQ(Bytes(request.begin(), request.begin() + 5), hex("30 43 02 01 01")); }
    const Bytes nonce = hex(c.nonce);
    // The nonce starts at 56: 5 bytes up to the version plus 51 for the imprint.
    EXPECT_EQ(Bytes(request.begin() + 56, request.begin() + 56 + static_cast<std::ptrdiff_t>(nonce.size())), nonce);
    // openssl answers our request; the nonce it echoes matches.
    dir_->write("ours.tsq", request);
    ASSERT_TRUE(dir_->run("openssl ts -reply -config ts.cnf -queryfile ours.tsq -out ours.tsr"));
    // The raw eight bytes are passed, not the encoded nonce, so in the 0000FF row this succeeds
    // only if leading zeros are ignored in the comparison.
    EXPECT_EQ(detail_of(read_timestamp_answer(dir_->read("ours.tsr"), kData, random)), "ok");
    Bytes other = random;
    // Flipping a single low bit is enough to have the answer refused.
    other.back() ^= 1;
    EXPECT_EQ(detail_of(read_timestamp_answer(dir_->read("ours.tsr"), kData, other)),
              "the time stamp received is not valid");
    EXPECT_EQ(detail_of(read_timestamp_answer(dir_->read("ours.tsr"), as_bytes("something else"), random)),
              "the time stamp received is not valid");
  }
}

TEST_F(Timestamps, AnswersTable) {
  // The token has no nonce, so the random value below cannot cause a refusal and each row depends
  // on its answer's structure alone.
  ASSERT_TRUE(dir_->run("openssl ts -query -data data.bin -cert -no_nonce -out q.tsq && "
                        "openssl ts -reply -config ts.cnf -queryfile q.tsq -token_out -out t.der"));
  const Bytes token = dir_->read("t.der");
  const Bytes random = hex("0102030405060708");
  // Status 0 and 1 both need a token after them, while 2 and 3 are refused even if one is present.
  // Zero bytes after the answer are tolerated, but a 01 is an error. In the text row '<' is read
  // as a tag and 'h' as length 104, with only 6 bytes left.
  struct Case {
    const char* what;
    Bytes answer;
    const char* detail;
  } cases[] = {
      {"granted", der_sequence2(hex("3003020100"), token), "ok"},
      {"granted with changes", der_sequence2(hex("3003020101"), token), "ok"},
      {"padded", der_concat({der_sequence2(hex("3003020100"), token), hex("0000")}), "ok"},
      {"rejection", hex("3005 3003 020102"), "the time-stamp server refused (status 2)"},
      {"waiting", tlv(0x30, {hex("3003020103"), token}), "the time-stamp server refused (status 3)"},
      {"no token", hex("3005 3003 020100"), "no time-stamp in the answer"},
      {"token not a sequence", tlv(0x30, {hex("3003020100"), der_tlv(0x31, token)}), "no time-stamp in the answer"},
      {"negative status", hex("3005 3003 0201FF"), "ASN.1: integer out of range"},
      {"empty status", hex("3004 3002 0200"), "ASN.1: not an integer"},
      {"no status info", hex("3000"), "ASN.1: missing element"},
      {"trailing", der_concat({der_sequence2(hex("3003020100"), token), hex("01")}), "ASN.1: data after the element"},
      // A server answering with a page of text, or nothing: the reader's
      // own text.
      {"text", Bytes{'<', 'h', 't', 'm', 'l', '>', 'O', 'K'}, "ASN.1: element longer than its data"},
      {"empty", Bytes{}, "ASN.1: unexpected end"},
      {"cut short", hex("3082"), "ASN.1: bad length"},
      {"not CMS", tlv(0x30, {hex("3003020100"), hex("3003020100")}),
       "the time stamp could not be read: ASN.1: not an object identifier"},
  };
  for (const Case& c : cases) EXPECT_EQ(detail_of(read_timestamp_answer(c.answer, kData, random)), c.detail) << c.what;
}

TEST_F(Timestamps, HandMadeTokensTable) {
  // The optional fields are accuracy of 1 second, ordering TRUE, and a nonce whose leading 00 only
  // keeps it positive, so it is expected back as 80FF. tsa_name is a [0] element around an empty
  // directory name.
  const Bytes accuracy = tlv(0x30, {der_tlv(0x02, hex("01"))});
  const Bytes ordering = hex("0101FF");
  const Bytes nonce = der_tlv(0x02, hex("0080FF"));
  const Bytes tsa_name = der_tlv(0xA0, tlv(0xA4, {tlv(0x30, {})}));
  // A nonce placed after the tsa name is out of order and expected to be ignored, not reported.
  // Without a carried certificate both signature_valid and tsa_usage are false, yet the token
  // still reads. The two flags are not checked for rows with an error.
  struct Case {
    const char* what;
    Bytes tst;
    std::string signer;
    std::string extra;
    const char* error;  // nullptr: reads
    std::optional<Bytes> nonce;
    bool signature_valid, tsa_usage;
  } cases[] = {
      {"accuracy, ordering, nonce", tst_info({accuracy, ordering, nonce}), "tsa", "", nullptr, hex("80FF"), true, true},
      {"nonce right after genTime", tst_info({nonce}), "tsa", "", nullptr, hex("80FF"), true, true},
      {"tsa name after genTime", tst_info({tsa_name, nonce}), "tsa", "", nullptr, std::nullopt, true, true},
      {"no time-stamping usage", tst_info({}), "noeku", "", nullptr, std::nullopt, true, false},
      {"signer certificate not carried", tst_info({}), "tsa", "-nocerts", nullptr, std::nullopt, false, false},
      {"UTCTime genTime", tst_info({}, der_tlv(0x17, as_bytes("260102030405Z"))), "tsa", "", "unexpected element",
       std::nullopt, false, false},
      {"missing genTime", der_tlv(0x30, der_concat({der_tlv(0x02, hex("01")), der_oid_element("1.2.3")})), "tsa", "",
       "missing element", std::nullopt, false, false},
      {"md5 imprint",
       tlv(0x30, {der_tlv(0x02, hex("01")), der_oid_element("1.2.3"),
                  der_sequence2(der_algorithm_id("1.2.840.113549.2.5", true), der_tlv(0x04, Bytes(16, 0)))}),
       "tsa", "", "unknown digest", std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto parsed = parse_timestamp_token(token_over(c.tst, c.signer, c.extra), kData);
    if (c.error) {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(parsed) << parsed.error().debug();
    EXPECT_EQ(parsed->nonce, c.nonce);
    EXPECT_EQ(parsed->signature_valid, c.signature_valid);
    EXPECT_EQ(parsed->tsa_usage, c.tsa_usage);
    // -nocerts is the only extra used, so an empty extra means the token carries its signer's
    // certificate.
    EXPECT_EQ(parsed->signer_certificate.has_value(), c.extra.empty());
    EXPECT_TRUE(parsed->imprint_matches);
    // Rows that get this far all use the default genTime of tst_info.
    EXPECT_EQ(parsed->gen_time, unix_from_civil(2026, 1, 2, 3, 4, 5));
  }
  // A token whose authority lacks the time-stamping usage is refused at signing.
  const Bytes noeku = token_over(tst_info({}), "noeku");
  // This body has no nonce, and its signature and imprint are good as in the table row, so the
  // missing usage alone causes the refusal.
  EXPECT_EQ(detail_of(read_timestamp_answer(der_sequence2(hex("3003020100"), noeku), kData, hex("01"))),
            "the time stamp received is not valid");
}

TEST_F(Timestamps, ContentTypeAndDetachedContent) {
  // The same valid TSTInfo goes into both messages below, so only the CMS wrapping can be at
  // fault.
  dir_->write("plain.bin", tst_info({}));
  // Without -econtent_type openssl labels the content as plain data, so the type check fails
  // although the body would parse.
  dir_->run("openssl cms -sign -binary -nodetach -in plain.bin -signer tsa.pem -inkey tsa.key -outform DER -out a.der");
  EXPECT_EQ(parse_timestamp_token(dir_->read("a.der"), kData).error().text(), "not a time-stamp token");
  // Here the type is right, but leaving out -nodetach makes the signature detached, so there is no
  // TSTInfo to read.
  dir_->run("openssl cms -sign -binary -econtent_type 1.2.840.113549.1.9.16.1.4 -in plain.bin -signer tsa.pem "
            "-inkey tsa.key -outform DER -out b.der");
  EXPECT_EQ(parse_timestamp_token(dir_->read("b.der"), kData).error().text(), "time-stamp without content");
  EXPECT_TRUE(is_timestamping_cert(testing::load_certificate(*dir_, "tsa")));
  EXPECT_FALSE(is_timestamping_cert(testing::load_certificate(*dir_, "noeku")));
  // The root has no extended key usage at all, and that absence does not count as permission to
  // time-stamp.
  EXPECT_FALSE(is_timestamping_cert(testing::load_certificate(*dir_, "root")));
}

}  // namespace
}  // namespace vl
