// Feeds arbitrary bytes to the OCSP answer readers (whole OCSPResponse and
// bare BasicOCSPResponse) for one fixed certificate and issuer.
// fuzz-deps: vl_revocation
#include <cstddef>
#include <cstdint>

#include "core/revocation/revocation.hpp"

namespace {

// A small self-signed P-256 issuer, so that CertIDs can be computed.
const vl::Certificate& issuer() {
  static const vl::Certificate certificate = [] {
    static const char kHex[] =
#include "fuzz/ocsp_issuer.inc"
        ;
    vl::Bytes der;
    for (std::size_t i = 0; kHex[i] && kHex[i + 1]; i += 2) {
      auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
      der.push_back(static_cast<std::uint8_t>(nibble(kHex[i]) * 16 + nibble(kHex[i + 1])));
    }
    auto parsed = vl::parse_certificate(der);
    return parsed ? *parsed : vl::Certificate{};
  }();
  return certificate;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::uint8_t kSerial[] = {0x10, 0x00};
  const vl::ByteView input(data, size);
  (void)vl::parse_ocsp_response(input, kSerial, issuer());
  (void)vl::parse_basic_ocsp(input, kSerial, issuer());
  return 0;
}
