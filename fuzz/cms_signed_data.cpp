// Feeds arbitrary bytes to the CMS SignedData reader and runs the signer
// checks on whatever it accepts.
// fuzz-deps: vl_cms vl_http vl_x509 vl_der vl_base
#include <cstddef>
#include <cstdint>

#include "core/cms/cms.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto read = vl::parse_signed_data(vl::ByteView(data, size));
  if (!read) return 0;
  for (const vl::SignerInfo& signer : read->signer_infos) {
    const vl::Certificate* cert = vl::find_signer_certificate(read->certificates, signer);
    if (!cert) continue;
    const vl::Bytes content = read->content.value_or(vl::Bytes{});
    (void)vl::check_signer_signature(signer, *cert, vl::digest_parts(signer.digest, {vl::ByteView(content)}));
  }
  return 0;
}
