// CRL and OCSP readers and the revocation verdict, judged side by side with
// the openssl tool: CRLs from `openssl ca -gencrl`, answers from a live
// `openssl ocsp` responder on 127.0.0.1.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "core/http/http.hpp"
#include "tests/revocation/ca.hpp"
#include "tests/revocation/responder.hpp"

namespace vl {
namespace {

using testing::cert_of;
using testing::hex;
using testing::make_ca;
using testing::make_crl;
using testing::offline_answer;
using testing::OcspResponder;
using testing::ScratchDir;

class RevocationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ScratchDir();
    make_ca(*dir_);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static ScratchDir* dir_;
};
ScratchDir* RevocationTest::dir_ = nullptr;

TEST_F(RevocationTest, CrlFromOpensslReadsAndVerifiesAsOpensslJudgesIt) {
  const ScratchDir& dir = *dir_;
  const Bytes der = make_crl(dir, "plain");
  auto crl = parse_crl(der);
  ASSERT_TRUE(crl) << crl.error().debug();
  const Certificate root = cert_of(dir, "root");
  EXPECT_EQ(crl->issuer, root.subject.raw);
  ASSERT_TRUE(crl->next_update);
  EXPECT_EQ(*crl->next_update - crl->this_update, 7 * 86400);
  ASSERT_EQ(crl->revoked.size(), 2u);
  EXPECT_FALSE(crl->unhandled_critical_extension);

  // Signature: ours and openssl's verdicts agree for the root and the impostor
  // (same subject, other key).
  EXPECT_TRUE(verify_crl_signature(*crl, root));
  EXPECT_EQ(dir.status("openssl crl -in plain.pem -CAfile root.pem -noout 2>&1 | grep -q 'verify OK'"), 0);
  EXPECT_FALSE(verify_crl_signature(*crl, cert_of(dir, "impostor")));
  EXPECT_NE(dir.status("openssl crl -in plain.pem -CAfile impostor.pem -noout 2>&1 | grep -q 'verify OK'"), 0);

  // Entries: keyCompromise revokes; removeFromCRL is listed but does not.
  const Certificate revoked = cert_of(dir, "revoked");
  const Certificate removed = cert_of(dir, "removed");
  ASSERT_NE(crl_lists_revoked(*crl, revoked.serial), nullptr);
  EXPECT_EQ(crl_lists_revoked(*crl, revoked.serial)->reason, 1);
  EXPECT_EQ(crl_lists_revoked(*crl, removed.serial), nullptr);
  EXPECT_EQ(crl_lists_revoked(*crl, cert_of(dir, "good").serial), nullptr);
  EXPECT_NE(dir.status("openssl verify -crl_check -CAfile root.pem -CRLfile plain.pem revoked.pem"), 0);
  EXPECT_EQ(dir.status("openssl verify -crl_check -CAfile root.pem -CRLfile plain.pem good.pem"), 0);

  // Zero padding reads; any other trailing byte does not.
  Bytes padded = der;
  padded.insert(padded.end(), 3, 0);
  EXPECT_TRUE(parse_crl(padded));
  Bytes trailing = der;
  trailing.push_back(1);
  EXPECT_EQ(parse_crl(trailing).error().text(), "data after the element");
}

TEST(CrlReader, HandMadeCases) {
  // tbs: v2, sha256WithRSA, Name{}, thisUpdate, [entries]; then algorithm and a bit string.
  const std::string alg = "300d06092a864886f70d01010b0500";
  const std::string name = "3000";
  const std::string time = "170d3236303130313030303030305a";  // 260101000000Z
  const std::string entry = "3013020200c3170d3236303130313030303030305a";
  struct Case {
    const char* label;
    std::string tbs_content;
    std::string bit_string;
    const char* error;  // null: reads
    std::size_t entries;
  } cases[] = {
      {"v1 without nextUpdate, entries next", alg + name + time + "3015" + entry, "030100", nullptr, 1},
      {"v2 with extensions only", "020101" + alg + name + time + time + "a0023000", "03020000", nullptr, 0},
      {"empty bit string", alg + name + time, "0300", "not a bit string", 0},
      {"entry serial not an integer", alg + name + time + "3015" + "3013040200c3170d3236303130313030303030305a",
       "030100", "unexpected element", 0},
      {"no thisUpdate", alg + name, "030100", "missing element", 0},
  };
  for (const Case& c : cases) {
    const Bytes tbs = der_tlv(0x30, hex(c.tbs_content));
    const Bytes whole = der_tlv(0x30, der_concat({tbs, hex(alg), hex(c.bit_string)}));
    auto crl = parse_crl(whole);
    if (c.error) {
      ASSERT_FALSE(crl) << c.label;
      EXPECT_EQ(crl.error().text(), c.error) << c.label;
      continue;
    }
    ASSERT_TRUE(crl) << c.label << " " << crl.error().debug();
    EXPECT_EQ(crl->revoked.size(), c.entries) << c.label;
    if (c.entries) { EXPECT_EQ(crl->revoked[0].serial, hex("00c3")) << c.label; }
  }
  // Only two elements.
  EXPECT_EQ(parse_crl(hex("3006 3000 3002 0500")).error().text(), "missing element");
}

TEST_F(RevocationTest, CertIdAndRequestBytes) {
  const Certificate root = cert_of(*dir_, "root");
  auto with_zero = ocsp_cert_id(hex("00c3"), root);
  auto without = ocsp_cert_id(hex("c3"), root);
  ASSERT_TRUE(with_zero && without);
  EXPECT_EQ(Bytes(with_zero->end() - 4, with_zero->end()), hex("020200c3"));
  EXPECT_EQ(Bytes(without->end() - 3, without->end()), hex("0201c3"));
  EXPECT_EQ(Bytes(with_zero->begin() + 2, with_zero->begin() + 13), hex("300906052b0e03021a0500"));
  const Bytes request = ocsp_request(*with_zero);
  Bytes expected = *with_zero;
  for (int i = 0; i < 4; ++i) expected = der_tlv(0x30, expected);
  EXPECT_EQ(request, expected);
  // openssl reads it as a request for that serial.
  dir_->write("c3.req", request);
  EXPECT_EQ(dir_->status("openssl ocsp -reqin c3.req -req_text | grep -q 'Serial Number: 0*C3'"), 0);
}

TEST_F(RevocationTest, AnswerErrors) {
  const Certificate root = cert_of(*dir_, "root");
  const Bytes serial = cert_of(*dir_, "good").serial;
  EXPECT_EQ(parse_ocsp_response(hex("3003 0a0103"), serial, root).error().text(),
            "the OCSP responder did not answer");
  const Bytes answer = offline_answer(*dir_, "good", "ocsp");
  auto read = parse_ocsp_response(answer, serial, root);
  ASSERT_TRUE(read && *read) << (read ? "" : read.error().debug());
  EXPECT_TRUE((*read)->signature_ok);
  // The bare BasicOCSPResponse inside: refused by one reader, read by the other.
  auto outer = der_read_exact(answer);
  auto top = der_children(*outer);
  auto wrapped = der_children((*top)[1]);
  auto bytes = der_children((*wrapped)[0]);
  const ByteView basic = (*bytes)[1].content;
  EXPECT_EQ(parse_ocsp_response(basic, serial, root).error().text(), "unexpected element");
  auto bare = parse_basic_ocsp(basic, serial, root);
  ASSERT_TRUE(bare && *bare);
  EXPECT_EQ((*bare)->status, OcspStatus::good);
  // About another certificate: no answer.
  auto other = parse_ocsp_response(answer, cert_of(*dir_, "revoked").serial, root);
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);
}

