// One signing as sign_document does it after the engine's box check, as a
// whole process: the file read as the signature check reads it (structure in
// memory, data from the file), the certificate and its chain found in the
// NSS database of $HOME, the trust store loaded, the update signed (no time
// stamp) with the database's key, the file and its update written with the
// atomic write. With "ltv", long-term validation data is gathered from the
// addresses the certificates name and added in a second update.
//
//   bench_sign IN OUT CERT_ID PAGE_COUNT [ltv]
#include <fcntl.h>

#include <cstdio>
#include <string>

#include "app/certstore/certstore.hpp"
#include "core/base/atomic_write.hpp"
#include "core/files/files.hpp"
#include "core/sign/sign.hpp"
#include "core/signatures/signatures.hpp"

int main(int argc, char** argv) {
  using namespace vl;
  if (argc != 5 && !(argc == 6 && std::string(argv[5]) == "ltv")) {
    std::fprintf(stderr, "usage: bench_sign IN OUT CERT_ID PAGE_COUNT [ltv]\n");
    return 2;
  }
  const bool ltv = argc == 6;
  auto opened = open_regular_file(argv[1]);
  if (!opened) return 2;
  auto source = FileBytes::open(opened->fd);
  if (!source) return 2;
  const auto thumbprint = parse_thumbprint(argv[3]);
  if (!thumbprint) return 2;
  auto chain = signing_chain(*thumbprint);
  if (!chain) {
    std::fprintf(stderr, "%s\n", chain.error().detail.c_str());
    return 1;
  }
  SignInputs inputs;
  inputs.chain = *chain;
  const StoreSigner signer{*chain, *thumbprint};
  inputs.sign_digest = [&signer](ByteView digest) { return sign_digest(signer, digest); };
  inputs.trust = load_trust_store();
  inputs.now = unix_now();
  const SignPlacement placement{{72, 72, 272, 122}, 0, 0, static_cast<std::uint32_t>(std::stoul(argv[4]))};
  SignOptions options;
  options.ltv = ltv;
  auto update = sign_pdf_update(*source, placement, options, inputs);
  if (!update) {
    std::fprintf(stderr, "%s\n", update.error().detail.c_str());
    return 1;
  }

  auto out = AtomicFile::create(argv[2]);
  if (!out) return 1;
  Result<void> wrote;
  const bool read = source->feed(source->view(), [&](ByteView piece) {
    if (wrote) wrote = out->write(piece);
  });
  if (!read || !wrote || source->changed() || !out->write(update->update)) {
    std::fprintf(stderr, "the signed file could not be written\n");
    return 1;
  }
  auto validation = validation_update(std::move(*source), *update);
  for (const std::string& note : update->notes) std::fprintf(stderr, "%s\n", note.c_str());
  if (!validation || !out->write(*validation) || !out->commit()) {
    std::fprintf(stderr, "the signed file could not be written\n");
    return 1;
  }
  return 0;
}
