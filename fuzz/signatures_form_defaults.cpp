// fuzz-deps: pdfium_static vl_engine vl_sign vl_signatures vl_cms vl_trust vl_x509 vl_pdf vl_der vl_base
// The change check against the page library's drawing on signed forms drawn
// at random (tests/signatures/form_generator.hpp, the generator of the
// suite's test): the input's first eight bytes are the generator's seed.
// Each form is signed by the app's signing with a key made here, its
// defaults updated once, and both revisions drawn at two scales through the
// library linked in: where the drawings differ the check must call the
// update a change, where they are the same it must say what it says of the
// same values written again. Run longer by hand with
//   fuzz_signatures_form_defaults -timeout=25 -runs=2000 corpus/
// and keep a failing input under fuzz/corpus/signatures_form_defaults/.
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>

#include "core/sign/sign.hpp"
#include "core/signatures/signatures.hpp"
#include "tests/signatures/form_generator.hpp"

namespace {

// A self-signed signer made once: its trust does not matter here, only what
// the check says changed.
struct Signer {
  EVP_PKEY* key = nullptr;
  vl::Certificate cert;
  bool ok = false;
  Signer() {
    key = EVP_RSA_gen(2048);
    X509* x = X509_new();
    if (!key || !x) return;
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24 * 365);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Form Fuzz"), -1, -1,
                               0);
    X509_set_issuer_name(x, name);
    X509_set_pubkey(x, key);
    if (X509_sign(x, key, EVP_sha256()) > 0) {
      unsigned char* der = nullptr;
      const int n = i2d_X509(x, &der);
      if (n > 0) {
        auto parsed = vl::parse_certificate(vl::ByteView(der, static_cast<std::size_t>(n)));
        if (parsed) {
          cert = *parsed;
          ok = true;
        }
      }
      OPENSSL_free(der);
    }
    X509_free(x);
  }
  vl::SignInputs inputs() const {
    vl::SignInputs in;
    in.chain = {cert};
    EVP_PKEY* k = key;
    in.sign_digest = [k](vl::ByteView digest) -> vl::Result<vl::Bytes> {
      EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(k, nullptr);
      std::size_t length = 0;
      vl::Bytes out;
      if (ctx && EVP_PKEY_sign_init(ctx) > 0 && EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) > 0 &&
          EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0 &&
          EVP_PKEY_sign(ctx, nullptr, &length, digest.data(), digest.size()) > 0) {
        out.resize(length);
        if (EVP_PKEY_sign(ctx, out.data(), &length, digest.data(), digest.size()) > 0) out.resize(length);
        else out.clear();
      }
      EVP_PKEY_CTX_free(ctx);
      if (out.empty()) return vl::fail(vl::ErrorCode::sign_failed, "sign");
      return out;
    };
    in.now = static_cast<std::int64_t>(std::time(nullptr));
    return in;
  }
};

// The library linked in, bound as the engine binds it.
vl::PdfiumApi linked_library() {
  vl::PdfiumApi api;
#define VL_PDFIUM_FN(name) api.name = &::name;
#include "core/engine/pdfium_names.inc"
#undef VL_PDFIUM_FN
  api.FPDF_InitLibrary();
  return api;
}

std::string scratch_file() {
  char name[] = "/tmp/form_defaults_XXXXXX";
  const int fd = ::mkstemp(name);
  if (fd >= 0) ::close(fd);
  return name;
}

std::vector<vl::Bytes> drawn(vl::EngineState& state, const std::string& path, const vl::Bytes& file) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  return vl::testing::drawn_pages(state, path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Signer signer;
  static vl::EngineState state(linked_library(), 64ull << 20, [] { return std::uint64_t{0}; });
  static const std::string path = scratch_file();
  if (!signer.ok || size < 8) return 0;
  std::uint64_t seed = 0;
  std::memcpy(&seed, data, 8);
  vl::testing::FormGenerator generator(seed);
  const vl::testing::GeneratedForm form = generator.form();
  const auto change = generator.change();
  const vl::SignPlacement box{{150, 20, 280, 60}, 0, 0, 1};
  auto signed_file = vl::sign_pdf(form.file, box, {}, signer.inputs());
  if (!signed_file) return 0;
  const auto same_again = vl::testing::defaults_changed(signed_file->bytes, {"the same values again", {}});
  const auto updated = vl::testing::defaults_changed(signed_file->bytes, change);
  if (!same_again || !updated) return 0;
  vl::VerifyInputs inputs;
  inputs.now = signer.inputs().now;
  inputs.drawn_alike = [](std::shared_ptr<const vl::Bytes> revision, vl::Bytes update) -> std::optional<bool> {
    auto alike = vl::serve_drawn_alike(state, *revision, update);
    return alike ? std::optional<bool>(*alike) : std::nullopt;
  };
  auto changes = [&](const vl::Bytes& file) -> std::string {
    auto reports = vl::verify_signatures(file, inputs);
    return reports && reports->size() == 1 ? reports->front().changes : "";
  };
  const std::string baseline = changes(*same_again), verdict = changes(*updated);
  const bool differ = drawn(state, path, signed_file->bytes) != drawn(state, path, *updated);
  if (baseline.empty() || verdict.empty()) return 0;
  if (verdict != (differ ? "other" : baseline)) {
    std::fprintf(stderr, "seed %llu: %s; %s: drawn %s, judged %s\n", static_cast<unsigned long long>(seed),
                 form.shape.c_str(), change.name.c_str(), differ ? "otherwise" : "alike", verdict.c_str());
    std::abort();
  }
  return 0;
}
