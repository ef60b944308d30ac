// Incremental updates: byte layout, both cross-reference kinds, and qpdf's
// verdict on updates of real files.
#include <gtest/gtest.h>

#include "tests/pdf/helpers.hpp"

namespace vl::pdf {
namespace {

using test::bytes;
using test::quote;
using test::run;
using test::text;

// The store holds no objects, only what the writer reads from an earlier revision: trailer keys to
// carry over, and a startxref that becomes /Prev. Keys are set in list order, which the layout
// tests rely on when they compare whole dictionaries.
ObjectStore store_with(std::initializer_list<std::pair<const char*, PdfValue>> trailer, std::uint64_t startxref) {
  ObjectStore s;
  for (auto& [k, v] : trailer) s.trailer.set(k, v);
  s.startxref = startxref;
  return s;
}

// The result is the larger of /Size and the highest object number plus one. With objects 52 and 3
// present, /Size 40 is too low and gives 53, while 60 wins as it stands. A negative, absent or
// non-integer /Size is ignored, so a new object can't take a number already in use.
TEST(NextObjectNumber, Cases) {
  struct Case {
    std::optional<PdfValue> size;
    std::uint32_t expected;
  } cases[] = {
      {PdfValue::integer(40), 53}, {PdfValue::integer(60), 60}, {PdfValue::integer(-5), 53},
      {std::nullopt, 53},          {PdfValue::name("x"), 53},
  };
  for (const auto& c : cases) {
    ObjectStore s;
    s.objects[{52, 0}] = PdfValue::integer(1);
    s.objects[{3, 0}] = PdfValue::integer(1);
    if (c.size) s.trailer.set("Size", *c.size);
    EXPECT_EQ(next_object_number(s), c.expected);
  }
}

// Detection skips white space at the offset, then wants either the xref keyword or an object
// header with /XRef near it. The 600 spaces push /Type to byte 610, past the stretch that is
// searched, hence unknown. Offsets at the end of the file (4) and beyond it (5) also give unknown.
TEST(EndsWithXrefStream, Cases) {
  std::string padding(600, ' ');
  struct Case {
    std::string file;
    std::uint64_t offset;
    XrefKind expected;
  } cases[] = {
      {"abc\n \r\txref\n0 1\n", 3, XrefKind::table},
      {"7 0 obj\n<</Type /XRef /W [1 4 2]>>stream", 0, XrefKind::stream},
      {"7 0 obj<</Type/XRef>>", 0, XrefKind::stream},
      {"7 0 obj\n<<" + padding + "/Type /XRef>>", 0, XrefKind::unknown},
      {"7 0 obj\n<</Type /Catalog>>", 0, XrefKind::unknown},
      {"7 x obj /XRef", 0, XrefKind::unknown},
      {"xref", 5, XrefKind::unknown},
      {"xref", 4, XrefKind::unknown},
      {std::string("\0xref", 5), 0, XrefKind::unknown},  // NUL is not white space here
  };
  for (const auto& c : cases) EXPECT_EQ(ends_with_xref_stream(as_bytes(c.file), c.offset), c.expected) << c.file;
}

TEST(XrefSubsections, SortsAndCuts) {
  // The first value of each entry is the object number and the last its offset. Sorted, the
  // numbers are 10, 11, 12, 15; the gap after 12 starts a second subsection.
  auto subs = xref_subsections({{12, 0, 30}, {10, 0, 10}, {15, 0, 50}, {11, 0, 20}});
  ASSERT_EQ(subs.size(), 2u);
  EXPECT_EQ(subs[0].first, 10u);
  EXPECT_EQ(subs[0].entries.size(), 3u);
  EXPECT_EQ(subs[0].entries[2].offset, 30u);
  EXPECT_EQ(subs[1].first, 15u);
  EXPECT_EQ(subs[1].entries.size(), 1u);
}

TEST(IncrementalUpdate, TableLayout) {
  auto original = store_with({{"Size", PdfValue::integer(10)},
                              {"Root", PdfValue(ObjectRef{1, 0})},
                              {"ID", PdfValue(PdfArray{PdfValue::string("a"), PdfValue::string("b")})}},
                             916);
  // No line end follows %%EOF, so the writer adds one before the first object: 17 bytes plus the
  // newline put object 10 at offset 18.
  Bytes file = bytes("%PDF-1.4\n...%%EOF");
  // Entries go in as 12, 10, 11 and must come out in ascending order, each keeping its own body.
  std::vector<AppendedObject> entries;
  entries.push_back({{12, 0}, PdfValue::integer(3)});
  entries.push_back({{10, 0}, RawBody{bytes("<</Contents <0000>>>"), 10}});
  entries.push_back({{11, 0}, PdfValue(make_stream({}, bytes("q")))});
  auto r = write_incremental_update(file, original, std::move(entries), false, 13);
  ASSERT_TRUE(r);
  std::string out = text(file);
  std::string expected_objects =
      "%PDF-1.4\n...%%EOF\n"
      "10 0 obj\n<</Contents <0000>>>\nendobj\n"
      "11 0 obj\n<</Length 1 >>\nstream\nq\nendstream\nendobj\n"
      "12 0 obj\n3\nendobj\n";
  ASSERT_EQ(out.substr(0, expected_objects.size()), expected_objects);
  EXPECT_TRUE(r->raw_written);
  EXPECT_EQ(r->raw_offset, std::string("%PDF-1.4\n...%%EOF\n10 0 obj\n").size());
  // The gap given with the raw body comes back unchanged; it isn't turned into a file position as
  // raw_offset is.
  EXPECT_EQ(r->raw_gap, 10u);
  std::size_t section = expected_objects.size();
  // Object 10 takes 9 + 20 + 8 bytes, so object 11 starts at 18 + 37 = 55, and its 50 bytes put
  // object 12 at 105. The old /Size 10 gives way to the 13 passed in, and /Prev is the old
  // startxref, copied without comparing it to the file's length.
  EXPECT_EQ(out.substr(section),
            "xref\n10 3\n0000000018 00000 n \n0000000055 00000 n \n0000000105 00000 n \n"
            "trailer\n<</Root 1 0 R /ID [(a) (b)] /Size 13 /Prev 916 >>\nstartxref\n" +
                std::to_string(section) + "\n%%EOF\n");
}

TEST(IncrementalUpdate, EmptyTableAndCrLfEnding) {
  auto original = store_with({{"Root", PdfValue(ObjectRef{1, 0})}, {"Info", PdfValue(ObjectRef{2, 0})}}, 5);
  Bytes file = bytes("%%EOF\r\n");
  auto r = write_incremental_update(file, original, {}, false, 3);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->raw_written);
  // With no entries the table has no subsection lines. The file already ends in a line feed, so
  // nothing is inserted and the section starts at byte 7.
  EXPECT_EQ(text(file), "%%EOF\r\nxref\ntrailer\n<</Root 1 0 R /Info 2 0 R /Size 3 /Prev 5 >>\nstartxref\n7\n%%EOF\n");
}

TEST(IncrementalUpdate, StreamLayout) {
  auto original = store_with({{"Root", PdfValue(ObjectRef{1, 0})}}, 100);
  Bytes file = bytes("0123456789\n");
  std::vector<AppendedObject> entries;
  // Number 15 leaves a gap after 12, so /Index needs two runs.
  for (std::uint32_t n : {10u, 11u, 12u, 15u}) entries.push_back({{n, 0}, PdfValue::integer(n)});
  auto r = write_incremental_update(file, original, std::move(entries), true, 16);
  ASSERT_TRUE(r);
  std::string out = text(file);
  std::size_t at = out.find("16 0 obj\n");
  ASSERT_NE(at, std::string::npos);
  // The cross-reference stream takes the next free number, 16, raising /Size to 17 and extending
  // the second run to 15 2. It lists itself, so there are five entries of 1 + 4 + 2 bytes, 35 in
  // all. No filter is applied, which lets the test compare raw bytes.
  std::string head = "16 0 obj\n<</Root 1 0 R /Type /XRef /Size 17 /Prev 100 /W [1 4 2] /Index [10 3 15 2] /Length 35 >>\nstream\n";
  EXPECT_EQ(out.substr(at, head.size()), head);
  std::string data = out.substr(at + head.size(), 35);
  // Entry of object 10 at offset 11, and of the stream itself.
  EXPECT_EQ(data.substr(0, 7), std::string("\x01\x00\x00\x00\x0b\x00\x00", 7));
  // Four entries of 7 bytes come before it. The offset is big-endian, and two bytes suffice here
  // because the file is tiny.
  std::string self = data.substr(28, 7);
  EXPECT_EQ(self, std::string("\x01\x00\x00", 3) + static_cast<char>(at >> 8) + static_cast<char>(at & 0xFF) +
                      std::string("\x00\x00", 2));
  EXPECT_EQ(out.substr(at + head.size() + 35), "\nendstream\nendobj\n\nstartxref\n" + std::to_string(at) + "\n%%EOF\n");
}

TEST(IncrementalUpdate, TwoRawEntriesReportTheHigherNumber) {
  auto original = store_with({}, 0);
  Bytes file = bytes("x\n");
  std::vector<AppendedObject> entries;
  // The higher number is listed first, so the result must follow the sorted writing order and not
  // the list order: 9 is written last and is the one reported.
  entries.push_back({{9, 0}, RawBody{bytes("(nine)"), 9}});
  entries.push_back({{4, 0}, RawBody{bytes("(four)"), 4}});
  auto r = write_incremental_update(file, original, std::move(entries), false, 10);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->raw_gap, 9u);
  EXPECT_EQ(text(file).substr(r->raw_offset, 6), "(nine)");
}

