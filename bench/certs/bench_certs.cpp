// Reads every certificate of /etc/ssl/certs/ca-certificates.crt and checks
// every self-signed one against itself, with our reader and checks and with
// OpenSSL's d2i_X509 and X509_verify, alternately, and prints the medians and
// their ratios (ours / OpenSSL). Also times evaluate_chain of each bundle
// certificate against the bundle as anchors.
//
//   bench_certs [runs]        (default 15)
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "core/trust/trust.hpp"
#include "core/x509/x509.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Shifts six bits per character into buffer and takes a byte out whenever eight are waiting.
// Characters outside the alphabet, such as line breaks and '=', are skipped, so padding needs no
// case of its own: "TWE=" brings 18 bits, which give the bytes 0x4D and 0x61 and leave two bits
// unused.
vl::Bytes base64(const std::string& text) {
  vl::Bytes out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else continue;
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // Older bits remain above the wanted eight; the cast drops them.
      out.push_back(static_cast<std::uint8_t>(buffer >> bits));
    }
  }
  return out;
}

std::vector<vl::Bytes> bundle() {
  std::ifstream in("/etc/ssl/certs/ca-certificates.crt");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<vl::Bytes> out;
  // The base64 alphabet has no '-', so [^-]* cannot run past the end marker into the next
  // certificate.
  const std::regex block("-----BEGIN CERTIFICATE-----([^-]*)-----END CERTIFICATE-----");
  for (std::sregex_iterator it(text.begin(), text.end(), block), end; it != end; ++it) out.push_back(base64((*it)[1]));
  return out;
}

// Sorts its own copy, leaving the caller's list in run order. An even count gives the upper of the
// two middle values: of four, the one at index 2.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 15;
  const std::vector<vl::Bytes> ders = bundle();
  if (ders.empty()) {
    std::fprintf(stderr, "no certificates in the system bundle\n");
    return 1;
  }
  std::vector<double> ours_parse, ossl_parse, ours_verify, ossl_verify, chains;
  std::size_t checked = 0;
  for (int r = 0; r < runs; ++r) {
    auto t0 = Clock::now();
    std::vector<vl::Certificate> certs;
    for (const vl::Bytes& d : ders) certs.push_back(*vl::parse_certificate(d));
    ours_parse.push_back(ms_since(t0));

    t0 = Clock::now();
    std::vector<X509*> x509s;
    for (const vl::Bytes& d : ders) {
      const unsigned char* p = d.data();
      // d2i_X509 moves the pointer it is given past the parsed bytes, so it gets the copy p.
      x509s.push_back(d2i_X509(nullptr, &p, static_cast<long>(d.size())));
    }
    ossl_parse.push_back(ms_since(t0));

    t0 = Clock::now();
    // Reset in each run, so the printed count is that of one run and not a sum.
    checked = 0;
    for (const vl::Certificate& c : certs) {
      // Self-signed is judged here by equal raw subject and issuer names; the signature check then
      // decides whether it counts.
      if (c.subject.raw == c.issuer.raw) checked += vl::verify_issued_by(c, c) ? 1 : 0;
    }
    ours_verify.push_back(ms_since(t0));

    t0 = Clock::now();
    std::size_t ossl_checked = 0;
    for (std::size_t i = 0; i < x509s.size(); ++i) {
      // Our parsed names choose the certificates for OpenSSL too, so both sides verify the same
      // set. Index i fits both lists because both were filled in the order of ders.
      if (certs[i].subject.raw == certs[i].issuer.raw) {
        ossl_checked += X509_verify(x509s[i], X509_get0_pubkey(x509s[i])) == 1 ? 1 : 0;
      }
    }
    ossl_verify.push_back(ms_since(t0));
    if (ossl_checked != checked) std::fprintf(stderr, "disagreement: %zu vs %zu\n", checked, ossl_checked);
    for (X509* x : x509s) X509_free(x);

    vl::TrustStore store;
    // The copy into the store is made before the clock restarts, so it is not part of the chain
    // time.
    store.anchors = certs;
    t0 = Clock::now();
    for (const vl::Certificate& c : certs) (void)vl::evaluate_chain(c, store, c.not_before);
    chains.push_back(ms_since(t0));
  }
  const double pp = median(ours_parse), op = median(ossl_parse), pv = median(ours_verify), ov = median(ossl_verify);
  std::printf("certificates: %zu, self-signed verified: %zu, runs: %d\n", ders.size(), checked, runs);
  // A ratio below 1 means ours took less time.
  std::printf("parse   ours %.2f ms  openssl d2i_X509 %.2f ms  ratio %.2f\n", pp, op, pp / op);
  std::printf("verify  ours %.2f ms  openssl X509_verify %.2f ms  ratio %.2f\n", pv, ov, pv / ov);
  std::printf("evaluate_chain of every certificate against the bundle: %.2f ms\n", median(chains));
  return 0;
}
