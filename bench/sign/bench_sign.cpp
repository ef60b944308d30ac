// One signing as sign_document does it after the engine's box check, as a
// whole process: read the file, find the certificate and its chain in the
// NSS database of $HOME, load the trust store, sign (no time stamp) with the
// database's key, write the result with the atomic write.
//
//   bench_sign IN OUT CERT_ID PAGE_COUNT
#include <cstdio>
#include <fstream>
#include <string>

#include "app/certstore/certstore.hpp"
#include "core/base/atomic_write.hpp"
#include "core/sign/sign.hpp"

int main(int argc, char** argv) {
  using namespace vl;
  if (argc != 5) {
    std::fprintf(stderr, "usage: bench_sign IN OUT CERT_ID PAGE_COUNT\n");
    return 2;
  }
  // Read in one piece at its size, as sign_document reads the open file.
  std::ifstream in(argv[1], std::ios::binary | std::ios::ate);
  Bytes file;
  file.reserve(static_cast<std::size_t>(in.tellg()) + kSignHeadroom);
  file.resize(static_cast<std::size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(file.data()), static_cast<std::streamsize>(file.size()));
  if (!in) return 2;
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
  auto out = sign_pdf(std::move(file), placement, SignOptions{}, inputs);
  if (!out) {
    std::fprintf(stderr, "%s\n", out.error().detail.c_str());
    return 1;
  }
  if (auto written = atomic_write(argv[2], out->bytes); !written) {
    std::fprintf(stderr, "%s\n", written.error().detail.c_str());
    return 1;
  }
  return 0;
}