// Our verdicts on good, revoked and unknown certificates agree with
// `openssl ocsp` asking the same live responder, for a delegated responder
// and for one whose certificate lacks the OCSP-signing usage.
TEST_F(RevocationTest, LiveResponderAgreesWithOpenssl) {
  const ScratchDir& dir = *dir_;
  const Certificate root = cert_of(dir, "root");
  struct Signer {
    const char* name;
    bool signature_ok;
  } signers[] = {{"ocsp", true}, {"root", true}, {"noeku", false}};
  struct Subject {
    const char* name;
    OcspStatus status;
    const char* openssl_word;
  } subjects[] = {{"good", OcspStatus::good, "good"},
                  {"revoked", OcspStatus::revoked, "revoked"},
                  {"stranger", OcspStatus::unknown, "unknown"}};
  for (const Signer& signer : signers) {
    OcspResponder responder(dir, signer.name);
    for (const Subject& subject : subjects) {
      const std::string label = std::string(signer.name) + "/" + subject.name;
      const Certificate cert = cert_of(dir, subject.name);
      auto id = ocsp_cert_id(cert.serial, root);
      ASSERT_TRUE(id);
      const Bytes request = ocsp_request(*id);
      auto body = http_request("POST", responder.url(), HttpBody{"application/ocsp-request", request});
      ASSERT_TRUE(body) << label << ": " << body.error();
      auto read = parse_ocsp_response(*body, cert.serial, root);
      ASSERT_TRUE(read && *read) << label;
      EXPECT_EQ((*read)->status, subject.status) << label;
      EXPECT_EQ((*read)->signature_ok, signer.signature_ok) << label;
      const std::string ask = "openssl ocsp -issuer root.pem -cert " + std::string(subject.name) +
                              ".pem -url " + responder.url() + " -CAfile root.pem -no_nonce 2>&1 | grep -q '" +
                              subject.name + ".pem: " + subject.openssl_word + "'";
      EXPECT_EQ(dir.status(ask), 0) << label;
      if (!signer.signature_ok) {
        EXPECT_EQ(dir.status("openssl ocsp -issuer root.pem -cert good.pem -url " + responder.url() +
                             " -CAfile root.pem -no_nonce 2>&1 | grep -q 'Response verify OK'"),
                  1)
            << label;
      }
    }
  }
}

