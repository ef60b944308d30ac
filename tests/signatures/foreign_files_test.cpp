// Signed files in the shapes other products write (a hybrid cross-reference
// table, a signer that puts its objects in object streams, a startxref a few
// bytes off, objects appended without a section, later edits of their own),
// each made here: checked by our verifier, judged by pdfsig where it judges
// (integrity and whether the signature covers the whole file) and by the
// rules of the change check where it does not; countersigned or refused by
// our signing.

#include <gtest/gtest.h>

#include "core/signatures/signatures.hpp"
#include "tests/sign/signing_pki.hpp"
#include "tests/signatures/library_drawing.hpp"
#include "tests/signatures/test_writer.hpp"
#include "tests/signatures/verdicts.hpp"

namespace vl {
namespace {

using testing::add_signature_field;
using testing::append_update;
using testing::bytes_of;
using testing::classic_file;
using testing::Expected;
using testing::NewSignature;
using testing::Placeholder;
using testing::SigningPki;

using testing::appended;
using testing::offset10;
using testing::text_of;

const std::string kContent = "BT /F1 12 Tf 20 350 Td (A signed form) Tj ET";
const std::string kPage =
    "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 400] /Resources << /Font << /F1 << /Type /Font /Subtype "
    "/Type1 /BaseFont /Helvetica >> >> /ProcSet [/PDF /Text] >> /Contents 4 0 R /Annots [5 0 R] >>";
const std::string kField = "<< /FT /Tx /T (Name) /Type /Annot /Subtype /Widget /Rect [20 300 200 320] /P 3 0 R /F 4 >>";

// As a third-party producer writes it: literal strings in the catalog and
// the document information.
Bytes third_party_file() {
  return classic_file({"<< /Type /Catalog /Pages 2 0 R /Lang (hu-HU) /AcroForm << /Fields [5 0 R] /DA (/Helv 0 Tf "
                       "0 g) >> >>",
                       "<< /Type /Pages /Kids [3 0 R] /Count 1 >>", kPage,
                       "<< /Length " + std::to_string(kContent.size()) + " >>\nstream\n" + kContent + "\nendstream",
                       kField, "<< /Producer (Elsewhere) /ModDate (D:20240101120000Z) >>"},
                      " /Info 6 0 R");
}

// A hybrid file: the catalog and the page stand in an object stream that
// only the XRefStm stream lists (the table lists them as free).
Bytes hybrid_file() {
  std::string out = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
  std::vector<std::size_t> at(8, 0);
  auto add = [&](std::size_t num, const std::string& body) {
    at[num] = out.size();
    out += std::to_string(num) + " 0 obj\n" + body + "\nendobj\n";
  };
  add(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  add(4, "<< /Length " + std::to_string(kContent.size()) + " >>\nstream\n" + kContent + "\nendstream");
  add(5, kField);
  const std::string catalog = "<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [5 0 R] >> >>";
  const std::string head = "1 0 3 " + std::to_string(catalog.size() + 1) + " ";
  const std::string members = head + catalog + " " + kPage;
  add(6, "<< /Type /ObjStm /N 2 /First " + std::to_string(head.size()) + " /Length " +
             std::to_string(members.size()) + " >>\nstream\n" + members + "\nendstream");
  // Objects 1 and 3 are members 0 and 1 of object stream 6.
  const std::string entries("\x02\x00\x00\x00\x06\x00\x00\x02\x00\x00\x00\x06\x00\x01", 14);
  add(7, "<< /Type /XRef /Size 8 /W [1 4 2] /Index [1 1 3 1] /Length 14 >>\nstream\n" + entries + "\nendstream");
  const std::size_t xref = out.size();
  out += "xref\n0 8\n0000000000 65535 f \n";
  for (std::size_t n = 1; n < 8; ++n) out += at[n] ? offset10(at[n]) + " 00000 n \n" : "0000000000 00001 f \n";
  out += "trailer\n<< /Size 8 /Root 1 0 R /XRefStm " + std::to_string(at[7]) + " >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return bytes_of(out);
}

void insert_in_last_trailer(Bytes& file, const std::string& entries) {
  const std::string text = text_of(file);
  const std::size_t at = text.find("<<", text.rfind("trailer")) + 2;
  file.insert(file.begin() + static_cast<std::ptrdiff_t>(at), entries.begin(), entries.end());
}

// Moves the last startxref by `by` bytes, or to `to`.
void move_startxref(Bytes& file, long by, std::optional<std::size_t> to = std::nullopt) {
  const std::string text = text_of(file);
  const std::size_t at = text.rfind("startxref\n") + 10;
  const std::size_t end = text.find('\n', at);
  const std::string moved = std::to_string(to ? *to : std::stoul(text.substr(at, end - at)) + by);
  file.erase(file.begin() + static_cast<std::ptrdiff_t>(at), file.begin() + static_cast<std::ptrdiff_t>(end));
  file.insert(file.begin() + static_cast<std::ptrdiff_t>(at), moved.begin(), moved.end());
}

// A signing update as a signer that writes object streams makes it: the
// catalog (under a new number, or its own) and the page in an object stream,
// the field and the signature dictionary at top level, a cross-reference
// stream.
Bytes object_stream_signature(Bytes file, Placeholder& where, bool new_catalog) {
  const std::uint32_t catalog_num = new_catalog ? 9 : 1;
  const pdf::ObjectStore before = testing::parsed(file);
  std::string out = "\n";
  std::vector<std::pair<std::uint32_t, std::size_t>> direct;
  auto add = [&](std::uint32_t num, const std::string& body) {
    direct.emplace_back(num, file.size() + out.size());
    out += std::to_string(num) + " 0 obj\n" + body + "\nendobj\n";
  };
  std::string sig = "<< /Type /Sig /Filter /Adobe.PPKLite /SubFilter /adbe.pkcs7.detached /ByteRange ";
  where.byte_range = file.size() + out.size() + std::string("6 0 obj\n").size() + sig.size();
  sig += std::string(testing::kRangePlaceholder) + " /Contents ";
  where.contents = file.size() + out.size() + std::string("6 0 obj\n").size() + sig.size();
  sig += "<" + std::string(16384, '0') + "> >>";
  add(6, sig);
  add(7, "<< /FT /Sig /T (Signature1) /Type /Annot /Subtype /Widget /Rect [20 20 120 60] /P 3 0 R /V 6 0 R /F 4 >>");
  const std::string catalog =
      "<< /Type /Catalog /Pages 2 0 R /Lang (hu-HU) /AcroForm << /Fields [5 0 R 7 0 R] /SigFlags 3 /DA (/Helv 0 Tf 0 "
      "g) >> >>";
  std::string page = kPage;
  page.replace(page.find("[5 0 R]"), 7, "[5 0 R 7 0 R]");
  const std::string head = std::to_string(catalog_num) + " 0 3 " + std::to_string(catalog.size() + 1) + " ";
  const std::string members = head + catalog + " " + page;
  add(8, "<< /Type /ObjStm /N 2 /First " + std::to_string(head.size()) + " /Length " +
             std::to_string(members.size()) + " >>\nstream\n" + members + "\nendstream");
  const std::size_t section = file.size() + out.size();
  direct.emplace_back(10, section);
  std::string entries;
  auto entry = [&](int type, std::size_t field2, int field3) {
    entries.push_back(static_cast<char>(type));
    for (int shift = 24; shift >= 0; shift -= 8) entries.push_back(static_cast<char>((field2 >> shift) & 0xFF));
    entries.push_back(static_cast<char>(field3 >> 8));
    entries.push_back(static_cast<char>(field3 & 0xFF));
  };
  if (!new_catalog) entry(2, 8, 0);  // 1: the catalog, member 0
  entry(2, 8, 1);                    // 3: the page, member 1
  for (const auto& [num, offset] : direct)
    if (num < 9) entry(1, offset, 0);  // 6, 7, 8
  if (new_catalog) entry(2, 8, 0);     // 9: the catalog, member 0
  entry(1, section, 0);                // 10: this stream
  out += "10 0 obj\n<< /Type /XRef /Size 11 /Root " + std::to_string(catalog_num) + " 0 R /Prev " +
         std::to_string(before.startxref) + " /W [1 4 2] /Index " +
         (new_catalog ? "[3 1 6 5]" : "[1 1 3 1 6 3 10 1]") + " /Length " + std::to_string(entries.size()) +
         " >>\nstream\n" + entries + "\nendstream\nendobj\nstartxref\n" + std::to_string(section) + "\n%%EOF\n";
  return appended(std::move(file), out);
}

class ForeignFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new SigningPki(); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  // A signature made by `openssl cms` into a field our test writer adds;
  // `before_signing` may change the update's bytes first.
  static Bytes signed_elsewhere(Bytes file, NewSignature field = {},
                                const std::function<void(Bytes&)>& before_signing = {}) {
    Placeholder where;
    file = add_signature_field(std::move(file), field, where);
    if (before_signing) before_signing(file);
    return testing::sign_placeholder(std::move(file), where, testing::openssl_cms(pki_->dir, "good", "root.pem"));
  }
  static Bytes countersigned(const Bytes& file) {
    auto out = sign_pdf(file, kBox, {}, pki_->inputs("rsa"));
    EXPECT_TRUE(out) << out.error().detail;
    return out ? out->bytes : Bytes{};
  }

  static VerifyInputs inputs() {
    VerifyInputs in{pki_->trust(), pki_->inputs("good").now, {}, {}};
    in.drawn_alike = testing::drawn_by_library();
    return in;
  }

  static SigningPki* pki_;
  static constexpr SignPlacement kBox{{150, 300, 280, 360}, 0, 0, 1};
};
SigningPki* ForeignFiles::pki_ = nullptr;

enum { kWhole, kPart, kNone };

TEST_F(ForeignFiles, ShapesJudgedByPdfsigAndTheChangeRules) {
  const Bytes third_party = signed_elsewhere(third_party_file());
  NewSignature certifying;
  certifying.docmdp = 1;
  // The signing revision's trailer still names the first revision's XRefStm.
  auto keep_xrefstm = [](Bytes& file) {
    const std::string text = text_of(file);
    const std::size_t xrefstm = text.find("/XRefStm ");
    insert_in_last_trailer(file, " /XRefStm " + text.substr(xrefstm + 9, text.find(' ', xrefstm + 9) - xrefstm - 9));
  };
  const Bytes hybrid_certified = signed_elsewhere(hybrid_file(), certifying, keep_xrefstm);
  const Bytes hybrid_approved = signed_elsewhere(hybrid_file(), {}, keep_xrefstm);
  auto objstm_signed = [](bool new_catalog, bool lose_startxref) {
    Placeholder where;
    Bytes file = object_stream_signature(testing::form_pdf(), where, new_catalog);
    if (lose_startxref) move_startxref(file, 0, 99999999);
    return testing::sign_placeholder(std::move(file), where, testing::openssl_cms(pki_->dir, "good", "root.pem"));
  };
  const Bytes objstm_signer = objstm_signed(true, false);
  const Bytes objstm_signer_lost_startxref = objstm_signed(false, true);
  const Bytes objstm_new_catalog_lost_startxref = objstm_signed(true, true);
  NewSignature second;
  second.field = "Signature2";
  const Bytes startxref_off =
      signed_elsewhere(third_party, second, [](Bytes& file) { move_startxref(file, 10); });

  // Our signing update copies the catalog and writes its strings in hex.
  const Bytes countersigned_third_party = countersigned(third_party);
  const Bytes countersigned_hybrid = countersigned(hybrid_approved);
  const Bytes countersigned_objstm = countersigned(objstm_signer);

  const Bytes commented = appended(third_party, "%comment\n");
  const std::string manipulated = "BT /F1 24 Tf 20 200 Td (Manipulated now Page!) Tj ET";
  const Bytes objects_appended =
      appended(third_party, "4 0 obj\n<< /Length " + std::to_string(manipulated.size()) + " >>\nstream\n" +
                                manipulated + "\nendstream\nendobj\n");
  // The same objects with a section of their own that does not read: the
  // signed revision's section, a few hundred bytes before, is no stand-in.
  Bytes appended_broken_section = objects_appended;
  {
    const std::string section = "xref\n0 1\n00000000x\ntrailer\n<< /Size 9 /Root 1 0 R >>\nstartxref\n" +
                                std::to_string(appended_broken_section.size()) + "\n%%EOF\n";
    appended_broken_section = appended(std::move(appended_broken_section), section);
  }
  // A complete update whose table entry misses its object by three bytes.
  Bytes mended = append_update(third_party, [](const pdf::ObjectStore&, std::uint32_t next) {
    return std::vector<pdf::AppendedObject>{{{next, 0}, pdf::PdfValue::string("unused")}};
  });
  {
    const std::string text = text_of(mended);
    const std::size_t line = text.find('\n', text.find('\n', text.rfind("\nxref\n") + 1) + 1) + 1;
    const std::string wrong = offset10(std::stoul(text.substr(line, 10)) + 3);
    std::copy(wrong.begin(), wrong.end(), mended.begin() + static_cast<std::ptrdiff_t>(line));
  }

  // Later edits of other products.
  const Bytes info_dated = append_update(third_party, [](const pdf::ObjectStore& store, std::uint32_t) {
    pdf::PdfDict info = *store.object_dict({6, 0});
    info.set("ModDate", pdf::PdfValue::string("D:20250101120000Z"));
    return std::vector<pdf::AppendedObject>{{{6, 0}, pdf::PdfValue(info)}};
  });
  const Bytes form_defaults = append_update(third_party, [](const pdf::ObjectStore& store, std::uint32_t) {
    pdf::PdfDict catalog = *store.object_dict({1, 0});
    pdf::PdfDict form = *catalog.get_dict("AcroForm");
    form.set("DA", pdf::PdfValue::string("/Helv 10 Tf 0 g"));
    form.set("DR", *pdf::parse_value(pdf::as_bytes("<< /Font << /Helv << /Type /Font /Subtype /Type1 /BaseFont "
                                                   "/Helvetica >> >> >>")));
    catalog.set("AcroForm", form);
    return std::vector<pdf::AppendedObject>{{{1, 0}, pdf::PdfValue(catalog)}};
  });
  const Bytes dss_added = testing::add_dss_answer(third_party, bytes_of("not an OCSP answer"));
  // The page written again by another writer: entries in another order,
  // the strings of the catalog in hex; and the same with a number spelled
  // as a real, which the page library holds as another kind of number.
  auto page_written_again = [&](const std::string& width) {
    return append_update(third_party, [&](const pdf::ObjectStore& store, std::uint32_t) {
      Bytes annots;
      pdf::write_object(*store.object_dict({3, 0})->get("Annots"), annots);
      const std::string page = "<< /Annots " + text_of(annots) +
                               " /Contents 4 0 R /Resources << /ProcSet [/PDF /Text] /Font << /F1 << /BaseFont "
                               "/Helvetica /Subtype /Type1 /Type /Font >> >> >> /MediaBox [0 0 " + width +
                               " 400] /Parent 2 0 R /Type /Page >>";
      return std::vector<pdf::AppendedObject>{{{3, 0}, pdf::RawBody{bytes_of(page), 0}}};
    });
  };
  const Bytes page_respelled = page_written_again("300");
  const Bytes page_real_width = page_written_again("300.0");

  struct Case {
    const char* name;
    const Bytes* file;
    // Ours, per signature in report order.
    std::vector<Expected> ours;
    // pdfsig: every signature "valid", and the last one covering the whole
    // file (kWhole) or not (kPart); or no signature found (kNone).
    int pdfsig;
  } cases[] = {
      {"hybrid, certifying revision naming the first XRefStm", &hybrid_certified, {{"valid", "none"}}, kWhole},
      {"third-party signature countersigned by us", &countersigned_third_party,
       {{"valid", "signatures_only"}, {"valid", "none"}}, kWhole},
      {"hybrid, countersigned by us", &countersigned_hybrid, {{"valid", "signatures_only"}, {"valid", "none"}}, kWhole},
      {"signer writing object streams", &objstm_signer, {{"valid", "none"}}, kWhole},
      // Its catalog has literal strings; ours writes them in hex.
      {"signer writing object streams, countersigned by us", &countersigned_objstm,
       {{"valid", "signatures_only"}, {"valid", "none"}}, kWhole},
      // Rebuilt by scanning: the newest catalog and page (from the update's
      // object stream) carry the signature field. pdfsig's rebuild keeps the
      // first revision's objects and finds none; the viewer's engine reads
      // the newest catalog, as we do (below).
      {"signer writing object streams, startxref lost", &objstm_signer_lost_startxref, {{"valid", "none"}}, kNone},
      // The last trailer names a new catalog.
      {"the same with a new catalog number", &objstm_new_catalog_lost_startxref, {{"valid", "none"}}, kNone},
      {"startxref ten bytes off", &startxref_off, {{"valid", "signatures_only"}, {"valid", "none"}}, kWhole},
      {"objects appended without a section", &objects_appended, {{"changed", "other"}}, kPart},
      {"objects appended with a section that does not read", &appended_broken_section, {{"changed", "other"}}, kPart},
      // A comment after the last revision is no white space: the signature
      // does not cover the whole file, and the comment changes nothing.
      {"comment after the last revision", &commented, {{"valid", "signatures_only"}}, kPart},
      {"later section mended", &mended, {{"changed", "other"}}, kPart},
      // Not among the changes a signed revision allows: the information
      // dictionary was rewritten in place.
      {"Info /ModDate rewritten", &info_dated, {{"changed", "other"}}, kPart},
      {"form /DA and /DR changed", &form_defaults, {{"valid", "signatures_only"}}, kPart},
      {"security store added", &dss_added, {{"valid", "signatures_only"}}, kPart},
      {"page written again, spelled otherwise", &page_respelled, {{"valid", "signatures_only"}}, kPart},
      {"page written again, a width of 300 as 300.0", &page_real_width, {{"changed", "other"}}, kPart},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_seed(c.name, *c.file);
    auto reports = verify_signatures(*c.file, inputs());
    ASSERT_TRUE(reports) << reports.error();
    EXPECT_EQ(reports->size(), c.ours.size());
    for (std::size_t i = 0; i < c.ours.size() && i < reports->size(); ++i) {
      EXPECT_EQ(reports->at(i).verdict, c.ours[i].verdict) << i;
      EXPECT_EQ(reports->at(i).changes, c.ours[i].changes) << i;
      EXPECT_TRUE(reports->at(i).digest_ok && reports->at(i).signature_ok) << i;
    }
    const testing::PdfsigVerdict sig = testing::pdfsig_verdict(pki_->dir, pki_->nssdir(), *c.file);
    if (c.pdfsig == kNone) {
      EXPECT_NE(sig.text.find("does not contain any signatures"), std::string::npos) << sig.text;
      continue;
    }
    EXPECT_EQ(sig.valid, c.ours.size()) << sig.text;
    // Its verdict on the last signature it lists.
    ASSERT_TRUE(sig.listed) << sig.text;
    EXPECT_EQ(sig.last_whole, c.pdfsig == kWhole) << sig.text;
  }
  // The shapes meant to be sound are, for qpdf too.
  for (const Bytes* sound : {&hybrid_certified, &countersigned_hybrid, &objstm_signer, &countersigned_objstm,
                             &countersigned_third_party}) {
    pki_->dir.write("sound.pdf", *sound);
    EXPECT_EQ(pki_->dir.status("qpdf --check sound.pdf > qpdf.txt 2>&1"), 0) << text_of(pki_->dir.read("qpdf.txt"));
    EXPECT_EQ(text_of(pki_->dir.read("qpdf.txt")).find("WARNING"), std::string::npos);
  }
  pki_->dir.write("shape.pdf", objstm_signer_lost_startxref);
  pki_->dir.status("mutool show shape.pdf Root/AcroForm/Fields > fields.txt 2>&1");
  EXPECT_NE(text_of(pki_->dir.read("fields.txt")).find("[ 5 0 R 7 0 R ]"), std::string::npos);

  // Signing refuses the certified document it now reads as such, instead of
  // rewriting the first revision's catalog and page without the certifying
  // signature.
  auto refused = sign_pdf(hybrid_certified, kBox, {}, pki_->inputs("rsa"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::not_allowed);
  EXPECT_EQ(refused.error().detail, "the document is certified and allows no changes");
}

}  // namespace
}  // namespace vl
