// Our verdicts on signed files side by side with pdfsig's, both reading the
// same NSS database in a private HOME: signatures made by pdfsig itself, CMS
// made by `openssl cms -sign` or by our builder and placed by the test
// writer, damaged copies, an expired, a revoked (the `openssl ocsp`
// answer kept in the file), an unknown and a distrusted signer, and a time stamp from a
// loopback `openssl ts` authority.
#include <stdlib.h>

#include <chrono>
#include <ctime>
#include <map>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "app/commands/signature_commands.hpp"
#include "core/cms/cms.hpp"
#include "tests/http/loopback_server.hpp"
#include "tests/revocation/responder.hpp"
#include "tests/signatures/test_writer.hpp"

namespace vl {
namespace {

using testing::add_signature_field;
using testing::form_pdf;
using testing::LoopbackServer;
using testing::OcspResponder;
using testing::openssl_cms;
using testing::Placeholder;
using testing::ScratchDir;
using testing::SeenRequest;
using testing::sign_placeholder;

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// What pdfsig says about one signature field.
struct PdfsigView {
  std::string signature;    // "Signature is Valid.", "Digest Mismatch.", ...
  std::string certificate;  // "Certificate is Trusted.", ...
  bool total = false;       // "Total document signed"
};

std::map<std::string, PdfsigView> pdfsig_views(const ScratchDir& home, const std::string& db,
                                               const std::string& file) {
  home.status("pdfsig -nssdir " + db + " '" + file + "' > pdfsig.txt 2>&1");
  std::map<std::string, PdfsigView> out;
  std::string field;
  const std::string text = text_of(home.read("pdfsig.txt"));
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    auto value = [&](std::string_view key) -> std::optional<std::string> {
      const std::size_t k = line.find(key);
      if (k == std::string::npos) return std::nullopt;
      return line.substr(k + key.size());
    };
    if (auto v = value("- Signature Field Name: ")) field = *v;
    if (auto v = value("- Signature Validation: ")) out[field].signature = *v;
    if (auto v = value("- Certificate Validation: ")) out[field].certificate = *v;
    if (line.find("- Total document signed") != std::string::npos) out[field].total = true;
  }
  return out;
}

std::string asn1_time(std::time_t t) {
  char text[32];
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::strftime(text, sizeof text, "%Y%m%d%H%M%SZ", &tm);
  return text;
}

class Judges : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("HOME", home.path().c_str(), 1);
    db = "sql:" + home.path() + "/.pki/nssdb";
    ASSERT_TRUE(home.run("mkdir -p .pki/nssdb && chmod 700 .pki .pki/nssdb && certutil -N -d " + db +
                         " --empty-password"));
  }

  // A CA run by `openssl ca`, so the responder knows what it issued. Leaves
  // of [leaf] name the responder at `port`.
  void make_ca(std::uint16_t port) {
    const std::string config =
        "[ca]\ndefault_ca=own\n[own]\ndir=.\ndatabase=index.txt\nnew_certs_dir=newcerts\ncertificate=root.pem\n"
        "private_key=root.key\nserial=serial\ncrlnumber=crlnumber\ndefault_md=sha256\ndefault_days=30\n"
        "policy=any\nunique_subject=no\n[any]\ncommonName=supplied\norganizationName=optional\n"
        "[leaf]\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,nonRepudiation\n"
        "extendedKeyUsage=emailProtection\nauthorityInfoAccess=OCSP;URI:http://127.0.0.1:" +
        std::to_string(port) +
        "/\n[plain]\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,nonRepudiation\n"
        "extendedKeyUsage=emailProtection\n"
        "[tsa]\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
        "extendedKeyUsage=critical,timeStamping\n";
    home.write("ca.cnf", testing::bytes_of(config));
    ASSERT_TRUE(home.run(
        "mkdir -p newcerts && : > index.txt && echo 1000 > serial && echo 01 > crlnumber && "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout root.key -subj '/O=Vellora Test/CN=Judge CA' -days 60 "
        "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign -out root.pem"));
  }

  void issue(const std::string& name, const std::string& section, const std::string& dates = "") {
    ASSERT_TRUE(home.run("openssl req -new -newkey rsa:2048 -nodes -keyout " + name +
                         ".key -subj '/O=Vellora Test/CN=" + name + "' -out " + name +
                         ".csr && openssl ca -batch -notext -config ca.cnf -extensions " + section + " " + dates +
                         " -in " + name + ".csr -out " + name + ".pem"));
  }

  void import_identity(const std::string& name) {
    ASSERT_TRUE(home.run("openssl pkcs12 -export -inkey " + name + ".key -in " + name + ".pem -name " + name +
                         " -passout pass:p12 -out " + name + ".p12 && pk12util -i " + name + ".p12 -d " + db +
                         " -W p12"));
  }

  // pdfsig's writer leaves a form held directly in the catalog without its
  // new field, so it gets a document without a form.
  Bytes pdfsig_signed(const std::string& nick, const std::string& out) {
    home.write("base.pdf", form_pdf(false));
    EXPECT_TRUE(home.run("pdfsig -nssdir " + db + " -add-signature -nick " + nick +
                         " -new-signature-field-name Signature1 base.pdf " + out));
    return home.read(out);
  }

  Bytes placed(const testing::CmsMaker& make, std::size_t unsigned_tail = 0) {
    Placeholder where;
    Bytes file = add_signature_field(form_pdf(), {}, where);
    return sign_placeholder(std::move(file), where, make, unsigned_tail);
  }

  ScratchDir home;
  std::string db;
};

