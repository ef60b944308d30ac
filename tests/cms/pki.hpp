// A small PKI made with the openssl tool at test time: a root, signers with
// RSA, P-256 and P-384 keys (serial 0x8F01, so its DER has a leading 00),
// and a time-stamp authority, each as <name>.pem/.der/.key in one directory.
#pragma once

#include <string>

#include "core/x509/x509.hpp"
#include "tests/x509/support.hpp"

namespace vl::testing {

// The root comes first because its key signs the leaf requests, and the extension files must exist
// before the loop names them in -extfile. The leaves share issuer and serial, so only subject and
// key tell them apart.
inline void make_pki(const ScratchDir& dir) {
  dir.run("openssl req -x509 -newkey rsa:2048 -nodes -keyout root.key -subj '/O=Vellora Test/CN=Test Root' "
          "-days 30 -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign "
          "-out root.pem");
  dir.run("printf 'keyUsage=critical,digitalSignature,nonRepudiation\\nsubjectKeyIdentifier=hash\\n' > leaf.ext");
  dir.run("printf 'keyUsage=critical,digitalSignature\\nextendedKeyUsage=critical,timeStamping\\n"
          "subjectKeyIdentifier=hash\\n' > tsa.ext");
  // Matches tsa.ext except for the missing extendedKeyUsage, which isolates that one extension in
  // the usage checks.
  dir.run("printf 'keyUsage=critical,digitalSignature\\nsubjectKeyIdentifier=hash\\n' > noeku.ext");
  struct Leaf {
    const char* name;
    const char* keygen;
    const char* ext;
  } leaves[] = {
      {"rsa", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048", "leaf.ext"},
      {"p256", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256", "leaf.ext"},
      {"p384", "-algorithm EC -pkeyopt ec_paramgen_curve:P-384", "leaf.ext"},
      {"tsa", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048", "tsa.ext"},
      {"noeku", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256", "noeku.ext"},
  };
  for (const Leaf& leaf : leaves) {
    const std::string n = leaf.name;
    dir.run("openssl genpkey " + std::string(leaf.keygen) + " -out " + n + ".key");
    dir.run("openssl req -new -key " + n + ".key -subj '/O=Vellora Test/CN=" + n + "' -out " + n + ".csr");
    dir.run("openssl x509 -req -in " + n + ".csr -CA root.pem -CAkey root.key -set_serial 0x8F01 -days 10 "
            "-extfile " + std::string(leaf.ext) + " -out " + n + ".pem");
  }
  // This list repeats the names in leaves plus root; a leaf added above needs an entry here too,
  // or load_certificate finds no .der for it.
  dir.run("for f in root rsa p256 p384 tsa noeku; do openssl x509 -in $f.pem -outform DER -out $f.der; done");
}

// A parse failure is recorded without stopping the test, and the caller then goes on with an empty
// Certificate.
inline Certificate load_certificate(const ScratchDir& dir, const std::string& name) {
  auto cert = parse_certificate(dir.read(name + ".der"));
  EXPECT_TRUE(cert) << name;
  return cert ? *cert : Certificate{};
}

// Builds from the iterator range, so zero bytes inside binary data are kept.
inline std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace vl::testing
