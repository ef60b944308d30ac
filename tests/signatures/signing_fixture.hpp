// What the tests of a signed letter share: Alice's line and the attacker's,
// a stream object's text, and a fixture that signs a file as the app does or
// with `openssl cms`, and shows page 0 of a file as the viewer draws and
// reads it, through this build's libpdfium.so.
#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/engine/engine_state.hpp"
#include "core/sign/sign.hpp"
#include "tests/engine/engine_fixture.hpp"
#include "tests/sign/signing_pki.hpp"
#include "tests/signatures/library_drawing.hpp"
#include "tests/signatures/test_writer.hpp"

namespace vl::testing {

inline constexpr std::string_view kAlice = "BT /F1 14 Tf 20 150 Td (Pay 100 EUR to Alice) Tj ET";
// Paints the page white, then the attacker's line where Alice's stood.
inline constexpr std::string_view kMallory =
    "1 1 1 rg 0 0 300 200 re f 0 0 0 rg BT /F1 14 Tf 20 150 Td (Pay 100000 EUR to Mallory) Tj ET";

// A stream object holding `data`; its /Length is `length` when given.
inline std::string stream_object(std::string_view data, const std::string& length = "") {
  return "<< /Length " + (length.empty() ? std::to_string(data.size()) : length) + " >>\nstream\n" +
         std::string(data) + "\nendstream";
}

// Page 0 as the viewer shows it.
struct Shown {
  bool opened = false;
  std::string text;
  Bytes pixels;
  std::string text_after_drawing;  // read again once the page was drawn
  bool operator==(const Shown&) const = default;
};

class SigningFixture : public test::EngineTest {
 protected:
  static void SetUpTestSuite() { pki_ = new SigningPki(); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  // Signed by the app's own signing procedure.
  static Bytes signed_by_app(const Bytes& file) {
    auto out = sign_pdf(file, kBox, {}, pki_->inputs("rsa"));
    EXPECT_TRUE(out) << out.error().detail;
    return out ? out->bytes : Bytes{};
  }

  // Signed with `openssl cms` into a field placed by the test writer.
  static Bytes signed_by_openssl(Bytes file, NewSignature field = {}) {
    Placeholder where;
    file = add_signature_field(std::move(file), field, where);
    return sign_placeholder(std::move(file), where, openssl_cms(pki_->dir, "good", "root.pem"));
  }

  // The check as the app runs it, trusting the test signer `signer`: this
  // build's libpdfium.so draws the revisions it asks about.
  VerifyInputs check_inputs(const std::string& signer = "rsa") {
    VerifyInputs inputs{pki_->trust(), pki_->inputs(signer).now, {}, {}};
    inputs.drawn_alike = drawn_by_library(state.get());
    return inputs;
  }

  // Page 0 as the viewer draws and reads it; its text read before and after
  // the drawing, which must not change it.
  Shown shown(const Bytes& file) {
    pki_->dir.write("shown.pdf", file);
    Shown out;
    auto info = serve_open(*state, pki_->dir.file("shown.pdf"), std::nullopt);
    if (!info) return out;
    out.opened = true;
    auto read_text = [&](std::string& into) {
      if (auto text = serve_page_text(*state, info->doc_id, 0)) {
        for (std::uint32_t c : text->codes)
          if (c) into += c < 0x80 ? static_cast<char>(c) : '?';
      }
    };
    read_text(out.text);
    RenderRequest request;
    request.doc = info->doc_id;
    request.page_width = 300;
    request.page_height = 200;
    if (auto image = serve_render(*state, request); image && *image) out.pixels = **image;
    read_text(out.text_after_drawing);
    serve_close(*state, info->doc_id);
    return out;
  }

  static inline SigningPki* pki_ = nullptr;
  static constexpr SignPlacement kBox{{150, 20, 280, 60}, 0, 0, 1};
};

}  // namespace vl::testing
