// Long-term validation gathering against a loopback HTTP server that serves
// the CA certificate, the CRL and OCSP answers made by openssl, and that can
// be slow or mute.
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/pdf/pdf.hpp"
#include "tests/http/loopback_server.hpp"
#include "tests/revocation/ca.hpp"

namespace vl {
namespace {

using testing::cert_of;
using testing::LoopbackServer;
using testing::make_ca;
using testing::make_crl;
using testing::offline_answer;
using testing::ScratchDir;
using testing::SeenRequest;

struct Route {
  int status = 404;
  Bytes body;
  int delay_ms = 0;
  bool mute = false;  // close without answering
};

class Routes {
 public:
  void set(const std::string& path, Route route) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(route);
  }
  void clear() {
    std::lock_guard lock(mutex_);
    routes_.clear();
  }
  void serve(int fd, const SeenRequest& request) {
    const std::size_t start = request.head.find(' ') + 1;
    const std::string path = request.head.substr(start, request.head.find(' ', start) - start);
    Route route;
    {
      std::lock_guard lock(mutex_);
      if (auto it = routes_.find(path); it != routes_.end()) route = it->second;
    }
    if (route.delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(route.delay_ms));
    if (route.mute) return;
    LoopbackServer::send_text(fd, "HTTP/1.1 " + std::to_string(route.status) +
                                      " X\r\nContent-Length: " + std::to_string(route.body.size()) + "\r\n\r\n" +
                                      std::string(route.body.begin(), route.body.end()));
  }

 private:
  std::mutex mutex_;
  std::map<std::string, Route> routes_;
};

class LtvTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    routes_ = new Routes();
    server_ = new LoopbackServer([](int fd, const SeenRequest& r, int) { routes_->serve(fd, r); });
    dir_ = new ScratchDir();
    const std::string base = server_->url("");
    make_ca(*dir_, "authorityInfoAccess=OCSP;URI:" + base + "/ocsp,caIssuers;URI:" + base +
                       "/ca.der\ncrlDistributionPoints=URI:" + base + "/ca.crl\n");
    dir_->run("qpdf --empty table.pdf && qpdf --empty --object-streams=generate stream.pdf");
  }
  static void TearDownTestSuite() {
    delete server_;
    delete dir_;
    delete routes_;
  }
  void SetUp() override { routes_->clear(); }

  static std::size_t requests_to(const std::string& path) {
    std::size_t n = 0;
    for (const SeenRequest& r : server_->requests()) n += r.head.find(" " + path + " ") != std::string::npos;
    return n;
  }

  static Routes* routes_;
  static LoopbackServer* server_;
  static ScratchDir* dir_;
};
Routes* LtvTest::routes_ = nullptr;
LoopbackServer* LtvTest::server_ = nullptr;
ScratchDir* LtvTest::dir_ = nullptr;

struct DssCounts {
  std::size_t certs = 0, ocsps = 0, crls = 0;
  bool has_ocsps = false, has_crls = false;
};

DssCounts read_dss(const Bytes& file) {
  DssCounts counts;
  auto document = pdf::parse_document(file);
  EXPECT_TRUE(document);
  if (!document) return counts;
  const pdf::PdfDict* catalog = document->catalog();
  const pdf::PdfValue* dss_ref = catalog ? catalog->get("DSS") : nullptr;
  const pdf::PdfDict* dss = dss_ref ? document->resolve_dict(*dss_ref) : nullptr;
  EXPECT_TRUE(dss);
  if (!dss) return counts;
  if (auto a = dss->get_array("Certs")) counts.certs = a->size();
  if (auto a = dss->get_array("OCSPs")) counts.ocsps = a->size(), counts.has_ocsps = true;
  if (auto a = dss->get_array("CRLs")) counts.crls = a->size(), counts.has_crls = true;
  return counts;
}

