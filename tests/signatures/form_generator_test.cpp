// The change check against the page library's drawing, on signed forms drawn
// at random (form_generator.hpp): each is signed (by the app, or with
// `openssl cms`, without a certification or with DocMDP P=1, 2 or 3), then
// one unsigned update writes the form's defaults anew. Both revisions are
// drawn as the viewer draws them, every page at two scales. Where the
// drawings differ, the update is a change; where they are the same, the
// check says of it what it says of an update writing the same values again.
// A failing case is kept as a seed of the fuzz target over the same
// generator (fuzz/signatures_form_defaults.cpp), which runs it longer.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/signatures/signatures.hpp"
#include "tests/signatures/form_generator.hpp"
#include "tests/signatures/signing_fixture.hpp"
#include "tests/signatures/verdicts.hpp"

namespace vl {
namespace {

class FormGeneratorTest : public testing::SigningFixture {
 protected:
  std::optional<std::string> changes_of(const Bytes& file, const VerifyInputs& inputs) {
    auto reports = verify_signatures(file, inputs);
    if (!reports || reports->size() != 1) return std::nullopt;
    return reports->front().changes;
  }
  std::vector<Bytes> drawn(const Bytes& file) {
    pki_->dir.write("drawn.pdf", file);
    return testing::drawn_pages(*state, pki_->dir.file("drawn.pdf"));
  }
};

// VL_FORM_CASES sets how many (fixed seeds 1..n); the suite runs 160.
TEST_F(FormGeneratorTest, AnUpdateOfTheFormsDefaultsIsAChangeExactlyWhereThePagesDrawOtherwise) {
  const VerifyInputs inputs = check_inputs();
  const char* cases_env = std::getenv("VL_FORM_CASES");
  const std::uint64_t cases = cases_env ? std::strtoull(cases_env, nullptr, 10) : 160;
  std::size_t checked = 0, drawn_otherwise = 0;
  for (std::uint64_t seed = 1; seed <= cases; ++seed) {
    testing::FormGenerator generator(seed);
    const testing::GeneratedForm form = generator.form();
    const auto change = generator.change();
    const int signer = static_cast<int>(seed % 5);  // 0: the app; 1: openssl; 2-4: openssl, certified P=1..3
    SCOPED_TRACE("seed " + std::to_string(seed) + ": " + form.shape + "; signer " + std::to_string(signer) + "; " +
                 change.name);
    Bytes signed_file;
    if (signer == 0) {
      auto out = sign_pdf(form.file, kBox, {}, pki_->inputs("rsa"));
      if (!out) continue;  // a shape the app refuses to sign
      signed_file = out->bytes;
    } else {
      testing::NewSignature field;
      if (signer >= 2) field.docmdp = signer - 1;
      signed_file = signed_by_openssl(form.file, field);
    }
    ASSERT_FALSE(signed_file.empty());
    const auto same_again = testing::defaults_changed(signed_file, {"the same values again", {}});
    const auto updated = testing::defaults_changed(signed_file, change);
    ASSERT_TRUE(same_again && updated);
    const auto baseline = changes_of(*same_again, inputs);
    const auto verdict = changes_of(*updated, inputs);
    ASSERT_TRUE(baseline && verdict);
    const std::vector<Bytes> then = drawn(signed_file);
    const std::vector<Bytes> now = drawn(*updated);
    ASSERT_FALSE(then.empty());
    ++checked;
    const bool differ = then != now;
    drawn_otherwise += differ;
    const std::string expected = differ ? "other" : *baseline;
    if (*verdict != expected) {
      testing::write_seed("form defaults seed " + std::to_string(seed), *updated);
      ADD_FAILURE() << "drawn " << (differ ? "otherwise" : "alike") << ", judged " << *verdict;
    }
  }
  // The generator reaches both sides of the property.
  EXPECT_GT(checked, 0u);
  EXPECT_GT(drawn_otherwise, 0u);
  EXPECT_LT(drawn_otherwise, checked);
}

}  // namespace
}  // namespace vl