TEST_F(RevocationTest, StatusFromAnswers) {
  const ScratchDir& dir = *dir_;
  const Certificate root = cert_of(dir, "root");
  const Certificate good = cert_of(dir, "good");
  const Certificate revoked = cert_of(dir, "revoked");
  const Bytes good_answer = offline_answer(dir, "good", "ocsp");
  const Bytes revoked_answer = offline_answer(dir, "revoked", "ocsp");
  const Bytes foreign_answer = offline_answer(dir, "good", "noeku");
  const Bytes week_answer = offline_answer(dir, "revoked", "ocsp", "-ndays 7");
  auto g = parse_ocsp_response(good_answer, good.serial, root);
  auto r = parse_ocsp_response(revoked_answer, revoked.serial, root);
  ASSERT_TRUE(g && *g && r && *r);
  const std::int64_t effective = std::max((*g)->this_update, (*g)->produced_at);
  const std::int64_t revoked_at = (*r)->revocation_time;
  ASSERT_FALSE((*g)->next_update);

  using S = RevocationStatus;
  struct Case {
    const char* label;
    const Certificate* cert;
    std::vector<Bytes> answers;
    std::int64_t time;
    S expected;
  } cases[] = {
      {"good, produced 300 s before", &good, {good_answer}, effective + 300, S::good},
      {"good, produced 301 s before", &good, {good_answer}, effective + 301, S::not_checked},
      {"good, produced after", &good, {good_answer}, effective - 86400, S::good},
      {"delegate without OCSP signing", &good, {foreign_answer}, effective, S::not_checked},
      {"tryLater", &good, {hex("3003 0a0103")}, effective, S::not_checked},
      {"about another certificate", &revoked, {good_answer}, effective, S::not_checked},
      {"revoked at the time", &revoked, {revoked_answer}, revoked_at, S::revoked},
      {"revoked a second later", &revoked, {revoked_answer}, revoked_at - 1, S::revoked_later},
      {"revoked, answer long stale", &revoked, {revoked_answer}, revoked_at + 400 * 86400, S::revoked},
      {"nextUpdate covers", &revoked, {week_answer}, revoked_at - 1, S::revoked_later},
  };
  for (const Case& c : cases) {
    const std::vector<Certificate> chain{*c.cert, root};
    auto statuses = revocation_status(chain, c.answers, {}, c.time);
    ASSERT_EQ(statuses.size(), 1u) << c.label;
    EXPECT_EQ(statuses[0], c.expected) << c.label;
  }
  // Order does not matter; a revocation beats good standing.
  const std::vector<Certificate> chain{good, root};
  const Bytes mixed_good = offline_answer(dir, "good", "root");
  EXPECT_EQ(revocation_status({revoked, root}, {good_answer, revoked_answer}, {}, revoked_at)[0], S::revoked);
  EXPECT_EQ(revocation_status({revoked, root}, {revoked_answer, good_answer}, {}, revoked_at)[0], S::revoked);
  EXPECT_EQ(revocation_status(chain, {mixed_good}, {}, effective)[0], S::good);
  EXPECT_TRUE(revocation_status({root}, {}, {}, effective).empty());
  EXPECT_EQ(overall_revocation({}), S::not_checked);
  EXPECT_EQ(overall_revocation({S::good, S::not_checked}), S::not_checked);
  EXPECT_EQ(overall_revocation({S::good, S::revoked_later}), S::revoked_later);
  EXPECT_EQ(overall_revocation({S::revoked_later, S::revoked}), S::revoked);
  EXPECT_EQ(revocation_status_text(S::revoked_later), "revoked_later");
}

