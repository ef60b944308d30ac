// Whole files made by qpdf from PDFs on the machine: parsing, page counts,
// writing back, the compact layout and damaged cross-reference data.
#include <gtest/gtest.h>

#include <map>

#include "tests/pdf/helpers.hpp"

namespace vl::pdf {
namespace {

using test::quote;
using test::run;
using test::text;

// Paths not present on the machine are dropped, so the list can come back empty. The tests assert
// that it is not, which makes a machine without these documents fail rather than pass having
// checked nothing.
std::vector<std::filesystem::path> machine_pdfs() {
  std::vector<std::filesystem::path> out;
  for (const char* p : {"/usr/share/doc/libtasn1-doc/libtasn1.pdf",
                        "/usr/share/doc/shared-mime-info/shared-mime-info-spec.pdf"})
    if (std::filesystem::exists(p)) out.emplace_back(p);
  return out;
}

// A nonzero exit of qpdf gives -1, which no page list's size equals, so a file qpdf objects to
// fails the comparison at the caller. std::stoi stops at the newline after the number.
int qpdf_pages(const std::filesystem::path& p) {
  auto r = run("qpdf --show-npages " + quote(p));
  return r.status == 0 ? std::stoi(r.output) : -1;
}

// The final "-" makes pdftotext write to standard output, where run picks the text up.
std::string pdf_text(const std::filesystem::path& p) { return run("pdftotext -q " + quote(p) + " -").output; }

// Asks for both a zero exit status and no "WARNING" in the output. The output shown on failure is
// clipped to 2,000 characters. Both checks are EXPECTs, so the calling test goes on to its own
// comparisons.
void expect_qpdf_clean(const std::filesystem::path& p) {
  auto check = run("qpdf --check " + quote(p));
  EXPECT_EQ(check.status, 0) << p << "\n" << check.output.substr(0, 2000);
  EXPECT_EQ(check.output.find("WARNING"), std::string::npos) << p << "\n" << check.output.substr(0, 2000);
}

// One way of having qpdf rewrite a source file. The name goes into file names and the trace, and
// args goes on qpdf's command line as it stands.
struct Variant {
  const char* name;
  const char* args;
  // The cross-reference form the parse must report; with nullopt the form is not checked.
  std::optional<XrefForm> form;
};

const Variant variants[] = {
    {"plain", "--object-streams=disable", XrefForm::table},
    {"objstm", "--object-streams=generate", XrefForm::stream},
    {"qdf", "--qdf", std::nullopt},
    {"linear", "--linearize", std::nullopt},
    {"linear-objstm", "--linearize --object-streams=generate", XrefForm::stream},
};

// Each source goes through qpdf once per variant, is parsed, and is then written back in both
// layouts. qpdf and pdftotext act as the outside judges: page counts are compared on the rewritten
// input, and the text of each file written back with the text of the untouched source.
TEST(ParseFiles, QpdfVariantsParseAndWriteBack) {
  auto sources = machine_pdfs();
  ASSERT_FALSE(sources.empty());
  test::TempDir dir;
  int index = 0;
  for (const auto& source : sources) {
    std::string expected_text = pdf_text(source);
    for (const auto& v : variants) {
      SCOPED_TRACE(source.string() + " " + v.name);
      // The source's index and the variant's name keep the files apart in the shared directory,
      // e.g. "0-qdf.pdf", and then "0-qdf-t.pdf" and "0-qdf-s.pdf" for the two layouts written
      // from it.
      auto in = dir / (std::to_string(index) + "-" + v.name + ".pdf");
      ASSERT_EQ(run("qpdf " + std::string(v.args) + " " + quote(source) + " " + quote(in)).status, 0);
      Bytes bytes = test::read_file(in);
      auto store = parse_document(bytes);
      ASSERT_TRUE(store) << store.error().detail;
      EXPECT_FALSE(store->recovered);
      if (v.form) EXPECT_EQ(store->xref_form, *v.form);
      EXPECT_EQ(static_cast<int>(store->page_list().size()), qpdf_pages(in));

      // Every stream of the file decodes (the sample files use Flate only).
      for (const auto& [ref, value] : store->objects)
        if (auto s = value.as_stream(); s && s->dict.name_is("Filter", "FlateDecode"))
          EXPECT_TRUE(decode_stream(*s, 64 << 20)) << ref.num;

      // Written back in both layouts.
      for (XrefForm form : {XrefForm::table, XrefForm::stream}) {
        // Overrides the form found by the parse, so a file read with a table is also written with
        // a cross-reference stream and the other way round. The check of the form read therefore
        // has to come before this loop.
        store->xref_form = form;
        auto written = write_document(*store);
        ASSERT_TRUE(written) << written.error().detail;
        auto out = dir / (std::to_string(index) + "-" + v.name + (form == XrefForm::table ? "-t" : "-s") + ".pdf");
        test::write_file(out, *written);
        expect_qpdf_clean(out);
        EXPECT_EQ(pdf_text(out), expected_text);
        auto again = parse_document(*written);
        ASSERT_TRUE(again);
        // The count must be the same for both layouts: the containers that the stream layout adds
        // are file structure and must not turn up as objects when the file is read again.
        EXPECT_EQ(again->objects.size(), store->objects.size() + (form == XrefForm::stream ? 0 : 0));
      }
    }
    ++index;
  }
}

// Builds 250 small objects, numbered 1 to 250 without a gap, so that the split into object streams
// can be worked out by hand and compared with qpdf's listing.
TEST(ParseFiles, CompactLayoutPacksHundredsInOrder) {
  ObjectStore store;
  store.version = "1.5";
  PdfDict catalog;
  catalog.set("Type", PdfValue::name("Catalog"));
  catalog.set("Pages", PdfValue(ObjectRef{2, 0}));
  store.objects[{1, 0}] = PdfValue(catalog);
  PdfDict pages;
  pages.set("Type", PdfValue::name("Pages"));
  pages.set("Kids", PdfValue(PdfArray{}));
  pages.set("Count", PdfValue::integer(0));
  PdfArray all;
  for (std::uint32_t n = 3; n <= 250; ++n) {
    store.objects[{n, 0}] = PdfValue::string("object " + std::to_string(n));
    all.push_back(PdfValue(ObjectRef{n, 0}));
  }
  // Extra refers to all 248 strings, which makes each of them reachable from the trailer's Root.
  // The page tree must be stored after this, because the store takes the dictionary as it is at
  // that moment.
  pages.set("Extra", PdfValue(all));
  store.objects[{2, 0}] = PdfValue(pages);
  store.trailer.set("Root", PdfValue(ObjectRef{1, 0}));
  store.xref_form = XrefForm::stream;
  auto written = write_document(store);
  ASSERT_TRUE(written);
  test::TempDir dir;
  auto out = dir / "compact.pdf";
  test::write_file(out, *written);
  // qpdf warns about a page tree without pages; the structure is what counts.
  auto check = run("qpdf --check " + quote(out));
  // Looks for this sentence instead of a zero exit status, since the warning about the empty page
  // tree would spoil the status.
  EXPECT_NE(check.output.find("No syntax or stream encoding errors"), std::string::npos) << check.output;

  auto xref = run("qpdf --show-xref " + quote(out));
  std::map<std::string, int> per_stream;
  std::size_t pos = 0;
  while ((pos = xref.output.find("compressed; stream = ", pos)) != std::string::npos) {
    // 21 is the length of the text searched for, so pos lands on the first digit of the stream
    // number. The number runs up to the comma, and the map counts how many objects name that
    // stream.
    pos += 21;
    per_stream[xref.output.substr(pos, xref.output.find(',', pos) - pos)]++;
  }
  ASSERT_EQ(per_stream.size(), 3u) << xref.output;
  // With 100 members to a stream, objects 1 to 100 go to stream 251, 101 to 200 to 252, and the
  // last 50 to 253. The streams take the numbers after the highest object, 250. Object 250 is the
  // fiftieth member of its stream, hence index 49 below.
  EXPECT_EQ(per_stream["251"], 100);
  EXPECT_EQ(per_stream["252"], 100);
  EXPECT_EQ(per_stream["253"], 50);
  EXPECT_NE(xref.output.find("1/0: compressed; stream = 251, index = 0"), std::string::npos);
  EXPECT_NE(xref.output.find("250/0: compressed; stream = 253, index = 49"), std::string::npos);

  auto again = parse_document(*written);
  ASSERT_TRUE(again);
  // The count is 250 again, not 253: the three object streams are unpacked and not kept as objects
  // themselves.
  EXPECT_EQ(again->objects.size(), 250u);
  EXPECT_EQ(*again->find({250, 0}), PdfValue::string("object 250"));
  EXPECT_EQ(text(*written).substr(0, 9), "%PDF-1.5\n");
}

// Damages a sound file in two ways, once with a classic table and once with a cross-reference
// stream, and expects the page count that qpdf gave for the file before the damage.
TEST(ParseFiles, DamagedCrossReferenceIsRecovered) {
  auto sources = machine_pdfs();
  ASSERT_FALSE(sources.empty());
  test::TempDir dir;
  for (bool streams : {false, true}) {
    std::string args = streams ? "--object-streams=generate" : "--object-streams=disable";
    auto in = dir / "in.pdf";
    ASSERT_EQ(run("qpdf " + args + " " + quote(sources[0]) + " " + quote(in)).status, 0);
    Bytes bytes = test::read_file(in);
    int pages = qpdf_pages(in);
    std::string s = text(bytes);

    // The startxref offset points nowhere.
    std::string broken = s;
    // rfind takes the last startxref, the one a reader starts from. The keyword and its newline
    // are 10 characters, so the replacement covers just the digits up to the next newline.
    auto at = broken.rfind("startxref\n");
    broken.replace(at + 10, broken.find('\n', at + 10) - (at + 10), "12");
    auto r1 = parse_document(test::bytes(broken));
    ASSERT_TRUE(r1) << r1.error().detail;
    EXPECT_TRUE(r1->recovered);
    EXPECT_EQ(static_cast<int>(r1->page_list().size()), pages);

    // The cross-reference data is cut off entirely.
    auto cut = s.substr(0, s.rfind(streams ? "startxref" : "\nxref\n"));
    // With a table, the cut takes the table, the trailer and the startxref, so the catalog has to
    // be found without a trailer's Root. With streams, it starts at the startxref keyword, and the
    // cross-reference stream's own object stays in the data with nothing pointing to it.
    auto r2 = parse_document(test::bytes(cut));
    ASSERT_TRUE(r2) << r2.error().detail;
    EXPECT_EQ(static_cast<int>(r2->page_list().size()), pages);
  }
  // Recovery needs some object to work from. Text without a header, a header with no objects after
  // it and empty input must all come back as errors, not as empty stores.
  EXPECT_FALSE(parse_document(test::bytes("not a pdf at all")));
  EXPECT_FALSE(parse_document(test::bytes("%PDF-1.4\nnothing here")));
  EXPECT_FALSE(parse_document({}));
}

TEST(ParseFiles, PrefixOfAnUpdatedFileIsTheOlderRevision) {
  auto sources = machine_pdfs();
  ASSERT_FALSE(sources.empty());
  Bytes bytes = test::read_file(sources[0]);
  auto store = parse_document(bytes);
  ASSERT_TRUE(store);
  // Taken before the update, which is appended to the same buffer. This size is later the boundary
  // between the older revision and the new one.
  std::size_t original = bytes.size();
  auto catalog_ref = *store->trailer.get("Root")->as_ref();
  PdfDict catalog = *store->object_dict(catalog_ref);
  catalog.set("VlMark", PdfValue::name("Updated"));
  // The update gets a cross-reference section of the same kind as the one the file ends with, and
  // new objects would be numbered from the first free number. The only object changed is the
  // catalog, now marked with VlMark.
  auto r = write_incremental_update(bytes, *store, {{catalog_ref, PdfValue(catalog)}},
                                    ends_with_xref_stream(bytes, store->startxref) == XrefKind::stream,
                                    next_object_number(*store));
  ASSERT_TRUE(r);
  auto whole = parse_document(bytes);
  ASSERT_TRUE(whole);
  EXPECT_TRUE(whole->catalog()->name_is("VlMark", "Updated"));
  ParseOptions strict;
  strict.require_clean_end = true;
  // A view of the first revision's bytes within the updated buffer. It is made after the update,
  // because appending may move the buffer and leave an earlier view dangling.
  auto prefix = parse_document(ByteView(bytes.data(), original), strict);
  ASSERT_TRUE(prefix);
  // Cut in the middle of the update, the lenient parse falls back on the
  // older revision; the strict one refuses.
  ByteView cut(bytes.data(), original + 12);
  EXPECT_TRUE(parse_document(cut));
  EXPECT_FALSE(parse_document(cut, strict));
  EXPECT_TRUE(parse_document(bytes, strict));
  EXPECT_FALSE(prefix->catalog()->has("VlMark"));
  // The prefix must lead to the same cross-reference section as the parse made before the update.
  EXPECT_EQ(prefix->startxref, store->startxref);
  // Stream data keeps its file position in both.
  for (const auto& [ref, value] : prefix->objects)
    if (auto s = value.as_stream()) {
      // An update only appends, so a stream of the older revision must have the same offset and
      // value in the whole file. The first stream found is enough, and the loop stops there.
      auto w = whole->find(ref);
      ASSERT_TRUE(w && w->as_stream());
      EXPECT_EQ(w->as_stream()->data_offset, s->data_offset);
      EXPECT_EQ(*w, value);
      break;
    }
}

}  // namespace
}  // namespace vl::pdf

