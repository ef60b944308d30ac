// A signed form whose field the page library may draw from the form's own
// defaults: where a field has no appearance of its own for its state, its
// look is built when the page is loaded, from its value and a /DA found on
// it, up its /Parent chain or else in the form. Each row of the table signs
// a one-field form (by the app, and with `openssl cms`; not certified, and
// certified with DocMDP P=1, 2 and 3), then an unsigned update writes only
// the object holding the form again with one of the form's values changed:
// the /DA's colour, font or size, a /DR font replaced, /Q, /NeedAppearances,
// or nothing (the same values again). The field is each kind of field, with
// and without /AP and with and without a /DA of its own, in a form held in
// the catalog (a field that is its own widget) or in one held as an object
// (a field above its widget). Both revisions are drawn through this build's
// libpdfium.so as the viewer draws them: the check must call the update a
// change exactly where the page is drawn otherwise, and wherever it writes
// /Q, which is not among the form's keys a signing update may change.
#include <gtest/gtest.h>

#include "core/cms/cms.hpp"
#include "core/signatures/signatures.hpp"
#include "core/x509/x509.hpp"
#include "tests/signatures/signing_fixture.hpp"
#include "tests/signatures/verdicts.hpp"

namespace vl {
namespace {

using testing::bytes_of;
using testing::Expected;
using testing::Shown;
using testing::stream_object;

struct FieldKind {
  const char* name;
  std::string entries;  // the field's own entries
  bool states;          // its appearance is one per state, chosen by /AS
  bool reads_form_da;   // drawn from the /DA when it has no appearance
  bool split = false;   // the field above its widget, the form an object
  std::string widget_entries;
};

const std::string kOptions = "/Opt [(Pay 100 EUR to Alice) (Pay 5 EUR)]";
const std::string kValue = "/V (Pay 100 EUR to Alice)";

const FieldKind kKinds[] = {
    {"text", "/FT /Tx " + kValue, false, true},
    {"text without a value", "/FT /Tx", false, false, true},
    {"multi-line text", "/FT /Tx /Ff 4096 " + kValue, false, true, true},
    {"comb text", "/FT /Tx /Ff 16777216 /MaxLen 20 " + kValue, false, true},
    {"combo box", "/FT /Ch /Ff 131072 " + kOptions + " " + kValue, false, true, true},
    {"list box", "/FT /Ch " + kOptions + " " + kValue, false, true},
    {"list box, options on its widget", "/FT /Ch " + kValue, false, true, true, kOptions},
    // The library draws a list box from the options its widget holds.
    {"list box, options on the field above", "/FT /Ch " + kOptions + " " + kValue, false, false, true},
    {"check box", "/FT /Btn /V /Yes", true, false},
    {"radio button", "/FT /Btn /Ff 49152 /V /Yes", true, false, true},
    {"push button", "/FT /Btn /Ff 65536", false, true},
};

const std::string kDA = "/Helv 14 Tf 0 g";

// The form's entries as signed and as each update writes them.
struct FormChange {
  const char* name;
  std::string da = kDA;
  std::string helv = "8 0 R";  // the font /DR names Helv
  std::string extra;
  bool drawn_by_da = false;  // changes a look drawn from the /DA
  bool allowed = true;       // a key a signing update may write anew
};

const FormChange kSigned{"as signed"};
const FormChange kChanges[] = {
    {"the same values again"},
    {"/DA colour white", "/Helv 14 Tf 1 g", "8 0 R", "", true},
    {"/DA font ZapfDingbats", "/ZaDb 14 Tf 0 g", "8 0 R", "", true},
    {"/DA size 40", "/Helv 40 Tf 0 g", "8 0 R", "", true},
    {"/DR Helv replaced by Courier", kDA, "11 0 R"},
    // Not a key a signing update may change: a change wherever it draws.
    {"/Q 2", kDA, "8 0 R", " /Q 2", false, false},
    {"/NeedAppearances true", kDA, "8 0 R", " /NeedAppearances true"},
};

std::string form_dict(const FormChange& f, const std::string& fields) {
  return "<< /Fields [" + fields + "] /DA (" + f.da + ") /DR << /Font << /Helv " + f.helv +
         " /ZaDb 10 0 R >> >>" + f.extra + " >>";
}

const std::string kLook = "1 1 1 rg 0 0 260 40 re f 0 g BT /F1 14 Tf 4 14 Td (Pay 100 EUR to Alice) Tj ET";

// The page (3) with its widget (6) over a line of content, the widget's
// look (7), the fonts Helv (8), ZaDb (10) and Courier (11). Laid out
// split: the field (12) above the widget, the form an object (9); else the
// field is its widget and the form lies in the catalog.
Bytes form_file(const FieldKind& kind, bool with_ap, bool own_da) {
  const bool split = kind.split;
  std::string field = kind.entries + (own_da ? " /DA (" + kDA + ")" : "");
  std::string widget = "/Type /Annot /Subtype /Widget /Rect [20 100 280 140] /P 3 0 R /F 4 " + kind.widget_entries;
  widget += std::string(kind.name) == "push button" ? " /MK << /BG [0.8 0.8 0.8] /CA (Pay 100 EUR) >>"
                                                    : " /MK << /BG [1 1 1] >>";
  if (kind.states) widget += " /AS /Yes";
  if (with_ap) widget += kind.states ? " /AP << /N << /Yes 7 0 R /Off 7 0 R >> >>" : " /AP << /N 7 0 R >>";
  const std::string fields = split ? "12 0 R" : "6 0 R";
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R /AcroForm " + (split ? std::string("9 0 R") : form_dict(kSigned, fields)) +
          " >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Resources << /Font << /F1 5 0 R >> >> "
      "/Contents 4 0 R /Annots [6 0 R] >>",
      stream_object("BT /F1 10 Tf 20 170 Td (A signed form) Tj ET"),
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
      split ? "<< " + widget + " /Parent 12 0 R >>" : "<< " + widget + " /T (Payment) " + field + " >>",
      "<< /Type /XObject /Subtype /Form /BBox [0 0 260 40] /Resources << /Font << /F1 5 0 R >> >> /Length " +
          std::to_string(kLook.size()) + " >>\nstream\n" + kLook + "\nendstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
      split ? form_dict(kSigned, fields) : "",
      "<< /Type /Font /Subtype /Type1 /BaseFont /ZapfDingbats >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Courier /Encoding /WinAnsiEncoding >>",
      split ? "<< /T (Payment) " + field + " /Kids [6 0 R] >>" : "",
  };
  return testing::classic_file(objects);
}

// The update writing only the object that holds the form again, with
// `change`'s values and the fields the signed file lists.
Bytes form_rewritten(const Bytes& file, const FormChange& change) {
  return testing::append_update(file, [&](const pdf::ObjectStore& store, std::uint32_t) {
    const pdf::ObjectRef root = testing::ref_of(store.trailer.get("Root"));
    const pdf::PdfDict& catalog = *store.object_dict(root);
    const pdf::PdfValue* held = catalog.get("AcroForm");
    const pdf::PdfDict* form = store.resolve_dict(*held);
    auto parsed = pdf::parse_value(bytes_of(form_dict(change, "")));
    EXPECT_TRUE(parsed && parsed->as_dict());
    pdf::PdfDict new_form = *parsed->as_dict();
    new_form.set("Fields", *form->get("Fields"));
    for (const auto& [key, value] : *form)  // what signing added (SigFlags)
      if (!new_form.has(key)) new_form.set(key, value);
    if (held->as_ref()) return std::vector<pdf::AppendedObject>{{*held->as_ref(), pdf::PdfValue(new_form)}};
    pdf::PdfDict new_catalog = catalog;
    new_catalog.set("AcroForm", new_form);
    return std::vector<pdf::AppendedObject>{{root, pdf::PdfValue(new_catalog)}};
  });
}

class FormDefaults : public testing::SigningFixture {
 protected:
  // A certifying signature of level `p` whose CMS the app's own builder
  // makes (the app signs approvals only; it refuses a document certified
  // with P=1).
  static Bytes certified_by_app_cms(const Bytes& file, int p) {
    testing::Placeholder where;
    testing::NewSignature field;
    field.docmdp = p;
    Bytes out = testing::add_signature_field(file, field, where);
    const SignInputs in = pki_->inputs("rsa");
    return testing::sign_placeholder(std::move(out), where, [&](const Bytes& data) {
      const Bytes digest = digest_parts(DigestAlgorithm::Sha256, {ByteView(data)});
      const Bytes attributes = build_signed_attributes(digest, in.chain.front());
      auto signature = in.sign_digest(digest_parts(DigestAlgorithm::Sha256, {ByteView(attributes)}));
      EXPECT_TRUE(signature);
      return signature ? build_signed_data(attributes, *signature, in.chain, false) : Bytes{};
    });
  }

