// Trust paths over hierarchies made by the openssl tool, judged against
// `openssl verify` where it has an opinion.
#include <ctime>
#include <map>

#include <gtest/gtest.h>

#include "core/trust/trust.hpp"
#include "tests/x509/support.hpp"

namespace vl {
namespace {

using testing::ScratchDir;

constexpr const char* kCa = "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
                            "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n";
constexpr const char* kLeaf = "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n"
                              "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n";

// A small certificate factory over the openssl tool. Keys are P-256 for speed.
class Pki {
 public:
  void key(const std::string& name) {
    dir_.run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + name + ".key");
  }

  // Makes certificate `name` for key `key` with subject CN=`cn`, signed by
  // certificate `issuer` (its key `issuer_key`), or self-signed when issuer is
  // empty. Extensions are given as config lines.
  Certificate cert(const std::string& name, const std::string& key, const std::string& cn,
                   const std::string& issuer, const std::string& issuer_key, const std::string& ext,
                   int days = 3650) {
    const std::string cfg = name + ".cnf";
    dir_.write(cfg, to_bytes("[req]\ndistinguished_name=dn\n[dn]\n[ext]\n" + ext));
    const std::string serial = std::to_string(++serial_);
    if (issuer.empty()) {
      dir_.run("openssl req -x509 -new -key " + key + ".key -subj '/CN=" + cn + "' -config " + cfg +
               " -extensions ext -days " + std::to_string(days) + " -set_serial " + serial + " -out " + name + ".pem");
    } else {
      dir_.run("openssl req -new -key " + key + ".key -subj '/CN=" + cn + "' -config " + cfg + " -out " + name +
               ".csr && openssl x509 -req -in " + name + ".csr -CA " + issuer + ".pem -CAkey " + issuer_key +
               ".key -set_serial " + serial + " -days " + std::to_string(days) + " -extfile " + cfg +
               " -extensions ext -out " + name + ".pem");
    }
    auto parsed = parse_certificate(testing::pem_certificates(dir_.file(name + ".pem")).at(0));
    EXPECT_TRUE(parsed);
    return parsed ? *parsed : Certificate{};
  }

  // What `openssl verify` says of `leaf` with these anchors and intermediates at `time`.
  bool openssl_accepts(const std::string& leaf, const std::vector<std::string>& anchors,
                       const std::vector<std::string>& intermediates, std::int64_t time) {
    auto bundle = [&](const std::string& file, const std::vector<std::string>& names) {
      std::string command = ": > " + file;
      for (const std::string& n : names) command += " && cat " + n + ".pem >> " + file;
      dir_.run(command);
    };
    bundle("anchors.pem", anchors);
    bundle("untrusted.pem", intermediates);
    std::string command = "openssl verify -attime " + std::to_string(time) + " -CAfile anchors.pem";
    if (!intermediates.empty()) command += " -untrusted untrusted.pem";
    return dir_.status(command + " " + leaf + ".pem") == 0;
  }

 private:
  static Bytes to_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
  ScratchDir dir_;
  int serial_ = 0;
};

bool good(const ChainCheck& c) { return c.trusted && c.valid_at_time && !c.structure_problem; }

std::vector<std::string> names_of(const ChainCheck& c) {
  std::vector<std::string> out;
  for (const Certificate& cert : c.chain) out.push_back(display_name(cert.subject.attributes));
  return out;
}

// An hour ahead, so that certificates made during the test (valid from the
// moment they are made) are valid at it.
const std::int64_t kNow = static_cast<std::int64_t>(std::time(nullptr)) + 3600;

class Hierarchies : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new Pki();
    Pki& p = *pki_;
    for (const char* k : {"root", "inter", "leaf", "root2", "other", "short", "x"}) p.key(k);
    auto& c = *certs_;
    c["root"] = p.cert("root", "root", "Root", "", "", kCa);
    c["inter"] = p.cert("inter", "inter", "Inter", "root", "root", kCa);
    c["leaf"] = p.cert("leaf", "leaf", "Leaf", "inter", "inter", kLeaf);
    // The same intermediate name and key, but only valid for one day.
    c["inter_short"] = p.cert("inter_short", "inter", "Inter", "root", "root", kCa, 1);
    // Issuers that break a structure rule.
    c["root_pl0"] = p.cert("root_pl0", "root", "Root", "", "",
                           "basicConstraints=critical,CA:TRUE,pathlen:0\nkeyUsage=critical,keyCertSign,cRLSign\n"
                           "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n");
    c["inter_noca"] = p.cert("inter_noca", "inter", "Inter", "root", "root",
                             "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,keyCertSign\n"
                             "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n");
    c["inter_nocertsign"] = p.cert("inter_nocertsign", "inter", "Inter", "root", "root",
                                   "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,digitalSignature\n"
                                   "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n");
    // Cross-certification: Root2 self-signed, Root2's key certified by Root
    // (x_r2) and Root's key certified by Root2 (x_r1).
    c["root2"] = p.cert("root2", "root2", "Root2", "", "", kCa);
    c["x_r2"] = p.cert("x_r2", "root2", "Root2", "root", "root", kCa);
    c["x_r1"] = p.cert("x_r1", "root", "Root", "root2", "root2", kCa);
    c["inter2"] = p.cert("inter2", "x", "Inter2", "root2", "root2", kCa);
    c["leaf2"] = p.cert("leaf2", "leaf", "Leaf2", "inter2", "x", kLeaf);
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
    certs_->clear();
  }

  static const Certificate& cert(const std::string& name) { return certs_->at(name); }

  static TrustStore store(const std::vector<std::string>& anchors, const std::vector<std::string>& inters) {
    TrustStore s;
    for (const auto& a : anchors) s.anchors.push_back(cert(a));
    for (const auto& i : inters) s.intermediates.push_back(cert(i));
    return s;
  }

  static Pki* pki_;
  static std::map<std::string, Certificate>* certs_;
};