namespace vl::pdf {
namespace {

// The page description is given twice on the command line, so the file has two pages built from
// one source. The second round asks mutool for compression and garbage collection, and both rounds
// reuse the same output names.
TEST(ParseFiles, MutoolFiles) {
  test::TempDir dir;
  test::write_file(dir / "page.txt", test::bytes("%%MediaBox 0 0 300 300\n%%Font F1 Helvetica\n"
                                                 "BT /F1 20 Tf 30 200 Td (Made by mutool) Tj ET\n"));
  for (const char* options : {"", "-O compress,garbage"}) {
    auto out = dir / "mu.pdf";
    ASSERT_EQ(run("mutool create " + std::string(options) + " -o " + quote(out) + " " + quote(dir / "page.txt") + " " +
                  quote(dir / "page.txt"))
                  .status,
              0);
    auto store = parse_document(test::read_file(out));
    ASSERT_TRUE(store) << store.error().detail;
    EXPECT_EQ(static_cast<int>(store->page_list().size()), qpdf_pages(out));
    auto written = write_document(*store);
    ASSERT_TRUE(written);
    test::write_file(dir / "back.pdf", *written);
    expect_qpdf_clean(dir / "back.pdf");
    EXPECT_NE(pdf_text(dir / "back.pdf").find("Made by mutool"), std::string::npos);
  }
}

// A classic table whose trailer names, through XRefStm, a cross-reference
// stream that places one object in an object stream.
TEST(ParseFiles, HybridFile) {
  std::string file = "%PDF-1.5\n";
  // Indexed by object number, with slot 0 unused. add notes the file's size before it appends,
  // which is the offset of the "N 0 obj" header. Object 4 is never added, since it exists only as
  // a member of stream 5.
  std::vector<std::size_t> offsets(7, 0);
  auto add = [&](int num, const std::string& body) {
    offsets[static_cast<std::size_t>(num)] = file.size();
    file += std::to_string(num) + " 0 obj\n" + body + "\nendobj\n";
  };
  add(1, "<</Type /Catalog /Pages 2 0 R>>");
  add(2, "<</Type /Pages /Kids [3 0 R] /Count 1>>");
  std::string content = "BT /F1 20 Tf 30 200 Td (Hybrid) Tj ET";
  add(3, "<</Type /Page /Parent 2 0 R /MediaBox [0 0 300 300] /Resources <</Font <</F1 4 0 R>>>> /Contents 6 0 R>>");
  std::string member = "<</Type /Font /Subtype /Type1 /BaseFont /Helvetica>>";
  std::string objstm = "4 0 " + member;
  // The header "4 0 " says that object 4 starts at offset 0 of the member data. It is four bytes
  // long, which is why First is 4.
  add(5, "<</Type /ObjStm /N 1 /First 4 /Length " + std::to_string(objstm.size()) + ">>\nstream\n" + objstm +
             "\nendstream");
  add(6, "<</Length " + std::to_string(content.size()) + ">>\nstream\n" + content + "\nendstream");
  // The stream section: object 4 is member 0 of object stream 5.
  std::string entries = std::string("\x02\x00\x00\x00\x05\x00\x00", 7);
  std::size_t xrefstm = file.size();
  // W [1 4 2] makes an entry of 1 + 4 + 2 = 7 bytes, which is also the Length, and Index [4 1]
  // says that the one entry is for object 4.
  file += "7 0 obj\n<</Type /XRef /Size 8 /W [1 4 2] /Index [4 1] /Length 7>>\nstream\n" + entries +
          "\nendstream\nendobj\n";
  std::size_t table = file.size();
  // Object 4 reads as free to readers of the table alone.
  file += "xref\n0 7\n0000000000 65535 f \n";
  // A table entry is exactly 20 bytes, and the buffer has one more for the terminating null. For
  // object 4 the formatted line is thrown away and a free entry is written in its place.
  for (int n = 1; n <= 6; ++n) {
    char line[21];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offsets[static_cast<std::size_t>(n)]);
    file += n == 4 ? "0000000000 00001 f \n" : line;
  }
  file += "trailer\n<</Size 7 /Root 1 0 R /XRefStm " + std::to_string(xrefstm) + ">>\nstartxref\n" +
          std::to_string(table) + "\n%%EOF\n";

