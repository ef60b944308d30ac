// What the signing tests share: a CA run with `openssl ca` whose leaves name
// a loopback server for their issuer certificate, OCSP and CRL; that server,
// which also answers as an RFC 3161 authority through `openssl ts`; an NSS
// folder that trusts the root (for pdfsig); and a signer over a key file.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <atomic>
#include <memory>
#include <string>

#include "core/sign/sign.hpp"
#include "tests/http/loopback_server.hpp"
#include "tests/revocation/ca.hpp"

namespace vl::testing {

// The folder is declared before the server, so it exists before the first request can arrive and
// outlives the server on the way down. The server's handler reads and writes files in it.
class SigningPki {
 public:
  SigningPki()
      : server_([this](int fd, const SeenRequest& request, int) { serve(fd, request); }) {
    // The server is running before any certificate is made, because its address, port included, is
    // written into the certificates' extensions.
    const std::string base = server_.url("");
    make_ca(dir, "authorityInfoAccess=OCSP;URI:" + base + "/ocsp,caIssuers;URI:" + base +
                     "/ca.der\ncrlDistributionPoints=URI:" + base + "/ca.crl\n");
    // An RSA signer with a name outside ASCII, issued through the CA database
    // so that the responder knows it.
    dir.run("openssl req -new -utf8 -newkey rsa:2048 -nodes -keyout rsa.key -subj '/O=Vellora Test/CN=Zoë Signer' "
            "-out rsa.csr && openssl ca -batch -notext -utf8 -config ca.cnf -extensions leaf -in rsa.csr -out rsa.pem "
            "&& openssl x509 -in rsa.pem -outform DER -out rsa.der");
    // The time-stamp authority.
    dir.run("printf 'basicConstraints=CA:FALSE\\nkeyUsage=critical,digitalSignature\\n"
            "extendedKeyUsage=critical,timeStamping\\n' > tsa.ext && "
            "openssl req -new -newkey rsa:2048 -nodes -keyout tsa.key -subj '/O=Vellora Test/CN=Test TSA' -out tsa.csr "
            "&& openssl x509 -req -in tsa.csr -CA root.pem -CAkey root.key -set_serial 0x7A01 -days 30 "
            "-extfile tsa.ext -out tsa.pem");
    // Only sha256 is accepted as the digest of a request. The serial file has to exist beforehand;
    // openssl counts it up with each answer.
    dir.run("printf '[ tsa ]\\ndefault_tsa = tsa1\\n[ tsa1 ]\\nserial = ./tsaserial\\nsigner_cert = ./tsa.pem\\n"
            "signer_key = ./tsa.key\\nsigner_digest = sha256\\ndefault_policy = 1.2.3.4.1\\n"
            "digests = sha256\\naccuracy = secs:1\\nordering = yes\\ntsa_name = yes\\n"
            "ess_cert_id_alg = sha256\\n' > ts.cnf && echo 01 > tsaserial");
    // Made after the signer was issued, so the list reflects the CA database with that certificate
    // in it.
    make_crl(dir, "ca");
    // The flags C,C,C trust the root as an issuer for all three NSS uses. The password is empty so
    // that no tool stops to ask for one.
    dir.run("mkdir nss && certutil -N -d sql:nss --empty-password && "
            "certutil -A -d sql:nss -n 'Test CA' -t C,C,C -i root.pem");
  }

  std::string tsa_url() const { return server_.url("/tsa"); }
  std::string nssdir() const { return "sql:" + dir.file("nss"); }
  // Looks for the path between two blanks, as in "POST /tsa HTTP/1.1". An OCSP request by GET has
  // more behind /ocsp/ and is not counted under "/ocsp".
  std::size_t requests_to(const std::string& path) const {
    std::size_t n = 0;
    for (const SeenRequest& r : server_.requests()) n += r.head.find(" " + path + " ") != std::string::npos;
    return n;
  }

  // The signer certificate followed by the root.
  std::vector<Certificate> chain(const std::string& name) const { return {cert_of(dir, name), cert_of(dir, "root")}; }
  TrustStore trust() const { return TrustStore{{cert_of(dir, "root")}, {}, {}}; }

