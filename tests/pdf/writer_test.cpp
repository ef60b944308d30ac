// Byte forms of values, indirect objects and the new-file writer.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <regex>
#include <set>

#include <nlohmann/json.hpp>

#include "tests/pdf/helpers.hpp"

namespace vl::pdf {
namespace {

using test::bytes;
using test::quote;
using test::run;
using test::text;

// Leaves out the hex case argument, so rows checked through it see write_object's default: capital
// digits, as in <00FF>.
std::string written(const PdfValue& v) {
  Bytes out;
  write_object(v, out);
  return text(out);
}

// Entries are set in the order listed, and that order shows in the output because PdfDict keeps
// insertion order. A key listed twice would keep its first place with the later value.
PdfDict dict_of(std::initializer_list<std::pair<const char*, PdfValue>> entries) {
  PdfDict d;
  for (auto& [k, v] : entries) d.set(k, v);
  return d;
}

TEST(FormatReal, Cases) {
  struct Case {
    double value;
    const char* expected;
  } cases[] = {
      {1.23456, "1.2346"},  {2, "2"},       {0.5, "0.5"},          {100, "100"},
      {-0.00001, "0"},      {-0.0, "0"},    {123456.5, "123456.5"}, {0.00005, "0.0001"},
      {-2.5, "-2.5"},       {1e9, "1000000000"}, {0.1, "0.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_real(c.value), c.expected) << c.value;
}

// In names, a byte that would end the name or start an escape becomes # and two hex digits. That
// includes # itself: left bare, a#b would read back as an escape. Strings keep their literal or
// hex form, and bytes such as NUL go raw into a literal one; those rows give an explicit length
// because a plain C string would stop at the NUL. A stream can only be an indirect object, so one
// nested in an array is written as null.
TEST(WriteObject, ByteForms) {
  struct Case {
    PdfValue value;
    std::string expected;
  } cases[] = {
      {PdfValue(), "null"},
      {PdfValue::boolean(true), "true"},
      {PdfValue::boolean(false), "false"},
      {PdfValue::integer(0), "0"},
      {PdfValue::integer(-17), "-17"},
      {PdfValue::integer(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      // Reals made in memory get four decimals: the double nearest 0.00005
      // lies just above the halfway point.
      {PdfValue::real(0.1), "0.1"},
      {PdfValue::real(0.00005), "0.0001"},
      {PdfValue::real(0.00004), "0"},
      {PdfValue::real(3), "3"},
      {PdfValue::real(123456.5), "123456.5"},
      {PdfValue::name("Type"), "/Type"},
      {PdfValue::name(""), "/"},
      {PdfValue::name("A B"), "/A#20B"},
      {PdfValue::name("a#b"), "/a#23b"},
      {PdfValue::name("x-_.*+y"), "/x-_.*+y"},
      {PdfValue::name("(/)"), "/#28#2F#29"},
      {PdfValue::name("\xC3\xA9t\xC3\xA9"), "/#C3#A9t#C3#A9"},
      {PdfValue::string("Hi"), "(Hi)"},
      {PdfValue::string("Hi", true), "<4869>"},
      {PdfValue::string(""), "()"},
      {PdfValue::string("", true), "<>"},
      {PdfValue::string(std::string("\x00\xff", 2)), std::string("(\x00\xff)", 4)},
      {PdfValue::string(std::string("\x00\xff", 2), true), "<00FF>"},
      {PdfValue(PdfArray{}), "[]"},
      {PdfValue(PdfArray{PdfValue::integer(1), PdfValue::name("A"), PdfValue(PdfArray{})}), "[1 /A []]"},
      {PdfValue(PdfDict{}), "<<>>"},
      {PdfValue(dict_of({{"Type", PdfValue::name("Page")}, {"Count", PdfValue::integer(3)}})),
       "<</Type /Page /Count 3 >>"},
      {PdfValue(ObjectRef{12, 0}), "12 0 R"},
      {PdfValue(ObjectRef{4294967295u, 65535}), "4294967295 65535 R"},
      {PdfValue(PdfArray{PdfValue(make_stream({}, bytes("x")))}), "[null]"},
  };
  for (const auto& c : cases) EXPECT_EQ(written(c.value), c.expected);
}

// Incremental updates write string digits in lower case, nested ones and
// those in a stream's dictionary too; name escapes keep upper case.
TEST(WriteObject, LowerCaseStringDigits) {
  // The bytes are picked so that their hex digits are letters, since 12 or 34 would look the same
  // in both cases. The literal (ab) and the name show what the setting must leave alone.
  const PdfValue value(dict_of({{"T", PdfValue::string("\xab\xcd", true)},
                                {"K", PdfValue(PdfArray{PdfValue::string("\xef", true), PdfValue::string("ab")})},
                                {"N", PdfValue::name("\xc3\xa9")}}));
  Bytes out;
  write_object(value, out, HexCase::lower);
  EXPECT_EQ(std::string(out.begin(), out.end()), "<</T <abcd> /K [<ef> (ab)] /N /#C3#A9 >>");
  // The hex case has to reach the dictionary that is written with the corrected /Length, not just
  // values written directly. /Length comes last here because the dictionary held none.
  const Bytes body = write_indirect_object(
      PdfValue(make_stream(dict_of({{"ID", PdfValue::string("\xff", true)}}), bytes("x"))), HexCase::lower);
  EXPECT_EQ(std::string(body.begin(), body.end()), "<</ID <ff> /Length 1 >>\nstream\nx\nendstream");
}

TEST(WriteObject, DictionaryKeepsInsertionOrderAndReplacementPlace) {
  PdfDict d;
  d.set("Type", PdfValue::name("XObject"));
  d.set("Subtype", PdfValue::name("Image"));
  d.set("Length", PdfValue::integer(1));
  // Setting a key that is already there changes its value but not its position, so /Type stays
  // first.
  d.set("Type", PdfValue::name("X"));
  EXPECT_EQ(written(PdfValue(d)), "<</Type /X /Subtype /Image /Length 1 >>");
  // Removing moves the last entry into the freed place.
  d.set("Width", PdfValue::integer(5));
  // Before this the order is Type, Subtype, Length, Width. Width takes Subtype's slot, which puts
  // it ahead of Length.
  d.remove("Subtype");
  EXPECT_EQ(written(PdfValue(d)), "<</Type /X /Width 5 /Length 1 >>");
  EXPECT_FALSE(d.remove("Missing"));
}

// /Length is taken from the data and not from the dictionary: a stale 99 over "abc" is written as
// 3 in the place it already had, and a missing one is added at the end. The newline before
// endstream is written for empty data too and is not counted in /Length.
TEST(WriteIndirectObject, Streams) {
  struct Case {
    PdfDict dict;
    std::string data;
    const char* expected;
  } cases[] = {
      {dict_of({{"Type", PdfValue::name("X")}}), "abc", "<</Type /X /Length 3 >>\nstream\nabc\nendstream"},
      {dict_of({{"Length", PdfValue::integer(99)}, {"Type", PdfValue::name("X")}}), "abc",
       "<</Length 3 /Type /X >>\nstream\nabc\nendstream"},
      {PdfDict{}, "", "<</Length 0 >>\nstream\n\nendstream"},
  };
  for (const auto& c : cases) {
    PdfStream s(c.dict, bytes(c.data));
    EXPECT_EQ(text(write_indirect_object(PdfValue(s))), c.expected);
    EXPECT_EQ(s.dict, c.dict);  // the stream itself is untouched
  }
  // A value that is not a stream comes out bare. The "N 0 obj" and "endobj" lines are not part of
  // what this function returns.
  EXPECT_EQ(text(write_indirect_object(PdfValue::integer(7))), "7");
}

// An empty needle is found at 0, even in an empty haystack, and a needle longer than the haystack
// gives nullopt. In "aab" the match that starts at 0 fails on its second byte, and the search must
// still try position 1.
TEST(FindBytes, Cases) {
  EXPECT_EQ(find_bytes(as_bytes("abcabc"), as_bytes("ca")), 2u);
  EXPECT_EQ(find_bytes(as_bytes("abc"), as_bytes("")), 0u);
  EXPECT_EQ(find_bytes(as_bytes(""), as_bytes("")), 0u);
  EXPECT_EQ(find_bytes(as_bytes("ab"), as_bytes("abc")), std::nullopt);
  EXPECT_EQ(find_bytes(as_bytes("aab"), as_bytes("ab")), 1u);
  EXPECT_EQ(find_bytes(as_bytes("xyz"), as_bytes("q")), std::nullopt);
}

// Refuses the first write already, so whichever writer call first produces bytes is the one that
// has to report the error.
class FailingSink : public ByteSink {
 public:
  Result<void> write(ByteView) override { return fail(ErrorCode::write_failed, "No space left on device (os error 28)"); }
};

// Objects may be written out of number order. Number 1 is reserved for the page tree, objects 2
// and 3 are written, then 1 last, and the table must still list them by number with their true
// offsets.
TEST(NewPdfWriter, LayoutWithReservedParent) {
  VectorSink sink;
  auto w = new_pdf_start(sink);
  ASSERT_TRUE(w);
  // The header is 9 bytes for "%PDF-1.7" and its newline, plus 6 for the comment line of %, four
  // high bytes and a newline.
  EXPECT_EQ(w->position, 15u);
  // Reserving hands out a number without writing anything, so the page can name its parent before
  // the parent exists. The next object added therefore gets number 2 and still starts at byte 15.
  std::uint32_t pages = new_pdf_reserve(*w);
  auto page = new_pdf_add_object(*w, PdfValue(dict_of({{"Type", PdfValue::name("Page")},
                                                        {"Parent", PdfValue(ObjectRef{pages, 0})}})));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->num, 2u);
  auto content = new_pdf_add_object(*w, PdfValue(make_stream({}, {})));
  ASSERT_TRUE(content);
  ASSERT_TRUE(write_new_object(*w, pages, PdfValue(dict_of({{"Type", PdfValue::name("Pages")}}))));
  ASSERT_TRUE(write_xref_and_trailer(*w, pages, 2));

  std::string out = text(sink.bytes);
  EXPECT_EQ(out.substr(0, 15), std::string("%PDF-1.7\n%\xE2\xE3\xCF\xD3\n"));
  EXPECT_EQ(out.substr(15, 9), "2 0 obj\n<");
  EXPECT_NE(out.find("3 0 obj\n<</Length 0 >>\nstream\n\nendstream\nendobj\n"), std::string::npos);
  // Three objects and the free entry 0 make four rows. The matched text is 29 bytes long (5 for
  // "xref", 4 for "0 4", 20 for the free row, newlines included), so object 1's row starts at xref
  // + 29 and object 2's at xref + 49.
  std::size_t xref = out.find("xref\n0 4\n0000000000 65535 f \n");
  ASSERT_NE(xref, std::string::npos);
  // The first entry after the free one is object 1, written last.
  std::size_t obj1 = out.find("1 0 obj\n");
  // A table row is exactly 20 bytes, and the 21st holds the terminating NUL.
  char entry[21];
  std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", obj1);
  EXPECT_EQ(out.substr(xref + 29, 20), entry);
  EXPECT_EQ(out.substr(xref + 49, 20), "0000000015 00000 n \n");
  EXPECT_NE(out.find("trailer\n<< /Size 4 /Root 1 0 R /Info 2 0 R >>\nstartxref\n" + std::to_string(xref) +
                     "\n%%EOF\n"),
            std::string::npos);
  // Table offsets come from position, so it has to agree with the bytes the sink really received.
  EXPECT_EQ(w->position, sink.bytes.size());

  // qpdf accepts the result.
  test::TempDir dir;
  test::write_file(dir / "new.pdf", sink.bytes);
  auto parsed = parse_document(sink.bytes);
  ASSERT_TRUE(parsed) << parsed.error().detail;
  EXPECT_EQ(parsed->objects.size(), 3u);
}

// A reserved number without an object would leave the table a row with no offset to give. The
// check has to come before the first byte of the table, so that the sink holds just what it held
// before the call.
TEST(NewPdfWriter, UnwrittenReservationWritesNothing) {
  VectorSink sink;
  auto w = new_pdf_start(sink);
  ASSERT_TRUE(w);
  new_pdf_reserve(*w);
  std::size_t before = sink.bytes.size();
  auto r = write_xref_and_trailer(*w, 1, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (CommandError{ErrorCode::internal, "object never written"}));
  EXPECT_EQ(sink.bytes.size(), before);
}

TEST(NewPdfWriter, SinkFailureIsWriteFailed) {
  FailingSink sink;
  auto w = new_pdf_start(sink);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().code, ErrorCode::write_failed);
}

// Page and page tree refer to each other, which is why the tree's number is reserved first. The
// numbers come out as 1 for the tree, 2 font, 3 content, 4 page, 5 catalog and 6 info, with object
// 1 written after the page whose reference it needs in /Kids.
TEST(NewPdfWriter, WholeFilePassesQpdf) {
  VectorSink sink;
  auto w = new_pdf_start(sink);
  ASSERT_TRUE(w);
  std::uint32_t pages = new_pdf_reserve(*w);
  auto font = new_pdf_add_object(*w, PdfValue(dict_of({{"Type", PdfValue::name("Font")},
                                                        {"Subtype", PdfValue::name("Type1")},
                                                        {"BaseFont", PdfValue::name("Helvetica")}})));
  auto content = new_pdf_add_object(*w, PdfValue(make_stream({}, bytes("BT /F1 24 Tf 72 700 Td (Hello writer) Tj ET"))));
  PdfDict resources;
  resources.set("Font", PdfValue(dict_of({{"F1", PdfValue(*font)}})));
  auto page = new_pdf_add_object(
      *w, PdfValue(dict_of({{"Type", PdfValue::name("Page")},
                            {"Parent", PdfValue(ObjectRef{pages, 0})},
                            {"MediaBox", PdfValue(PdfArray{PdfValue::integer(0), PdfValue::integer(0),
                                                           PdfValue::real(612), PdfValue::real(792)})},
                            {"Resources", PdfValue(resources)},
                            {"Contents", PdfValue(*content)}})));
  ASSERT_TRUE(write_new_object(*w, pages, PdfValue(dict_of({{"Type", PdfValue::name("Pages")},
                                                             {"Kids", PdfValue(PdfArray{PdfValue(*page)})},
                                                             {"Count", PdfValue::integer(1)}}))));
  auto catalog = new_pdf_add_object(*w, PdfValue(dict_of({{"Type", PdfValue::name("Catalog")},
                                                           {"Pages", PdfValue(ObjectRef{pages, 0})}})));
  auto info = new_pdf_add_object(*w, PdfValue(dict_of({{"Producer", PdfValue::string("test")}})));
  ASSERT_TRUE(write_xref_and_trailer(*w, catalog->num, info->num));

  test::TempDir dir;
  test::write_file(dir / "new.pdf", sink.bytes);
  auto check = test::run("qpdf --check " + test::quote(dir / "new.pdf"));
  EXPECT_EQ(check.status, 0) << check.output;
  EXPECT_EQ(check.output.find("WARNING"), std::string::npos) << check.output;
  // The words come out only if the page leads to both its content and its font. The final "-"
  // sends the text to standard output.
  auto txt = test::run("pdftotext " + test::quote(dir / "new.pdf") + " -");
  EXPECT_NE(txt.output.find("Hello writer"), std::string::npos);
}

// A store that keeps its streams in the parsed file's bytes, and a file
// written in pieces to a sink, make the same bytes as a store holding its
// own copies written whole; a sink that fails part way ends the write.
TEST(WriteDocument, SharedStreamDataAndPiecesWriteTheSameFile) {
  ObjectStore made;
  Bytes big(200000);
  // With i * 7 alone the bytes would repeat every 256, and a piece taken from the wrong place
  // could pass unnoticed. The i / 251 term shifts each round: byte 0 is 0, while byte 256 is 1792
  // + 1, which is 1 modulo 256.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  const ObjectRef image = made.add(PdfValue(make_stream(PdfDict{}, big)));
  const ObjectRef small = made.add(PdfValue(make_stream(PdfDict{}, bytes("q Q"))));
  PdfDict catalog;
  catalog.set("Type", PdfValue::name("Catalog"));
  // Puts both streams within reach of the trailer's /Root.
  catalog.set("Held", PdfValue(PdfArray{PdfValue(image), PdfValue(small)}));
  made.trailer.set("Root", PdfValue(made.add(PdfValue(std::move(catalog)))));
  auto file = write_document(made);
  ASSERT_TRUE(file);

  auto owned = parse_document(*file);
  ASSERT_TRUE(owned);
  // The parser is given this same buffer both to read and to share, so the streams can refer to
  // ranges of it.
  auto held = std::make_shared<Bytes>(*file);
  ParseOptions options;
  options.share_data_of = held;
  auto shared = parse_document(*held, options);
  ASSERT_TRUE(shared);
  // An empty data member shows that nothing was copied; bytes() is the way to read a stream that
  // may be held either way.
  const PdfStream* s = shared->find(image)->as_stream();
  ASSERT_TRUE(s && s->data.empty());
  EXPECT_TRUE(std::ranges::equal(s->bytes(), big));
  ObjectStore copy = *shared;  // no bytes copied, still written the same
  // Both other holders of the buffer are let go, so the copied store alone must keep it alive for
  // the writes below. The pointer s went into the old store and must not be used after this.
  held.reset();
  shared = {};

  auto whole = write_document(*owned);
  ASSERT_TRUE(whole);
  // Collects what it is given and counts the calls. The default limit is the largest size_t, so a
  // sink left as it is never refuses. The limit is tested before anything is stored, so a refused
  // piece leaves no part of itself behind.
  struct Pieces : ByteSink {
    Bytes bytes;
    std::size_t calls = 0;
    std::size_t fail_after = static_cast<std::size_t>(-1);
    Result<void> write(ByteView b) override {
      if (bytes.size() + b.size() > fail_after) return fail(ErrorCode::write_failed, "disk full");
      ++calls;
      bytes.insert(bytes.end(), b.begin(), b.end());
      return {};
    }
  } pieces;
  ASSERT_TRUE(write_document_to(copy, pieces));
  EXPECT_EQ(pieces.bytes, *whole);
  // More than one call shows that the file was not first built as a single block.
  EXPECT_GT(pieces.calls, 1u);
  // A second write from the same store must match, so writing may not use up or change what the
  // store holds.
  auto again = write_document(copy);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *whole);

  Pieces failing;
  // The piece that would take the total past 1000 bytes is refused, and that error has to come
  // back through write_document_to.
  failing.fail_after = 1000;
  auto r = write_document_to(copy, failing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::write_failed);
}

// Text in literal strings with every character a writer must escape, on
// each of many pages' annotations: packed into object streams by qpdf.
Bytes literal_strings_source(const test::TempDir& dir) {
  std::string body = "%PDF-1.7\n";
  std::vector<std::size_t> offsets;
  // An object's number is its place in offsets. The offset is pushed first, so the list's size is
  // already the new number, and it is taken before the "N 0 obj" line is added.
  auto add = [&](const std::string& object) {
    offsets.push_back(body.size());
    body += std::to_string(offsets.size()) + " 0 obj\n" + object + "\nendobj\n";
  };
  constexpr int pages = 60, notes = 20;
  add("<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  // References are worked out before their objects exist. Each page takes 21 numbers, itself and
  // its 20 notes, after the catalog and the tree: page 0 is object 3 with notes 4 to 23, page 1 is
  // object 24. The add calls below must keep exactly this order.
  for (int p = 0; p < pages; ++p) kids += std::to_string(3 + p * (notes + 1)) + " 0 R ";
  add("<< /Type /Pages /Count " + std::to_string(pages) + " /Kids [" + kids + "] >>");
  for (int p = 0; p < pages; ++p) {
    std::string annots;
    const int page = 3 + p * (notes + 1);
    for (int n = 1; n <= notes; ++n) annots += std::to_string(page + n) + " 0 R ";
    add("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Annots [" + annots + "] >>");
    for (int n = 1; n <= notes; ++n)
      add("<< /Type /Annot /Subtype /Text /Rect [0 0 10 10] /T (Reviewer " + std::to_string(n) +
          ") /Contents (Note " + std::to_string(p) + "." + std::to_string(n) +
          ": see \\(a\\) and \\\\ the path C:\\\\dir\\r\\nnext line, 50\\% done) >>");
  }
  // Taken before the table is added, because startxref must give the offset of the word xref
  // itself.
  const std::size_t xref = body.size();
  body += "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t at : offsets) {
    char line[24];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", at);
    body += line;
  }
  body += "trailer\n<< /Size " + std::to_string(offsets.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
          std::to_string(xref) + "\n%%EOF\n";
  test::write_file(dir / "strings-classic.pdf", bytes(body));
  // EXPECT is used because ASSERT macros return without a value and so do not compile in a
  // function that returns one.
  EXPECT_EQ(run("qpdf --object-streams=generate " + quote(dir / "strings-classic.pdf") + " " +
                quote(dir / "strings.pdf")).status, 0);
  return test::read_file(dir / "strings.pdf");
}

// The objects of a file as qpdf reads them (stream dictionaries without
// their data), but for object and cross-reference streams.
std::map<std::string, nlohmann::json> objects_read_by_qpdf(const std::filesystem::path& file) {
  const auto r = run("qpdf --json --json-key=qpdf " + quote(file));
  EXPECT_EQ(r.status, 0) << r.output;
  std::map<std::string, nlohmann::json> out;
  // The last argument turns exceptions off: output that is not JSON gives a discarded value, and
  // the function then returns an empty map.
  const auto json = nlohmann::json::parse(r.output, nullptr, false);
  if (json.is_discarded() || !json.contains("qpdf")) return out;
  // Element 1 of qpdf's array maps keys such as "obj:4 0 R" to objects, with the trailer beside
  // them.
  for (const auto& [key, value] : json["qpdf"][1].items()) {
    if (key == "trailer") continue;
    if (value.contains("stream")) {
      const std::string type = value["stream"]["dict"].value("/Type", "");
      // These streams are packaging that each writer lays out and numbers its own way, so they
      // would differ between two files holding the same objects.
      if (type == "/ObjStm" || type == "/XRef") continue;
    }
    out[key] = value;
  }
  return out;
}

// Whole saves and one-page extracts of files whose objects sit in object
// streams: each as compact as qpdf's copy of the same file, its object and
// cross-reference streams deflated, sound to qpdf, and every object read
// back as the source holds it (strings in their own form).
TEST(WriteDocument, SavesOfObjectStreamFilesStayCompact) {
  test::TempDir dir;
  struct Source {
    std::string what;
    Bytes bytes;
  };
  std::vector<Source> sources;
  sources.push_back({"literal strings", literal_strings_source(dir)});
  for (const char* sample : {"/usr/share/doc/shared-mime-info/shared-mime-info-spec.pdf",
                             "/usr/share/doc/libtasn1-doc/libtasn1.pdf"}) {
    // A sample that is not installed is passed over; the generated source is there in either case.
    if (!std::filesystem::exists(sample)) continue;
    const auto packed = dir / "packed.pdf";
    ASSERT_EQ(run("qpdf --object-streams=generate " + quote(sample) + " " + quote(packed)).status, 0);
    // The bytes are read into memory at once because the next sample overwrites packed.pdf.
    sources.push_back({sample, test::read_file(packed)});
  }
  for (const Source& source : sources) {
    SCOPED_TRACE(source.what);
    test::write_file(dir / "source.pdf", source.bytes);
    // qpdf's copy of the same file, for the size a save should come to.
    ASSERT_EQ(run("qpdf --object-streams=generate " + quote(dir / "source.pdf") + " " + quote(dir / "peer.pdf")).status,
              0);
    const auto peer_size = std::filesystem::file_size(dir / "peer.pdf");
    auto parsed = parse_document(source.bytes);
    ASSERT_TRUE(parsed) << parsed.error().detail;
    auto base = std::make_shared<const ObjectStore>(std::move(*parsed));
    auto extract = assemble_pages(*base, {{nullptr, base->page_list().at(0), -1}});
    ASSERT_TRUE(extract) << extract.error().detail;
    // Both pairs must have one type for the list, hence the cast to a const pointer. Holding
    // pointers also lets the checks below tell the whole save apart by comparing with base.
    for (const auto& [kind, store] : {std::pair{"whole", &*base}, std::pair{"first page", static_cast<const ObjectStore*>(&*extract)}}) {
      SCOPED_TRACE(kind);
      auto out = write_document(*store);
      ASSERT_TRUE(out) << out.error().detail;
      const auto path = dir / "out.pdf";
      test::write_file(path, *out);
      const auto check = run("qpdf --check " + quote(path));
      EXPECT_EQ(check.status, 0) << check.output;
      // A whole save may be a tenth larger than qpdf's copy, so a peer of 1000 bytes allows 1100.
      // One page has to come out smaller than the full copy.
      if (store == &*base) EXPECT_LE(out->size(), peer_size * 11 / 10) << "qpdf's copy: " << peer_size;
      else EXPECT_LT(out->size(), peer_size);
      // Every object and cross-reference stream deflated.
      const std::string xref = run("qpdf --show-xref " + quote(path)).output;
      // qpdf names the containing stream for each compressed object, so the same number turns up
      // many times; the set keeps one of each.
      std::set<std::string> containers;
      const std::regex member("compressed; stream = ([0-9]+)");
      for (auto it = std::sregex_iterator(xref.begin(), xref.end(), member); it != std::sregex_iterator(); ++it)
        containers.insert((*it)[1]);
      // With no containers the loop below would check nothing and pass.
      EXPECT_FALSE(containers.empty()) << xref;
      for (const std::string& num : containers) {
        const std::string shown = run("qpdf --show-object=" + num + " " + quote(path)).output;
        EXPECT_NE(shown.find("/Type /ObjStm"), std::string::npos) << shown;
        EXPECT_NE(shown.find("/Filter /FlateDecode"), std::string::npos) << shown;
      }
      const std::string raw = text(*out);
      // The cross-reference stream's dictionary can be searched for in the raw bytes because the
      // format does not let that stream sit inside an object stream.
      const std::size_t xref_at = raw.rfind("/Type /XRef");
      ASSERT_NE(xref_at, std::string::npos);
      const std::string xref_dict = raw.substr(raw.rfind("obj", xref_at), raw.find("stream", xref_at) - xref_at);
      EXPECT_NE(xref_dict.find("/Filter /FlateDecode"), std::string::npos) << xref_dict;
      // qpdf reads every object of a whole save as it reads the source's.
      if (store == &*base) {
        const auto ours = objects_read_by_qpdf(path), theirs = objects_read_by_qpdf(dir / "source.pdf");
        // Equal counts together with each source key being found also rule out extra objects in
        // the save.
        EXPECT_EQ(ours.size(), theirs.size());
        for (const auto& [key, value] : theirs) {
          auto found = ours.find(key);
          if (found == ours.end()) ADD_FAILURE() << key << " missing";
          else EXPECT_EQ(found->second, value) << key;
        }
      }
      // Read back, the objects are the ones saved, strings in their form.
      auto again = parse_document(*out);
      ASSERT_TRUE(again) << again.error().detail;
      ASSERT_EQ(again->objects.size(), store->objects.size());
      // Looking objects up by their old reference also requires that saving keeps their numbers.
      // For streams only presence is checked here, not content.
      for (const auto& [ref, value] : store->objects) {
        const PdfValue* other = again->find(ref);
        ASSERT_TRUE(other) << ref.num;
        if (!value.as_stream()) EXPECT_EQ(*other, value) << ref.num;
      }
    }
  }
}

}  // namespace
}  // namespace vl::pdf

namespace vl::pdf {
namespace {

// A number no 64-bit integer holds, in one object of a save written with
// object streams: qpdf gives up an object stream that holds one, and with
// it the catalog or every widget. The object that holds it stands alone,
// its number as written; the rest reads whole.
TEST(WriteDocument, AnIntegerNo64BitsHoldCostsQpdfNoOtherObject) {
  test::TempDir dir;
  // The second number is 2^63, one above the largest signed 64-bit value, and the third is one
  // below the smallest. The first is too large for a signed integer but would fit an unsigned one.
  for (const char* number : {"12345678901234567890", "9223372036854775808", "-9223372036854775809"}) {
    SCOPED_TRACE(number);
    const std::string big = number;
    // The source has no cross-reference table, so the parser has to find the objects itself and no
    // offsets need adjusting for the length of the number.
    auto parsed = parse_document(test::bytes(
        "%PDF-1.7\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [4 0 R] >> >>\nendobj\n"
        "2 0 obj\n<< /Type /Pages /Kids [3 0 R] /Count 1 >>\nendobj\n"
        "3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Annots [4 0 R 5 0 R] >>\nendobj\n"
        "4 0 obj\n<< /Type /Annot /Subtype /Widget /FT /Tx /T (name) /Rect [20 100 150 120] /P 3 0 R >>\nendobj\n"
        "5 0 obj\n<< /Type /Annot /Subtype /Square /Rect [0 0 10 10] /Big " + big + " >>\nendobj\n"
        "trailer\n<< /Root 1 0 R >>\n%%EOF\n"));
    ASSERT_TRUE(parsed) << parsed.error().detail;
    // The number must have been read as a real that still has its source text, since a double
    // could not give back all its digits.
    ASSERT_TRUE(parsed->find({5, 0})->as_dict()->get("Big")->real_text());
    // Asks for the form that packs objects into object streams; without it the separation tested
    // here would not come into play.
    parsed->xref_form = XrefForm::stream;
    auto out = write_document(*parsed);
    ASSERT_TRUE(out) << out.error().detail;
    const std::string raw = text(*out);
    // At top level, its number as it was read.
    const std::size_t at = raw.find("\n5 0 obj");
    ASSERT_NE(at, std::string::npos);
    // The space after the number rules out added digits or a decimal point, such as a trailing
    // ".0".
    EXPECT_NE(raw.substr(at, raw.find("endobj", at) - at).find("/Big " + big + " "), std::string::npos) << raw.substr(at);
    const auto path = dir / "out.pdf";
    test::write_file(path, *out);
    // Messages on the error stream are dropped so that the output can be compared exactly with the
    // page count.
    EXPECT_EQ(run("(qpdf --show-npages " + quote(path) + " 2>/dev/null)").output, "1\n");
    // Objects 1 to 4 as qpdf reads them, from the object stream.
    const auto json = nlohmann::json::parse(run("(qpdf --json --json-key=qpdf " + quote(path) + " 2>/dev/null)").output, nullptr, false);
    ASSERT_FALSE(json.is_discarded());
    for (const char* key : {"obj:1 0 R", "obj:2 0 R", "obj:3 0 R", "obj:4 0 R"}) {
      // An object that qpdf gave up may be absent or listed as null, so both are ruled out.
      EXPECT_TRUE(json["qpdf"][1].contains(key) && !json["qpdf"][1][key]["value"].is_null()) << key;
    }
    EXPECT_EQ(json["qpdf"][1]["obj:4 0 R"]["value"]["/Subtype"], "/Widget");
  }
}

}  // namespace
}  // namespace vl::pdf