  auto store = parse_document(test::bytes(file));
  ASSERT_TRUE(store) << store.error().detail;
  EXPECT_FALSE(store->recovered);
  // The form follows the section that startxref names, here the table, even though a
  // cross-reference stream was read as well.
  EXPECT_EQ(store->xref_form, XrefForm::table);
  auto font = store->object_dict({4, 0});
  ASSERT_TRUE(font);
  EXPECT_TRUE(font->name_is("BaseFont", "Helvetica"));
  EXPECT_EQ(store->find({5, 0}), nullptr);  // file structure, not content
  EXPECT_EQ(store->page_list().size(), 1u);
  // The entry holds an offset in this file, which would mean nothing in the file written back, so
  // it must not stay in the trailer.
  EXPECT_FALSE(store->trailer.has("XRefStm"));

  test::TempDir dir;
  test::write_file(dir / "hybrid.pdf", test::bytes(file));
  expect_qpdf_clean(dir / "hybrid.pdf");  // the fixture itself is sound
  auto written = write_document(*store);
  ASSERT_TRUE(written);
  test::write_file(dir / "back.pdf", *written);
  expect_qpdf_clean(dir / "back.pdf");
  EXPECT_NE(pdf_text(dir / "back.pdf").find("Hybrid"), std::string::npos);
}

}  // namespace
}  // namespace vl::pdf