  static Bytes signed_as(const Bytes& plain, bool by_app, int certified) {
    if (by_app) return certified ? certified_by_app_cms(plain, certified) : signed_by_app(plain);
    testing::NewSignature field;
    if (certified) field.docmdp = certified;
    return signed_by_openssl(plain, field);
  }
};

// One certification level (none, or DocMDP P=1, 2, 3) a run: the levels
// run side by side.
class FormDefaultsTable : public FormDefaults, public ::testing::WithParamInterface<int> {};

TEST_P(FormDefaultsTable, AnUpdateIsAChangeExactlyWhereThePageIsDrawnOtherwise) {
  const VerifyInputs inputs = check_inputs();
  const int certified = GetParam();
  for (const FieldKind& kind : kKinds) {
    for (const bool with_ap : {false, true}) {
      for (const bool own_da : {false, true}) {
        const Bytes plain = form_file(kind, with_ap, own_da);
        for (const bool by_app : {true, false}) {
          const std::string base = std::string(kind.name) + (with_ap ? ", with /AP" : ", no /AP") +
                                   (own_da ? ", its own /DA" : ", no /DA of its own") +
                                   (certified ? ", certified P=" + std::to_string(certified) : "") +
                                   (by_app ? ", signed by the app" : ", signed by openssl");
          SCOPED_TRACE(base);
          const Bytes signed_file = signed_as(plain, by_app, certified);
          ASSERT_FALSE(signed_file.empty());
          const Shown then = shown(signed_file);
          ASSERT_TRUE(then.opened);
          ASSERT_FALSE(then.pixels.empty());
          for (const FormChange& change : kChanges) {
            SCOPED_TRACE(change.name);
            const Bytes updated = form_rewritten(signed_file, change);
            const Shown now = shown(updated);
            const bool drawn_otherwise = !(now == then);
            // The library's reading, pinned: only a look it builds reads
            // the form, and of the form only the /DA.
            EXPECT_EQ(drawn_otherwise, kind.reads_form_da && !with_ap && !own_da && change.drawn_by_da);
            testing::verified_as(base + ", " + change.name, updated, inputs,
                                 {drawn_otherwise || !change.allowed ? Expected{"changed", "other"}
                                                                     : Expected{"valid", "signatures_only"}});
          }
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Certification, FormDefaultsTable, ::testing::Values(0, 1, 2, 3),
                         [](const ::testing::TestParamInfo<int>& level) {
                           return level.param ? "P" + std::to_string(level.param) : std::string("NotCertified");
                         });

// Genuine signing updates over a form drawn from its defaults: a second
// signature by the app (which writes the form again with its fields and
// /SigFlags) after one by the app, after one by openssl, and after a
// certification with P=2 that allows it.
TEST_F(FormDefaults, ASecondSignatureOverAFieldDrawnFromTheFormIsNoChange) {
  const VerifyInputs inputs = check_inputs();
  for (const FieldKind& kind : {kKinds[0], kKinds[2]}) {  // a field as its widget, and above it
    for (const int first : {0, 1, 2}) {  // 0: by the app, 1: by openssl, 2: certified P=2 by openssl
      SCOPED_TRACE(std::string(kind.name) + ", first signature " + std::to_string(first));
      const Bytes plain = form_file(kind, false, false);
      const Bytes once = first == 0 ? signed_by_app(plain) : signed_as(plain, false, first == 2 ? 2 : 0);
      ASSERT_FALSE(once.empty());
      const Bytes twice = signed_by_app(once);
      ASSERT_FALSE(twice.empty());
      testing::verified_as(std::string("form defaults, second signature ") + std::to_string(first), twice, inputs,
                           {{"valid", "signatures_only"}, {"valid", "none"}});
    }
  }
}

// A free-text annotation without an appearance is drawn from the form's
// /DA too, unless it has its own: the form's /DA turned white is a change
// exactly where the page then draws otherwise.
TEST_F(FormDefaults, AFreeTextNoteDrawnFromTheFormsDAChangesWithIt) {
  const VerifyInputs inputs = check_inputs();
  for (const bool own_da : {false, true}) {
    SCOPED_TRACE(own_da ? "its own /DA" : "no /DA of its own");
    const Bytes plain = testing::classic_file({
        "<< /Type /Catalog /Pages 2 0 R /AcroForm " + form_dict(kSigned, "") + " >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Annots [4 0 R] >>",
        "<< /Type /Annot /Subtype /FreeText /Rect [20 100 280 140] /F 4 /Contents (Pay 100 EUR to Alice)" +
            (own_da ? " /DA (" + kDA + ")" : std::string()) + " >>",
        "",
        "",
        "",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
        "",
        "<< /Type /Font /Subtype /Type1 /BaseFont /ZapfDingbats >>",
    });
    const Bytes signed_file = signed_by_openssl(plain);
    const Bytes updated = form_rewritten(signed_file, kChanges[1]);
    const bool drawn_otherwise = !(shown(updated) == shown(signed_file));
    EXPECT_EQ(drawn_otherwise, !own_da);
    testing::verified_as(std::string("free text, ") + (own_da ? "own /DA" : "form /DA"), updated, inputs,
                         {drawn_otherwise ? Expected{"changed", "other"} : Expected{"valid", "signatures_only"}});
  }
}

}  // namespace
}  // namespace vl
