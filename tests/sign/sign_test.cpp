// The parts of a signature that need no signer: text forms, the field and
// form entries (judged by qpdf), and the appearance (judged by pdftotext and
// the font metric files).
#include <cmath>
#include <fstream>
#include <map>
#include <regex>

#include <gtest/gtest.h>

#include "core/sign/sign.hpp"
#include "tests/pdf/helpers.hpp"

namespace vl {
namespace {

using namespace pdf;
using pdf::test::TempDir;

// Copies every byte, NUL and high bytes included, so that streams and whole files can be compared
// and printed as strings.
std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Returns the keys in the order the dictionary iterates them. Tests compare the whole vector, so
// an extra, missing or moved key fails, not just an absent one.
std::vector<std::string> keys_of(const PdfDict& dict) {
  std::vector<std::string> out;
  for (const auto& [key, value] : dict) out.push_back(key);
  return out;
}

// The first number is already local time in seconds, and the offset in minutes is only printed:
// 1781372538 shows 17:42:18 with both -330 and 60. An offset of -330 splits into 5 hours and 30
// minutes behind one sign. The value -1 checks that a time before 1970 falls back to the previous
// day instead of rounding towards zero.
TEST(SignTexts, Dates) {
  struct Case {
    std::int64_t local;
    std::int32_t offset;
    std::string pdf, appearance;
  } cases[] = {
      {0, 0, "D:19700101000000+00'00'", "1970.01.01 00:00:00 +00'00'"},
      {-1, 0, "D:19691231235959+00'00'", "1969.12.31 23:59:59 +00'00'"},
      {1781372538, -330, "D:20260613174218-05'30'", "2026.06.13 17:42:18 -05'30'"},
      {1781372538, 60, "D:20260613174218+01'00'", "2026.06.13 17:42:18 +01'00'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pdf_date(c.local, c.offset), c.pdf);
    EXPECT_EQ(appearance_date(c.local, c.offset), c.appearance);
  }
}

// Plain ASCII stays as it is, while a tab or a character beyond ASCII turns the whole string into
// UTF-16BE behind the mark FE FF. Expected values carry an explicit length because they contain
// NUL bytes: "a\tb" is 2 bytes of mark plus 3 times 2, so 8. U+1F600 needs the surrogate pair D83D
// DE00. The literal form escapes parentheses and backslashes but passes a line feed through raw.
TEST(SignTexts, Strings) {
  EXPECT_EQ(*pdf_text_string("John Doe").as_string(), (PdfString{"John Doe", true}));
  EXPECT_EQ(pdf_text_string("a\tb").as_string()->bytes, std::string("\xFE\xFF\0a\0\t\0b", 8));
  EXPECT_EQ(pdf_text_string("é").as_string()->bytes, std::string("\xFE\xFF\x00\xE9", 4));
  EXPECT_EQ(pdf_text_string("\xF0\x9F\x98\x80").as_string()->bytes, std::string("\xFE\xFF\xD8\x3D\xDE\x00", 6));
  EXPECT_EQ(pdf_literal_string("a(b)c\\d"), "(a\\(b\\)c\\\\d)");
  EXPECT_EQ(pdf_literal_string("a\nb"), "(a\nb)");
}

// The dash and the euro sign map to the single bytes 0x96 and 0x80. What has no WinAnsi byte
// becomes one question mark per character, not per UTF-8 byte, and so does a tab: two Cyrillic
// letters and a tab give exactly three.
TEST(SignTexts, WinAnsi) {
  EXPECT_EQ(win_ansi_text("Ab é–€"), "Ab \xE9\x96\x80");
  EXPECT_EQ(win_ansi_text("Жж\t"), "???");
}

// Every width of the table against the metric files it was taken from.
TEST(SignAppearance, WidthsMatchTheFontMetrics) {
  // Glyph names for the bytes 32 to 126, so the name of a byte sits at index byte - 32. The lookup
  // goes by name because the codes in the metric files follow Adobe's standard encoding, where 39
  // and 96 are curly quotes and not quotesingle and grave.
  const std::string names[95] = {
      "space", "exclam", "quotedbl", "numbersign", "dollar", "percent", "ampersand", "quotesingle", "parenleft",
      "parenright", "asterisk", "plus", "comma", "hyphen", "period", "slash", "zero", "one", "two", "three", "four",
      "five", "six", "seven", "eight", "nine", "colon", "semicolon", "less", "equal", "greater", "question", "at",
      "A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "L", "M", "N", "O", "P", "Q", "R", "S", "T", "U", "V",
      "W", "X", "Y", "Z", "bracketleft", "backslash", "bracketright", "asciicircum", "underscore", "grave", "a",
      "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m", "n", "o", "p", "q", "r", "s", "t", "u", "v", "w",
      "x", "y", "z", "braceleft", "bar", "braceright", "asciitilde"};
  for (bool bold : {false, true}) {
    const std::string file = std::string("/usr/share/fonts/type1/urw-base35/NimbusSans-") +
                             (bold ? "Bold" : "Regular") + ".afm";
    std::ifstream in(file);
    ASSERT_TRUE(in) << file << " (package fonts-urw-base35)";
    std::map<std::string, int> widths;
    std::string line;
    // Matches metric lines such as "C 32 ; WX 278 ; N space ;" and captures the width and the
    // name. The optional minus sign admits glyphs without a code, which are listed as C -1.
    const std::regex metric("^C -?[0-9]+ ; WX ([0-9]+) ; N ([A-Za-z]+) ;");
    std::smatch m;
    while (std::getline(in, line)) {
      if (std::regex_search(line, m, metric)) widths[m[2]] = std::stoi(m[1]);
    }
    // A glyph missing from the metric file makes at() throw, which fails the test instead of
    // comparing with a default of 0.
    for (int byte = 32; byte <= 126; ++byte)
      EXPECT_EQ(helvetica_width(static_cast<std::uint8_t>(byte), bold), widths.at(names[byte - 32])) << byte << bold;
    // Byte 200 lies outside the checked range and stands for those that get one fixed width per
    // font: 556 for regular, 611 for bold.
    EXPECT_EQ(helvetica_width(200, bold), bold ? 611 : 556);
  }
}

// One line of text as the content stream draws it: font resource, font size, the origin from the
// text matrix, and the string with its escapes still in place.
struct Shown {
  std::string font;
  double size, x, y;
  std::string text;
};

// Collects the drawn lines in stream order. An operator sequence that does not fit the pattern is
// passed over silently, so callers check the number of lines before they index into the result.
std::vector<Shown> shown_lines(const PdfStream& stream) {
  std::vector<Shown> out;
  // Expects an unscaled, upright text matrix (1 0 0 1) and a y that may be negative. The greedy
  // group for the string can run over escaped parentheses but not over a line end, so each match
  // stays within its own line of the stream.
  const std::regex op(R"(/(F[12]) ([0-9.]+) Tf 1 0 0 1 ([0-9.]+) (-?[0-9.]+) Tm \((.*)\) Tj)");
  const std::string content = text_of(stream.data);
  for (auto it = std::sregex_iterator(content.begin(), content.end(), op); it != std::sregex_iterator(); ++it)
    out.push_back({(*it)[1], std::stod((*it)[2]), std::stod((*it)[3]), std::stod((*it)[4]), (*it)[5]});
  return out;
}

TEST(SignAppearance, Layout) {
  // The rectangle is 200 wide and 50 high. The appearance is drawn in its own coordinates from 0
  // 0, so the 100 100 corner must not show up in the stream or in /BBox.
  SignPlacement box{{100, 100, 300, 150}, 0, 0, 1};
  const PdfStream plain = build_appearance("Ann", "2026.06.13 17:42:18 +01'00'", {}, box);
  const std::string content = text_of(plain.data);
  // The frame is inset by half its line width, 0.3, so that the whole stroke stays inside the box;
  // that leaves 200 - 0.6 = 199.4 by 50 - 0.6 = 49.4.
  EXPECT_TRUE(content.starts_with("q 1 1 1 rg 0 0 200 50 re f Q\nq 0.2 0.35 0.6 RG 0.6 w 0.3 0.3 199.4 49.4 re S Q\n"
                                  "BT 0.1 0.15 0.3 rg\n"))
      << content;
  EXPECT_TRUE(content.ends_with("ET\n"));
  auto lines = shown_lines(plain);
  ASSERT_EQ(lines.size(), 3u);
  // The body size that fills the height: a margin of 3 at top and bottom leaves 44, the name
  // counts as 1.35 lines and the two others as 1 each, and every line takes 1.2 times its size.
  // That gives 44 / 4.02, about 10.95, and about 14.78 for the name.
  const double s = 44 / (1.2 * 3.35);
  EXPECT_EQ(lines[0].font, "F2");
  EXPECT_NEAR(lines[0].size, 1.35 * s, 1e-4);
  EXPECT_NEAR(lines[1].size, s, 1e-4);
  EXPECT_EQ(lines[0].x, 3);
  // A baseline lies one font size below the top of its line, so the name sits at 50 - 3 - 14.78,
  // about 32.2. The next line starts 1.2 * 14.78 lower than the first and has its baseline near
  // 18.3.
  EXPECT_NEAR(lines[0].y, 50 - 3 - 1.35 * s, 1e-4);
  EXPECT_NEAR(lines[1].y, 50 - 3 - 1.2 * 1.35 * s - s, 1e-4);
  EXPECT_EQ(lines[1].text, "Digitally signed");
  EXPECT_EQ(lines[2].text, "Date: 2026.06.13 17:42:18 +01'00'");
  // Without rotation no /Matrix is written at all; the turned cases below do carry one.
  EXPECT_FALSE(plain.dict.has("Matrix"));
  EXPECT_EQ(plain.dict.get_int("Length"), static_cast<std::int64_t>(plain.data.size()));
  EXPECT_EQ(keys_of(plain.dict), (std::vector<std::string>{"Type", "Subtype", "BBox", "Resources", "Length"}));
  const PdfDict* fonts = plain.dict.get_dict("Resources")->get_dict("Font");
  EXPECT_EQ(keys_of(*fonts), (std::vector<std::string>{"F1", "F2"}));
  EXPECT_EQ(keys_of(*fonts->get_dict("F2")), (std::vector<std::string>{"Type", "Subtype", "BaseFont", "Encoding"}));
  EXPECT_EQ(*fonts->get_dict("F1")->get_name("BaseFont"), "Helvetica");
  EXPECT_EQ(*fonts->get_dict("F2")->get_name("BaseFont"), "Helvetica-Bold");
  EXPECT_EQ(*fonts->get_dict("F2")->get_name("Encoding"), "WinAnsiEncoding");
  Bytes bbox;
  write_object(*plain.dict.get("BBox"), bbox);
  EXPECT_EQ(text_of(bbox), "[0 0 200 50]");

  // Reason and location make every line smaller; blanks add nothing.
  SignOptions both{"Approved", "Oslo", std::nullopt, false, 0};
  // Two more lines raise the sum from 3.35 to 5.35, so the body size drops to 44 / 6.42, about
  // 6.85. A reason of blanks only, tested next, must leave the count at three.
  auto more = shown_lines(build_appearance("Ann", "d", both, box));
  ASSERT_EQ(more.size(), 5u);
  EXPECT_NEAR(more[1].size, 44 / (1.2 * 5.35), 1e-4);
  EXPECT_EQ(more[3].text, "Reason: Approved");
  EXPECT_EQ(more[4].text, "Location: Oslo");
  SignOptions blank{"   ", "", std::nullopt, false, 0};
  EXPECT_EQ(shown_lines(build_appearance("Ann", "d", blank, box)).size(), 3u);

  // A long name shrinks the text to fit the width, down to 0.5 at most.
  auto wide = shown_lines(build_appearance(std::string(40, 'W'), "d", {}, box));
  // Here the width decides. A bold W is 0.944 of the font size, so 40 of them fit the 194 between
  // the margins at about 5.14. The body keeps its ratio of 1 to 1.35 to the name and ends near
  // 3.81.
  EXPECT_NEAR(wide[0].size, 194 / (40 * 0.944), 1e-3);
  EXPECT_NEAR(wide[1].size, 194 / (40 * 0.944 * 1.35), 1e-3);
  auto huge = shown_lines(build_appearance(std::string(2000, 'W'), "d", {}, box));
  // By width alone 2000 letters would put the body near 0.076; the lower limit holds it at exactly
  // 0.5.
  EXPECT_EQ(huge[1].size, 0.5);

  // Characters outside WinAnsi, and octal escapes.
  auto names = shown_lines(build_appearance("Жé–(x)", "d", {}, box));
  // The string passes through WinAnsi first and is escaped afterwards. Bytes above ASCII are
  // written in octal: 0xE9 is 351 and 0x96 is 226.
  EXPECT_EQ(names[0].text, "?\\351\\226\\(x\\)");

  // Margins: 1 at the least, 6 at the most.
  EXPECT_EQ(shown_lines(build_appearance("A", "d", {}, {{0, 0, 10, 100}, 0, 0, 1}))[0].x, 1);
  EXPECT_EQ(shown_lines(build_appearance("A", "d", {}, {{0, 0, 150, 300}, 0, 0, 1}))[0].x, 6);

  // The box is 50 by 200 throughout. A quarter turn swaps the sides of /BBox, and the matrix must
  // bring the result back onto the box: for 90 a point (x, y) goes to (50 - y, x), so (200, 50)
  // lands on (0, 200). An angle that is no quarter turn, such as 45, keeps the sides and gets the
  // identity matrix.
  struct Turn {
    std::uint32_t rotation;
    std::string bbox, matrix;
  } turns[] = {
      {90, "[0 0 200 50]", "[0 1 -1 0 50 0]"},
      {180, "[0 0 50 200]", "[-1 0 0 -1 50 200]"},
      {270, "[0 0 200 50]", "[0 -1 1 0 0 200]"},
      {45, "[0 0 50 200]", "[1 0 0 1 0 0]"},
  };
  for (const Turn& t : turns) {
    const PdfStream turned = build_appearance("Ann", "d", {}, {{0, 0, 50, 200}, 0, t.rotation, 1});
    Bytes bbox, matrix;
    write_object(*turned.dict.get("BBox"), bbox);
    write_object(*turned.dict.get("Matrix"), matrix);
    EXPECT_EQ(text_of(bbox), t.bbox) << t.rotation;
    EXPECT_EQ(text_of(matrix), t.matrix) << t.rotation;
  }
}

// ---- field and form, on small files made by our own writer ----

struct Doc {
  // The store holds the document's objects, and the three references name its fixed parts, so a
  // test can change the catalog or the page before the file is written.
  ObjectStore store;
  ObjectRef catalog{1, 0}, pages{2, 0}, page{3, 0};
};

// Builds the smallest document used here: a catalog, a page tree and one empty page of 400 by 400.
// There is no form and no /Annots, so whatever a test finds of these later comes from its own
// additions or from the signature.
Doc base_document() {
  Doc d;
  PdfDict catalog;
  catalog.set("Type", PdfValue::name("Catalog"));
  catalog.set("Pages", d.pages);
  PdfDict pages;
  pages.set("Type", PdfValue::name("Pages"));
  pages.set("Kids", PdfArray{d.page});
  pages.set("Count", PdfValue::integer(1));
  PdfDict page;
  page.set("Type", PdfValue::name("Page"));
  page.set("Parent", d.pages);
  page.set("MediaBox", PdfArray{PdfValue::integer(0), PdfValue::integer(0), PdfValue::integer(400),
                                PdfValue::integer(400)});
  d.store.set(d.catalog, catalog);
  d.store.set(d.pages, pages);
  d.store.set(d.page, page);
  d.store.trailer.set("Root", d.catalog);
  return d;
}

// A bare signature field without widget or value; name picking needs no more than its /T.
PdfDict field_named(std::string name) {
  PdfDict f;
  f.set("FT", PdfValue::name("Sig"));
  f.set("T", PdfValue::string(std::move(name)));
  return f;
}

// What add_field leaves for the checks: the signed bytes, the same bytes parsed again, the field
// name, the first new object number n, the table size returned for the form, and the older objects
// that were written anew.
struct Signed {
  Bytes file;
  ObjectStore store;
  std::string name;
  std::uint32_t n = 0, size = 0;
  std::vector<ObjectRef> rewritten;
};

// Adds a signature field the way signing does, with a stand-in signature
// dictionary, and reads the result back.
Signed add_field(const ObjectStore& source) {
  Signed out;
  // The store is written and parsed again before anything is added, because the update needs what
  // only a parsed file has, such as the position and form of its cross-reference table.
  auto written = write_document(source);
  EXPECT_TRUE(written);
  out.file = *written;
  auto doc = parse_document(out.file);
  EXPECT_TRUE(doc);
  // All new numbers count from n: the signature dictionary is n, the field with its widget n + 1,
  // the appearance n + 2, and a newly made form n + 3.
  out.n = next_object_number(*doc);
  std::vector<AppendedObject> appended;
  const SignPlacement box{{50, 60, 250, 110}, 0, 0, 1};
  auto name = create_signature_field(*doc, doc->page_list().at(0), box, out.n, appended);
  EXPECT_TRUE(name);
  out.name = name.value_or("");
  // Runs after the field was created, on the same list of appended objects. The field is known to
  // the form only by its number, which follows from n.
  auto size = add_form_to_catalog(*doc, out.n, appended);
  EXPECT_TRUE(size);
  out.size = size.value_or(0);
  PdfDict sig;
  sig.set("Type", PdfValue::name("Sig"));
  appended.push_back({{out.n, 0}, PdfValue(sig)});
  // The widget's /AP already points to n + 2, so the appearance has to be stored under exactly
  // that number.
  appended.push_back({{out.n + 2, 0}, PdfValue(build_appearance("Ann Example", "2026.06.13 17:42:18 +01'00'", {}, box))});
  // Numbers below n belonged to the file before, so these are replacements and not new objects.
  // They must be picked out here because the list is moved into the writer below.
  for (const AppendedObject& a : appended) {
    if (a.ref.num < out.n) out.rewritten.push_back(a.ref);
  }
  // Sorted so that the tests can compare with a fixed list whatever order the objects were
  // appended in.
  std::sort(out.rewritten.begin(), out.rewritten.end());
  const std::size_t before = out.file.size();
  EXPECT_TRUE(write_incremental_update(out.file, *doc, std::move(appended), doc->xref_form == XrefForm::stream, out.size));
  EXPECT_EQ(Bytes(out.file.begin(), out.file.begin() + before), *written);  // the original stays a prefix
  auto reread = parse_document(out.file);
  EXPECT_TRUE(reread);
  if (reread) out.store = std::move(*reread);
  return out;
}

// Lets qpdf judge the file: the exit status must be 0 and the output must not contain a warning
// either, and the output is shown when one of the two fails.
void expect_qpdf_clean(const Bytes& file) {
  TempDir dir;
  pdf::test::write_file(dir / "signed.pdf", file);
  auto check = pdf::test::run("qpdf --check " + pdf::test::quote(dir / "signed.pdf"));
  EXPECT_EQ(check.status, 0) << check.output;
  EXPECT_EQ(check.output.find("WARNING"), std::string::npos) << check.output;
}

TEST(SignField, FirstSignatureMakesTheForm) {
  Doc d = base_document();
  Signed s = add_field(d.store);
  expect_qpdf_clean(s.file);
  EXPECT_EQ(s.name, "Signature1");
  // Four new objects, n to n + 3, so the table ends at n + 4. The catalog is rewritten to name the
  // form and the page to list the widget, and nothing else changes.
  EXPECT_EQ(s.size, s.n + 4);
  EXPECT_EQ(s.rewritten, (std::vector<ObjectRef>{d.catalog, d.page}));
  const PdfDict* form = s.store.object_dict({s.n + 3, 0});
  ASSERT_TRUE(form);
  EXPECT_EQ(keys_of(*form), (std::vector<std::string>{"Fields", "SigFlags"}));
  EXPECT_EQ(*form->get_array("Fields"), (PdfArray{ObjectRef{s.n + 1, 0}}));
  // SigFlags 3 is bit 1, signatures exist, plus bit 2, the file may only be appended to.
  EXPECT_EQ(form->get_int("SigFlags"), 3);
  EXPECT_EQ(*s.store.catalog()->get("AcroForm"), PdfValue(ObjectRef{s.n + 3, 0}));

  const PdfDict* widget = s.store.object_dict({s.n + 1, 0});
  ASSERT_TRUE(widget);
  EXPECT_EQ(keys_of(*widget), (std::vector<std::string>{"Type", "Subtype", "FT", "T", "V", "F", "P", "Rect", "AP"}));
  // Field and widget are one merged dictionary. The expected one is built by hand in the same key
  // order, and both are written out, so the comparison covers values, order and spelling. The
  // flags 132 are 4 for print and 128 for locked.
  PdfDict expected;
  expected.set("Type", PdfValue::name("Annot"));
  expected.set("Subtype", PdfValue::name("Widget"));
  expected.set("FT", PdfValue::name("Sig"));
  expected.set("T", PdfValue::string("Signature1", true));
  expected.set("V", ObjectRef{s.n, 0});
  expected.set("F", PdfValue::integer(132));
  expected.set("P", d.page);
  expected.set("Rect", PdfArray{PdfValue::integer(50), PdfValue::integer(60), PdfValue::integer(250), PdfValue::integer(110)});
  PdfDict ap;
  ap.set("N", ObjectRef{s.n + 2, 0});
  expected.set("AP", ap);
  Bytes widget_text, expected_text;
  write_object(PdfValue(*widget), widget_text);
  write_object(PdfValue(expected), expected_text);
  EXPECT_EQ(text_of(widget_text), text_of(expected_text));
  const PdfArray* annots = s.store.object_dict(d.page)->get_array("Annots");
  ASSERT_TRUE(annots);
  EXPECT_EQ(*annots, (PdfArray{ObjectRef{s.n + 1, 0}}));

  // The appearance shows its lines inside the box.
  TempDir dir;
  pdf::test::write_file(dir / "signed.pdf", s.file);
  // pdftotext measures from the top left corner, PDF from the bottom left. The box reaches up to
  // 110 on a page 400 high, so the cut starts at 400 - 110 = 290 and takes the box's 200 by 50.
  auto text = pdf::test::run("pdftotext -layout -x 50 -y 290 -W 200 -H 50 " + pdf::test::quote(dir / "signed.pdf") + " -");
  EXPECT_NE(text.output.find("Ann Example"), std::string::npos) << text.output;
  EXPECT_NE(text.output.find("Digitally signed"), std::string::npos) << text.output;
  EXPECT_NE(text.output.find("Date: 2026.06.13 17:42:18 +01'00'"), std::string::npos) << text.output;
}

TEST(SignField, ExistingFormsAndAnnotations) {
  // Top-level fields Signature1 and Signature3, a Signature2 only below
  // /Kids, an indirect /Annots array and an indirect AcroForm with
  // /SigFlags 6 and an inline /Fields array.
  Doc d = base_document();
  // Numbers 4 to 9 stay unused, so the file also has gaps in its numbering.
  const ObjectRef f1{10, 0}, f3{11, 0}, parent{12, 0}, kid{13, 0}, annots{14, 0}, form{15, 0}, other{16, 0};
  d.store.set(f1, field_named("Signature1"));
  d.store.set(f3, field_named("Signature3"));
  PdfDict p = field_named("Group");
  p.set("Kids", PdfArray{kid});
  d.store.set(parent, p);
  d.store.set(kid, field_named("Signature2"));
  PdfDict annot;
  annot.set("Type", PdfValue::name("Annot"));
  annot.set("Subtype", PdfValue::name("Text"));
  annot.set("Rect", PdfArray{PdfValue::integer(0), PdfValue::integer(0), PdfValue::integer(10), PdfValue::integer(10)});
  d.store.set(other, annot);
  d.store.set(annots, PdfArray{other});
  // Both /Annots and, below, the form are held by reference, so signing can replace those objects
  // and leave the page and the catalog alone.
  d.store.object_dict(d.page)->set("Annots", annots);
  PdfDict acroform;
  acroform.set("Fields", PdfArray{f1, f3, parent});
  acroform.set("SigFlags", PdfValue::integer(6));
  acroform.set("DA", PdfValue::string("/Helv 0 Tf 0 g"));
  d.store.set(form, acroform);
  d.store.object_dict(d.catalog)->set("AcroForm", form);
  d.store.trailer.set("Size", PdfValue::integer(17));

  Signed s = add_field(d.store);
  expect_qpdf_clean(s.file);
  // Only names at the top level count. Signature1 and Signature3 are taken, while the Signature2
  // below Group does not block the name, so the first gap is 2.
  EXPECT_EQ(s.name, "Signature2");
  // The form exists already, so only n to n + 2 are new and the size is one less than with a new
  // form.
  EXPECT_EQ(s.size, s.n + 3);
  EXPECT_EQ(s.rewritten, (std::vector<ObjectRef>{annots, form}));  // neither the page nor the catalog
  const PdfDict* new_form = s.store.object_dict(form);
  ASSERT_TRUE(new_form);
  // The two signature bits are added to what is there: 6 or 3 is 7, so the foreign bit 4 survives.
  EXPECT_EQ(new_form->get_int("SigFlags"), 7);
  EXPECT_EQ(*new_form->get_array("Fields"), (PdfArray{f1, f3, parent, ObjectRef{s.n + 1, 0}}));
  EXPECT_EQ(new_form->entries().back().first, "DA");  // other keys keep their places
  EXPECT_EQ(*s.store.find(annots)->as_array(), (PdfArray{other, ObjectRef{s.n + 1, 0}}));

  // A second signature on the signed file gets the next name.
  Signed again = add_field(s.store);
  // 1, 2 and 3 are now all taken at the top level. The helper writes the store out as a fresh file
  // first, so this tests the choice of name and not a second update on the same bytes.
  EXPECT_EQ(again.name, "Signature4");
}

TEST(SignField, InlineFormAndBrokenEntries) {
  Doc d = base_document();
  PdfDict acroform;
  acroform.set("Fields", ObjectRef{40, 0});  // names nothing
  acroform.set("SigFlags", PdfValue::name("Bad"));
  d.store.object_dict(d.catalog)->set("AcroForm", acroform);
  // An /Annots that is not an array. Signing is expected to put an array with just the new widget
  // in its place, and to count the /SigFlags that is no number as 0, which gives 3.
  d.store.object_dict(d.page)->set("Annots", PdfValue::integer(5));
  d.store.trailer.set("Size", PdfValue::integer(41));
  Signed s = add_field(d.store);
  expect_qpdf_clean(s.file);
  EXPECT_EQ(s.name, "Signature1");
  EXPECT_EQ(s.rewritten, (std::vector<ObjectRef>{d.catalog, d.page}));
  EXPECT_EQ(s.size, 41u);  // the missing /Fields object is written under its own number
  const PdfDict* form = s.store.catalog()->get_dict("AcroForm");
  ASSERT_TRUE(form);
  EXPECT_EQ(form->get_int("SigFlags"), 3);
  EXPECT_EQ(*s.store.find({40, 0})->as_array(), (PdfArray{ObjectRef{s.n + 1, 0}}));
  EXPECT_EQ(*s.store.object_dict(d.page)->get_array("Annots"), (PdfArray{ObjectRef{s.n + 1, 0}}));

  ObjectStore no_catalog = base_document().store;
  // With a /Root that is no reference there is no catalog to hang a form on. The comparison covers
  // the error code and its text.
  no_catalog.trailer.set("Root", PdfValue::integer(1));
  std::vector<AppendedObject> appended;
  EXPECT_EQ(add_form_to_catalog(no_catalog, 4, appended).error(),
            (CommandError{ErrorCode::not_pdf_or_damaged, "no catalog"}));
  Doc broken = base_document();
  // The page reference leads to a number instead of a dictionary, so the field must be refused
  // with an error.
  broken.store.set(broken.page, PdfValue::integer(3));
  auto refused = create_signature_field(broken.store, broken.page, {{0, 0, 10, 10}, 0, 0, 1}, 4, appended);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::not_pdf_or_damaged);
}


// ---- what signing reads of a file ----

// A file as other writers lay it out: objects in the given order, a classic
// table (each offset as written, or `wrong_offset` for the object whose
// entry points elsewhere) and a trailer with `size`.
Bytes raw_pdf(const std::vector<std::pair<int, std::string>>& objects, int size, int wrong_offset = 0) {
  // The four bytes above 127 in the second line are the usual mark that tells tools the file is
  // binary.
  std::string out = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
  // Offsets are kept by object number, so the objects may be given in any order and the table
  // still comes out sorted. The list must not be empty, since the highest number is taken from its
  // last entry.
  std::map<int, std::size_t> at;
  for (const auto& [num, body] : objects) {
    at[num] = out.size();
    out += std::to_string(num) + " 0 obj\n" + body + "\nendobj\n";
  }
  const std::size_t xref = out.size();
  const int highest = at.rbegin()->first;
  out += "xref\n0 " + std::to_string(highest + 1) + "\n0000000000 65535 f \n";
  char line[32];
  for (int num = 1; num <= highest; ++num) {
    auto it = at.find(num);
    // The table is a single section from 0 to the highest number, so a number nobody wrote needs a
    // free entry to keep later entries in their places.
    if (it == at.end()) {
      out += "0000000000 65535 f \n";
      continue;
    }
    // An entry must be exactly 20 bytes long, hence the blank before the line feed. A wrong offset
    // lies 3 bytes too far, so for "6 0 obj" it points behind "6 0". The default 0 matches no
    // object, as numbers start at 1.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", num == wrong_offset ? it->second + 3 : it->second);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(size) + " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) +
         "\n%%EOF\n";
  return Bytes(out.begin(), out.end());
}

// The update signing writes (field, widget, page or /Annots, form, catalog)
// from a store, appended to the file.
Bytes update_from(const Bytes& file, const ObjectStore& doc, std::uint32_t n, std::uint32_t page) {
  // Neither a signature dictionary nor an appearance is added, because they would not depend on
  // how the file was read. Any step that fails gives an empty result, which the caller checks for
  // before it compares.
  std::vector<AppendedObject> appended;
  const SignPlacement box{{50, 60, 250, 110}, page, 0, 0};
  const auto pages = doc.page_list();
  if (page >= pages.size()) return {};
  if (!create_signature_field(doc, pages[page], box, n, appended)) return {};
  auto size = add_form_to_catalog(doc, n, appended);
  if (!size) return {};
  Bytes out = file;
  if (!write_incremental_update(out, doc, std::move(appended), doc.xref_form == XrefForm::stream, *size)) return {};
  return out;
}

// Read in part, a file must give signing exactly what the whole-file parse
// gives it: the same pages, the same free number, the same DocMDP answer,
// every object read equal, and so byte for byte the same update.
TEST(ReadForSigning, ReadsInPartWhatTheWholeParseReads) {
  // The pages name object 20 as their content, which signing has no need to read. Leaving it out
  // is one way a partial store ends up smaller than the whole one.
  const std::string page = "<< /Type /Page /Parent 3 0 R /MediaBox [0 0 300 300] /Contents 20 0 R >>";
  const std::string contents = "<< /Length 21 >>\nstream\nBT (never read) Tj ET\nendstream";
  // Catalog with a form by reference, its fields by reference, a tree of
  // three levels whose second node lists its kids through a reference, the
  // chosen page's /Annots by reference, and DocMDP at level 2 by references.
  const std::vector<std::pair<int, std::string>> tree = {
      {1, "<< /Type /Catalog /Pages 2 0 R /AcroForm 10 0 R /Perms << /DocMDP 13 0 R >> >>"},
      {2, "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 4 >>"},
      {3, "<< /Type /Pages /Parent 2 0 R /Kids [5 0 R 6 0 R] /Count 2 >>"},
      {4, "<< /Type /Pages /Parent 2 0 R /Kids 9 0 R /Count 2 >>"},
      {5, page},
      {6, page},
      {7, "<< /Type /Page /Parent 4 0 R /MediaBox [0 0 200 500] /Annots 16 0 R >>"},
      {8, page},
      {9, "[7 0 R 8 0 R]"},
      {10, "<< /Fields 11 0 R /SigFlags 1 >>"},
      {11, "[12 0 R]"},
      {12, "<< /FT /Sig /T (Signature1) >>"},
      {13, "<< /Type /Sig /Reference [14 0 R] >>"},
      {14, "<< /TransformMethod /DocMDP /TransformParams 15 0 R >>"},
      {15, "<< /P 2 >>"},
      {16, "[12 0 R]"},
      {20, contents},
  };
  std::vector<std::pair<int, std::string>> certified = tree;
  // Objects 1 to 16 are listed without a gap, so the index is the number less one: 14 is object
  // 15, the DocMDP parameters. Level 1 permits no changes at all.
  certified[14].second = "<< /P 1 >>";
  std::vector<std::pair<int, std::string>> chained = tree;  // a reference to a reference
  chained[0].second = "<< /Type /Catalog /Pages 2 0 R /AcroForm 17 0 R >>";
  // Object 17 holds nothing but a reference to the form in object 10, so the form is reached only
  // by following two steps.
  chained.push_back({17, "10 0 R"});
  std::vector<std::pair<int, std::string>> in_place = tree;  // a kid written as a dictionary
  in_place[3].second = "<< /Type /Pages /Parent 2 0 R /Kids [9 0 R " + page + "] /Count 2 >>";
  // Object 9 turns from a list of kids into a page, and the second kid of node 4 stands directly
  // in its /Kids. Page 2, counted from 0, is then object 9.
  in_place[8].second = "<< /Type /Page /MediaBox [0 0 100 100] >>";
  std::vector<std::pair<int, std::string>> loop = tree;  // a node listing its own ancestor
  // Node 3 now lists the root node 2 between its pages. A walk has to skip nodes it has already
  // entered, or it would never end; the pages remain 5, 6, 7 and 8, and page 3 is object 8.
  loop[2].second = "<< /Type /Pages /Parent 2 0 R /Kids [5 0 R 2 0 R 6 0 R] /Count 2 >>";

  struct Case {
    const char* name;
    Bytes file;
    std::uint32_t page;
    bool partial;  // read in part (else the whole-file parse answers)
  };
  std::vector<Case> cases = {
      {"tree", raw_pdf(tree, 21), 2, true},
      {"first page", raw_pdf(tree, 21), 0, true},
      {"certified", raw_pdf(certified, 21), 2, true},
      {"reference chain", raw_pdf(chained, 18), 2, true},
      {"size below the highest number", raw_pdf(tree, 8), 2, true},
      {"loop in the tree", raw_pdf(loop, 21), 3, true},
      {"kid in place", raw_pdf(in_place, 21), 2, false},
      {"wrong offset", raw_pdf(tree, 21, 6), 2, false},
  };
  {
    TempDir dir;
    pdf::test::write_file(dir / "plain.pdf", cases[0].file);
    // Has qpdf pack the plain file's objects into object streams, which brings a cross-reference
    // stream with it. This is the case in which the update is written in stream form as well.
    auto packed = pdf::test::run("qpdf --object-streams=generate " + pdf::test::quote(dir / "plain.pdf") + " " +
                                 pdf::test::quote(dir / "packed.pdf"));
    ASSERT_EQ(packed.status, 0) << packed.output;
    cases.push_back({"object streams", pdf::test::read_file(dir / "packed.pdf"), 2, true});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto whole = parse_document(c.file);
    ASSERT_TRUE(whole) << whole.error().detail;
    auto view = read_for_signing(c.file, SignPlacement{{50, 60, 250, 110}, c.page, 0, 0});
    ASSERT_TRUE(view) << view.error().detail;
    const ObjectStore& part = view->document;
    EXPECT_EQ(view->next_number, next_object_number(*whole));
    EXPECT_EQ(part.page_list(), whole->page_list());
    EXPECT_EQ(check_docmdp(part), check_docmdp(*whole));
    EXPECT_EQ(part.trailer, whole->trailer);
    EXPECT_EQ(part.startxref, whole->startxref);
    // Every object that was read in part must be in the whole parse with an equal value. The
    // reverse is not asked for, since leaving objects out is the point.
    for (const auto& [ref, value] : part.objects) {
      const PdfValue* same = whole->find(ref);
      ASSERT_TRUE(same) << ref.num;
      EXPECT_TRUE(*same == value) << ref.num;
    }
    // Shows which way the file was read: fewer objects than the whole parse means in part, the
    // same number means that the reader fell back to parsing everything.
    EXPECT_EQ(part.objects.size() < whole->objects.size(), c.partial);
    // Each side uses its own document and its own next number, so a difference in either would
    // show up in the bytes.
    const Bytes ours = update_from(c.file, part, view->next_number, c.page);
    ASSERT_FALSE(ours.empty());
    EXPECT_EQ(text_of(ours), text_of(update_from(c.file, *whole, next_object_number(*whole), c.page)));
  }
  // The equality in the loop would also hold if both sides missed the entry. The file certified at
  // level 1 must therefore give an actual objection.
  EXPECT_TRUE(check_docmdp(read_for_signing(cases[2].file, {{50, 60, 250, 110}, 0, 0, 0})->document));
}

// A page naming content that was never written must not get the signature's
// objects as that content: new numbers start past every reference, whether
// the file is read in part or whole.
TEST(ReadForSigning, NumbersAReferenceNamesAreNotGivenOut) {
  // Object 4 is the highest one written and /Size is 5, but the page also names 9 0 R, which does
  // not exist. The next number has to be 10, not 5.
  const std::vector<std::pair<int, std::string>> objects = {
      {1, "<< /Type /Catalog /Pages 2 0 R >>"},
      {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
      {3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 300] /Contents [4 0 R 9 0 R] >>"},
      {4, "<< /Length 21 >>\nstream\nBT (never read) Tj ET\nendstream"},
  };
  // With 3 the table entry of the page object is off, which forces the whole-file parse; with 0
  // the table is right.
  for (int wrong_offset : {0, 3}) {  // read in part, then whole
    SCOPED_TRACE(wrong_offset);
    auto view = read_for_signing(raw_pdf(objects, 5, wrong_offset), SignPlacement{{50, 60, 250, 110}, 0, 0, 0});
    ASSERT_TRUE(view) << view.error().detail;
    EXPECT_EQ(view->next_number, 10u);
  }
}

}  // namespace
}  // namespace vl