Pki* Hierarchies::pki_ = nullptr;
std::map<std::string, Certificate>* Hierarchies::certs_ = new std::map<std::string, Certificate>();

TEST_F(Hierarchies, AgreesWithOpensslVerify) {
  const std::int64_t later = kNow + 5 * 86400;  // inter_short has expired by then
  struct Case {
    const char* what;
    std::string leaf;
    std::vector<std::string> anchors, intermediates;
    std::int64_t time;
    bool expect;
    std::vector<std::string> chain;
  } cases[] = {
      {"plain chain", "leaf", {"root"}, {"inter"}, kNow, true, {"Leaf", "Inter", "Root"}},
      {"expired intermediate", "leaf", {"root"}, {"inter_short"}, later, false, {"Leaf", "Inter", "Root"}},
      {"intermediate still valid", "leaf", {"root"}, {"inter_short"}, kNow, true, {"Leaf", "Inter", "Root"}},
      {"path length exceeded", "leaf", {"root_pl0"}, {"inter"}, kNow, false, {"Leaf", "Inter", "Root"}},
      {"issuer without cA", "leaf", {"root"}, {"inter_noca"}, kNow, false, {"Leaf", "Inter", "Root"}},
      {"issuer without keyCertSign", "leaf", {"root"}, {"inter_nocertsign"}, kNow, false, {"Leaf", "Inter", "Root"}},
      {"no intermediate", "leaf", {"root"}, {}, kNow, false, {"Leaf"}},
      {"unknown root", "leaf", {"root2"}, {"inter"}, kNow, false, {"Leaf", "Inter"}},
      {"cross-certified to Root", "leaf2", {"root"}, {"inter2", "x_r2"}, kNow, true, {"Leaf2", "Inter2", "Root2", "Root"}},
      {"direct to Root2", "leaf2", {"root2"}, {"inter2", "x_r2", "x_r1"}, kNow, true, {"Leaf2", "Inter2", "Root2"}},
      {"cross loop without anchor", "leaf2", {"other_anchor"}, {"inter2", "x_r2", "x_r1"}, kNow, false, {}},
      {"valid path preferred over expired", "leaf", {"root"}, {"inter_short", "inter"}, later, true,
       {"Leaf", "Inter", "Root"}},
  };
  (*certs_)["other_anchor"] = pki_->cert("other_anchor", "other", "Other", "", "", kCa);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ChainCheck result = evaluate_chain(cert(c.leaf), store(c.anchors, c.intermediates), c.time);
    EXPECT_EQ(good(result), c.expect);
    EXPECT_EQ(pki_->openssl_accepts(c.leaf, c.anchors, c.intermediates, c.time), c.expect);
    if (!c.chain.empty()) { EXPECT_EQ(names_of(result), c.chain); }
  }
}

