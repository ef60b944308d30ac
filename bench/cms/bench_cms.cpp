// Checks 1,000 detached CMS signatures (half RSA-2048, half P-256, each with
// signed attributes over its own 16 KiB content) with our reader and signer
// check and with OpenSSL's CMS_verify, alternately, on the same DER bytes in
// the same process, and prints the medians and the ratio (ours / OpenSSL).
// OpenSSL is told not to build the signer's chain
// (CMS_NO_SIGNER_CERT_VERIFY): our check stops at the signature too, the
// chain being the trust-path code's work.
//
//   bench_cms [runs]          (default 9; needs the openssl tool on PATH)
#include <openssl/cms.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/cms/cms.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// With an odd count such as the default 9, index 4 is the true middle.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Plain pointers without a destructor: copies share the same objects, and main frees them once at
// the end.
struct Signer {
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
};

// A file that cannot be opened leaves its pointer null.
Signer load_signer(const std::string& dir, const std::string& name) {
  Signer s;
  FILE* f = std::fopen((dir + "/" + name + ".pem").c_str(), "r");
  if (f) {
    s.cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
  }
  f = std::fopen((dir + "/" + name + ".key").c_str(), "r");
  if (f) {
    s.key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
  }
  return s;
}

struct Message {
  vl::Bytes content;
  vl::Bytes cms;
};

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 9;
  constexpr int kMessages = 1000;
  char pattern[] = "/tmp/vl-bench-cms-XXXXXX";
  // mkdtemp writes the final name over the X's, so pattern has to be a writable array and not a
  // pointer to a literal.
  if (!mkdtemp(pattern)) return 1;
  const std::string dir = pattern;
  // The && links make one failed step fail the whole setup. -nodes leaves the keys unencrypted, so
  // loading them asks for no passphrase.
  const std::string setup =
      "cd " + dir + " && openssl req -x509 -newkey rsa:2048 -nodes -keyout rsa.key -subj /CN=rsa -days 2 -out rsa.pem"
      " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout p256.key -subj /CN=p256"
      " -days 2 -out p256.pem";
  if (std::system(("(" + setup + ") >/dev/null 2>&1").c_str()) != 0) {
    std::fprintf(stderr, "could not make keys with the openssl tool\n");
    return 1;
  }
  const Signer signers[] = {load_signer(dir, "rsa"), load_signer(dir, "p256")};
  // Both signers are in memory by now, so the folder can go before the measuring starts.
  std::filesystem::remove_all(dir);

  std::vector<Message> messages(kMessages);
  for (int i = 0; i < kMessages; ++i) {
    Message& m = messages[static_cast<std::size_t>(i)];
    m.content.resize(16384);
    RAND_bytes(m.content.data(), static_cast<int>(m.content.size()));
    // Even messages use the RSA signer and odd ones the P-256 signer, 500 each.
    const Signer& s = signers[i % 2];
    BIO* in = BIO_new_mem_buf(m.content.data(), static_cast<int>(m.content.size()));
    // CMS_BINARY stops OpenSSL from translating line endings, which would alter random bytes
    // before they are hashed. CMS_DETACHED leaves the content out of the DER, so both checks need
    // m.content beside it.
    CMS_ContentInfo* cms = CMS_sign(s.cert, s.key, nullptr, in, CMS_BINARY | CMS_DETACHED);
    unsigned char* der = nullptr;
    // With der null, OpenSSL allocates the output buffer itself; it is copied into m.cms and then
    // released with OPENSSL_free.
    const int len = i2d_CMS_ContentInfo(cms, &der);
    m.cms.assign(der, der + len);
    OPENSSL_free(der);
    CMS_ContentInfo_free(cms);
    BIO_free(in);
  }

  // Stays empty: with the signer's chain not verified, no anchors are needed.
  X509_STORE* store = X509_STORE_new();
  std::vector<double> ours, openssl;
  int ours_ok = 0, openssl_ok = 0;
  for (int r = 0; r < runs; ++r) {
    auto t0 = Clock::now();
    // Both counts restart in each run, so the printed numbers and the exit status reflect the last
    // run.
    ours_ok = 0;
    for (const Message& m : messages) {
      auto read = vl::parse_signed_data(m.cms);
      // A message that cannot be read, or whose signer has no certificate in it, is skipped and so
      // lowers the valid count.
      if (!read) continue;
      const vl::SignerInfo& signer = read->signer_infos.front();
      const vl::Certificate* cert = vl::find_signer_certificate(read->certificates, signer);
      if (!cert) continue;
      // The content is hashed inside the timed loop with the digest the signer names, since
      // CMS_verify also has to hash it.
      const vl::SignerCheck check =
          vl::check_signer_signature(signer, *cert, vl::digest_parts(signer.digest, {vl::ByteView(m.content)}));
      ours_ok += check.digest_matches && check.signature_valid && check.certificate_matches;
    }
    ours.push_back(ms_since(t0));

    t0 = Clock::now();
    openssl_ok = 0;
    for (const Message& m : messages) {
      const unsigned char* p = m.cms.data();
      CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(m.cms.size()));
      // Verifying reads the BIO to its end, so each message gets a new one.
      BIO* content = BIO_new_mem_buf(m.content.data(), static_cast<int>(m.content.size()));
      openssl_ok += CMS_verify(cms, nullptr, store, content, nullptr, CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) == 1;
      BIO_free(content);
      CMS_ContentInfo_free(cms);
    }
    openssl.push_back(ms_since(t0));
  }
  X509_STORE_free(store);
  for (const Signer& s : signers) {
    X509_free(s.cert);
    EVP_PKEY_free(s.key);
  }

  const double a = median(ours), b = median(openssl);
  std::printf("verify %d CMS signatures: ours %.1f ms (%d valid), OpenSSL CMS_verify %.1f ms (%d valid), "
              "ratio %.2f\n",
              kMessages, a, ours_ok, b, openssl_ok, a / b);
  // Success needs every message valid on both sides; a fast run with one rejected signature still
  // exits with 1.
  return ours_ok == kMessages && openssl_ok == kMessages ? 0 : 1;
}
