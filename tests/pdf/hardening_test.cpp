// Crafted and damaged files: numbers kept exactly on re-save, memory bounded
// on overlapping streams and oversized cross-reference declarations,
// recovery of the shapes other readers open, page lists as the engine
// counts them, and object numbers and encrypted originals in updates.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <tuple>

#include "tests/pdf/helpers.hpp"

namespace vl::pdf {
namespace {

using test::bytes;
using test::quote;
using test::run;
using test::text;

// A classic file from object bodies (object i + 1 is bodies[i]) with a
// correct table; `trailer` goes into the trailer dictionary.
std::string make_pdf(const std::vector<std::string>& bodies, const std::string& trailer = "/Root 1 0 R",
                     const std::string& head = "%PDF-1.7\n") {
  std::string out = head;
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + bodies[i] + "\nendobj\n";
  }
  std::size_t xref = out.size();
  out += "xref\n0 " + std::to_string(bodies.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t off : offsets) {
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(bodies.size() + 1) + " " + trailer + " >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

std::string stream_body(const std::string& dict, const std::string& data) {
  return "<< /Length " + std::to_string(data.size()) + " " + dict + " >>\nstream\n" + data + "\nendstream";
}

const std::vector<std::string> one_page = {
    "<< /Type /Catalog /Pages 2 0 R >>",
    "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
    "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] >>",
};

// Parses in a child process whose address space may grow by `megabytes`
// at most; true when the parse finished there.
bool parses_within(const std::string& file, std::size_t megabytes) {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  statm >> pages;
  pid_t pid = fork();
  if (pid == 0) {
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) + (megabytes << 20);
    setrlimit(RLIMIT_AS, &limit);
    try {
      auto store = parse_document(bytes(file));
      _exit(store ? 0 : 2);
    } catch (...) {
      _exit(3);
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// ---------------------------------------------------------------- numbers

// Texts that 32-bit floats with four decimals used to change, and tokens
// longer than any buffer of a fixed size (a file carries a 100,000-digit /Pi).
const std::vector<std::string> number_texts = {
    "0.000244140625", "0.00001", "16777217.5", "100000000000000000000", "-98765432109876543210123",
    "3.14159265358979", "-.5", "5.", "+2.25", "0.1", "3." + std::string(100000, '1'),
    std::string(70000, '7'),
};

TEST(ExactNumbers, RoundTripByteForByteThroughEveryWriter) {
  std::string array = "[";
  for (const std::string& t : number_texts) array += t + " ";
  array.back() = ']';
  auto bodies = one_page;
  bodies[0] = "<< /Type /Catalog /Pages 2 0 R /Nums 4 0 R >>";
  bodies.push_back(array);
  std::string file = make_pdf(bodies);

  auto check_numbers = [&](const Bytes& written, const char* writer) {
    SCOPED_TRACE(writer);
    auto back = parse_document(written);
    ASSERT_TRUE(back) << back.error().detail;
    auto nums = back->find({4, 0});
    ASSERT_TRUE(nums && nums->as_array());
    ASSERT_EQ(nums->as_array()->size(), number_texts.size());
    Bytes out;
    write_object(*nums, out);
    std::string expected = array;
    EXPECT_EQ(text(out), expected);
  };

  auto store = parse_document(bytes(file));
  ASSERT_TRUE(store) << store.error().detail;
  const PdfValue& first = (*store->find({4, 0})->as_array())[0];
  EXPECT_EQ(*first.as_real(), 0.000244140625);
  ASSERT_TRUE(first.real_text());
  EXPECT_EQ(*first.real_text(), "0.000244140625");

  for (XrefForm form : {XrefForm::table, XrefForm::stream}) {
    store->xref_form = form;
    auto written = write_document(*store);
    ASSERT_TRUE(written);
    check_numbers(*written, form == XrefForm::table ? "whole file, table" : "whole file, compact");
  }
  Bytes updated = bytes(file);
  auto r = write_incremental_update(updated, *store, {{{4, 0}, *store->find({4, 0})}}, false,
                                    next_object_number(*store));
  ASSERT_TRUE(r) << r.error().detail;
  check_numbers(updated, "incremental");
  EXPECT_EQ(text(write_indirect_object(*store->find({4, 0}))), array);

  VectorSink sink;
  auto writer = new_pdf_start(sink);
  ASSERT_TRUE(writer);
  auto ref = new_pdf_add_object(*writer, *store->find({4, 0}));
  ASSERT_TRUE(ref);
  EXPECT_NE(text(sink.bytes).find(array), std::string::npos);

  // Numbers our own code makes still go through format_real.
  Bytes made;
  write_object(PdfValue::real(0.000244140625), made);
  EXPECT_EQ(text(made), "0.0002");
  write_object(PdfValue::real(2.5, "1e5"), made);  // not PDF syntax: formatted
  EXPECT_EQ(text(made), "0.00022.5");
}

TEST(ExactNumbers, TypeThreeFontDrawsTheSameAfterResave) {
  const std::string glyph = "2048 0 0 0 2048 2048 d1 0 0 2048 2048 re f";
  const std::string content = "BT /F1 12 Tf 10 50 Td (aaaa) Tj ET";
  std::vector<std::string> bodies = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Resources << /Font << /F1 4 0 R >> >> "
      "/Contents 5 0 R >>",
      "<< /Type /Font /Subtype /Type3 /FontBBox [0 0 2048 2048] "
      "/FontMatrix [0.000244140625 0 0 0.000244140625 0 0] /CharProcs << /a 6 0 R >> "
      "/Encoding << /Type /Encoding /Differences [97 /a] >> /FirstChar 97 /LastChar 97 /Widths [2048] "
      "/Resources << >> >>",
      stream_body("", content),
      stream_body("", glyph),
  };
  test::TempDir dir;
  auto before = dir / "before.pdf";
  auto after = dir / "after.pdf";
  test::write_file(before, bytes(make_pdf(bodies)));
  auto store = parse_document(test::read_file(before));
  ASSERT_TRUE(store);
  store->xref_form = XrefForm::stream;
  auto written = write_document(*store);
  ASSERT_TRUE(written);
  test::write_file(after, *written);
  auto draw = [&](const std::filesystem::path& p) {
    auto r = run("mutool draw -q -F stext -o - " + quote(p) + " 2>/dev/null");
    EXPECT_EQ(r.status, 0) << r.output;
    return r.output;
  };
  // Character positions are the same; only the file name differs.
  std::string a = draw(before), b = draw(after);
  auto chars = [](const std::string& s) { return s.substr(s.find("<page ")); };
  EXPECT_NE(a.find("<char quad=\"16 44"), std::string::npos) << a;  // 2048 units of 1/4096 em at 12 pt
  EXPECT_EQ(chars(a), chars(b));
}

// ---------------------------------------------------------------- memory

TEST(BoundedParse, OverlappingStreamsShareNoData) {
  // 300 streams without a Length, all running to one "endstream" after
  // 1 MB of padding: each used to copy the rest of the file.
  std::vector<std::string> bodies = one_page;
  for (int i = 0; i < 300; ++i) bodies.push_back("<< >>\nstream\n" + std::to_string(i));
  std::string file = make_pdf(bodies);
  auto at = file.find("\nendobj\nxref");
  file.insert(at, std::string(1 << 20, 'x') + "\nendstream");
  // Offsets after the insertion moved: the table is unusable, the scan
  // finds the objects again.
  auto store = parse_document(bytes(file));
  ASSERT_TRUE(store) << store.error().detail;
  // The last stream owns the padding; the rest, whose "endstream" lies
  // past their next object, end where that object starts.
  std::size_t total = 0;
  for (const auto& [ref, value] : store->objects)
    if (auto s = value.as_stream()) total += s->data.size();
  EXPECT_LE(total, 2 * file.size());
  EXPECT_EQ(store->page_list().size(), 1u);
  EXPECT_TRUE(parses_within(file, 64));
}

TEST(BoundedParse, CrossReferenceStreamCannotDeclareMoreThanTheFileHolds) {
  // /W [1 0 0] entries of one byte each: 8 MB of decoded data from a few KB
  // of deflate declares 8 million objects.
  for (std::uint8_t type : {0, 2}) {
    SCOPED_TRACE(type);
    Bytes raw(8u << 20, type);
    auto packed = flate_compress(raw);
    ASSERT_TRUE(packed);
    std::string file = "%PDF-1.7\n";
    std::size_t objects_at = file.size();
    for (std::size_t i = 0; i < one_page.size(); ++i)
      file += std::to_string(i + 1) + " 0 obj\n" + one_page[i] + "\nendobj\n";
    std::size_t xref = file.size();
    file += "9 0 obj\n<< /Type /XRef /W [1 0 0] /Index [10 2147483637] /Size 2147483647 /Root 1 0 R "
            "/Filter /FlateDecode /Length " + std::to_string(packed->size()) + " >>\nstream\n" +
            text(*packed) + "\nendstream\nendobj\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    (void)objects_at;
    EXPECT_LT(file.size(), 64u << 10);
    auto store = parse_document(bytes(file));
    ASSERT_TRUE(store) << store.error().detail;
    EXPECT_EQ(store->page_list().size(), 1u);
    EXPECT_TRUE(parses_within(file, 128));
  }
}

// ---------------------------------------------------------------- dictionaries

TEST(DictIndex, LookupOrderAndEqualityAcrossSizes) {
  for (int n : {3, 31, 32, 33, 500}) {
    SCOPED_TRACE(n);
    PdfDict d;
    for (int i = 0; i < n; ++i) d.set("K" + std::to_string(i), PdfValue::integer(i));
    d.set("K1", PdfValue::integer(-1));  // replaced in place
    ASSERT_EQ(d.size(), static_cast<std::size_t>(n));
    EXPECT_EQ(d.entries()[1].first, "K1");
    EXPECT_EQ(*d.get_int("K1"), -1);
    EXPECT_EQ(*d.get_int("K" + std::to_string(n - 1)), n - 1);
    EXPECT_FALSE(d.has("missing"));

    // Removing moves the last entry into the freed place.
    EXPECT_TRUE(d.remove("K0"));
    EXPECT_FALSE(d.remove("K0"));
    EXPECT_EQ(d.entries()[0].first, "K" + std::to_string(n - 1));
    EXPECT_EQ(*d.get_int("K" + std::to_string(n - 1)), n - 1);
    EXPECT_FALSE(d.has("K0"));

    // Same entries in another order are equal; a copy keeps its lookups.
    PdfDict reversed;
    for (auto it = d.entries().rbegin(); it != d.entries().rend(); ++it) reversed.set(it->first, it->second);
    EXPECT_TRUE(d == reversed);
    PdfDict copy = reversed;
    copy.set("K2", PdfValue::integer(7));
    EXPECT_FALSE(d == copy);
    EXPECT_EQ(*copy.get_int("K2"), 7);

    // Keys changed through entries() are found afterwards.
    d.entries().back().first = "renamed";
    d.entries().emplace_back("pushed", PdfValue::integer(9));
    EXPECT_TRUE(d.has("renamed"));
    EXPECT_TRUE(std::as_const(d).has("pushed"));
    EXPECT_EQ(*d.get_int("pushed"), 9);
  }
}

TEST(DictIndex, RepeatedKeyInAFileKeepsFirstPlaceLastValue) {
  std::string text = "<<";
  for (int i = 0; i < 100; ++i) text += " /K" + std::to_string(i) + " " + std::to_string(i);
  text += " /K5 (last) >>";
  auto v = parse_value(as_bytes(text));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->as_dict()->size(), 100u);
  EXPECT_EQ(v->as_dict()->entries()[5].first, "K5");
  EXPECT_EQ(v->as_dict()->get("K5")->as_string()->bytes, "last");
}

// ---------------------------------------------------------------- recovery

struct Damaged {
  const char* what;
  std::string file;
  std::vector<std::uint32_t> must_have;
};

std::vector<Damaged> damaged_files() {
  std::vector<Damaged> out;
  // Image data after "stream" and a bare CR (CR LF is one end of line, as
  // every reader takes it, whatever the data's first byte).
  const std::string image = "<< /Type /XObject /Subtype /Image /Width 2 /Height 1 /BitsPerComponent 8 "
                            "/ColorSpace /DeviceGray /Length 2 >>\nstream\r\x7F\nendstream";
  {
    auto b = one_page;
    b.push_back(image);
    out.push_back({"stream keyword followed by a bare CR", make_pdf(b), {4}});
  }
  {
    auto b = one_page;
    b.push_back("<< /Type /Font /Subtype /TrueType /BaseFont /AASGAA+Arial,Unicode MS /FirstChar 32 >>");
    out.push_back({"name with a stray blank", make_pdf(b), {4}});
  }
  {
    auto b = one_page;
    b[2] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Contents 4 0 R >>";
    b.push_back("<< /Length 12 >>\nstream\nBT 0 0 Td ET\nendstrem");
    out.push_back({"endstream misspelled", make_pdf(b), {4}});
  }
  {
    // Ten objects; the last section lists one and points back at itself.
    std::vector<std::string> b = one_page;
    for (int i = 4; i <= 10; ++i) b.push_back("(object " + std::to_string(i) + ")");
    std::string file = make_pdf(b);
    std::size_t update = file.size();
    file += "xref\n0 1\n0000000000 65535 f \n7 1\n" + std::string(10 - std::to_string(file.find("7 0 obj")).size(), '0') +
            std::to_string(file.find("7 0 obj")) + " 00000 n \ntrailer\n<< /Size 11 /Root 1 0 R /Prev " +
            std::to_string(update) + " >>\nstartxref\n" + std::to_string(update) + "\n%%EOF\n";
    out.push_back({"Prev chain loops to itself", file, {1, 2, 3, 4, 10}});
  }
  {
    std::string file = make_pdf(one_page);
    for (std::size_t at = file.find(" 00000 n "); at != std::string::npos; at = file.find(" 00000 n ", at + 1))
      file.replace(at - 10, 10, "0000000000");
    out.push_back({"every offset 0", file, {1, 2, 3}});
  }
  {
    std::string file = "%PDF-1.7\n";
    for (std::size_t i = 0; i < one_page.size(); ++i)
      file += std::to_string(i + 1) + " 0 obj\n" + one_page[i] + "\nendobj\n";
    // Catalog and pages survive in the file; the cross-reference stream's
    // data is cut short.
    std::size_t xref = file.size();
    file += "9 0 obj\n<< /Type /XRef /W [1 4 2] /Size 10 /Root 1 0 R /Filter /FlateDecode /Length 40 >>\n"
            "stream\nx\x9C garbage\nendstream\nendobj\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    out.push_back({"damaged cross-reference stream", file, {1, 2, 3}});
  }
  out.push_back({"header after 1 KB", make_pdf(one_page, "/Root 1 0 R", std::string(1500, '\n') + "%PDF-1.7\n"),
                 {1, 2, 3}});
  out.push_back({"no header", make_pdf(one_page, "/Root 1 0 R", "\n"), {1, 2, 3}});
  out.push_back({"Encrypt that resolves to nothing", make_pdf(one_page, "/Root 1 0 R /Encrypt 77 0 R"), {1, 2, 3}});
  return out;
}

TEST(Recovery, ShapesOtherReadersOpen) {
  test::TempDir dir;
  for (const auto& c : damaged_files()) {
    SCOPED_TRACE(c.what);
    auto store = parse_document(bytes(c.file));
    ASSERT_TRUE(store) << store.error().detail;
    for (std::uint32_t num : c.must_have) EXPECT_TRUE(store->find({num, 0})) << "object " << num;
    EXPECT_EQ(store->page_list().size(), 1u);
    EXPECT_TRUE(store->recovered);
    EXPECT_FALSE(store->repairs.empty());
    EXPECT_FALSE(store->encryption);
    // The copy we write has its catalog and passes qpdf.
    auto written = write_document(*store);
    ASSERT_TRUE(written);
    auto out = dir / "out.pdf";
    test::write_file(out, *written);
    auto check = run("qpdf --check " + quote(out));
    EXPECT_EQ(check.status, 0) << check.output;
  }
}

TEST(Recovery, DataKeptAsOtherReadersKeepIt) {
  auto files = damaged_files();
  auto image = parse_document(bytes(files[0].file));
  ASSERT_TRUE(image && image->find({4, 0})->as_stream());
  EXPECT_EQ(text(image->find({4, 0})->as_stream()->data), "\x7F\n");
  auto font = parse_document(bytes(files[1].file));
  ASSERT_TRUE(font);
  EXPECT_EQ(*font->object_dict({4, 0})->get_name("BaseFont"), "AASGAA+Arial,Unicode");
  EXPECT_EQ(*font->object_dict({4, 0})->get_int("FirstChar"), 32);
  auto content = parse_document(bytes(files[2].file));
  ASSERT_TRUE(content && content->find({4, 0})->as_stream());
  EXPECT_EQ(text(content->find({4, 0})->as_stream()->data), "BT 0 0 Td ET");
  // A clean file notes nothing.
  auto clean = parse_document(bytes(make_pdf(one_page)));
  ASSERT_TRUE(clean);
  EXPECT_FALSE(clean->recovered);
  EXPECT_TRUE(clean->repairs.empty());
  // Bytes that are no PDF at all are still called so.
  auto junk = parse_document(bytes("just some text\n"));
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().detail, "not a PDF file");
}

// A stray opener, a hexadecimal string cut short by a word or a string
// never closed costs no key after it: the page keeps its /Contents and
// /Annots beside its /Resources, and the object holding a string never
// closed is read up to where the object ends (the window draws the page
// with it; failed, every save keeping the page was refused). Where qpdf
// reads the page, its keys are the model's.
TEST(Recovery, AStrayOpenerOrAStringNeverClosedCostsNoKeyAfterIt) {
  const std::string page = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Resources << /Font << /F1 4 0 R >> "
                           "/XObject << /Im1 7 0 R /ImS 8 0 R >> >> /Contents 5 0 R /Annots [6 0 R] >>";
  const std::string font = "<< /Type /Font /Subtype /Type1 /BaseFont /Times-Bold /FirstChar 65 /LastChar 66 "
                           "/Widths [722 667] >>";
  const std::string annot = "<< /Type /Annot /Subtype /Square /Rect [20 20 60 40] /Contents (note) /C [1 0 0] >>";
  const std::string image = stream_body("/Type /XObject /Subtype /Image /Width 1 /Height 1 /ColorSpace /DeviceGray "
                                        "/BitsPerComponent 8",
                                        "@");
  const std::string content = stream_body("", "BT /F1 24 Tf 20 150 Td (AB) Tj ET /Im1 Do");
  const auto edit = [](std::string s, const std::string& from, const std::string& to) {
    const std::size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? s : s.replace(at, from.size(), to);
  };
  struct Case {
    const char* what;
    std::uint32_t object;  // the object edited, 3 to 8
    std::string from, to;
    std::vector<std::string> keys;  // the edited object keeps these
  };
  const std::vector<std::string> page_keys = {"Type", "Parent", "MediaBox", "Resources", "Contents", "Annots"};
  const std::vector<Case> cases = {
      {"a hexadecimal string cut by a word, last in the /XObject", 3, "/ImS 8 0 R", "/ImS < 8 0 R", page_keys},
      {"a hexadecimal string cut by a word, before a key", 3, "/Im1 7 0 R", "/Im0 < 8 0 R /Im1 7 0 R", page_keys},
      {"a dictionary opened where a key belongs in the /Resources", 3, "/Resources <<", "/Resources << <<",
       page_keys},
      {"an array opened where a key belongs in the /Resources", 3, "/Resources <<", "/Resources << [", page_keys},
      {"a dictionary opened where a key belongs in the page", 3, "/Resources", "<< /Resources", page_keys},
      {"a font's value a string never closed", 4, "/BaseFont /Times-Bold", "/BaseFont (Times-Bold",
       {"Type", "Subtype", "BaseFont"}},
      {"a string never closed where a font's key belongs", 4, "/Subtype", "(x /Subtype", {"Type"}},
      {"a string never closed, nested parentheses in it", 4, "/Widths", "/Widths (a(b)c", {"Type", "Subtype", "BaseFont"}},
      {"an annotation's last string never closed", 6, "(note) /C [1 0 0] >>", "(note", {"Type", "Subtype", "Rect"}},
      {"a string never closed in a stream's dictionary", 7, "/Width 1", "/Width 1 /Name (Im", {"Length", "Subtype", "Width"}},
      {"a string never closed in an object without endobj", 6, "(note) /C [1 0 0] >>\nendobj", "(note /C [1 0 0] >>",
       {"Type", "Subtype", "Rect"}},
  };
  test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> bodies = {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                       page, font, content, annot, image, image};
    std::string file;
    if (c.from.find("endobj") != std::string::npos) {
      file = edit(make_pdf(bodies), annot + "\nendobj", edit(annot, "(note) /C [1 0 0] >>", c.to));
    } else {
      bodies[c.object - 1] = edit(bodies[c.object - 1], c.from, c.to);
      file = make_pdf(bodies);
    }
    auto store = parse_document(bytes(file));
    ASSERT_TRUE(store) << store.error().detail;
    ASSERT_EQ(store->page_list().size(), 1u);
    const PdfValue* edited = store->find({c.object, 0});
    ASSERT_NE(edited, nullptr) << "the object failed";
    const PdfDict* dict = edited->as_stream() ? &edited->as_stream()->dict : edited->as_dict();
    ASSERT_NE(dict, nullptr);
    for (const std::string& key : c.keys) EXPECT_TRUE(dict->has(key)) << key;
    // A string never closed holds its bytes up to where its object ends.
    if (const PdfValue* name = dict->get("BaseFont"); name && name->as_string())
      EXPECT_EQ(name->as_string()->bytes.substr(0, 12), "Times-Bold /");
    EXPECT_FALSE(store->repairs.empty());
    if (c.object == 3) {
      const PdfDict* resources = dict->get_dict("Resources");
      ASSERT_NE(resources, nullptr);
      EXPECT_TRUE(resources->has("Font") && resources->has("XObject"));
      EXPECT_FALSE(resources->has("Contents") || resources->has("Annots"));
    }
    if (c.object == 7) EXPECT_EQ(text(edited->as_stream()->data), "@");
    // qpdf's reading of the edited object, where it keeps one: its keys.
    const auto in = dir / "in.pdf";
    test::write_file(in, bytes(file));
    const std::string shown = run("qpdf --show-object=" + std::to_string(c.object) + " " + quote(in) + " 2>/dev/null").output;
    if (shown.rfind("<<", 0) != 0) continue;
    for (const auto& [key, value] : *dict) {
      if (value.is_null()) continue;
      EXPECT_NE(shown.find("/" + key + " "), std::string::npos) << key << " is not qpdf's: " << shown;
    }
  }
}

// A string never closed keeps its first 64 KiB, whatever runs after it up
// to where its object ends; a string that closes keeps every byte.
TEST(Recovery, AStringNeverClosedKeepsItsFirstBytes) {
  const std::string bulk(100u << 10, 'x');
  struct Case {
    const char* what;
    std::string note;
    std::size_t kept;
  };
  const Case cases[] = {
      {"never closed", "(" + bulk, 64u << 10},
      {"never closed, its end at the bound", "(" + std::string(64u << 10, 'x'), 64u << 10},
      {"never closed, short", "(" + bulk.substr(0, 100), 100 + 4},  // " >>\n" up to endobj
      {"closed", "(" + bulk + ")", bulk.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto store = parse_document(bytes(make_pdf({"<< /Type /Catalog /Pages 2 0 R >>",
                                                "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                                "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Note " +
                                                    c.note + " >>"})));
    ASSERT_TRUE(store) << store.error().detail;
    ASSERT_EQ(store->page_list().size(), 1u);
    const PdfString* note = store->find({3, 0})->as_dict()->get("Note")->as_string();
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(note->bytes.size(), c.kept);
    EXPECT_EQ(note->bytes.substr(0, 100), bulk.substr(0, 100));
  }
}

// A startxref a few bytes off names its section through the window around
// it; one that names nothing near leaves the scan, which takes the last
// definition of every object (also from a later object stream) and the last
// trailer's catalog. Whether the file ends with a whole revision as it
// stands is told apart.
TEST(Recovery, StartxrefOffAndScanKeepsTheLastRevision) {
  const std::string first = make_pdf({"<< /Type /Catalog /Pages 2 0 R /Lang (old) >>", one_page[1], one_page[2]});
  // The update puts a new catalog (object 5) and the page in an object
  // stream and ends with a cross-reference stream that names it.
  std::string update = first;
  const std::string catalog = "<< /Type /Catalog /Pages 2 0 R /Lang (new) >>";
  const std::string page = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 400 100] >>";
  const std::string head = "5 0 3 " + std::to_string(catalog.size() + 1) + " ";
  const std::size_t objstm = update.size();
  update += "4 0 obj\n" + stream_body("/Type /ObjStm /N 2 /First " + std::to_string(head.size()),
                                      head + catalog + " " + page) + "\nendobj\n";
  const std::size_t section = update.size();
  std::string entries;
  for (auto [type, field2, field3] : {std::tuple{2, std::size_t{4}, 1}, std::tuple{1, objstm, 0},
                                      std::tuple{2, std::size_t{4}, 0}, std::tuple{1, section, 0}}) {
    entries.push_back(static_cast<char>(type));
    for (int shift = 24; shift >= 0; shift -= 8) entries.push_back(static_cast<char>((field2 >> shift) & 0xFF));
    entries.push_back(static_cast<char>(field3 >> 8));
    entries.push_back(static_cast<char>(field3 & 0xFF));
  }
  update += "6 0 obj\n" + stream_body("/Type /XRef /Size 7 /W [1 4 2] /Index [3 1 4 3] /Root 5 0 R /Prev " +
                                          std::to_string(first.rfind("\nxref\n") + 1), entries) +
            "\nendobj\nstartxref\n" + std::to_string(section) + "\n%%EOF\n";
  auto with_startxref = [](std::string file, long by, std::optional<std::size_t> to = std::nullopt) {
    const std::size_t at = file.rfind("startxref\n") + 10;
    const std::size_t end = file.find('\n', at);
    file.replace(at, end - at, std::to_string(to ? *to : std::stoul(file.substr(at, end - at)) + by));
    return file;
  };
  struct Case {
    const char* name;
    std::string file;
    const char* lang;
    double width;
    bool recovered;
    bool ends_cleanly;
  } cases[] = {
      {"as written", update, "new", 400, false, true},
      {"ten bytes after the section", with_startxref(update, 10), "new", 400, true, true},
      {"ten bytes before the section", with_startxref(update, -10), "new", 400, true, true},
      {"table ten bytes off", with_startxref(first, 10), "old", 200, true, true},
      {"names nothing near: scanned", with_startxref(update, 0, 99999999), "new", 400, true, false},
      // The window holds both revisions' sections: the newer is taken.
      {"points at the header", with_startxref(update, 0, 0), "new", 400, true, true},
      {"objects after the last revision", update + "7 0 obj\n(appended)\nendobj\n", "new", 400, false, false},
      // The window would reach the first revision's table, but the objects
      // after it belong to no section: they are scanned, as a viewer that
      // repairs the file shows them.
      {"objects after an older section, their own section damaged",
       with_startxref(first + "1 0 obj\n<< /Type /Catalog /Pages 2 0 R /Lang (appended) >>\nendobj\nxref\n0 2\n"
                              "0000000000 65535 f \n00000000x\ntrailer\n<< /Size 4 /Root 1 0 R >>\nstartxref\n0\n%%EOF\n",
                      0, first.size() + 59),
       "appended", 200, true, false},
      // The table near a wrong startxref lists the catalog where an older
      // copy stands; a later copy, listed nowhere, is what every reader
      // that rebuilds the file shows: scanned.
      {"a section near, but an object written again after the one it lists",
       with_startxref([&] {
         std::string f = first;
         f.insert(f.rfind("\nxref\n") + 1, "1 0 obj\n<< /Type /Catalog /Pages 2 0 R /Lang (again) >>\nendobj\n");
         return f;
       }(), 10),
       "again", 200, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = parse_document(bytes(c.file));
    ASSERT_TRUE(store) << store.error().detail;
    const PdfDict* catalog = store->catalog();
    ASSERT_TRUE(catalog);
    ASSERT_TRUE(catalog->get("Lang") && catalog->get("Lang")->as_string());
    EXPECT_EQ(catalog->get("Lang")->as_string()->bytes, c.lang);
    ASSERT_EQ(store->page_list().size(), 1u);
    const PdfArray* box = store->object_dict(store->page_list()[0])->get_array("MediaBox");
    ASSERT_TRUE(box && box->size() == 4);
    EXPECT_EQ((*box)[2].as_number(), c.width);
    EXPECT_EQ(store->recovered, c.recovered);
    EXPECT_EQ(store->ends_cleanly, c.ends_cleanly);
    if (c.recovered) {
      ASSERT_FALSE(store->repairs.empty());
    }
  }
  // The section found is where an update continues from.
  auto off = parse_document(bytes(with_startxref(update, 10)));
  ASSERT_TRUE(off);
  EXPECT_EQ(off->startxref, update.rfind("6 0 obj"));
  EXPECT_EQ(off->repairs.front().offset, update.rfind("startxref"));
}

// ---------------------------------------------------------------- pages

TEST(PageList, CountsAsTheEngineDoes) {
  struct Case {
    const char* what;
    std::vector<std::string> bodies;
    std::size_t pages;
  };
  std::vector<Case> cases = {
      {"page listed twice",
       {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R 3 0 R] /Count 2 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] >>"},
       2},
      {"direct kid",
       {"<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R << /Type /Page /MediaBox [0 0 10 10] >>] /Count 2 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] >>"},
       2},
      {"cycle cut", {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R 2 0 R] /Count 1 >>",
                     "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] >>"},
       1},
  };
  // A chain of 400 nested nodes with the page at the bottom.
  std::vector<std::string> deep = {"<< /Type /Catalog /Pages 2 0 R >>"};
  for (int i = 2; i < 402; ++i)
    deep.push_back("<< /Type /Pages /Kids [" + std::to_string(i + 1) + " 0 R] /Count 1 >>");
  deep.push_back("<< /Type /Page /MediaBox [0 0 10 10] >>");
  cases.push_back({"400 levels deep", deep, 1});
  test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string file = make_pdf(c.bodies);
    auto store = parse_document(bytes(file));
    ASSERT_TRUE(store) << store.error().detail;
    EXPECT_EQ(store->page_list().size(), c.pages);
    auto in = dir / "in.pdf";
    test::write_file(in, bytes(file));
    auto engine = run("mutool pages " + quote(in) + " 2>/dev/null | grep -c '<page '");
    EXPECT_EQ(std::to_string(c.pages) + "\n", engine.output);
  }
}

