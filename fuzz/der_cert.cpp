// Feeds arbitrary bytes to the DER reader (every typed reader on every
// element of the tree) and to the certificate, key and algorithm readers.
// fuzz-deps: vl_x509 vl_der vl_base
#include <cstddef>
#include <cstdint>

#include "core/der/der.hpp"
#include "core/x509/x509.hpp"

namespace {

void walk(const vl::DerElement& element) {
  (void)vl::der_integer_u64(element);
  (void)vl::der_integer_bytes(element);
  (void)vl::der_oid_text(element);
  (void)vl::der_bit_string(element);
  (void)vl::der_octet_string(element);
  (void)vl::der_text_string(element);
  (void)vl::der_time(element);
  (void)vl::parse_name(element);
  (void)vl::parse_public_key(element);
  (void)vl::parse_signature_algorithm(element, vl::DigestAlgorithm::Sha256);
  if (auto children = vl::der_children(element)) {
    for (const vl::DerElement& child : *children) walk(child);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const vl::ByteView input(data, size);
  if (auto read = vl::der_read(input, 0)) walk(read->element);
  (void)vl::der_read_exact(input);
  if (auto cert = vl::parse_certificate(input)) {
    (void)vl::cert_summary(*cert);
    (void)vl::usable_for_signing(*cert);
    (void)vl::verify_issued_by(*cert, *cert);
  }
  return 0;
}