TEST_F(RevocationTest, StatusFromCrls) {
  const ScratchDir& dir = *dir_;
  const Certificate root = cert_of(dir, "root");
  const Certificate good = cert_of(dir, "good");
  const Certificate revoked = cert_of(dir, "revoked");
  const Certificate removed = cert_of(dir, "removed");
  const Bytes plain = make_crl(dir, "status");
  const Bytes critical = make_crl(dir, "critical", "-crlexts idp_ext");
  dir.run("openssl ca -batch -config ca.cnf -gencrl -keyfile impostor.key -cert impostor.pem -out forged.pem && "
          "openssl crl -in forged.pem -outform DER -out forged.der");
  const Bytes forged = dir.read("forged.der");
  auto crl = parse_crl(plain);
  auto crit = parse_crl(critical);
  ASSERT_TRUE(crl && crit);
  EXPECT_FALSE(crl_covers(*crit, good));  // its distribution point is not the certificate's
  const std::int64_t next = *crl->next_update;
  const std::int64_t revoked_at = crl_lists_revoked(*crl, revoked.serial)->revocation_time;

  using S = RevocationStatus;
  struct Case {
    const char* label;
    const Certificate* cert;
    std::vector<Bytes> crls;
    std::int64_t time;
    S expected;
  } cases[] = {
      {"not listed, within nextUpdate + 300", &good, {plain}, next + 300, S::good},
      {"not listed, expired by 301 s", &good, {plain}, next + 301, S::not_checked},
      {"removeFromCRL is no revocation", &removed, {plain}, next, S::good},
      {"listed at the time", &revoked, {plain}, revoked_at, S::revoked},
      {"listed a second later", &revoked, {plain}, revoked_at - 1, S::revoked_later},
      {"impostor's list is ignored", &revoked, {forged}, revoked_at, S::not_checked},
      {"another scope: no proof of good", &good, {critical}, next, S::not_checked},
      {"another scope still proves revocation", &revoked, {critical}, revoked_at, S::revoked},
      {"unreadable list is skipped", &good, {hex("3000"), plain}, next, S::good},
  };
  for (const Case& c : cases) {
    auto statuses = revocation_status({*c.cert, root}, {}, c.crls, c.time);
    ASSERT_EQ(statuses.size(), 1u) << c.label;
    EXPECT_EQ(statuses[0], c.expected) << c.label;
  }
  // openssl judges the expired list the same way.
  const std::string at = std::to_string(next + 86400);
  EXPECT_NE(dir.status("openssl verify -attime " + at + " -crl_check -CAfile root.pem -CRLfile status.pem good.pem"), 0);
  // A revoked-later answer and a revoked CRL entry give revoked.
  const Bytes week_answer = offline_answer(dir, "revoked", "ocsp");
  EXPECT_EQ(revocation_status({revoked, root}, {week_answer}, {plain}, revoked_at)[0], S::revoked);
}

// CRLs whose critical IssuingDistributionPoint limits their scope: a list
// proves good standing only for the certificates it covers, as openssl's
// CRL check judges the same lists; revocations count either way.
TEST_F(RevocationTest, CrlScopeFromIssuingDistributionPoint) {
  const ScratchDir& dir = *dir_;
  for (const char* issue : {"sub subca", "dp leaf_dp"}) {
    const std::string name = std::string(issue).substr(0, std::string(issue).find(' '));
    ASSERT_TRUE(dir.run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + name +
                        ".key -subj '/CN=" + name + "' -out " + name + ".csr && openssl ca -batch -notext -config "
                        "ca.cnf -extensions " + std::string(issue).substr(name.size() + 1) + " -in " + name +
                        ".csr -out " + name + ".pem && openssl x509 -in " + name + ".pem -outform DER -out " + name +
                        ".der"));
  }
  const Certificate root = cert_of(dir, "root");
  const Certificate good = cert_of(dir, "good"), sub = cert_of(dir, "sub"), dp = cert_of(dir, "dp");
  const Certificate revoked = cert_of(dir, "revoked");
  ASSERT_TRUE(sub.is_ca);

  using S = RevocationStatus;
  struct Case {
    const char* section;
    const char* cert;
    const Certificate* certificate;
    S expected;
  } cases[] = {
      {"idp_user", "good", &good, S::good},
      {"idp_user", "sub", &sub, S::not_checked},
      {"idp_ca", "sub", &sub, S::good},
      {"idp_ca", "good", &good, S::not_checked},
      {"idp_point", "dp", &dp, S::good},
      {"idp_point", "good", &good, S::not_checked},  // names a point the certificate does not
      {"idp_indirect", "good", &good, S::not_checked},
      {"idp_reasons", "good", &good, S::not_checked},
      {"idp_attribute", "good", &good, S::not_checked},
      {"idp_user", "revoked", &revoked, S::revoked},
      {"idp_ca", "revoked", &revoked, S::revoked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.section) + " / " + c.cert);
    const Bytes list = make_crl(dir, c.section, std::string("-crlexts ") + c.section);
    auto crl = parse_crl(list);
    ASSERT_TRUE(crl) << crl.error().debug();
    ASSERT_TRUE(crl->scope);
    EXPECT_FALSE(crl->unhandled_critical_extension);
    const auto statuses = revocation_status({*c.certificate, root}, {}, {list}, crl->this_update);
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0], c.expected);
    const int verdict = dir.status(std::string("openssl verify -crl_check -CAfile root.pem -CRLfile ") + c.section +
                                   ".pem " + c.cert + ".pem");
    EXPECT_EQ(verdict == 0, c.expected == S::good) << "openssl verify exit " << verdict;
  }
}

}  // namespace
}  // namespace vl