namespace vl::pdf {
namespace {

// The data has no cross-reference table, trailer or startxref, so the objects are found by their
// headers alone and recovered must be set. The second round appends 299 unclosed strings as
// objects 100 to 398 and expects the same readings for objects 4 to 7.
TEST(ParseFiles, DamagedObjectsAreRepairedOrLeftOut) {
  std::string file =
      "%PDF-1.4\n"
      "1 0 obj <</Type /Catalog /Pages 2 0 R>> endobj\n"
      "2 0 obj <</Type /Pages /Kids [3 0 R] /Count 1>> endobj\n"
      "3 0 obj <</Type /Page /Parent 2 0 R /Contents 4 0 R>> endobj\n"
      "4 0 obj <</Length 999>> stream\r\nabc\r\nendstream endobj\n"
      "5 0 obj (never closed\n"
      "6 0 obj <</Length 2>> stream\nxyz and no end\n"
      "7 0 obj [1 2 3] endobj\n";
  for (int copies : {1, 300}) {
    std::string input = file;
    // Many broken objects must not make the parse slow or large.
    for (int i = 0; i < copies - 1; ++i) input += std::to_string(100 + i) + " 0 obj (open " + std::to_string(i) + "\n";
    auto store = parse_document(test::bytes(input));
    ASSERT_TRUE(store) << store.error().detail;
    EXPECT_TRUE(store->recovered);
    EXPECT_EQ(store->page_list().size(), 1u);
    auto stream = store->find({4, 0});
    ASSERT_TRUE(stream && stream->as_stream());
    // A Length of 999 runs past the end of the small file, so the data ends at endstream instead,
    // without the line ending before that keyword.
    EXPECT_EQ(text(stream->as_stream()->data), "abc");
    // A string never closed ends where its object ends, at the next header.
    ASSERT_TRUE(store->find({5, 0}) && store->find({5, 0})->as_string());
    EXPECT_EQ(store->find({5, 0})->as_string()->bytes, "never closed\n");
    // No "endstream" before the next object: the Length holds, as in
    // other readers.
    auto unterminated = store->find({6, 0});
    ASSERT_TRUE(unterminated && unterminated->as_stream());
    EXPECT_EQ(text(unterminated->as_stream()->data), "xy");
    ASSERT_TRUE(store->find({7, 0}));
    EXPECT_EQ(store->find({7, 0})->as_array()->size(), 3u);
    if (copies > 1) {
      ASSERT_TRUE(store->find({100, 0}) && store->find({100, 0})->as_string());
      EXPECT_EQ(store->find({100, 0})->as_string()->bytes, "open 0\n");
    }
  }
}

}  // namespace
}  // namespace vl::pdf