TEST_F(Hierarchies, FlagsOfTypicalOutcomes) {
  // Expired: trusted, but not valid at the time.
  auto expired = evaluate_chain(cert("leaf"), store({"root"}, {"inter_short"}), kNow + 5 * 86400);
  EXPECT_TRUE(expired.trusted);
  EXPECT_FALSE(expired.valid_at_time);
  EXPECT_FALSE(expired.structure_problem);

  // Structure problems still give a trusted chain; is_trusted_at says no.
  for (const char* issuer : {"inter_noca", "inter_nocertsign"}) {
    TrustStore s = store({"root"}, {issuer});
    auto r = evaluate_chain(cert("leaf"), s, kNow);
    EXPECT_TRUE(r.trusted && r.structure_problem) << issuer;
    EXPECT_FALSE(is_trusted_at(cert("leaf"), s, kNow));
  }

  // Issuer missing: one certificate, issuer unknown.
  auto missing = evaluate_chain(cert("leaf"), store({"root"}, {}), kNow);
  EXPECT_EQ(missing.chain.size(), 1u);
  EXPECT_TRUE(missing.issuer_unknown);
  EXPECT_FALSE(missing.trusted || missing.self_signed);

  // Self-signed but not an anchor, even when also among the intermediates.
  auto self = evaluate_chain(cert("root2"), store({"root"}, {"root2"}), kNow);
  EXPECT_TRUE(self.self_signed);
  EXPECT_FALSE(self.trusted || self.issuer_unknown);
  EXPECT_EQ(self.chain.size(), 1u);

  // A certificate that is an anchor, or has an anchor's name and key.
  ChainSearchStats stats;
  auto anchor = evaluate_chain(cert("root"), store({"root_pl0"}, {}), kNow, &stats);
  EXPECT_TRUE(anchor.trusted);
  EXPECT_EQ(anchor.chain.size(), 1u);
  EXPECT_EQ(stats.signature_checks, 0u);
}

TEST_F(Hierarchies, SelfIssuedCertificatesDoNotCountTowardPathLength) {
  // A root limited to no intermediates rolls its key over: the new key is
  // certified by the old one under the same name (self-issued) and signs
  // the leaf. A different intermediate still breaks the limit.
  Pki& p = *pki_;
  p.key("root_new");
  (*certs_)["rollover"] = p.cert("rollover", "root_new", "Root", "root_pl0", "root", kCa);
  (*certs_)["leaf_r"] = p.cert("leaf_r", "leaf", "LeafR", "rollover", "root_new", kLeaf);
  (*certs_)["inter_pl"] = p.cert("inter_pl", "inter", "Inter", "root_pl0", "root", kCa);
  (*certs_)["leaf_pl"] = p.cert("leaf_pl", "leaf", "LeafPl", "inter_pl", "inter", kLeaf);
  struct Case {
    const char* leaf;
    const char* intermediate;
    bool expect;
  } cases[] = {{"leaf_r", "rollover", true}, {"leaf_pl", "inter_pl", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.leaf);
    const ChainCheck result = evaluate_chain(cert(c.leaf), store({"root_pl0"}, {c.intermediate}), kNow);
    EXPECT_EQ(result.chain.size(), 3u);
    EXPECT_EQ(good(result), c.expect);
    EXPECT_EQ(pki_->openssl_accepts(c.leaf, {"root_pl0"}, {c.intermediate}, kNow), c.expect);
  }
}

TEST_F(Hierarchies, CandidatesAreCheckedBySignatureAndKeyIdentifier) {
  // Two intermediates named "Inter": only the second has the key that signed
  // the leaf. The first is passed over on its signature.
  Pki& p = *pki_;
  p.key("impostor");
  const Certificate impostor = p.cert("impostor", "impostor", "Inter", "root", "root",
                                      "basicConstraints=critical,CA:TRUE\nkeyUsage=keyCertSign\n");
  TrustStore s = store({"root"}, {});
  s.intermediates = {impostor, cert("inter")};
  auto r = evaluate_chain(cert("leaf"), s, kNow);
  EXPECT_TRUE(good(r));
  EXPECT_EQ(r.chain.at(1).der, cert("inter").der);

  // With a subject key identifier that differs from the leaf's authority key
  // identifier, a candidate is never considered: no signature is checked.
  const Certificate ski_impostor = p.cert("ski_impostor", "impostor", "Inter", "root", "root",
                                          std::string(kCa));
  ASSERT_TRUE(ski_impostor.subject_key_id && cert("leaf").authority_key_id);
  ASSERT_NE(*ski_impostor.subject_key_id, *cert("leaf").authority_key_id);
  TrustStore only_impostor = store({"root"}, {});
  only_impostor.intermediates = {ski_impostor};
  ChainSearchStats stats;
  auto none = evaluate_chain(cert("leaf"), only_impostor, kNow, &stats);
  EXPECT_TRUE(none.issuer_unknown);
  EXPECT_EQ(stats.signature_checks, 0u);
  EXPECT_FALSE(is_issuer_candidate(ski_impostor, cert("leaf")));
  EXPECT_TRUE(is_issuer_candidate(cert("inter"), cert("leaf")));
}

TEST_F(Hierarchies, SearchStopsAtTheFirstGoodPath) {
  // When the first candidate is valid, the second is never tried.
  ChainSearchStats stats;
  auto r = evaluate_chain(cert("leaf"), store({"root"}, {"inter", "inter_short"}), kNow, &stats);
  EXPECT_TRUE(good(r));
  EXPECT_EQ(r.chain.at(1).der, cert("inter").der);
  EXPECT_EQ(stats.signature_checks, 2u);  // leaf by inter, inter by root
}