  // Signs with the key file `name`.key, as the certificate database would.
  DigestSigner signer(const std::string& name) const {
    // The path is captured by value, so the returned function holds no pointer to this object. The
    // key file itself is opened anew on each call and must still be there.
    const std::string path = dir.file(name + ".key");
    return [path](ByteView digest) -> Result<Bytes> {
      FILE* f = std::fopen(path.c_str(), "r");
      if (!f) return fail(ErrorCode::sign_failed, "no key");
      std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr),
                                                            EVP_PKEY_free);
      std::fclose(f);
      if (!key) return fail(ErrorCode::sign_failed, "bad key");
      std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key.get(), nullptr),
                                                                     EVP_PKEY_CTX_free);
      std::size_t length = 0;
      // The input is a finished SHA-256 digest and is not hashed again; naming the digest lets RSA
      // wrap it as PKCS #1 v1.5 requires. The padding is set for RSA keys only, as the call fails
      // for others. The last call, without a buffer, just asks for the greatest length.
      if (EVP_PKEY_sign_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) <= 0 ||
          (EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_RSA &&
           EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0) ||
          EVP_PKEY_sign(ctx.get(), nullptr, &length, digest.data(), digest.size()) <= 0)
        return fail(ErrorCode::sign_failed, "sign");
      Bytes out(length);
      if (EVP_PKEY_sign(ctx.get(), out.data(), &length, digest.data(), digest.size()) <= 0)
        return fail(ErrorCode::sign_failed, "sign");
      // An ECDSA signature can be shorter than the greatest length asked for above, so the spare
      // bytes are cut off.
      out.resize(length);
      return out;
    };
  }

  SignInputs inputs(const std::string& name) const {
    SignInputs in;
    in.chain = chain(name);
    in.sign_digest = signer(name);
    in.trust = trust();
    // Uses the real clock, since the certificates are issued during the run and are valid from
    // then on.
    in.now = static_cast<std::int64_t>(::time(nullptr));
    return in;
  }

  ScratchDir dir;

 private:
  void serve(int fd, const SeenRequest& request) {
    // The path lies between the first and the second blank of the request line.
    const std::size_t start = request.head.find(' ') + 1;
    const std::string path = request.head.substr(start, request.head.find(' ', start) - start);
    Bytes body;
    std::string type = "application/octet-stream";
    if (path == "/ca.der") {
      body = dir.read("root.der");
      type = "application/pkix-cert";
    } else if (path == "/ca.crl") {
      // In the folder, ca.der is the CRL, while the certificate served under the URL /ca.der comes
      // from root.der.
      body = dir.read("ca.der");
      type = "application/pkix-crl";
    } else if (path == "/ocsp" || path.rfind("/ocsp/", 0) == 0) {
      // By POST, or by GET with the request in the path (RFC 5019), as NSS
      // asks for small requests.
      Bytes asked(request.body.begin(), request.body.end());
      // Drops the six characters of "/ocsp/". Percent signs are decoded before base64, whose +, /
      // and = may arrive escaped.
      if (path != "/ocsp") asked = base64_decode(url_decoded(path.substr(6)));
      dir.write("asked.req", asked);
      dir.run("openssl ocsp -index index.txt -CA root.pem -rsigner ocsp.pem -rkey ocsp.key -reqin asked.req "
              "-respout answer.resp");
      body = dir.read("answer.resp");
      type = "application/ocsp-response";  // NSS refuses an answer without it
    } else if (path == "/tsa") {
      dir.write("asked.tsq", Bytes(request.body.begin(), request.body.end()));
      dir.run("openssl ts -reply -config ts.cnf -queryfile asked.tsq -out answer.tsr");
      body = dir.read("answer.tsr");
      type = "application/timestamp-reply";
    } else {
      LoopbackServer::send_text(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    // The body is binary, so it is copied by its length, and NUL bytes do not end it.
    LoopbackServer::send_text(fd, "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " +
                                      std::to_string(body.size()) + "\r\n\r\n" +
                                      std::string(body.begin(), body.end()));
  }

  static std::string url_decoded(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      // "%2B" becomes "+": the two digits are read as hex, and the index skips them. A percent
      // sign with fewer than two characters behind it is copied as it is.
      if (text[i] == '%' && i + 2 < text.size()) {
        out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
        i += 2;
      } else {
        out.push_back(text[i]);
      }
    }
    return out;
  }

  LoopbackServer server_;
};

}  // namespace vl::testing