namespace vl::pdf {
namespace {

// Which objects stay outside object streams in the compact layout.
TEST(ParseFiles, CompactLayoutKeepsStructuralObjectsAtTopLevel) {
  // The parse result is dereferenced unchecked, so the text given must be a valid value.
  auto dict = [](std::string_view text) { return *parse_value(as_bytes(text)); };
  // The second round adds a linearization dictionary as object 8. With it in the store the catalog
  // has to stay outside the object streams; the other expectations are the same in both rounds.
  for (bool linearized : {false, true}) {
    ObjectStore store;
    store.version = "1.5";
    store.xref_form = XrefForm::stream;
    store.trailer.set("Root", PdfValue(ObjectRef{1, 0}));
    store.objects[{1, 0}] = dict("<</Type /Catalog /Pages 2 0 R>>");
    store.objects[{2, 0}] = dict("<</Type /Pages /Kids [3 0 R] /Count 1>>");
    store.objects[{3, 0}] = dict("<</Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] /Contents 4 0 R>>");
    store.objects[{4, 0}] = PdfValue(make_stream({}, test::bytes("0 0 m")));
    store.objects[{5, 2}] = dict("<</Generation /Two>>");
    store.objects[{6, 0}] = dict("<</Type /XRef /Plain /Dictionary>>");
    store.objects[{7, 0}] = PdfValue(make_stream(*dict("<</Type /ObjStm /N 0 /First 0>>").as_dict(), {}));
    if (linearized) store.objects[{8, 0}] = dict("<</Linearized 1>>");
    // What some readers refuse: a 5,000-digit number, nesting 300 deep (read
    // here, as qpdf reads it; 501 is too deep).
    store.objects[{9, 0}] = dict("<</Pi 3." + std::string(5000, '1') + ">>");
    const std::string deep = std::string(300, '[') + "1" + std::string(300, ']');
    // Pins the parser's own bounds first: 300 levels must read, or building object 10 below would
    // dereference a failed parse, and 501 must be refused.
    ASSERT_TRUE(parse_value(as_bytes(deep)));
    ASSERT_FALSE(parse_value(as_bytes(std::string(501, '[') + std::string(501, ']'))));
    store.objects[{10, 0}] = dict("<</Deep " + deep + ">>");
    // The counterpart to objects 9 and 10: 4,000 digits and 150 levels still go into an object
    // stream. The writer's limits therefore lie somewhere between these values and the 5,000
    // digits and 300 levels above.
    store.objects[{11, 0}] = dict("<</Pi 3." + std::string(4000, '1') + " /Nested " + std::string(150, '[') +
                                  std::string(150, ']') + ">>");
    auto written = write_document(store);
    ASSERT_TRUE(written);
    test::TempDir dir;
    test::write_file(dir / "c.pdf", *written);
    expect_qpdf_clean(dir / "c.pdf");
    // The newline put in front lets the first line of the listing match like the others. Searching
    // for "\n1/0: " finds object 1 without also matching the end of "11/0: ".
    std::string xref = "\n" + run("qpdf --show-xref " + quote(dir / "c.pdf")).output;
    auto kind = [&](const std::string& ref) {
      std::string key = "\n" + ref + ": ";
      auto at = xref.find(key);
      if (at == std::string::npos) return std::string("absent");
      at += key.size();
      // Keeps the word between the key and the semicolon, so "4/0: uncompressed; offset = ..."
      // gives "uncompressed". An object that is not listed gives "absent", which fails any of the
      // comparisons below.
      return xref.substr(at, xref.find(';', at) - at);
    };
    SCOPED_TRACE(xref);
    EXPECT_EQ(kind("1/0"), linearized ? "uncompressed" : "compressed");
    EXPECT_EQ(kind("2/0"), "compressed");
    EXPECT_EQ(kind("4/0"), "uncompressed");  // a stream
    EXPECT_EQ(kind("5/2"), "uncompressed");  // generation 2
    EXPECT_EQ(kind("6/0"), "uncompressed");  // a dictionary of type XRef
    EXPECT_EQ(kind("7/0"), "uncompressed");  // a stream, whatever its /Type says
    EXPECT_EQ(kind("9/0"), "uncompressed");  // a number longer than readers' token buffers
    EXPECT_EQ(kind("10/0"), "uncompressed"); // nesting deeper than some readers go
    EXPECT_EQ(kind("11/0"), "compressed");
  }
}

}  // namespace
}  // namespace vl::pdf