TEST(IncrementalUpdate, RefusesOffsetsBeyondFourBytes) {
  // This is one more than four bytes can hold. The file itself is only two bytes long, so the
  // refusal comes from the earlier startxref alone, and the buffer must stay untouched.
  auto original = store_with({}, 0x100000000ull);
  Bytes file = bytes("x\n");
  auto r = write_incremental_update(file, original, {}, true, 3);
  ASSERT_FALSE(r);
  EXPECT_EQ(text(file), "x\n");
}

// Makes a one-page file with qpdf and returns its path, converted as asked.
std::filesystem::path make_source(const test::TempDir& dir, const std::string& name, const std::string& qpdf_args) {
  auto src = dir / "src.pdf";
  if (!std::filesystem::exists(src)) {
    std::string page = "BT /F1 24 Tf 72 700 Td (Original text) Tj ET";
    // The table is left empty and startxref is 0, so no offsets have to be worked out here; qpdf
    // rebuilds them when it writes src.pdf.
    std::string pdf =
        "%PDF-1.4\n1 0 obj\n<</Type /Catalog /Pages 2 0 R>>\nendobj\n"
        "2 0 obj\n<</Type /Pages /Kids [3 0 R] /Count 1>>\nendobj\n"
        "3 0 obj\n<</Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
        "/Resources <</Font <</F1 5 0 R>>>>>>\nendobj\n"
        "4 0 obj\n<</Length " + std::to_string(page.size()) + ">>\nstream\n" + page + "\nendstream\nendobj\n"
        "5 0 obj\n<</Type /Font /Subtype /Type1 /BaseFont /Helvetica>>\nendobj\n"
        "xref\n0 0\ntrailer\n<</Root 1 0 R /Size 6>>\nstartxref\n0\n%%EOF\n";
    test::write_file(dir / "raw.pdf", bytes(pdf));
    run("qpdf " + quote(dir / "raw.pdf") + " " + quote(src));
  }
  auto out = dir / name;
  run("qpdf " + qpdf_args + " " + quote(src) + " " + quote(out));
  return out;
}