TEST_F(Hierarchies, AnchorLookupAddsTheRootOnce) {
  TrustStore s = store({}, {"inter"});
  int asked = 0;
  AnchorLookup lookup = [&](const std::vector<Certificate>& chain) -> std::optional<Certificate> {
    ++asked;
    EXPECT_EQ(chain.front().der, cert("leaf").der);
    return cert("root");
  };
  EXPECT_TRUE(is_trusted_at(cert("leaf"), s, kNow, lookup));
  EXPECT_EQ(asked, 1);
  ASSERT_EQ(s.anchors.size(), 1u);
  // Another certificate of the same hierarchy finds the root without asking.
  EXPECT_TRUE(is_trusted_at(cert("inter"), s, kNow, lookup));
  EXPECT_EQ(asked, 1);

  TrustStore empty = store({}, {"inter"});
  EXPECT_FALSE(is_trusted_at(cert("leaf"), empty, kNow));
  EXPECT_FALSE(is_trusted_at(cert("leaf"), empty, kNow, [](const auto&) { return std::optional<Certificate>(); }));
}

TEST(TrustPaths, ElevenCertificatesAreTooLong) {
  // Root, nine intermediates and a leaf: the anchor is eleventh and cannot be reached.
  Pki p;
  p.key("k");
  std::vector<Certificate> chain;
  chain.push_back(p.cert("c0", "k", "C0", "", "", kCa));
  for (int i = 1; i <= 10; ++i) {
    const std::string name = "c" + std::to_string(i), parent = "c" + std::to_string(i - 1);
    chain.push_back(p.cert(name, "k", "C" + std::to_string(i), parent, "k", i == 10 ? kLeaf : kCa));
  }
  TrustStore s;
  s.anchors = {chain[0]};
  s.intermediates.assign(chain.begin() + 1, chain.end() - 1);
  auto r = evaluate_chain(chain[10], s, kNow);
  EXPECT_FALSE(r.trusted);
  EXPECT_TRUE(r.issuer_unknown);
  EXPECT_EQ(r.chain.size(), 10u);
  // One certificate fewer and the path fits.
  auto fits = evaluate_chain(chain[9], s, kNow);
  EXPECT_TRUE(fits.trusted);
  EXPECT_EQ(fits.chain.size(), 10u);
  EXPECT_EQ(p.openssl_accepts("c9", {"c0"}, {"c1", "c2", "c3", "c4", "c5", "c6", "c7", "c8"}, kNow), true);
}

TEST(TrustPaths, TwentyCertificatesWithOneNameAndKeyStayWithinTheBudget) {
  Pki p;
  p.key("same");
  p.key("leaf");
  p.key("root");
  TrustStore s;
  // An anchor with the shared name but another key: it is tried and fails.
  s.anchors.push_back(p.cert("root", "root", "Same", "", "", kCa));
  for (int i = 0; i < 20; ++i) {
    s.intermediates.push_back(p.cert("same" + std::to_string(i), "same", "Same", "", "",
                                     "basicConstraints=critical,CA:TRUE\nkeyUsage=keyCertSign\n"));
  }
  const Certificate leaf = p.cert("leaf", "leaf", "Leaf", "same0", "same", "basicConstraints=CA:FALSE\n");
  ChainSearchStats stats;
  auto r = evaluate_chain(leaf, s, kNow, &stats);
  EXPECT_FALSE(r.trusted);
  EXPECT_TRUE(r.self_signed);
  EXPECT_GE(r.chain.size(), 2u);
  // Every (certificate, issuer key) pair is verified at most once: the leaf
  // and each of the twenty by the shared key and by the anchor's key.
  EXPECT_LE(stats.signature_checks, 42u);
  EXPECT_LE(stats.steps, kChainStepBudget);
  EXPECT_TRUE(stats.budget_exhausted);

  TrustStore copy = s;
  EXPECT_FALSE(is_trusted_at(leaf, copy, kNow));
}

TEST(TrustPaths, CheckChainAndRank) {
  ChainCheck c;
  EXPECT_EQ(chain_rank(c), 4 + 1);  // no structure problem, issuer not unknown
  c.trusted = c.valid_at_time = true;
  EXPECT_EQ(chain_rank(c), 15);
  c.structure_problem = true;
  c.issuer_unknown = true;
  EXPECT_EQ(chain_rank(c), 10);
  EXPECT_TRUE(check_chain({}, {}, 0, false).chain.empty());
}

}  // namespace
}  // namespace vl