namespace vl::pdf {
namespace {

// Three objects at the top level and a classic table; the offsets of each
// "N 0 obj" come back in `at`.
Bytes three_objects(std::map<std::uint32_t, std::uint64_t>& at) {
  const char* objects[] = {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                           "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>"};
  std::string out = "%PDF-1.7\n";
  std::string table = "xref\n0 4\n0000000000 65535 f \n";
  for (std::uint32_t i = 0; i < 3; ++i) {
    // Noted before the object is appended, so it is the offset of its header. Object 1 is at 9,
    // the length of the "%PDF-1.7" line with its newline. A second call assigns the same offsets
    // again.
    at[i + 1] = out.size();
    char entry[32];
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", out.size());
    table += entry;
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = out.size();
  out += table + "trailer\n<< /Size 4 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return test::bytes(out);
}

// Reads the cross-reference index of one buffer twice, over the first revision's bytes and over
// the whole, and then checks that reading chosen objects gives the same values as the whole parse.
TEST(ParseFiles, RevisionIndexAndChosenObjects) {
  std::map<std::uint32_t, std::uint64_t> at;
  Bytes file = three_objects(at);
  const std::size_t signed_end = file.size();
  auto first = parse_document(file);
  ASSERT_TRUE(first);
  PdfDict page = *first->object_dict({3, 0});
  page.set("Rotate", PdfValue::integer(90));
  // Replaces object 3 and adds object 4, so 5 is the next free number. The false asks for a
  // classic table, like the one the file already has.
  ASSERT_TRUE(write_incremental_update(file, *first, {{{3, 0}, PdfValue(page)}, {{4, 0}, PdfValue::integer(7)}},
                                       false, 5));
  ParseOptions strict;
  strict.require_clean_end = true;
  auto then = read_xref_index(ByteView(file).first(signed_end), strict);
  auto now = read_xref_index(file);
  ASSERT_TRUE(then && now);
  EXPECT_EQ(then->objects.at(1), (ObjectLocation{false, at[1], 0}));
  EXPECT_EQ(then->objects.at(1), now->objects.at(1));
  EXPECT_EQ(then->objects.at(3).offset, at[3]);
  // The rewritten page is in the appended part, at or after the old end, while object 1 above
  // keeps its old location in both indexes.
  EXPECT_GE(now->objects.at(3).offset, signed_end);
  EXPECT_FALSE(then->objects.count(4));
  EXPECT_TRUE(then->trailer.has("Root"));
  // An object is read up to the next one, the last up to the end of the data.
  EXPECT_EQ(then->read_limit(at[1]), at[2]);
  EXPECT_EQ(then->read_limit(at[3]), signed_end);
  // In the newer index the old copy of object 3 is no longer a listed object, but a read from its
  // offset still has to stop at the next listed one, which is the new copy of object 3.
  EXPECT_EQ(now->read_limit(at[3]), now->objects.at(3).offset);

  // Only the objects asked for, read as the whole parse reads them.
  auto whole = parse_document(file);
  auto chosen = parse_document_objects(file, {3});
  ASSERT_TRUE(whole && chosen);
  ASSERT_EQ(chosen->objects.size(), 1u);
  EXPECT_EQ(chosen->objects.begin()->second, *whole->find({3, 0}));

  // Members of object streams, in a file with a cross-reference stream.
  ObjectStore packed = *whole;
  // Changes the form on a copy, so that whole stays as the reading to compare with.
  packed.xref_form = XrefForm::stream;
  auto compact = write_document(packed);
  ASSERT_TRUE(compact);
  auto compact_index = read_xref_index(*compact);
  ASSERT_TRUE(compact_index);
  EXPECT_TRUE(compact_index->objects.at(3).in_object_stream);
  auto member = parse_document_objects(*compact, {3});
  ASSERT_TRUE(member);
  ASSERT_EQ(member->objects.size(), 1u);
  EXPECT_EQ(member->objects.begin()->second, *whole->find({3, 0}));

  // What a parse would have to mend is refused, with or without a clean end.
  std::string damaged_table = test::text(three_objects(at));
  // This is the table entry of object 1, whose offset is 9. Its ten digits are replaced by ten
  // others, so nothing else in the file moves, and the new offset of 9,999,999 is far past the end
  // of a file of a few hundred bytes.
  damaged_table.replace(damaged_table.find("0000000009 00000 n"), 10, "0009999999");
  struct Refused {
    const char* name;
    Bytes bytes;
    bool clean_end;
  } refused[] = {
      {"cut inside the update", Bytes(file.begin(), file.begin() + signed_end + 12), true},
      {"offset past the end", test::bytes(damaged_table), false},
      {"not a PDF", test::bytes("hello"), false},
  };
  // The file cut inside the update is refused under require_clean_end, while the other two must
  // fail under the default options as well.
  for (const Refused& r : refused) {
    ParseOptions options;
    options.require_clean_end = r.clean_end;
    EXPECT_FALSE(read_xref_index(r.bytes, options)) << r.name;
  }
}

}  // namespace
}  // namespace vl::pdf