// Fatal assertions need a void function, and they leave only this helper, not the calling test.
void append_and_check(const std::filesystem::path& path, bool want_stream) {
  Bytes file = test::read_file(path);
  auto store = parse_document(file);
  ASSERT_TRUE(store) << store.error().detail;
  XrefKind kind = ends_with_xref_stream(file, store->startxref);
  ASSERT_EQ(kind, want_stream ? XrefKind::stream : XrefKind::table);
  std::uint32_t first = next_object_number(*store);
  auto pages = store->page_list();
  ASSERT_EQ(pages.size(), 1u);

  // A new content stream appended to the page, and a changed page object.
  std::string more = "BT /F1 24 Tf 72 600 Td (Added later) Tj ET";
  // Works on a copy, so the store keeps describing the original file for the object counts
  // compared at the end.
  PdfDict page = *store->object_dict(pages[0]);
  PdfArray contents;
  // The old content stays first in the array and is still reached through the earlier section.
  contents.push_back(*page.get("Contents"));
  contents.push_back(PdfValue(ObjectRef{first, 0}));
  page.set("Contents", PdfValue(contents));
  std::vector<AppendedObject> entries;
  entries.push_back({{first, 0}, PdfValue(make_stream({}, bytes(more)))});
  // Reusing the page's own reference makes the new object replace the old one, so the page tree
  // needs no change.
  entries.push_back({pages[0], PdfValue(page)});
  std::size_t before = file.size();
  // The new content stream uses up first, so the next free number is first + 1; in stream mode the
  // cross-reference stream takes it.
  auto r = write_incremental_update(file, *store, std::move(entries), kind == XrefKind::stream, first + 1);
  ASSERT_TRUE(r) << r.error().detail;
  Bytes original = test::read_file(path);
  ASSERT_TRUE(std::equal(original.begin(), original.end(), file.begin()));
  ASSERT_GT(file.size(), before);

  test::TempDir dir;
  auto out = dir / "updated.pdf";
  test::write_file(out, file);
  auto check = run("qpdf --check " + quote(out));
  EXPECT_EQ(check.status, 0) << check.output;
  EXPECT_EQ(check.output.find("WARNING"), std::string::npos) << check.output;
  auto xref = run("qpdf --show-xref " + quote(out));
  EXPECT_NE(xref.output.find(std::to_string(first) + "/0: uncompressed; offset = "), std::string::npos) << xref.output;
  auto txt = run("pdftotext " + quote(out) + " -");
  EXPECT_NE(txt.output.find("Added later"), std::string::npos) << txt.output;
  // The original text lives in an object the update didn't write, so finding it shows that /Prev
  // was followed.
  EXPECT_NE(txt.output.find("Original text"), std::string::npos);

  // The update parses back, and its prefix is the original document.
  auto again = parse_document(file);
  ASSERT_TRUE(again);
  EXPECT_GT(again->startxref, before);
  // Only the content stream adds to the count: the page replaces an existing entry, and a new
  // cross-reference stream isn't counted.
  EXPECT_EQ(again->objects.size(), store->objects.size() + 1);
  auto prefix = parse_document(ByteView(file.data(), before));
  ASSERT_TRUE(prefix);
  EXPECT_EQ(prefix->objects.size(), store->objects.size());
}

TEST(IncrementalUpdate, ClassicTableFilePassesQpdf) {
  test::TempDir dir;
  append_and_check(make_source(dir, "table.pdf", ""), false);
}

TEST(IncrementalUpdate, XrefStreamFilePassesQpdf) {
  test::TempDir dir;
  // Object streams can only be indexed by a cross-reference stream, so this option forces that
  // kind.
  append_and_check(make_source(dir, "stream.pdf", "--object-streams=generate"), true);
}

}  // namespace
}  // namespace vl::pdf
