// A CA run with `openssl ca` at test time: a root, leaves issued through its
// database (so CRLs and the OCSP responder know them), a delegated OCSP
// responder, one without the OCSP-signing usage, and an impostor CA whose
// subject equals the root's but whose key does not.
#pragma once

#include <string>

#include "core/revocation/revocation.hpp"
#include "tests/x509/support.hpp"

namespace vl::testing {

inline void make_ca(const ScratchDir& dir, const std::string& leaf_extensions = "") {
  dir.run("mkdir -p newcerts && : > index.txt && echo 1000 > serial && echo 01 > crlnumber");
  const std::string config =
          "[ca]\ndefault_ca=own\n"
          "[own]\ndir=.\ndatabase=index.txt\nnew_certs_dir=newcerts\ncertificate=root.pem\n"
          "private_key=root.key\nserial=serial\ncrlnumber=crlnumber\ndefault_md=sha256\n"
          "default_days=30\ndefault_crl_days=7\npolicy=any\nunique_subject=no\n"
          "[any]\ncommonName=supplied\norganizationName=optional\n"
          "[leaf]\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n" +
          leaf_extensions +
          "\n[responder]\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
          "extendedKeyUsage=critical,OCSPSigning\n"
          "[noeku]\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
          "[idp_ext]\nissuingDistributionPoint=critical,@idp\n[idp]\nfullname=URI:http://127.0.0.1/x.crl\n"
          // Scopes of an IssuingDistributionPoint, and the certificates they
          // are judged against: a sub-CA, and a leaf naming its CRL address.
          "[subca]\nbasicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
          "[leaf_dp]\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
          "crlDistributionPoints=URI:http://127.0.0.1/ca.crl\n"
          "[idp_user]\nissuingDistributionPoint=critical,@idp_user_s\n[idp_user_s]\nonlyuser=TRUE\n"
          "[idp_ca]\nissuingDistributionPoint=critical,@idp_ca_s\n[idp_ca_s]\nonlyCA=TRUE\n"
          "[idp_point]\nissuingDistributionPoint=critical,@idp_point_s\n"
          "[idp_point_s]\nfullname=URI:http://127.0.0.1/ca.crl\nonlyuser=TRUE\n"
          "[idp_indirect]\nissuingDistributionPoint=critical,@idp_indirect_s\n[idp_indirect_s]\nindirectCRL=TRUE\n"
          "[idp_reasons]\nissuingDistributionPoint=critical,@idp_reasons_s\n"
          "[idp_reasons_s]\nonlysomereasons=keyCompromise\n"
          "[idp_attribute]\nissuingDistributionPoint=critical,@idp_attribute_s\n[idp_attribute_s]\nonlyAA=TRUE\n";
  dir.write("ca.cnf", Bytes(config.begin(), config.end()));
  dir.run("openssl req -x509 -newkey rsa:2048 -nodes -keyout root.key -subj '/O=Vellora Test/CN=Test CA' "
          "-days 60 -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign "
          "-out root.pem");
  dir.run("openssl req -x509 -newkey rsa:2048 -nodes -keyout impostor.key "
          "-subj '/O=Vellora Test/CN=Test CA' -days 60 -out impostor.pem");
  struct Issue {
    const char* name;
    const char* section;
  } issues[] = {{"good", "leaf"},     {"revoked", "leaf"},       {"removed", "leaf"},
                {"ocsp", "responder"}, {"noeku", "noeku"}};
  for (const Issue& issue : issues) {
    const std::string n = issue.name;
    dir.run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + n +
            ".key -subj '/O=Vellora Test/CN=" + n + "' -out " + n + ".csr");
    dir.run("openssl ca -batch -notext -config ca.cnf -extensions " + std::string(issue.section) + " -in " + n +
            ".csr -out " + n + ".pem");
  }
  // Signed by the root but never entered into its database.
  dir.run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout stranger.key "
          "-subj '/CN=stranger' -out stranger.csr && openssl x509 -req -in stranger.csr -CA root.pem "
          "-CAkey root.key -set_serial 0x00C3 -days 10 -out stranger.pem");
  dir.run("openssl ca -batch -config ca.cnf -revoke revoked.pem -crl_reason keyCompromise");
  dir.run("openssl ca -batch -config ca.cnf -revoke removed.pem -crl_reason removeFromCRL");
  dir.run("for f in root impostor good revoked removed ocsp noeku stranger; do "
          "openssl x509 -in $f.pem -outform DER -out $f.der; done");
}

// `extra`: further options of `openssl ca -gencrl`.
inline Bytes make_crl(const ScratchDir& dir, const std::string& name, const std::string& extra = "") {
  dir.run("openssl ca -batch -config ca.cnf -gencrl " + extra + " -out " + name + ".pem && openssl crl -in " +
          name + ".pem -outform DER -out " + name + ".der");
  return dir.read(name + ".der");
}

inline Certificate cert_of(const ScratchDir& dir, const std::string& name) {
  auto cert = parse_certificate(dir.read(name + ".der"));
  EXPECT_TRUE(cert) << name;
  return cert ? *cert : Certificate{};
}

// An OCSP answer made by `openssl ocsp` from our own request for `name`.
inline Bytes offline_answer(const ScratchDir& dir, const std::string& name, const std::string& signer,
                            const std::string& extra = "") {
  const Certificate root = cert_of(dir, "root");
  const Certificate cert = cert_of(dir, name);
  auto id = ocsp_cert_id(cert.serial, root);
  EXPECT_TRUE(id);
  dir.write(name + ".req", ocsp_request(*id));
  dir.run("openssl ocsp -index index.txt -CA root.pem -rsigner " + signer + ".pem -rkey " + signer +
          ".key -reqin " + name + ".req -respout " + name + "-" + signer + ".resp " + extra);
  return dir.read(name + "-" + signer + ".resp");
}

}  // namespace vl::testing
