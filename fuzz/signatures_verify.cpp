// fuzz-deps: vl_signatures vl_cms vl_trust vl_x509 vl_pdf vl_der vl_base
// Checking every signature of a file: field walk, byte ranges, CMS and
// time-stamp tokens, chains and the comparison of later revisions.
#include <cstddef>
#include <cstdint>

#include "core/signatures/signatures.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vl::VerifyInputs inputs;
  inputs.now = 1700000000;
  auto reports = vl::verify_signatures(vl::ByteView(data, size), inputs);
  if (reports) (void)vl::json_text(vl::signature_reports_json(*reports));
  return 0;
}