TEST_F(LtvTest, GathersIssuerOcspAndCrlsAndWritesDss) {
  const ScratchDir& dir = *dir_;
  const Certificate good = cert_of(dir, "good");
  const Bytes root_der = dir.read("root.der");
  const Bytes good_answer = offline_answer(dir, "good", "ocsp");
  const Bytes crl = make_crl(dir, "ltv");
  // A list for another distribution point is stored as it is served: what
  // it proves is the check's to judge.
  const Bytes other_scope = make_crl(dir, "ltv-scope", "-crlexts idp_ext");
  const std::int64_t now = std::max(good.not_before, std::int64_t{0}) + 60;
  struct Case {
    const char* label;
    const char* file;
    Route ocsp;
    Route crl;
    std::size_t ocsps, crls, notes;
  } cases[] = {
      {"OCSP good, table", "table.pdf", {200, good_answer}, {200, crl}, 1, 0, 0},
      {"OCSP good, xref stream", "stream.pdf", {200, good_answer}, {200, crl}, 1, 0, 0},
      {"tryLater, then CRL", "table.pdf", {200, testing::hex("3003 0a0103")}, {200, crl}, 0, 1, 0},
      {"no OCSP, a CRL of another scope", "table.pdf", {404}, {200, other_scope}, 0, 1, 0},
      {"nothing served", "table.pdf", {404}, {404}, 0, 0, 1},
      {"PEM where DER is due", "table.pdf", {200, dir.read("ltv.pem")}, {200, dir.read("ltv.pem")}, 0, 0, 1},
  };
  for (const Case& c : cases) {
    routes_->clear();
    routes_->set("/ca.der", {200, root_der});
    routes_->set("/ocsp", c.ocsp);
    routes_->set("/ca.crl", c.crl);
    const std::size_t crl_before = requests_to("/ca.crl");
    const Bytes file = dir.read(c.file);
    auto out = add_ltv(file, {good}, std::nullopt, TrustStore{}, now);
    ASSERT_TRUE(out) << c.label << ": " << out.error().detail;
    EXPECT_EQ(Bytes(out->bytes.begin(), out->bytes.begin() + static_cast<std::ptrdiff_t>(file.size())), file)
        << c.label;
    const DssCounts dss = read_dss(out->bytes);
    EXPECT_EQ(dss.certs, 2u) << c.label;  // the leaf and the fetched issuer
    EXPECT_EQ(dss.ocsps, c.ocsps) << c.label;
    EXPECT_EQ(dss.has_ocsps, c.ocsps > 0) << c.label;
    EXPECT_EQ(dss.crls, c.crls) << c.label;
    ASSERT_EQ(out->notes.size(), c.notes) << c.label;
    if (c.notes) { EXPECT_EQ(out->notes[0], "No revocation answer could be fetched for \u201Cgood\u201D.") << c.label; }
    if (c.ocsps) { EXPECT_EQ(requests_to("/ca.crl"), crl_before) << c.label; }  // no CRL once OCSP served
    dir.write("out.pdf", out->bytes);
    EXPECT_EQ(dir.status("qpdf --check out.pdf"), 0) << c.label;
    if (std::string(c.file) == "stream.pdf") {
      EXPECT_EQ(dir.status("tail -c 400 out.pdf | grep -q '/XRef'"), 0) << c.label;
    }
  }
}

TEST_F(LtvTest, RevokedCertificateStopsTheSigning) {
  const ScratchDir& dir = *dir_;
  const Certificate revoked = cert_of(dir, "revoked");
  const Bytes crl = make_crl(dir, "ltv-revoked");
  const std::int64_t now = revoked.not_before + 60;
  const Route answers[] = {{200, offline_answer(dir, "revoked", "ocsp")}, {404}};
  for (const Route& ocsp : answers) {
    routes_->clear();
    routes_->set("/ca.der", {200, dir.read("root.der")});
    routes_->set("/ocsp", ocsp);
    routes_->set("/ca.crl", {200, crl});
    auto out = add_ltv(dir.read("table.pdf"), {revoked}, std::nullopt, TrustStore{}, now);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code, ErrorCode::sign_revoked);
    EXPECT_EQ(out.error().detail, "the certificate of revoked is revoked");
  }
  // removeFromCRL is no revocation: the list is stored.
  routes_->set("/ocsp", {404});
  auto out = add_ltv(dir.read("table.pdf"), {cert_of(dir, "removed")}, std::nullopt, TrustStore{}, now);
  ASSERT_TRUE(out) << out.error().detail;
  EXPECT_EQ(read_dss(out->bytes).crls, 1u);
}

// An answer's age is not compared with now: a good answer dated an hour
// ahead, or an hour past its nextUpdate, is stored as a fresh one is.
TEST_F(LtvTest, GoodAnswerIsStoredWhateverItsAge) {
  const ScratchDir& dir = *dir_;
  const Certificate good = cert_of(dir, "good");
  const Bytes answer = offline_answer(dir, "good", "ocsp", "-nmin 10");
  auto read = parse_ocsp_response(answer, good.serial, cert_of(dir, "root"));
  ASSERT_TRUE(read && *read && (*read)->next_update);
  routes_->set("/ca.der", {200, dir.read("root.der")});
  routes_->set("/ocsp", {200, answer});
  const std::int64_t times[] = {(*read)->this_update - 3600, *(*read)->next_update + 3600};
  for (std::int64_t now : times) {
    auto out = add_ltv(dir.read("table.pdf"), {good}, std::nullopt, TrustStore{}, now);
    ASSERT_TRUE(out);
    EXPECT_TRUE(read_dss(out->bytes).has_ocsps) << now;
    EXPECT_TRUE(out->notes.empty()) << now;
  }
}