// ---------------------------------------------------------------- updates

TEST(ObjectNumbers, RefusedWhenTheyRunOut) {
  ObjectStore s;
  s.objects[{3, 0}] = PdfValue::integer(1);
  s.trailer.set("Size", PdfValue::integer(std::int64_t{1} << 32));
  EXPECT_EQ(next_object_number(s), 0x80000000u);
  EXPECT_EQ(checked_next_object_number(s).error().code, ErrorCode::too_large);
  s.trailer.set("Size", PdfValue::integer(0x7FFFFFF0));
  // 15 objects and the cross-reference stream end at 2^31 - 1.
  EXPECT_EQ(*checked_next_object_number(s, 15), 0x7FFFFFF0u);
  EXPECT_FALSE(checked_next_object_number(s, 16));

  Bytes file = bytes(make_pdf(one_page));
  auto store = parse_document(file);
  ASSERT_TRUE(store);
  const std::size_t size = file.size();
  struct Case {
    ObjectRef ref;
    std::uint32_t next_free;
  } refused[] = {{{4, 0}, 0x80000000u}, {{4, 0}, 4}, {{0, 0}, 5}, {{0xFFFFFFFFu, 0}, 5}};
  for (const auto& c : refused) {
    auto r = write_incremental_update(file, *store, {{c.ref, PdfValue::integer(1)}}, true, c.next_free);
    EXPECT_FALSE(r) << c.ref.num << " " << c.next_free;
    EXPECT_EQ(file.size(), size);
  }
}

