// Feeds arbitrary bytes to the CRL reader, and what reads to the signature
// check and the serial lookup.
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
  }
  return 0;
}