TEST_F(LtvTest, SlowOrMuteServerEndsWithinTheBudget) {
  const ScratchDir& dir = *dir_;
  const Certificate good = cert_of(dir, "good");
  LtvLimits limits;
  limits.budget = std::chrono::milliseconds(1500);
  limits.exchange.io = std::chrono::milliseconds(1000);
  const Route slow{200, dir.read("root.der"), 3000};
  const Route mute{200, {}, 0, true};
  for (const Route& route : {slow, mute}) {
    routes_->clear();
    routes_->set("/ca.der", {200, dir.read("root.der")});
    routes_->set("/ocsp", route);
    routes_->set("/ca.crl", route);
    const auto start = std::chrono::steady_clock::now();
    auto out = add_ltv(dir.read("table.pdf"), {good}, std::nullopt, TrustStore{}, good.not_before + 60, limits);
    const auto spent = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(out) << out.error().detail;
    EXPECT_LT(spent, std::chrono::milliseconds(2500));
    EXPECT_EQ(read_dss(out->bytes).certs, 2u);
    ASSERT_FALSE(out->notes.empty());
    EXPECT_EQ(out->notes.back(), "No revocation answer could be fetched for \u201Cgood\u201D.");
    // The one-at-a-time server may still be sleeping on the last request.
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * route.delay_ms + 500));
  }
}

TEST_F(LtvTest, SelfSignedChainAndBrokenFiles) {
  const ScratchDir& dir = *dir_;
  const Certificate root = cert_of(dir, "root");
  const std::size_t before = server_->requests().size();
  auto out = add_ltv(dir.read("table.pdf"), {root}, std::nullopt, TrustStore{}, root.not_before + 60);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->notes.empty());
  const DssCounts dss = read_dss(out->bytes);
  EXPECT_EQ(dss.certs, 1u);
  EXPECT_FALSE(dss.has_ocsps || dss.has_crls);
  EXPECT_EQ(server_->requests().size(), before);
  auto broken = add_ltv(Bytes{'n', 'o', 'p', 'e'}, {root}, std::nullopt, TrustStore{}, root.not_before);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().code, ErrorCode::internal);
}

// A file with a classic table of the objects `bodies` (number, body), the
// table's offsets moved by `skew` (a file whose data must be mended).
Bytes table_file(const std::vector<std::pair<std::uint32_t, std::string>>& bodies, std::uint32_t size,
                 int skew = 0) {
  std::string out = "%PDF-1.7\n";
  std::map<std::uint32_t, std::size_t> offsets;
  for (const auto& [num, body] : bodies) {
    offsets[num] = out.size();
    out += std::to_string(num) + " 0 obj\n" + body + "\nendobj\n";
  }
  const std::size_t xref = out.size();
  const std::uint32_t rows = offsets.rbegin()->first + 1;
  out += "xref\n0 " + std::to_string(rows) + "\n0000000000 65535 f \n";
  for (std::uint32_t n = 1; n < rows; ++n) {
    char row[32];
    if (auto it = offsets.find(n); it != offsets.end())
      std::snprintf(row, sizeof row, "%010zu 00000 n \n", it->second + static_cast<std::size_t>(skew));
    else
      std::snprintf(row, sizeof row, "0000000000 65535 f \n");
    out += row;
  }
  out += "trailer\n<< /Size " + std::to_string(size) + " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) +
         "\n%%EOF\n";
  return Bytes(out.begin(), out.end());
}

// The update is written over the file as the model reads it: the catalog
// where the cross-reference data puts it (in an object stream too), new
// numbers past /Size and past every object in use, and a file whose data
// must be mended read whole as before. qpdf reads the result where the
// source was sound, and finds the /DSS in the catalog.
TEST_F(LtvTest, UpdateIsWrittenOverTheFileAsTheModelReadsIt) {
  const ScratchDir& dir = *dir_;
  const LtvMaterial material{{dir.read("root.der"), dir.read("good.der")}, {}, {}, {}};
  const std::string catalog = "<< /Type /Catalog /Pages 2 0 R >>", pages = "<< /Type /Pages /Kids [] /Count 0 >>";
  struct Case {
    const char* what;
    Bytes file;
    std::uint32_t dss;  // the DSS dictionary's number: first free + the two certificates
    bool sound;
  } cases[] = {
      {"table", table_file({{1, catalog}, {2, pages}}, 3), 5, true},
      {"object streams", dir.read("stream.pdf"), 0, true},
      {"an object past /Size", table_file({{1, catalog}, {2, pages}, {9, "<< >>"}}, 3), 12, true},
      {"/Size past every object", table_file({{1, catalog}, {2, pages}}, 40), 42, true},
      {"offsets to mend", table_file({{1, catalog}, {2, pages}}, 3, 2), 5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto update = ltv_update(c.file, material);
    ASSERT_TRUE(update) << update.error().detail;
    Bytes file = c.file;
    file.insert(file.end(), update->begin(), update->end());
    auto document = pdf::parse_document(file);
    ASSERT_TRUE(document) << document.error().detail;
    const pdf::PdfValue* dss = document->catalog() ? document->catalog()->get("DSS") : nullptr;
    ASSERT_TRUE(dss && dss->as_ref());
    if (c.dss) {
      EXPECT_EQ(dss->as_ref()->num, c.dss);
    }
    EXPECT_EQ(read_dss(file).certs, 2u);
    if (c.sound) {
      dir.write("updated.pdf", file);
      EXPECT_EQ(dir.status("qpdf --check updated.pdf >/dev/null 2>&1"), 0);
      EXPECT_TRUE(dir.run("qpdf --show-object=trailer updated.pdf | grep -q /Prev"));
    }
  }
}

}  // namespace
}  // namespace vl