TEST(IncrementalUpdate, EncryptedOriginalNeedsEncryptedObjects) {
  test::TempDir dir;
  auto plain = dir / "plain.pdf";
  auto locked = dir / "locked.pdf";
  test::write_file(plain, bytes(make_pdf(one_page)));
  ASSERT_EQ(run("qpdf --encrypt user owner 256 -- " + quote(plain) + " " + quote(locked)).status, 0);
  Bytes file = test::read_file(locked);
  ParseOptions options;
  options.password = "user";
  auto store = parse_document(file, options);
  ASSERT_TRUE(store && store->encryption);
  EXPECT_FALSE(store->trailer.has("Encrypt"));
  const std::size_t size = file.size();
  auto refused = write_incremental_update(file, *store, {}, store->xref_form == XrefForm::stream,
                                          next_object_number(*store));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::not_allowed);
  EXPECT_EQ(file.size(), size);

  // Asked for: the update names the file's encryption dictionary again.
  IncrementalOptions encrypted;
  encrypted.objects_encrypted = true;
  // The page again, with nothing in it that would need encrypting.
  auto r = write_incremental_update(file, *store, {{{3, 0}, *store->find({3, 0})}},
                                    store->xref_form == XrefForm::stream, next_object_number(*store), encrypted);
  ASSERT_TRUE(r) << r.error().detail;
  test::write_file(locked, file);
  auto check = run("qpdf --check --password=user " + quote(locked));
  EXPECT_EQ(check.status, 0) << check.output;
  auto show = run("qpdf --show-encryption --password=user " + quote(locked));
  EXPECT_NE(show.output.find("R = 6"), std::string::npos) << show.output;
}

}  // namespace
}  // namespace vl::pdf
