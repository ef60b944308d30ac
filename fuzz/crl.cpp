// Feeds arbitrary bytes to the CRL reader, and what reads to the signature
// check, the serial lookup and the scope check.
// fuzz-deps: vl_revocation
#include <cstddef>
#include <cstdint>

#include "core/revocation/revocation.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const vl::Certificate kNoIssuer{};
  static const std::uint8_t kSerial[] = {0x10, 0x00};
  auto crl = vl::parse_crl(vl::ByteView(data, size));
  if (crl) {
    (void)vl::verify_crl_signature(*crl, kNoIssuer);
    (void)vl::crl_lists_revoked(*crl, kSerial);
    static const vl::Certificate kCa = [] {
      vl::Certificate c;
      c.is_ca = true;
      c.crl_urls = {"http://127.0.0.1/ca.crl"};
      return c;
    }();
    (void)vl::crl_covers(*crl, kCa);
  }
  return 0;
}
