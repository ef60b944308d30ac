// A later update that writes a signed number again in another form: the
// page library holds a real as a float and an integer as an integer, so a
// real rewritten as the integer it rounds to may draw otherwise although
// both are one double. The letter says "Pay 100000 EUR to Mallory" on its
// page and covers it with an annotation whose appearance is a white box
// saying "Pay 100 EUR to Alice"; each row signs it (by the app, and with
// `openssl cms`) with one value in the annotation's /F or the page's
// /Rotate, then rewrites only that value. The check must call every such
// update a change; writing the same literal again stays "signatures_only".
// Both revisions are drawn through this build's libpdfium.so as the viewer
// draws them, to show which rewrites change what is seen.
#include <gtest/gtest.h>

#include "core/signatures/signatures.hpp"
#include "tests/signatures/signing_fixture.hpp"

namespace vl {
namespace {

using testing::bytes_of;
using testing::Shown;
using testing::stream_object;

const std::string kBox =
    "1 1 1 rg 0 0 280 30 re f 0 0 0 rg BT /F1 14 Tf 4 10 Td (Pay 100 EUR to Alice) Tj ET";
const std::string kUnder = "BT /F1 14 Tf 24 150 Td (Pay 100000 EUR to Mallory) Tj ET";

// Page 3 with `page_extra` in its dictionary, and annotation 6 over the
// line with `annot_extra` in its own, drawing form 7.
Bytes letter(const std::string& page_extra, const std::string& annot_extra) {
  return testing::classic_file({
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Resources << /Font << /F1 5 0 R >> >> "
      "/Contents 4 0 R /Annots [6 0 R]" + page_extra + " >>",
      stream_object(kUnder),
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
      "<< /Type /Annot /Subtype /Square /Rect [20 140 300 170] /AP << /N 7 0 R >>" + annot_extra + " >>",
      "<< /Type /XObject /Subtype /Form /BBox [0 0 280 30] /Resources << /Font << /F1 5 0 R >> >> /Length " +
          std::to_string(kBox.size()) + " >>\nstream\n" + kBox + "\nendstream",
  });
}

pdf::PdfValue real(const std::string& literal) { return pdf::PdfValue::real(std::stod(literal), literal); }

// An update writing object `num` again with `key` set to `value`, every
// other entry as the signed file has it.
Bytes rewritten(const Bytes& file, std::uint32_t num, const std::string& key, const pdf::PdfValue& value) {
  return testing::append_update(file, [&](const pdf::ObjectStore& store, std::uint32_t) {
    pdf::PdfDict dict = *store.object_dict(pdf::ObjectRef{num, 0});
    dict.set(key, value);
    return std::vector<pdf::AppendedObject>{{pdf::ObjectRef{num, 0}, pdf::PdfValue(std::move(dict))}};
  });
}

using ExactValues = testing::SigningFixture;

TEST_F(ExactValues, ANumberWrittenInAnotherFormIsAChange) {
  const struct {
    const char* name;
    std::uint32_t object;  // 3: the page, 6: the annotation
    std::string key;
    pdf::PdfValue signed_value, later;
    bool drawn_otherwise;  // the viewer draws the two revisions differently
  } cases[] = {
      {"/F 2^25+2 as a real, then as an integer", 6, "F", real("33554434.0"), pdf::PdfValue::integer(33554434), true},
      {"/F 2^32+2 as a real, then as an integer", 6, "F", real("4294967298.0"), pdf::PdfValue::integer(4294967298),
       true},
      {"/Rotate 2^32 as a real, then as an integer", 3, "Rotate", real("4294967296.0"),
       pdf::PdfValue::integer(4294967296), true},
      {"/F past 2^53, changed by one", 6, "F", pdf::PdfValue::integer(9007199254740993),
       pdf::PdfValue::integer(9007199254740992), false},
      {"/F 1.0, then 1", 6, "F", real("1.0"), pdf::PdfValue::integer(1), false},
      {"/F 4, then 4.0", 6, "F", pdf::PdfValue::integer(4), real("4.0"), false},
      {"/Rotate 90.000001, then 90.000002", 3, "Rotate", real("90.000001"), real("90.000002"), false},
  };
  const VerifyInputs inputs{pki_->trust(), pki_->inputs("rsa").now, {}, {}};
  for (const auto& c : cases) {
    const std::string literal = [&] {
      Bytes out;
      pdf::write_object(c.signed_value, out);
      return testing::text_of(out);
    }();
    const Bytes plain = c.object == 3 ? letter(" /" + c.key + " " + literal, "")
                                      : letter("", " /" + c.key + " " + literal);
    for (const bool by_app : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (by_app ? ", signed by the app" : ", signed by openssl"));
      const Bytes signed_file = by_app ? signed_by_app(plain) : signed_by_openssl(plain);
      ASSERT_FALSE(signed_file.empty());
      const Bytes changed = rewritten(signed_file, c.object, c.key, c.later);
      const Bytes same = rewritten(signed_file, c.object, c.key, c.signed_value);
      testing::write_seed(std::string(c.name) + (by_app ? " app" : " openssl"), changed);
      for (const auto& [file, changes] : {std::pair{&changed, "other"}, std::pair{&same, "signatures_only"}}) {
        auto reports = verify_signatures(*file, inputs);
        ASSERT_TRUE(reports) << reports.error();
        ASSERT_EQ(reports->size(), 1u);
        EXPECT_TRUE(reports->front().digest_ok && reports->front().signature_ok);
        EXPECT_EQ(reports->front().changes, changes);
      }
      const Shown then = shown(signed_file);
      ASSERT_TRUE(then.opened);
      EXPECT_TRUE(shown(same) == then);
      if (c.drawn_otherwise) { EXPECT_FALSE(shown(changed) == then) << "the rewrite draws the same page"; }
    }
  }
}

}  // namespace
}  // namespace vl