TEST_F(Judges, OurVerdictsAgreeWithPdfsig) {
  const std::uint16_t port = testing::free_port();
  make_ca(port);
  ASSERT_TRUE(home.run("certutil -A -d " + db + " -n judge-ca -t C,C,C -i root.pem"));
  issue("signer", "leaf");
  issue("revoked", "leaf");
  issue("banned", "plain");
  issue("tsa", "tsa");
  ASSERT_TRUE(home.run(
      "openssl req -x509 -newkey rsa:2048 -nodes -keyout stranger-ca.key -subj '/CN=Stranger CA' -days 30 "
      "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign -out stranger-ca.pem && "
      "printf 'basicConstraints=CA:FALSE\\nkeyUsage=critical,digitalSignature\\n' > stranger.ext && "
      "openssl req -new -newkey rsa:2048 -nodes -keyout stranger.key -subj '/CN=stranger' -out stranger.csr && "
      "openssl x509 -req -in stranger.csr -CA stranger-ca.pem -CAkey stranger-ca.key -set_serial 77 -days 10 "
      "-extfile stranger.ext -out stranger.pem"));
  import_identity("signer");
  import_identity("revoked");
  ASSERT_TRUE(home.run("certutil -A -d " + db + " -n banned -t p,p,p -i banned.pem"));
  ASSERT_TRUE(home.run(
      "printf '[ tsa ]\\ndefault_tsa = tsa1\\n[ tsa1 ]\\nserial = ./tsaserial\\nsigner_cert = ./tsa.pem\\n"
      "signer_key = ./tsa.key\\nsigner_digest = sha256\\ndefault_policy = 1.2.3.4.1\\ndigests = sha256\\n"
      "accuracy = secs:1\\nordering = yes\\ntsa_name = yes\\ness_cert_id_alg = sha256\\n' > ts.cnf && "
      "echo 01 > tsaserial"));
  const Certificate root = *parse_certificate(testing::pem_certificates(home.file("root.pem")).at(0));
  LoopbackServer tsa([this](int fd, const SeenRequest& request, int) {
    home.write("q.tsq", Bytes(request.body.begin(), request.body.end()));
    home.run("openssl ts -reply -config ts.cnf -queryfile q.tsq -out r.tsr");
    const Bytes reply = home.read("r.tsr");
    LoopbackServer::send_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(reply.size()) +
                                      "\r\n\r\n" + text_of(reply));
  });

  // A signer whose certificate runs out a few seconds from now: signed (by
  // our builder, without a claimed signing time) with and without a time
  // stamp while it is valid, checked once it has expired. Where both are
  // not signed before it runs out (a machine under load), another is
  // issued with twice the time.
  std::time_t expiry = 0;
  std::optional<Certificate> brief;
  auto builder_cms = [&](bool stamped) -> testing::CmsMaker {
    return [&, stamped](const Bytes& data) {
      const Bytes attributes =
          build_signed_attributes(digest_parts(DigestAlgorithm::Sha256, {ByteView(data)}), *brief);
      home.write("attributes.der", attributes);
      EXPECT_TRUE(home.run("openssl dgst -sha256 -sign brief.key -out attributes.sig attributes.der"));
      const Bytes signature = home.read("attributes.sig");
      std::optional<Bytes> token;
      if (stamped) {
        auto fetched = fetch_timestamp(tsa.url("/tsa"), signature);
        EXPECT_TRUE(fetched) << (fetched ? "" : fetched.error().detail);
        if (fetched) token = *fetched;
      }
      return build_signed_data(attributes, signature, {*brief, root}, false,
                               token ? std::optional<ByteView>(*token) : std::nullopt);
    };
  };
  Bytes expired_plain, expired_stamped;
  for (std::time_t life = 8;; life *= 2) {
    expiry = std::time(nullptr) + life;
    issue("brief", "plain", "-startdate " + asn1_time(std::time(nullptr) - 3600) + " -enddate " + asn1_time(expiry));
    brief = *parse_certificate(testing::pem_certificates(home.file("brief.pem")).at(0));
    expired_plain = placed(builder_cms(false));
    expired_stamped = placed(builder_cms(true));
    if (std::time(nullptr) < expiry) break;
  }

  // Revoked before it signs, so the revocation precedes the signing time.
  ASSERT_TRUE(home.run("openssl ca -batch -config ca.cnf -revoke revoked.pem -crl_reason keyCompromise"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const Bytes by_pdfsig = pdfsig_signed("signer", "pdfsig.pdf");
  // A check never goes online: the revoked signer's file carries the
  // authority's answer in its security store (pdfsig asks the live
  // responder itself).
  ASSERT_TRUE(home.run("openssl ocsp -no_nonce -issuer root.pem -cert revoked.pem -reqout revoked.req"));
  ASSERT_TRUE(home.run("openssl ocsp -index index.txt -CA root.pem -rsigner root.pem -rkey root.key "
                       "-reqin revoked.req -respout revoked.resp"));
  const Bytes revoked = testing::add_dss_answer(pdfsig_signed("revoked", "revoked.pdf"), home.read("revoked.resp"));
  const Bytes by_openssl = placed(openssl_cms(home, "signer", "root.pem"));
  const Bytes untrusted = placed(openssl_cms(home, "stranger", "stranger-ca.pem"));
  const Bytes distrusted = placed(openssl_cms(home, "banned", "root.pem"));
  const Bytes short_range = placed(openssl_cms(home, "signer", "root.pem"), 30);

  // Damage: a byte of the signed range, and a byte of the zero padding after
  // the CMS inside /Contents.
  Bytes in_range = by_openssl;
  const std::string text = text_of(in_range);
  in_range[text.find("(A signed form)") + 1] = 'a';
  Bytes in_padding = by_openssl;
  {
    const std::size_t lt = text.find("/Contents <", text.find("/Type /Sig")) + 10;
    const std::size_t gt = text.find('>', lt);
    ASSERT_EQ(in_padding[gt - 5], '0');
    in_padding[gt - 5] = '7';
  }

  while (std::time(nullptr) <= expiry + 1) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // pdfsig asks this responder itself; our check reads only what a file
  // carries, so a file without an answer is "not_checked" for us.
  OcspResponder responder(home, "root", port);

  struct Case {
    const char* name;
    const Bytes* file;
    // Ours.
    const char* verdict;
    bool intact;  // digest and signature hold
    bool trusted;
    const char* revocation;
    bool whole;
    // pdfsig's, as it prints them ("" where it prints no certificate line).
    const char* pdfsig_signature;
    const char* pdfsig_certificate;
    bool pdfsig_whole;
  } cases[] = {
      {"made by pdfsig", &by_pdfsig, "valid", true, true, "not_checked", true, "Signature is Valid.",
       "Certificate is Trusted.", true},
      {"openssl cms placed by our writer", &by_openssl, "valid", true, true, "not_checked", true, "Signature is Valid.",
       "Certificate is Trusted.", true},
      {"byte changed in the signed range", &in_range, "invalid", false, true, "not_checked", true, "Digest Mismatch.", "",
       true},
      // The padding after the CMS is not part of the signature for either;
      // pdfsig also counts it against "total document signed".
      {"byte changed in the contents padding", &in_padding, "valid", true, true, "not_checked", true,
       "Signature is Valid.", "Certificate is Trusted.", false},
      // The revision's last bytes (its cross-reference trailer) unsigned: the
      // signed bytes are no revision of their own, so what came after cannot
      // be told apart from them.
      {"range short of the end of its revision", &short_range, "changed", true, true, "not_checked", false,
       "Signature is Valid.", "Certificate is Trusted.", false},
      {"expired signer without time stamp", &expired_plain, "unknown_signer", true, false, "not_checked", true,
       "Signature is Valid.", "Certificate has Expired", true},
      // Its security store came after the signature, so neither counts the
      // whole file as signed.
      {"revoked signer (answer in the security store)", &revoked, "revoked", true, true, "revoked", false,
       "Signature is Valid.", "Certificate has been Revoked.", false},
      {"untrusted root", &untrusted, "unknown_signer", true, false, "not_checked", true, "Signature is Valid.",
       "Certificate issuer isn't Trusted.", true},
      {"signer in Disallowed", &distrusted, "unknown_signer", true, false, "not_checked", true,
       "Signature is Valid.", "Unknown issue with Certificate or corrupted data.", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    home.write("case.pdf", *c.file);
    auto reports = check_signatures_work(home.file("case.pdf"), nullptr, 0);
    ASSERT_TRUE(reports) << reports.error().detail;
    ASSERT_EQ(reports->size(), 1u);
    const SignatureReport& r = reports->front();
    const auto views = pdfsig_views(home, db, home.file("case.pdf"));
    ASSERT_EQ(views.count(r.field), 1u) << r.field;
    const PdfsigView& theirs = views.at(r.field);
    EXPECT_EQ(theirs.signature, c.pdfsig_signature);
    EXPECT_EQ(theirs.certificate, c.pdfsig_certificate);
    EXPECT_EQ(theirs.total, c.pdfsig_whole);

    EXPECT_EQ(r.verdict, c.verdict);
    EXPECT_EQ(r.digest_ok && r.signature_ok, c.intact);
    EXPECT_EQ(r.trusted, c.trusted);
    EXPECT_EQ(r.revocation, c.revocation);
    EXPECT_EQ(r.covers_whole_file, c.whole);
    // The verdicts side by side: integrity, trust (pdfsig names a revoked
    // certificate in place of its trust, and judges no certificate behind a
    // broken digest), revocation.
    EXPECT_EQ(r.digest_ok && r.signature_ok, theirs.signature == "Signature is Valid.");
    EXPECT_EQ(r.digest_ok, theirs.signature != "Digest Mismatch.");
    if (!theirs.certificate.empty() && theirs.certificate != "Certificate has been Revoked.") {
      EXPECT_EQ(r.trusted, theirs.certificate == "Certificate is Trusted.");
    }
    EXPECT_EQ(r.revocation == "revoked", theirs.certificate == "Certificate has been Revoked.");
    EXPECT_EQ(r.chain_problem == "not_valid_at_signing_time", theirs.certificate == "Certificate has Expired");
  }

  // Where the two differ by design: pdfsig judges the certificate at the
  // present time and reads no time stamp, while a trusted time stamp fixes
  // the signing time for us.
  {
    home.write("case.pdf", expired_stamped);
    auto reports = check_signatures_work(home.file("case.pdf"), nullptr, 0);
    ASSERT_TRUE(reports) << reports.error().detail;
    ASSERT_EQ(reports->size(), 1u);
    const SignatureReport& r = reports->front();
    EXPECT_EQ(r.verdict, "valid");
    EXPECT_TRUE(r.trusted);
    EXPECT_TRUE(r.time_from_timestamp);
    EXPECT_TRUE(r.expired_now);
    ASSERT_TRUE(r.timestamp);
    EXPECT_TRUE(r.timestamp->ok && r.timestamp->trusted);
    EXPECT_EQ(r.timestamp->tsa, "tsa");
    EXPECT_EQ(pdfsig_views(home, db, home.file("case.pdf")).at(r.field).certificate, "Certificate has Expired");
  }
}

}  // namespace
}  // namespace vl
