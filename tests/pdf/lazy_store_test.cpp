// A store read from a sparse image reads each object the first time it is
// asked for: what nothing asks for is never read (an object that does not
// read is noted only once asked), files whose cross-reference data or page
// tree the parse must mend are parsed whole, and many threads asking at
// once get one object each, where it stays, equal to the whole parse's.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <random>
#include <thread>

#include "core/pdf/byte_source.hpp"
#include "core/pdf/doc_parser.hpp"
#include "core/pdf/lexer.hpp"
#include "tests/pdf/helpers.hpp"
#include "tests/pdf/page_entries.hpp"
#include "tests/pdf/shapes.hpp"

namespace vl::pdf {
namespace {

using test::bytes;
using test::quote;
using test::run;

// Read as the viewer reads it: from an image read in as it is read.
PdfResult<ObjectStore> read_sparse(const std::string& file, const ParseOptions& options = {}) {
  auto image = SparseImage::on_demand(std::make_shared<test::BytesSource>(test::bytes(file)));
  if (!image) return pdf_fail("no image");
  return parse_sparse_image(std::make_shared<SparseImage>(std::move(*image)), options);
}

// One page (object 3) under the catalog (1) and page tree (2), its content
// (4), and `extra` objects from 5 on.
std::vector<std::pair<int, std::string>> one_page(const std::vector<std::string>& extra = {}) {
  std::vector<std::pair<int, std::string>> bodies = {
      {1, "<< /Type /Catalog /Pages 2 0 R >>"},
      {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
      {3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R >>"},
      {4, "<< /Length 0 >>\nstream\n\nendstream"},
  };
  for (std::size_t i = 0; i < extra.size(); ++i) bodies.emplace_back(static_cast<int>(5 + i), extra[i]);
  return bodies;
}

// Every object of `a` equal in `b` and the other way round, looked up
// through the const members a shared store is read with.
void expect_same_objects(const ObjectStore& a, const ObjectStore& b) {
  std::size_t n = 0;
  for (const auto& [ref, value] : a.objects) {
    const PdfValue* other = b.find(ref);
    ASSERT_TRUE(other) << ref.num;
    EXPECT_EQ(*other, value) << ref.num;
    ++n;
  }
  EXPECT_EQ(n, b.objects.size());
  EXPECT_EQ(a.trailer, b.trailer);
  EXPECT_EQ(a.max_object_number(), b.max_object_number());
  EXPECT_EQ(a.page_list(), b.page_list());
}

// An object nothing reaches that does not read (nested too deep) is left
// alone at open: noted, and missing, once it is asked for. The whole parse
// reads it at open, finds the file damaged and notes it at once.
TEST(LazyStore, AnObjectNoOneAsksForIsNeverRead) {
  const std::string file =
      shapes::classic(one_page({"<< /Note " + std::string(600, '[') + " >>", "<< /Fine true >>"}), "/Root 1 0 R").bytes;
  auto lazy = read_sparse(file);
  ASSERT_TRUE(lazy) << lazy.error().detail;
  const ObjectStore& store = *lazy;
  ASSERT_TRUE(store.objects.lazy());
  EXPECT_FALSE(store.recovered);
  EXPECT_EQ(store.page_list(), ((std::vector<ObjectRef>{ObjectRef{3, 0}})));
  EXPECT_TRUE(store.objects.late_repairs().empty());
  EXPECT_TRUE(store.objects.listed({5, 0}));
  EXPECT_EQ(store.max_object_number(), 6u);

  EXPECT_FALSE(store.find({5, 0}));
  const auto notes = store.objects.late_repairs();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].second.find("object 5 unreadable"), std::string::npos) << notes[0].second;
  EXPECT_FALSE(store.objects.listed({5, 0}));
  ASSERT_TRUE(store.find({6, 0}));

  auto whole = parse_document(bytes(file));
  ASSERT_TRUE(whole);
  EXPECT_TRUE(whole->recovered);
  EXPECT_FALSE(whole->find({5, 0}));
  EXPECT_EQ(*store.find({6, 0}), *whole->find({6, 0}));
}

// Files the parse has to mend are parsed whole, as parse_document reads
// them; the others are read lazily. Either way the objects are the whole
// parse's.
TEST(LazyStore, FilesToMendAreParsedWhole) {
  struct Case {
    const char* what;
    std::string file;
    bool lazy;
  };
  std::vector<Case> cases;
  cases.push_back({"clean", shapes::classic(one_page({"<< /A 1 >>"}), "/Root 1 0 R").bytes, true});
  {
    // An offset two bytes early: the header is not where the table says.
    shapes::ClassicFile f = shapes::classic(one_page({"<< /A 1 >>"}), "/Root 1 0 R");
    char row[32];
    std::snprintf(row, sizeof row, "%010zu 00000 n", f.offsets[5]);
    char wrong[32];
    std::snprintf(wrong, sizeof wrong, "%010zu 00000 n", f.offsets[5] - 2);
    f.bytes.replace(f.bytes.find(row, f.xref), std::strlen(row), wrong);
    cases.push_back({"an offset off by two", f.bytes, false});
  }
  {
    auto bodies = one_page();
    bodies[1].second = "<< /Type /Pages /Kids [3 0 R << /Type /Page /MediaBox [0 0 100 100] >>] /Count 2 >>";
    cases.push_back({"a page written inside its parent", shapes::classic(bodies, "/Root 1 0 R").bytes, false});
  }
  {
    auto bodies = one_page();
    bodies[1].second = "<< /Type /Pages /Kids [3 1 R] /Count 1 >>";
    cases.push_back({"a kid naming another generation", shapes::classic(bodies, "/Root 1 0 R").bytes, false});
  }
  cases.push_back({"a root naming another generation", shapes::classic(one_page(), "/Root 1 1 R").bytes, false});
  {
    std::string cut = shapes::classic(one_page(), "/Root 1 0 R").bytes;
    cut.resize(cut.rfind("xref"));
    cases.push_back({"no cross-reference data", cut, false});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto read = read_sparse(c.file);
    ASSERT_TRUE(read) << read.error().detail;
    const ObjectStore& store = *read;
    EXPECT_EQ(store.objects.lazy(), c.lazy);
    auto whole = parse_document(bytes(c.file));
    ASSERT_TRUE(whole) << whole.error().detail;
    expect_same_objects(*whole, store);
    EXPECT_EQ(store.recovered, whole->recovered);
    EXPECT_EQ(store.ends_cleanly, whole->ends_cleanly);
  }
}

// A file of many objects, in the file and in object streams, with
// references between them, written by qpdf.
std::string many_objects_file(const test::TempDir& dir) {
  std::vector<std::pair<int, std::string>> bodies = one_page();
  std::string kids = "3 0 R";
  for (int i = 0; i < 600; ++i) {
    const int page = 5 + 2 * i, content = page + 1;
    bodies.emplace_back(page, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents " +
                                  std::to_string(content) + " 0 R /Name (page " + std::to_string(i) + ") >>");
    const std::string text = "BT /F1 12 Tf 10 10 Td (" + std::to_string(i) + ") Tj ET";
    bodies.emplace_back(content, "<< /Length " + std::to_string(text.size()) + " >>\nstream\n" + text + "\nendstream");
    kids += " " + std::to_string(page) + " 0 R";
  }
  bodies[1].second = "<< /Type /Pages /Kids [" + kids + "] /Count 601 >>";
  test::write_file(dir.path() / "many.pdf", bytes(shapes::classic(bodies, "/Root 1 0 R").bytes));
  const auto out = dir.path() / "many-objstm.pdf";
  const auto r = run("qpdf --object-streams=generate " + quote(dir.path() / "many.pdf") + " " + quote(out));
  EXPECT_TRUE(r.status == 0 || r.status == 3) << r.output;
  return test::text(test::read_file(out));
}

// Eight threads ask for every object in an order of their own, by find,
// lower_bound and iteration, on one store: each object is read once, handed
// out at one address, and equal to the whole parse's.
TEST(LazyStore, ManyThreadsAskingAtOnceGetOneObjectEach) {
  test::TempDir dir;
  const std::string file = many_objects_file(dir);
  auto whole = parse_document(bytes(file));
  ASSERT_TRUE(whole);
  std::vector<ObjectRef> refs;
  for (const auto& [ref, value] : whole->objects) refs.push_back(ref);
  ASSERT_GT(refs.size(), 1200u);
  for (int round = 0; round < 4; ++round) {
    auto read = read_sparse(file);
    ASSERT_TRUE(read);
    auto store = std::make_shared<const ObjectStore>(std::move(*read));
    ASSERT_TRUE(store->objects.lazy());
    constexpr int kThreads = 8;
    std::vector<std::vector<const PdfValue*>> seen(kThreads, std::vector<const PdfValue*>(refs.size()));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::vector<std::size_t> order(refs.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::shuffle(order.begin(), order.end(), std::mt19937(static_cast<unsigned>(round * 100 + t)));
        for (std::size_t i : order) {
          if (t % 3 == 0) {
            auto it = store->objects.lower_bound(ObjectRef{refs[i].num, 0});
            seen[t][i] = it != store->objects.end() && it->first == refs[i] ? &it->second : nullptr;
          } else {
            seen[t][i] = store->find(refs[i]);
          }
        }
        if (t == kThreads - 1) {
          std::size_t i = 0;
          for (const auto& [ref, value] : store->objects) {
            if (i < refs.size() && ref == refs[i] && &value != seen[t][i]) seen[t][i] = nullptr;
            ++i;
          }
        }
      });
    }
    for (std::thread& th : threads) th.join();
    for (std::size_t i = 0; i < refs.size(); ++i) {
      ASSERT_TRUE(seen[0][i]) << refs[i].num;
      for (int t = 1; t < kThreads; ++t) ASSERT_EQ(seen[t][i], seen[0][i]) << refs[i].num << " thread " << t;
      EXPECT_EQ(*seen[0][i], *whole->find(refs[i])) << refs[i].num;
    }
    EXPECT_TRUE(store->objects.late_repairs().empty());
  }
}

// The keys the page list and page sizes are read by.
constexpr std::string_view kPageKeys[] = {"Type", "Kids", "Count", "Parent", "MediaBox", "CropBox", "Rotate", "UserUnit"};

// The entries of `value` named in kPageKeys.
PdfDict page_keys_of(const PdfValue& value) {
  PdfDict out;
  if (const PdfDict* d = value.as_dict())
    for (std::string_view key : kPageKeys)
      if (const PdfValue* v = d->get(key)) out.set(std::string(key), *v);
  return out;
}

// The same keys in another order: glance_values answers in the caller's.
constexpr std::string_view kShuffledKeys[] = {"UserUnit", "MediaBox", "Type", "Rotate",
                                              "Parent",   "CropBox",  "Count", "Kids"};

// glance_values(ref) on `store`, a value a key, against the whole read's
// object `read`; returns the state answered.
ObjectTable::Glance::State expect_values_as_read(const ObjectStore& store, ObjectRef ref, const PdfValue* read) {
  std::optional<PdfValue> values[std::size(kShuffledKeys)];
  const ObjectTable::Glance::State state = store.objects.glance_values(ref, kShuffledKeys, values);
  if (state == ObjectTable::Glance::State::missing) { EXPECT_FALSE(read); }
  if (state == ObjectTable::Glance::State::dictionary) {
    const PdfDict* dict = read ? read->as_dict() : nullptr;
    EXPECT_TRUE(dict);
    for (std::size_t k = 0; dict && k < std::size(kShuffledKeys); ++k) {
      const PdfValue* v = dict->get(kShuffledKeys[k]);
      EXPECT_EQ(values[k].has_value(), v != nullptr) << kShuffledKeys[k];
      if (v && values[k]) { EXPECT_EQ(*values[k], *v) << kShuffledKeys[k]; }
    }
  }
  return state;
}

// A glance at a page's keys takes them as reading the page whole takes them
// (in a store of its own), or answers unsure and the page is read whole; a
// page glanced at is not kept.
TEST(LazyStore, AGlanceAtAPageAgreesWithReadingItWhole) {
  test::TempDir dir;
  const std::string page = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R >>";
  auto with_page = [](std::string body) {
    auto bodies = one_page();
    bodies[2].second = std::move(body);
    return shapes::classic(bodies, "/Root 1 0 R").bytes;
  };
  auto by_qpdf = [&](const std::string& name, const std::string& file, const std::string& options) {
    test::write_file(dir.path() / (name + ".pdf"), bytes(file));
    const auto out = dir.path() / (name + "-out.pdf");
    const auto r = run("qpdf " + options + " " + quote(dir.path() / (name + ".pdf")) + " " + quote(out));
    EXPECT_TRUE(r.status == 0 || r.status == 3) << r.output;
    return test::text(test::read_file(out));
  };
  std::string deep = "1";
  for (int i = 0; i < 300; ++i) deep = "<< /D " + deep + " /A [(>>) <3E3E>] >>";
  struct Case {
    const char* what;
    std::string file;
    bool glanced;  // read by the glance alone, not whole
  };
  const std::vector<Case> cases = {
      {"plain page", with_page(page), true},
      {"boxes as reals, negative, a crop box, rotation and unit",
       with_page("<< /Type /Page /Parent 2 0 R /MediaBox [-10.5 -20 595.25 842.125] /CropBox [0 0 .5 3.] "
                 "/Rotate 90 /UserUnit 2.5 >>"),
       true},
      {"boxes inherited from the parent", [] {
         auto bodies = one_page();
         bodies[1].second = "<< /Type /Pages /Kids [3 0 R] /Count 1 /MediaBox [0 0 200 300] /Rotate 180 >>";
         bodies[2].second = "<< /Type /Page /Parent 2 0 R >>";
         return shapes::classic(bodies, "/Root 1 0 R").bytes;
       }(), true},
      {"a huge nested value and strings holding >>",
       with_page("<< /Type /Page /Resources " + deep + " /Note (a >> b \\) >>) /MediaBox [0 0 10 10] /Parent 2 0 R >>"),
       true},
      {"comments and odd white space",
       with_page(std::string("<<%c >> x\r/Type/Page\f/MediaBox[0\t0 1\n1]%y\r\n/Parent 2 0 R") + '\0' + ">>"), true},
      {"a repeated key: the last value wins",
       with_page("<< /Type /Page /MediaBox [0 0 1 1] /Parent 2 0 R /MediaBox [0 0 2 2] >>"), true},
      {"a key without a value", with_page("<< /Type /Page /Parent 2 0 R /Rotate >>"), true},
      {"a page that is a stream",
       with_page("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 5 5] /Length 2 >>\nstream\nxx\nendstream"), false},
      {"a stray word read past", with_page("<< /Type /Page junk /Parent 2 0 R /MediaBox [0 0 5 5] >>"), false},
      {"a byte that is no hexadecimal digit", with_page("<< /Type /Page /Parent 2 0 R /ID <4x1> >>"), false},
      {"a dictionary never closed", with_page("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 5 5]"), false},
      {"a value that does not read", with_page("<< /Type /Page /Parent 2 0 R /X ) >>"), false},
      // Values left unkept are skipped without tokens where they read
      // plainly, token by token otherwise: both must end where the whole
      // read ends and fail where it fails.
      {"references, signed and long numbers in unkept values",
       with_page("<< /Type /Page /Annots [1 2 3 0 R -0 0 R +4 0 R 12345678901234567890 -7 .5 4.] /Parent 2 0 R "
                 "/Resources << /F 5 0 R /N 4294967295 /P 4294967296 >> /MediaBox [0 0 8 8] >>"),
       true},
      {"strings, hexadecimal strings and names with escapes in unkept values",
       with_page("<< /Type /Page /X [(a\\) \\(b) (c(d)e) <41 4 2> <> /F#31 /N#2Fx] /Y << /Z <<>> /W [[]] >> "
                 "/Parent 2 0 R /MediaBox [0 0 8 8] >>"),
       true},
      {"a kept value right after a comment ending an unkept one",
       with_page("<< /Type /Page /X 5 0 R%c >> /MediaBox [9 9 9 9]\r/MediaBox [0 0 6 6] /Parent 2 0 R /Y 1%z\n>>"),
       true},
      {"a kept key written with escapes after an unkept value",
       with_page("<< /X [1 0 R] /Typ#65 /Page /Media#42ox [0 0 3 4] /Parent 2 0 R >>"), true},
      {"key without a value inside an unkept value", with_page("<< /Type /Page /X << /A >> /Parent 2 0 R >>"), true},
      {"a word read past inside an unkept value",
       with_page("<< /Type /Page /X << /A 1 junk /B 2 >> /Parent 2 0 R >>"), false},
      {"an R that ends no reference", with_page("<< /Type /Page /X [1 0 R R] /Parent 2 0 R >>"), false},
      {"a reference no object can have, null",
       with_page("<< /Type /Page /X [4294967296 0 R 6 -1 R] /Y -1 -1 R /Parent 2 0 R >>"), true},
      {"two numbers without an R in an unkept dictionary",
       with_page("<< /Type /Page /X << /A 1 2 >> /Parent 2 0 R >>"), false},
      {"two numbers before the next key", with_page("<< /Type /Page /X 1 2 /Parent 2 0 R >>"), false},
      {"a brace in an unkept value", with_page("<< /Type /Page /X [{1}] /Parent 2 0 R >>"), false},
      {"a string never closed in an unkept value", with_page("<< /Type /Page /Parent 2 0 R /X (a\\)"), false},
      {"a page in an object stream", by_qpdf("objstm", with_page(page), "--object-streams=generate"), true},
      {"a page in an encrypted object stream, a string under a kept key",
       by_qpdf("aes-objstm", with_page("<< /Type /Page /Parent 2 0 R /Rotate (90) >>"),
               "--object-streams=generate --encrypt '' owner 256 --"),
       true},
      {"an encrypted file", by_qpdf("aes", with_page("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 9 9] /Note (s) >>"),
                                    "--encrypt '' owner 256 --"),
       true},
      {"an encrypted file, a string under a kept key",
       by_qpdf("aes-string", with_page("<< /Type /Page /Parent 2 0 R /Rotate (90) >>"), "--encrypt '' owner 256 --"),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto glanced_read = read_sparse(c.file);
    auto whole_read = read_sparse(c.file);
    ASSERT_TRUE(glanced_read && whole_read);
    // Looked at through the const members, as a shared store is.
    const ObjectStore* glanced = &*glanced_read;
    const ObjectStore* whole = &*whole_read;
    ASSERT_TRUE(glanced->objects.lazy());
    for (const ObjectRef ref : whole->page_list()) {
      const ObjectTable::Glance g = glanced->objects.glance(ref, kPageKeys);
      const PdfValue* read = whole->find(ref);
      if (g.state == ObjectTable::Glance::State::missing) { EXPECT_FALSE(read); }
      if (g.state == ObjectTable::Glance::State::dictionary) {
        ASSERT_TRUE(read && read->as_dict());
        EXPECT_EQ(g.kept, page_keys_of(*read));
      }
      EXPECT_EQ(c.glanced, g.state == ObjectTable::Glance::State::dictionary && !glanced->objects.holds(ref));
    }
    // A value a key, from a store glanced at only by its open, and from a
    // table read whole.
    auto valued_read = read_sparse(c.file);
    auto parsed_whole = parse_document(bytes(c.file));
    ASSERT_TRUE(valued_read && parsed_whole);
    for (const ObjectRef ref : whole->page_list()) {
      const auto state = expect_values_as_read(*valued_read, ref, whole->find(ref));
      EXPECT_EQ(c.glanced, state == ObjectTable::Glance::State::dictionary && !valued_read->objects.holds(ref));
      EXPECT_EQ(expect_values_as_read(*parsed_whole, ref, whole->find(ref)) == ObjectTable::Glance::State::dictionary,
                whole->find(ref) && whole->find(ref)->as_dict());
    }
    EXPECT_EQ(glanced->page_list(), whole->page_list());
    EXPECT_EQ(glanced->objects.late_repairs(), whole->objects.late_repairs());
    EXPECT_TRUE(whole->objects.lazy());
    // What the lazy store reads is what the whole parse reads.
    auto parsed = parse_document(bytes(c.file));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(glanced->page_list(), parsed->page_list());
  }
}

// A dictionary read for a few keys, the rest skipped, ends where the whole
// read ends, fails where it fails and notes the same stray words and bytes,
// on random runs of the tokens where skipping and reading could part.
TEST(LazyStore, ADictionaryReadForAFewKeysReadsAsTheWholeRead) {
  static const char* const kTokens[] = {
      "<<", ">>", "[", "]", "/A", "/K", "/F#31", "1", "0", "R", "-1", "+2", "-0", "4294967295", "4294967296",
      "12345678901234567890", "1.5", ".5", "5.", "null", "true", "nul", "(a\\)b)", "(c(d)", ")", "<41 4>",
      "<4x>", "<>", "{", "}", ">", "%c\n", "%", "\r\n", "\f", "junk", "obj", "R1", "1-", "endobj", "stream",
      "xref", "endstream", "12endobj", "1 0 obj"};
  std::mt19937 random(55);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kTokens) - 1), length(0, 14);
  const std::string_view keep[] = {"A"};
  for (int round = 0; round < 40000; ++round) {
    std::string text = "<< /A 1 /K ";
    for (std::size_t i = length(random); i > 0; --i) {
      text += kTokens[pick(random)];
      if (random() % 3) text += ' ';
    }
    if (random() % 4) text += " >>";
    SCOPED_TRACE(testing::PrintToString(text));
    std::vector<std::size_t> stray_whole, hex_whole, stray_kept, hex_kept;
    const auto data = bytes(text);
    // As an object read up to the next one, or as a window of the file.
    const bool ends_object = random() % 2;
    detail::Lexer whole(data);
    whole.stray_tokens = &stray_whole;
    whole.bad_hex_digits = &hex_whole;
    whole.data_ends_object = ends_object;
    const auto read = whole.read_value();
    detail::Lexer kept(data);
    kept.stray_tokens = &stray_kept;
    kept.bad_hex_digits = &hex_kept;
    kept.data_ends_object = ends_object;
    const auto few = kept.read_dict_keeping(kept.next(), keep, 500);
    ASSERT_EQ(read.has_value(), few.has_value());
    if (!read) continue;
    ASSERT_EQ(whole.pos(), kept.pos());
    ASSERT_EQ(stray_whole, stray_kept);
    ASSERT_EQ(hex_whole, hex_kept);
    const PdfValue* a = read->as_dict() ? read->as_dict()->get("A") : nullptr;
    ASSERT_EQ(a != nullptr, few->get("A") != nullptr);
    if (a) { ASSERT_EQ(*a, *few->get("A")); }
  }
}

// The same objects as a file with a cross-reference stream, object `member`
// held in an uncompressed object stream and the rest written directly.
std::string with_member_in_object_stream(const std::vector<std::pair<int, std::string>>& bodies, int member) {
  const int highest = std::max_element(bodies.begin(), bodies.end())->first;
  const int stream_num = highest + 1, xref_num = highest + 2;
  std::vector<std::pair<int, std::string>> direct;
  std::string held;
  for (const auto& [num, body] : bodies) {
    if (num == member) held = body;
    else direct.push_back({num, body});
  }
  direct.push_back({stream_num, shapes::object_stream_of(member, held)});
  return shapes::with_xref_stream(direct, {{member, stream_num}}, xref_num);
}

// `file` (whose cross-reference stream is object `xref_num`) with an update
// whose cross-reference stream lists number `listed` as the second member
// of object `stream`.
std::string with_member_listed(const std::string& file, int xref_num, std::uint32_t listed, int stream) {
  const std::size_t sx = file.rfind("startxref");
  const std::string prev = std::to_string(std::stoull(file.substr(sx + 9)));
  const std::size_t xref = file.size();
  std::string row(1, '\x02');
  for (int k = 3; k >= 0; --k) row.push_back(static_cast<char>((static_cast<std::uint32_t>(stream) >> (8 * k)) & 0xFF));
  row += std::string("\x00\x01", 2);
  return file + std::to_string(xref_num + 1) + " 0 obj\n<< /Type /XRef /Size " + std::to_string(listed + 1) +
         " /Index [" + std::to_string(listed) + " 1] /Prev " + prev + " /W [1 4 2] /Root 1 0 R /Length " +
         std::to_string(row.size()) + " >>\nstream\n" + row + "\nendstream\nendobj\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
}

// A token that cannot stand where it is in a dictionary is read past as
// qpdf and poppler read past it, and the rest of the object is kept: read
// whole, read lazily and as a member of an object stream alike, the same
// value, noted as a repair at the token. A page damaged that way is still a
// page.
TEST(LazyStore, AStrayTokenInADictionaryIsReadPastAndTheRestKept) {
  struct Row {
    const char* what;
    std::string damaged, read;
    bool in_object_stream = true;  // an object stream holds no "endobj"
  };
  const std::string font = "/Type /Font /Subtype /Type1 /BaseFont /Helvetica";
  const std::vector<Row> rows = {
      {"] where a key belongs", "<< /Type /Font ] /Subtype /Type1 /BaseFont /Helvetica >>", "<< " + font + " >>"},
      {") and a lone > where a key belongs", "<< /Type /Font ) /Subtype /Type1 > /BaseFont /Helvetica >>",
       "<< " + font + " >>"},
      {"numbers, a string and R where a key belongs", "<< /Type /Font 12 /Subtype /Type1 -3.5 (s) 7 0 R /BaseFont /Helvetica >>",
       "<< " + font + " >>"},
      {"], ) and > where a value belongs", "<< " + font + " /A ] /B ) /C > /D 1 >>",
       "<< " + font + " /A null /B null /C null /D 1 >>"},
      {"endobj where a key and a value belong", "<< /Type /Font endobj /Subtype /Type1 /X endobj /BaseFont /Helvetica >>",
       "<< " + font.substr(0, 27) + " /X null /BaseFont /Helvetica >>"},
      {"an array left open before >>", "<< " + font + " /Widths [1 2 [3 >>", "<< " + font + " /Widths [1 2 [3]] >>"},
      {"a stray token in a nested dictionary",
       "<< " + font + " /FontDescriptor << /Flags 32 ] /FontName /X >> >>",
       "<< " + font + " /FontDescriptor << /Flags 32 /FontName /X >> >>"},
      {"an array and the dictionary left open before endobj", "<< " + font + " /Widths [1 2 3", "<< " + font + " /Widths [1 2 3] >>",
       false},
      {"the dictionary left open, entries after a stray endobj",
       "<< " + font + " /A 1 endobj /B 2", "<< " + font + " /A 1 >>", false},
      {"structure words, >> and words in an array that closes later",
       "<< " + font + " /Widths [1 endobj 2 stream 3 obj >> 4 R { } junk 5] >>", "<< " + font + " /Widths [1 2 3 4 5] >>"},
      {"obj, stream, braces, a word and an array where a key belongs",
       "<< /Type /Font obj /Subtype /Type1 stream { } junk [1 2] /BaseFont /Helvetica >>", "<< " + font + " >>"},
      {"a word and obj where a value belongs", "<< " + font + " /A junk /B obj /C 1 >>",
       "<< " + font + " /A null /B null /C 1 >>"},
      {"a stray ] in an array that closes later", "<< " + font + " /Widths [1 2 ] 3 R 4 ] >>",
       "<< " + font + " /Widths [1 2 3 4] >>"},
  };
  const auto parsed_text = [](const std::string& text) {
    detail::Lexer lexer(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    auto v = lexer.read_value();
    return v ? *v : PdfValue();
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const PdfValue expected = parsed_text(row.read);
    ASSERT_TRUE(expected.as_dict());
    // The damaged dictionary as a font (object 5) and, with the page's own
    // entries, as the page (object 3).
    std::string page_text = row.damaged;
    page_text.replace(page_text.find("/Type /Font"), 11, "/Type /Page /Parent 2 0 R /MediaBox [0 0 612 792]");
    for (const int damaged : {5, 3}) {
      SCOPED_TRACE(damaged == 5 ? "a font" : "a page");
      auto bodies = one_page({damaged == 5 ? row.damaged : "<< " + font + " >>"});
      if (damaged == 3) bodies[2].second = page_text;
      const shapes::ClassicFile classic = shapes::classic(bodies, "/Root 1 0 R");
      auto whole = parse_document(bytes(classic.bytes));
      ASSERT_TRUE(whole) << whole.error().detail;
      auto lazy_read = read_sparse(classic.bytes);
      ASSERT_TRUE(lazy_read) << lazy_read.error().detail;
      // Asked through const members, as a shared store is read: a store
      // changed is read whole.
      const ObjectStore* lazy = &*lazy_read;
      ASSERT_TRUE(lazy->objects.lazy());
      const ObjectRef ref{static_cast<std::uint32_t>(damaged), 0};
      ASSERT_TRUE(whole->find(ref));
      ASSERT_TRUE(lazy->find(ref));
      EXPECT_EQ(*whole->find(ref), *lazy->find(ref));
      if (damaged == 5) EXPECT_EQ(*whole->find(ref), expected);
      EXPECT_EQ(whole->page_list(), (std::vector<ObjectRef>{ObjectRef{3, 0}}));
      EXPECT_EQ(lazy->page_list(), (std::vector<ObjectRef>{ObjectRef{3, 0}}));
      // Noted where the token stands, the same way by both readings.
      ASSERT_FALSE(whole->repairs.empty());
      std::vector<std::pair<std::uint64_t, std::string>> notes;
      const std::size_t end = damaged == 5 ? classic.xref : classic.offsets.at(4);
      for (const auto& r : whole->repairs) {
        EXPECT_GT(r.offset, classic.offsets.at(damaged));
        EXPECT_LT(r.offset, end);
        notes.emplace_back(r.offset, r.what);
      }
      EXPECT_EQ(lazy->objects.late_repairs(), notes);
      if (!row.in_object_stream) continue;
      const std::string packed = with_member_in_object_stream(bodies, damaged);
      for (const bool read_lazily : {false, true}) {
        auto read = read_lazily ? read_sparse(packed) : parse_document(bytes(packed));
        ASSERT_TRUE(read) << read.error().detail;
        const ObjectStore* store = &*read;
        ASSERT_TRUE(store->find(ref));
        EXPECT_EQ(*store->find(ref), *whole->find(ref));
        EXPECT_EQ(store->page_list(), (std::vector<ObjectRef>{ObjectRef{3, 0}}));
        const auto member_notes = read_lazily ? store->objects.late_repairs() : [&] {
          std::vector<std::pair<std::uint64_t, std::string>> out;
          for (const auto& r : store->repairs) out.emplace_back(r.offset, r.what);
          return out;
        }();
        ASSERT_EQ(member_notes.size(), 1u);
        EXPECT_NE(member_notes[0].second.find("object " + std::to_string(damaged) + " in object stream"),
                  std::string::npos);
      }
    }
  }
}

// A stray "]" in /Kids: the pages after it are still the tree's, read
// whole, lazily and from an object stream alike.
TEST(LazyStore, KidsRunOnPastAStrayBracket) {
  auto bodies = one_page({"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>"});
  bodies[1].second = "<< /Type /Pages /Kids [3 0 R ] 5 0 R ] /Count 2 >>";
  const std::vector<ObjectRef> pages = {ObjectRef{3, 0}, ObjectRef{5, 0}};
  const std::string classic = shapes::classic(bodies, "/Root 1 0 R").bytes, packed = with_member_in_object_stream(bodies, 2);
  for (const std::string* file : {&classic, &packed}) {
    auto whole = parse_document(bytes(*file));
    ASSERT_TRUE(whole) << whole.error().detail;
    EXPECT_EQ(whole->page_list(), pages);
    auto lazy = read_sparse(*file);
    ASSERT_TRUE(lazy) << lazy.error().detail;
    const ObjectStore* store = &*lazy;
    EXPECT_EQ(store->page_list(), pages);
  }
}

// A number the cross-reference data lists as a member that no object stream
// holds (its stream lists other members, or it is no stream) is no object:
// the highest number is the highest object's, read lazily as read whole,
// not one past what the page library can number.
TEST(LazyStore, AMemberNoStreamHoldsIsNoObject) {
  const auto bodies = one_page({"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"});
  for (const int stream : {6, 4, 99}) {
    SCOPED_TRACE("listed in object " + std::to_string(stream));
    // Objects 1 to 5, the object stream 6 holding 5, the cross-reference
    // stream 7; object 4 is a stream that is no object stream.
    const std::string file = with_member_listed(with_member_in_object_stream(bodies, 5), 7, 9'000'000,
                                                stream);
    auto whole = parse_document(bytes(file));
    ASSERT_TRUE(whole) << whole.error().detail;
    auto lazy = read_sparse(file);
    ASSERT_TRUE(lazy) << lazy.error().detail;
    const ObjectStore* store = &*lazy;
    EXPECT_TRUE(store->objects.lazy());
    // Asked before anything reads the member, as the open asks.
    EXPECT_EQ(store->max_object_number(), whole->max_object_number());
    EXPECT_LT(store->max_object_number(), 10u);
    EXPECT_FALSE(store->find({9'000'000, 0}));
    EXPECT_EQ(store->page_list(), (std::vector<ObjectRef>{ObjectRef{3, 0}}));
  }
}

// Every header a lazy open checks reads as its tokens read, plain or not.
TEST(LazyStore, AnObjectHeaderReadsAsItsTokensRead) {
  struct Case {
    std::string_view text;
    bool read;
    std::uint32_t num;
    std::uint16_t gen;
    std::size_t end;
  };
  const Case cases[] = {
      {"1 0 obj", true, 1, 0, 7},
      {"  12 3 obj<<", true, 12, 3, 10},
      {std::string_view("\r\n\0""7\t0\r\nobj", 11), true, 7, 0, 11},
      {"%c\n5 0 obj", true, 5, 0, 10},
      {"3 0 %x\nobj", true, 3, 0, 10},
      {"+3 0 obj", true, 3, 0, 8},
      {"00000000003 0 obj", true, 3, 0, 17},
      {"123456789 0 obj", true, 123456789, 0, 15},
      {"4294967295 0 obj", true, 4294967295u, 0, 16},
      {"1 70000 obj", true, 1, 65535, 11},
      {"1 0 objx", true, 1, 0, 7},
      {"4294967296 0 obj", false, 0, 0, 0},
      {"-1 0 obj", false, 0, 0, 0},
      {"1 0obj", false, 0, 0, 0},
      {"1/0 obj", false, 0, 0, 0},
      {"1 0 ob", false, 0, 0, 0},
      {"1 0", false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    const std::string text(c.text);
    SCOPED_TRACE(testing::PrintToString(text));
    const auto data = bytes(text);
    detail::Lexer lexer(data);
    std::uint32_t num = 0;
    std::uint16_t gen = 0;
    ASSERT_EQ(detail::read_object_header(lexer, num, gen), c.read);
    if (!c.read) continue;
    EXPECT_EQ(num, c.num);
    EXPECT_EQ(gen, c.gen);
    EXPECT_EQ(lexer.pos(), c.end);
  }
}

// Where reading an object stops is the next offset past it, whether the
// offsets are kept in 4 bytes (data under 4 GiB) or 8: probes before, at,
// between and past them, and at the 4-byte limit.
TEST(ObjectOffsets, TheNextOffsetIsTheSameKeptNarrowOrWide) {
  detail::Offsets narrow(std::size_t{1} << 20), wide(std::size_t{1} << 33);
  const std::size_t offsets[] = {900, 15, 300, 15000, 16};
  narrow.assign(std::begin(offsets), std::end(offsets));
  for (std::size_t at : offsets) wide.push_back(at);
  narrow.sort();
  wide.sort();
  ASSERT_EQ(narrow.size(), 5u);
  ASSERT_EQ(wide.size(), 5u);
  const std::pair<std::size_t, std::size_t> probes[] = {
      {0, 0}, {15, 1}, {16, 2}, {17, 2}, {299, 2}, {899, 3}, {900, 4}, {14999, 4}, {15000, 5}, {0xFFFFFFFFu, 5}};
  for (const auto& [at, next] : probes) {
    SCOPED_TRACE(at);
    EXPECT_EQ(narrow.first_after(at), next);
    EXPECT_EQ(wide.first_after(at), next);
    if (next < 5) EXPECT_EQ(narrow[next], wide[next]);
  }
  wide.push_back(std::size_t{1} << 32);
  wide.sort();
  EXPECT_EQ(wide.first_after(0xFFFFFFFFu), 5u);
  EXPECT_EQ(wide[5], std::size_t{1} << 32);
}

// Objects are found by number as the whole parse finds them where the
// numbers run with gaps (free entries) as well as without: before, after
// and between the gaps, past the highest, and under another generation.
TEST(LazyStore, ObjectsAreFoundByNumberAcrossGapsInTheNumbering) {
  auto bodies = one_page({"<< /A 1 >>", "(six)"});
  bodies.emplace_back(9, "[9]");
  bodies.emplace_back(10, "<< /B 10 >>");
  bodies.emplace_back(300, "300");
  const std::string file = shapes::classic(bodies, "/Root 1 0 R").bytes;
  auto lazy_read = read_sparse(file);
  auto whole = parse_document(bytes(file));
  ASSERT_TRUE(lazy_read && whole);
  const ObjectStore& lazy = *lazy_read;
  ASSERT_TRUE(lazy.objects.lazy());
  for (std::uint32_t num = 0; num <= 302; ++num) {
    for (std::uint16_t gen : {0, 1}) {
      const ObjectRef ref{num, gen};
      SCOPED_TRACE(testing::Message() << num << " " << gen);
      const PdfValue* want = whole->find(ref);
      const PdfValue* got = lazy.find(ref);
      ASSERT_EQ(got != nullptr, want != nullptr);
      if (want) { EXPECT_EQ(*got, *want); }
      EXPECT_EQ(lazy.objects.listed(ref), whole->objects.listed(ref));
    }
  }
  expect_same_objects(lazy, *whole);
}

// Once open, each cross-reference entry is held once, in the table's slots:
// the parser keeps only what the slots leave out (the encryption
// dictionary), and its later lookups (a /Length by reference, in the file
// or in an object stream) read through the slots as the whole parse reads.
TEST(LazyStore, EachEntryIsHeldOnceAfterOpen) {
  test::TempDir dir;
  std::vector<std::string> extra = {"<< /Length 6 0 R >>\nstream\nabcdef\nendstream", "6"};
  for (int n = 0; n < 2000; ++n) extra.push_back("[" + std::to_string(n) + "]");
  const std::string plain = shapes::classic(one_page(extra), "/Root 1 0 R").bytes;
  test::write_file(dir.path() / "plain.pdf", bytes(plain));
  ASSERT_EQ(run("qpdf --encrypt '' owner 256 -- " + quote(dir.path() / "plain.pdf") + " " +
                quote(dir.path() / "aes.pdf")).status, 0);
  std::string in_object_stream;
  for (const shapes::Shape& shape : shapes::stream_shapes())
    if (std::string(shape.what).starts_with("Length held in an object stream")) in_object_stream = shape.bytes;
  ASSERT_FALSE(in_object_stream.empty());
  struct Case {
    const char* what;
    std::string file;
    std::size_t beside;
  };
  const Case cases[] = {
      {"a table of 2,000 objects, a /Length by reference", plain, 0},
      {"a /Length in an object stream", in_object_stream, 0},
      {"encrypted: the encryption dictionary is no slot", test::text(test::read_file(dir.path() / "aes.pdf")), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto lazy = read_sparse(c.file);
    auto whole = parse_document(bytes(c.file));
    ASSERT_TRUE(lazy && whole);
    ASSERT_TRUE(lazy->objects.lazy());
    EXPECT_EQ(lazy->objects.work().entries_beside_slots, c.beside);
    expect_same_objects(*lazy, *whole);
    EXPECT_TRUE(lazy->objects.late_repairs().empty());
  }
}

// The newest entry of a number stays its entry wherever the number stands:
// an update lists 9000 and 2,000,000,000 before the revision it updates
// lists 1 to 9000 (an older 9000 among them), so the update's entries are
// first kept apart from the run of numbers and 9000 then joins the run.
TEST(LazyStore, AnUpdatesEntryStaysTheNewestWhereverItsNumberStands) {
  std::vector<std::string> extra;
  for (int n = 5; n < 9000; ++n) extra.push_back(std::to_string(n));
  extra.push_back("(old)");
  const shapes::ClassicFile base = shapes::classic(one_page(extra), "/Root 1 0 R");
  std::string file = base.bytes;
  const std::size_t newer = file.size();
  file += "9000 0 obj\n(new)\nendobj\n";
  const std::size_t far = file.size();
  file += "2000000000 0 obj\n(far)\nendobj\n";
  const std::size_t xref = file.size();
  char rows[64];
  snprintf(rows, sizeof rows, "%010zu 00000 n \n", newer);
  file += "xref\n9000 1\n" + std::string(rows);
  snprintf(rows, sizeof rows, "%010zu 00000 n \n", far);
  file += "2000000000 1\n" + std::string(rows);
  file += "trailer\n<< /Size 2000000001 /Root 1 0 R /Prev " + std::to_string(base.xref) + " >>\nstartxref\n" +
          std::to_string(xref) + "\n%%EOF\n";

  auto whole = parse_document(bytes(file));
  auto lazy = read_sparse(file);
  auto index = read_xref_index(bytes(file));
  ASSERT_TRUE(whole && lazy && index);
  ASSERT_TRUE(lazy->objects.lazy());
  for (const ObjectStore* store : {&*whole, &*lazy}) {
    const PdfValue* nine = store->find({9000, 0});
    const PdfValue* beyond = store->find({2000000000, 0});
    ASSERT_TRUE(nine && beyond);
    EXPECT_EQ(*nine, PdfValue(PdfString{"new", false}));
    EXPECT_EQ(*beyond, PdfValue(PdfString{"far", false}));
    const PdfValue* before = store->find({8999, 0});
    ASSERT_TRUE(before && before->as_int());
    EXPECT_EQ(*before->as_int(), 8999);
  }
  EXPECT_EQ(index->objects.at(9000).offset, newer);
  EXPECT_EQ(index->objects.at(2000000000).offset, far);
  EXPECT_EQ(index->objects.size(), 9000u + 1);
  expect_same_objects(*lazy, *whole);
}

// Opening a many-page file and asking every page's list entry and size
// reads no page whole: only the catalog and the page tree's node. The
// sizes, read from where the list's glance found each value, are every
// page's own, the last object's too; the keys stand at other places in
// each page.
TEST(LazyStore, ThePageListAndSizesReadNoPageWhole) {
  test::TempDir dir;
  std::vector<std::pair<int, std::string>> bodies = one_page();
  std::string kids = "3 0 R";
  for (int i = 0; i < 500; ++i) {
    const std::string pad(static_cast<std::size_t>(i % 7), ' ');
    bodies.emplace_back(5 + i, "<< /Type /Page" + pad + " /Parent 2 0 R /MediaBox [0 0 " + std::to_string(100 + i) +
                                   " 200] /Resources << /Font << /F1 4 0 R >> >> /Annots [4 0 R 4 0 R]" +
                                   (i % 3 ? " /Rotate " + std::to_string(90 * (i % 4)) : "") + " >>");
    kids += " " + std::to_string(5 + i) + " 0 R";
  }
  bodies[1].second = "<< /Type /Pages /Kids [" + kids + "] /Count 501 >>";
  for (const auto& [name, options] : std::vector<std::pair<std::string, std::string>>{
           {"ours", ""}, {"qpdf", "qpdf"}, {"qpdf, pages in object streams", "qpdf --object-streams=generate"}}) {
    SCOPED_TRACE(name);
    std::string file = shapes::classic(bodies, "/Root 1 0 R").bytes;
    if (!options.empty()) {
      test::write_file(dir.path() / "in.pdf", bytes(file));
      const auto r = run(options + " " + quote(dir.path() / "in.pdf") + " " + quote(dir.path() / "out.pdf"));
      ASSERT_TRUE(r.status == 0 || r.status == 3) << r.output;
      file = test::text(test::read_file(dir.path() / "out.pdf"));
    }
    auto read = read_sparse(file);
    ASSERT_TRUE(read);
    const ObjectStore& store = *read;
    ASSERT_TRUE(store.objects.lazy());
    auto whole = parse_document(bytes(file));
    ASSERT_TRUE(whole);
    const std::vector<ObjectRef> pages = store.page_list();
    ASSERT_EQ(pages.size(), 501u);
    EXPECT_EQ(pages, whole->page_list());
    for (const ObjectRef ref : pages) {
      const ObjectTable::Glance g = store.objects.glance(ref, kPageKeys);
      ASSERT_EQ(g.state, ObjectTable::Glance::State::dictionary);
      const PdfValue* page = whole->find(ref);
      ASSERT_TRUE(page) << ref.num;
      EXPECT_EQ(g.kept, page_keys_of(*page)) << ref.num;
      EXPECT_TRUE(g.kept.has("MediaBox")) << ref.num;
      EXPECT_EQ(expect_values_as_read(store, ref, page), ObjectTable::Glance::State::dictionary) << ref.num;
      const std::optional<ObjectTable::PageEntries> e = store.objects.page_entries(ref);
      ASSERT_TRUE(e) << ref.num;
      expect_entries_as_read(*e, *page->as_dict(), ref);
      // The keys the page library reads where nothing was kept, glanced at.
      static constexpr std::string_view library_keys[] = {"Type", "Parent", "MediaBox", "CropBox", "Rotate", "UserUnit"};
      std::optional<PdfValue> values[std::size(library_keys)];
      ASSERT_EQ(store.objects.glance_values(ref, library_keys, values), ObjectTable::Glance::State::dictionary);
      const PdfDict as_read = page_keys_of(*page);
      for (std::size_t k = 0; k < std::size(library_keys); ++k) {
        const PdfValue* v = as_read.get(library_keys[k]);
        EXPECT_EQ(values[k], v ? std::optional<PdfValue>(*v) : std::nullopt) << ref.num << " " << library_keys[k];
      }
    }
    for (const ObjectRef ref : pages) EXPECT_FALSE(store.objects.holds(ref)) << ref.num;
    EXPECT_FALSE(store.objects.holds(ObjectRef{4, 0}));
  }
}


using shapes::ObjStm;
using shapes::XrefStreamFile;
using shapes::xref_stream_file;

// What a slot keeps of an entry reads back whole at its extremes: the
// highest generation, and a member's place too large to name a member,
// which is then looked for by number (the first member of that number, as
// the whole parse takes it; place 2^31 + 2 cut to 31 bits would name the
// second). A cross-reference stream of 4-byte places lists them.
TEST(LazyStore, EntriesAtTheirExtremesReadAsTheWholeParses) {
  std::string out = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
  std::map<int, std::array<std::uint64_t, 3>> rows;
  auto direct = [&](int num, int gen, const std::string& body) {
    rows[num] = {1, out.size(), static_cast<std::uint64_t>(gen)};
    out += std::to_string(num) + " " + std::to_string(gen) + " obj\n" + body + "\nendobj\n";
  };
  direct(1, 0, "<< /Type /Catalog /Pages 2 0 R >>");
  direct(2, 0, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  direct(3, 0, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 400] >>");
  direct(7, 65535, "(seven)");
  const std::string data = "4 0 5 7 5 20 6 34 (four) (first five) (second five) (six)";
  direct(10, 0, "<< /Type /ObjStm /N 4 /First 18 /Length " + std::to_string(data.size()) + " >>\nstream\n" + data +
                    "\nendstream");
  rows[4] = {2, 10, 0};
  rows[5] = {2, 10, (std::uint64_t{1} << 31) + 2};
  rows[6] = {2, 10, 0xFFFFFFFFu};
  rows[11] = {1, out.size(), 0};
  std::string table;
  for (int n = 0; n <= 11; ++n) {
    const auto row = rows.count(n) ? rows[n] : std::array<std::uint64_t, 3>{0, 0, 0};
    table += static_cast<char>(row[0]);
    for (int field = 1; field <= 2; ++field)
      for (int shift = 24; shift >= 0; shift -= 8) table += static_cast<char>((row[field] >> shift) & 0xFF);
  }
  out += "11 0 obj\n<< /Type /XRef /Size 12 /W [1 4 4] /Root 1 0 R /Length " + std::to_string(table.size()) +
         " >>\nstream\n" + table + "\nendstream\nendobj\nstartxref\n" + std::to_string(rows[11][1]) + "\n%%EOF\n";

  auto whole = parse_document(bytes(out));
  auto lazy = read_sparse(out);
  ASSERT_TRUE(whole && lazy);
  ASSERT_TRUE(lazy->objects.lazy());
  ASSERT_TRUE(whole->find({5, 0}));
  EXPECT_EQ(*whole->find({5, 0}), PdfValue::string("first five"));
  ASSERT_TRUE(whole->find({7, 65535}));
  for (const ObjectRef ref : {ObjectRef{4, 0}, ObjectRef{5, 0}, ObjectRef{6, 0}, ObjectRef{7, 65535}}) {
    SCOPED_TRACE(ref.num);
    const PdfValue* got = lazy->find(ref);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, *whole->find(ref));
  }
  expect_same_objects(*lazy, *whole);
}

std::string kids_list(int first, int count) {
  std::string kids;
  for (int i = 0; i < count; ++i) kids += std::to_string(first + i) + " 0 R ";
  return kids;
}

const std::string kLeaf = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 400] >>";

// Shapes that once took time or memory out of all proportion to their size
// open lexing no more than a few times the file and decoding each object
// stream about once, and list the pages the whole parse lists:
// - 2,000 kids named as members of an "object stream" that is a 1 MiB
//   array (each kid read the array again, for over ten minutes);
// - 2,000 object streams each extending the one before, a page in each;
// - a page tree 4,000 levels deep, its nodes in object streams;
// - 300 pages listed in a stream whose /N says 2.
TEST(LazyStore, SlowShapesOpenWithWorkTiedToTheirSize) {
  struct Case {
    const char* what;
    XrefStreamFile file;
    std::size_t pages;
    // qpdf and pdfinfo count these pages too. Of the broken container
    // qpdf counts 2,000 pages, pdfinfo and mutool fail; of the members past
    // /N qpdf and pdfinfo count 300, mutool refuses them as we do.
    bool peers_agree = false;
    // Every object read after the open (as a save reads them), the
    // decoding bounded by this many times the streams' data.
    std::size_t read_all_within = 0;
  };
  test::TempDir dir;
  std::vector<Case> cases;
  {
    std::string array = "[";
    while (array.size() < (1u << 20)) array += "0 1 2 3 4 5 6 7 8 9 ";
    array += "]";
    std::vector<std::array<int, 3>> listed;
    for (int i = 0; i < 2000; ++i) listed.push_back({10 + i, 3, i});
    cases.push_back({"kids in a container that is an array",
                     xref_stream_file({{1, "<< /Type /Catalog /Pages 2 0 R >>"},
                                       {2, "<< /Type /Pages /Kids [" + kids_list(10, 2000) + "] /Count 2000 >>"},
                                       {3, array}},
                                      {}, listed),
                     // Kids naming no object, each a blank page: /Count counts them.
                     2000});
  }
  {
    std::vector<ObjStm> streams;
    for (int i = 0; i < 2000; ++i)
      streams.push_back({5000 + i, {{10 + i, kLeaf}}, i ? "/Extends " + std::to_string(4999 + i) + " 0 R" : ""});
    cases.push_back({"a long /Extends chain",
                     xref_stream_file({{1, "<< /Type /Catalog /Pages 2 0 R >>"},
                                       {2, "<< /Type /Pages /Kids [" + kids_list(10, 2000) + "] /Count 2000 >>"}},
                                      streams),
                     2000, true});
  }
  {
    constexpr int kDepth = 4000;
    std::vector<ObjStm> streams;
    for (int level = 0; level < kDepth; ++level) {
      const int num = 10 + level;
      const std::string parent = level ? std::to_string(num - 1) : "2";
      std::string body = level + 1 < kDepth ? "<< /Type /Pages /Parent " + parent + " 0 R /Kids [" +
                                                  std::to_string(num + 1) + " 0 R] /Count 1 >>"
                                            : "<< /Type /Page /Parent " + parent + " 0 R /MediaBox [0 0 1 1] >>";
      if (level % 100 == 0) streams.push_back({20000 + level / 100, {}, ""});
      streams.back().members.emplace_back(num, std::move(body));
    }
    cases.push_back({"a deep page tree",
                     xref_stream_file({{1, "<< /Type /Catalog /Pages 2 0 R >>"},
                                       {2, "<< /Type /Pages /Kids [10 0 R] /Count 1 >>"}},
                                      streams),
                     1, true});
  }
  {
    ObjStm stream{5, {}, "", 2};
    for (int i = 0; i < 300; ++i) stream.members.emplace_back(10 + i, kLeaf);
    cases.push_back({"members listed past /N",
                     xref_stream_file({{1, "<< /Type /Catalog /Pages 2 0 R >>"},
                                       {2, "<< /Type /Pages /Kids [" + kids_list(10, 300) + "] /Count 300 >>"}},
                                      {stream}),
                     // Two pages read, and 298 kids naming no object, blank pages /Count counts.
                     300});
  }
  {
    std::vector<ObjStm> streams = {{5, {}, ""}, {6, {}, ""}};
    for (int i = 0; i < 6000; ++i)
      streams[static_cast<std::size_t>(i % 2)].members.emplace_back(
          10 + i, "<< /N " + std::to_string(i) + " /Pad (" + std::string(1000, static_cast<char>('a' + i % 26)) + ") >>");
    cases.push_back({"every member of two large streams, their numbers interleaved",
                     xref_stream_file({{1, "<< /Type /Catalog /Pages 2 0 R >>"},
                                       {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
                                       {3, kLeaf}},
                                      streams),
                     1, true, 6});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string& file = c.file.bytes;
    auto read = read_sparse(file);
    ASSERT_TRUE(read) << read.error().detail;
    ASSERT_TRUE(read->objects.lazy());
    auto whole = parse_document(bytes(file));
    ASSERT_TRUE(whole);
    EXPECT_EQ(read->page_list().size(), c.pages);
    EXPECT_EQ(read->page_list(), whole->page_list());
    const ObjectTable::Work work = read->objects.work();
    EXPECT_LE(work.bytes_lexed, 2 * file.size());
    EXPECT_LE(work.bytes_decoded, 2 * c.file.decoded);
    if (c.read_all_within) {
      // Through the const members, as a shared store is read.
      const ObjectStore& store = *read;
      std::size_t objects = 0;
      for (const auto& entry : store.objects) objects += entry.second.as_dict() != nullptr;
      EXPECT_EQ(objects, whole->objects.size());
      EXPECT_LE(store.objects.work().bytes_decoded, c.read_all_within * c.file.decoded);
    }
    if (!c.peers_agree) continue;
    // The readers that read it whole count the pages we list.
    test::write_file(dir.path() / "shape.pdf", bytes(file));
    const auto qpdf = run("qpdf --show-npages " + quote(dir.path() / "shape.pdf"));
    EXPECT_EQ(qpdf.output, std::to_string(c.pages) + "\n");
    const auto info = run("pdfinfo " + quote(dir.path() / "shape.pdf"));
    EXPECT_NE(info.output.find("Pages:           " + std::to_string(c.pages) + "\n"), std::string::npos)
        << info.output;
  }
}

// An open whose caller stops asking for it (its tab closed) stops, wherever
// in the open it was: asked to stop at each of the places it asks, it
// answers "cancelled". The file is the 2,000 kids of an object stream that
// is an array, and a page tree of 2,000 pages in object streams.
TEST(LazyStore, AnOpenNobodyWaitsForStopsWhereverItIs) {
  std::string array = "[";
  while (array.size() < (1u << 20)) array += "0 1 2 3 4 5 6 7 8 9 ";
  array += "]";
  std::vector<std::array<int, 3>> listed;
  for (int i = 0; i < 2000; ++i) listed.push_back({10 + i, 3, i});
  std::vector<ObjStm> streams;
  for (int i = 0; i < 20; ++i) {
    streams.push_back({9000 + i, {}, ""});
    for (int k = 0; k < 100; ++k) streams.back().members.emplace_back(5000 + 100 * i + k, kLeaf);
  }
  const std::string file =
      xref_stream_file({{1, "<< /Type /Catalog /Pages 2 0 R >>"},
                        {2, "<< /Type /Pages /Kids [" + kids_list(10, 2000) + kids_list(5000, 2000) + "] /Count 4000 >>"},
                        {3, array}},
                       streams, listed)
          .bytes;
  int asked = 0;
  ParseOptions options;
  options.stopped = [&] { return ++asked < 0; };
  auto whole = read_sparse(file, options);
  ASSERT_TRUE(whole);
  ASSERT_TRUE(whole->objects.lazy());
  // 2,000 pages, and 2,000 kids naming no object that /Count counts.
  EXPECT_EQ(whole->page_list().size(), 4000u);
  const int places = asked;
  ASSERT_GT(places, 10);
  for (int stop_at = 1; stop_at <= places; ++stop_at) {
    SCOPED_TRACE(stop_at);
    int polls = 0;
    options.stopped = [&] { return ++polls >= stop_at; };
    auto stopped = read_sparse(file, options);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().code, ErrorCode::cancelled);
    EXPECT_EQ(polls, stop_at);
  }
}

// Opening 5,000 pages whose dictionaries and annotations stand in object
// streams (as qpdf writes them) and reading page 1 with what it names
// reads those objects and the page tree's node, and no other page or
// annotation: members are read one by one, not a stream's all at once.
TEST(LazyStore, OpeningManyPagesInObjectStreamsReadsOnlyWhatPageOneNeeds) {
  test::TempDir dir;
  std::vector<std::pair<int, std::string>> bodies = {{1, "<< /Type /Catalog /Pages 2 0 R >>"},
                                                     {3, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"}};
  constexpr int kPages = 5000;
  std::string kids;
  for (int i = 0; i < kPages; ++i) {
    const int page = 10 + 3 * i, content = page + 1, annot = page + 2;
    const std::string text = "BT /F1 12 Tf 72 700 Td (Page " + std::to_string(i + 1) + ") Tj ET";
    bodies.emplace_back(page, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 "
                              "R >> >> /Contents " + std::to_string(content) + " 0 R /Annots [" +
                                  std::to_string(annot) + " 0 R] >>");
    bodies.emplace_back(content, "<< /Length " + std::to_string(text.size()) + " >>\nstream\n" + text + "\nendstream");
    bodies.emplace_back(annot, "<< /Type /Annot /Subtype /Text /Rect [10 10 20 20] /Contents (note " +
                                   std::to_string(i + 1) + ") >>");
    kids += std::to_string(page) + " 0 R ";
  }
  bodies.emplace_back(2, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(kPages) + " >>");
  test::write_file(dir.path() / "plain.pdf", bytes(shapes::classic(bodies, "/Root 1 0 R").bytes));
  const auto out = dir.path() / "objstm.pdf";
  const auto r = run("qpdf --object-streams=generate " + quote(dir.path() / "plain.pdf") + " " + quote(out));
  ASSERT_TRUE(r.status == 0 || r.status == 3) << r.output;
  const std::string file = test::text(test::read_file(out));
  ASSERT_NE(file.find("/ObjStm"), std::string::npos);

  auto read = read_sparse(file);
  ASSERT_TRUE(read);
  const ObjectStore& store = *read;
  ASSERT_TRUE(store.objects.lazy());
  const std::vector<ObjectRef> pages = store.page_list();
  ASSERT_EQ(pages.size(), static_cast<std::size_t>(kPages));
  // Page 1 as the page library reads it: the page, what it names, and
  // what those name.
  std::vector<ObjectRef> pending{pages[0]};
  std::set<ObjectRef> needed;
  while (!pending.empty()) {
    const ObjectRef ref = pending.back();
    pending.pop_back();
    const PdfValue* value = store.find(ref);
    ASSERT_TRUE(value) << ref.num;
    needed.insert(ref);
    std::function<void(const PdfValue&)> walk = [&](const PdfValue& v) {
      if (const ObjectRef* to = v.as_ref()) {
        if (!needed.count(*to)) pending.push_back(*to);
      } else if (const PdfArray* a = v.as_array()) {
        for (const PdfValue& e : *a) walk(e);
      } else if (const PdfDict* d = v.dict_or_stream_dict()) {
        for (const auto& [key, e] : d->entries())
          if (key != "Parent") walk(e);
      }
    };
    walk(*value);
  }
  // Besides: the catalog and the page tree's node.
  const ObjectRef catalog = *store.trailer.get("Root")->as_ref();
  const ObjectRef tree = *store.catalog()->get("Pages")->as_ref();
  std::size_t held = 0;
  store.objects.for_each_listed([&](ObjectRef ref) {
    if (!store.objects.holds(ref)) return;
    ++held;
    EXPECT_TRUE(needed.count(ref) || ref == catalog || ref == tree) << ref.num;
  });
  EXPECT_LE(held, needed.size() + 2);
  // What was read is the whole parse's.
  auto whole = parse_document(bytes(file));
  ASSERT_TRUE(whole);
  for (const ObjectRef ref : needed) EXPECT_EQ(*store.find(ref), *whole->find(ref)) << ref.num;
  EXPECT_EQ(pages, whole->page_list());
}

// An object stream's header read as the lexer reads it token by token,
// whatever its spacing, comments, signs, reals or overlong numbers.
TEST(LazyStore, ObjectStreamHeadersReadAsTheLexerReadsThem) {
  using Table = std::vector<std::pair<std::size_t, std::uint32_t>>;
  auto lexed = [](ByteView d, std::int64_t n, std::size_t first) {
    detail::Lexer header(d.subspan(0, first));
    Table items;
    for (std::int64_t i = 0; i < n; ++i) {
      const detail::Token num = header.next(), off = header.next();
      if (num.kind != detail::Tok::integer || off.kind != detail::Tok::integer || num.integer < 0 ||
          num.integer > 0xFFFFFFFFll || off.integer < 0 || static_cast<std::uint64_t>(off.integer) > d.size() - first)
        break;
      items.emplace_back(first + static_cast<std::size_t>(off.integer), static_cast<std::uint32_t>(num.integer));
    }
    return items;
  };
  struct Case {
    std::string head;
    int n;
    Table expected;  // where written out
  } cases[] = {
      {"10 0 11 5 12 9 ", 3, {{0, 10}, {5, 11}, {9, 12}}},
      {std::string("10\n0\r\n11\t5\f12\0 9", 19), 3, {{0, 10}, {5, 11}, {9, 12}}},
      {"10 0 %note 11 4\n11 5", 2, {{0, 10}, {5, 11}}},
      {"10 0 11 5.5 12 9", 3, {{0, 10}}},
      {"+10 0 11 +5 ", 2, {}},
      {"010 007", 1, {{7, 10}}},
      {"10 0 11 5/Name 12 9", 3, {}},
      {"10 0 11 5(x) 12 9", 3, {}},
      {"10 0 11", 2, {{0, 10}}},
      {"4294967296 0 11 5", 2, {}},
      {"4294967295 0 11 5000", 2, {{0, 4294967295u}}},
      {"123456789012345678 0 1 1", 2, {}},
      {"1234567890123456789 0 1 1", 2, {}},
      {"99999999999999999999 0 1 1", 2, {}},
      {"-1 0 1 1", 2, {}},
      {"10 0 11 5", 0, {}},
      {"", 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    const std::string data = c.head + std::string(100, ' ');
    PdfDict dict;
    dict.set("N", PdfValue::integer(c.n));
    dict.set("First", PdfValue::integer(static_cast<std::int64_t>(c.head.size())));
    const auto table = detail::DocParser::member_table(as_bytes(data), dict);
    ASSERT_TRUE(table);
    EXPECT_EQ(*table, lexed(as_bytes(data), c.n, c.head.size()));
    if (!c.expected.empty()) {
      Table expected = c.expected;
      for (auto& item : expected) item.first += c.head.size();
      EXPECT_EQ(*table, expected);
    }
  }
}

// The highest number of an object is asked at open, before anything is
// read: the objects above it that are file structure (object and
// cross-reference streams, as writers number them) are judged by their
// dictionaries' /Type alone where those read cleanly, and otherwise read
// whole; either way as the whole parse judges them.
TEST(LazyStore, HighestNumberAskedFirstReadsAsTheWholeParse) {
  const std::string data = "\nstream\n\nendstream";
  const char* bodies[] = {
      "<< /Type /ObjStm /N 0 /First 0 /Length 0 >>",
      "<< /Length 0 /Filter /FlateDecode /Type /XRef >>",
      "<< /Type/ObjStm/Length 0>>",
      "<< /T#79pe /ObjStm /Length 0 >>",
      "<< /Type /ObjStm /Type /Page /Length 0 >>",
      "<< /Type /Page /Type /ObjStm /Length 0 >>",
      "<< /Type /ObjStm /Note (a [ in a string) /Kids [<< /Type /Page >>] /Length 0 >>",
      "<< /Type /ObjStm ] /Length 0 >>",
      "<< 12 /Type /ObjStm /Length 0 >>",
      "<< /Type /ObjStm /Odd <1x2> /Length 0 >>",
      "<< /Type /Page >>",
      "[ /Type /ObjStm ]",
      "<< /Type (ObjStm) >>",
      "<< /Type /ObjStm /Length 0",
      "<< /Type /XRef /Length 0 /Size 1",
  };
  std::size_t lazily = 0;
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    const std::string text = std::string(body) + (std::string_view(body).starts_with("<<") ? data : "");
    const XrefStreamFile f = xref_stream_file({{1, "<< /Type /Catalog /Pages 2 0 R >>"},
                                               {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
                                               {3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] >>"},
                                               {9, text}},
                                              {ObjStm{7, {{4, "<< /A 1 >>"}, {5, "(five)"}}, ""}});
    auto whole = parse_document(bytes(f.bytes));
    ASSERT_TRUE(whole);
    auto read = read_sparse(f.bytes);
    ASSERT_TRUE(read);
    lazily += read->objects.lazy();
    EXPECT_EQ(read->max_object_number(), whole->max_object_number());
    expect_same_objects(*read, *whole);
  }
  EXPECT_GE(lazily, 10u);
}

// Object streams given up keep nothing: reading every object of streams
// whose member tables alone outweigh the decoded data kept at once (2 MiB)
// leaves no more held than that data, and a member of a stream given up
// reads again as the whole parse reads it.
TEST(LazyStore, ObjectStreamsGivenUpKeepNothing) {
  constexpr int kStreams = 1500, kMembers = 100;
  std::vector<ObjStm> streams;
  for (int s = 0; s < kStreams; ++s) {
    streams.push_back({1000000 + s, {}, ""});
    for (int m = 0; m < kMembers; ++m) {
      const int num = 10 + s * kMembers + m;
      streams.back().members.emplace_back(num, "<< /A " + std::to_string(num) + " >>");
    }
  }
  const XrefStreamFile f = xref_stream_file({{1, "<< /Type /Catalog /Pages 2 0 R >>"},
                                             {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
                                             {3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] >>"}},
                                            streams);
  ASSERT_GT(f.decoded, 2u << 20);
  auto whole = parse_document(bytes(f.bytes));
  ASSERT_TRUE(whole);
  auto read = read_sparse(f.bytes);
  ASSERT_TRUE(read);
  const ObjectStore& store = *read;
  ASSERT_TRUE(store.objects.lazy());
  static constexpr std::string_view a[] = {"A"};
  auto glanced_as_whole = [&](int num) {
    const ObjectRef ref{static_cast<std::uint32_t>(num), 0};
    const ObjectTable::Glance g = store.objects.glance(ref, a);
    return g.state == ObjectTable::Glance::State::dictionary && g.kept == *whole->object_dict(ref);
  };
  for (int num = 10; num < 10 + kStreams * kMembers; ++num) ASSERT_TRUE(glanced_as_whole(num)) << num;
  // The first streams were given up long ago: decoded again, read the same.
  for (int num : {10, 11, 10 + kMembers - 1, 10 + kMembers, 10 + 7 * kMembers + 42})
    EXPECT_TRUE(glanced_as_whole(num)) << num;
  const ObjectTable::Work work = store.objects.work();
  EXPECT_GT(work.bytes_decoded, f.decoded);
  // The budget, and one stream's data beyond it at most.
  EXPECT_LE(work.bytes_kept, (2u << 20) + 2 * f.decoded / kStreams);
}

// The page list at open and then every page's size, as the page library
// asks for them, decode each object stream holding pages once, though all
// of them decode to more than is kept at once; the sizes are the whole
// parse's, among them a box too long to keep aside (its stream decoded
// again for it), a box given by reference and a box before a comment.
TEST(LazyStore, ThePageListAndSizesDecodeEachObjectStreamOnce) {
  constexpr int kStreams = 300, kPagesPerStream = 4;
  std::vector<ObjStm> streams;
  std::string kids;
  std::string long_box = "[0 0";
  for (int k = 0; k < 60; ++k) long_box += " 0.000001";
  long_box += " 612 792]";
  for (int s = 0; s < kStreams; ++s) {
    streams.push_back({100000 + s, {}, ""});
    for (int k = 0; k < kPagesPerStream; ++k) {
      const int page = 10 + 2 * (kPagesPerStream * s + k), annot = page + 1;
      const std::string box = s == 7 && k == 1   ? long_box
                              : s == 9 && k == 2 ? "4 0 R"
                                                 : "[0 0 " + std::to_string(200 + s) + " " + std::to_string(300 + k) + "]";
      streams.back().members.emplace_back(
          page, "<< /Type /Page /Parent 2 0 R /MediaBox " + box + (k == 3 ? " /Rotate 90 /UserUnit 2.5" : "") +
                    (s == 11 && k == 0 ? " /CropBox [1 2 3 4]%no end\n" : "") + " /Annots [" +
                    std::to_string(annot) + " 0 R] >>");
      streams.back().members.emplace_back(
          annot, "<< /Type /Annot /Subtype /Text /Rect [10 10 20 20] /Contents (" + std::string(3000, 'x') + ") >>");
      kids += std::to_string(page) + " 0 R ";
    }
  }
  const XrefStreamFile f = xref_stream_file(
      {{1, "<< /Type /Catalog /Pages 2 0 R >>"},
       {2, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(kStreams * kPagesPerStream) + " >>"},
       {4, "[0 0 500 500]"}},
      streams);
  // More than the decoded streams kept at once (2 MiB).
  ASSERT_GT(f.decoded, 3u << 20);
  auto whole = parse_document(bytes(f.bytes));
  ASSERT_TRUE(whole);
  auto read = read_sparse(f.bytes);
  ASSERT_TRUE(read);
  const ObjectStore& store = *read;
  ASSERT_TRUE(store.objects.lazy());
  const std::vector<ObjectRef> pages = store.page_list();
  ASSERT_EQ(pages, whole->page_list());
  ASSERT_EQ(pages.size(), static_cast<std::size_t>(kStreams * kPagesPerStream));
  // What the page sizes read of each page, kept from the walk at open: the
  // whole parse's values; none for the page whose box is a reference, which
  // the page list then glances at.
  for (const ObjectRef ref : pages) {
    const PdfDict* page = whole->object_dict(ref);
    ASSERT_TRUE(page) << ref.num;
    const std::optional<ObjectTable::PageEntries> e = store.objects.page_entries(ref);
    if (page->get("MediaBox")->as_ref()) {
      EXPECT_FALSE(e) << ref.num;
      continue;
    }
    ASSERT_TRUE(e) << ref.num;
    expect_entries_as_read(*e, *page, ref);
  }
  EXPECT_LE(store.objects.work().bytes_decoded, f.decoded + 2 * f.decoded / kStreams);
  // The keys the page library reads of each page, in its order, glanced at
  // again: the whole parse's values.
  static constexpr std::string_view keys[] = {"Type", "Parent", "MediaBox", "CropBox", "Rotate", "UserUnit"};
  for (const ObjectRef ref : pages) {
    std::optional<PdfValue> values[std::size(keys)];
    ASSERT_EQ(store.objects.glance_values(ref, keys, values), ObjectTable::Glance::State::dictionary) << ref.num;
    const PdfDict* page = whole->object_dict(ref);
    for (std::size_t k = 0; k < std::size(keys); ++k) {
      const PdfValue* v = page->get(keys[k]);
      ASSERT_EQ(values[k].has_value(), v != nullptr) << ref.num << " " << keys[k];
      if (v) { EXPECT_EQ(*values[k], *v) << ref.num << " " << keys[k]; }
    }
  }
  for (const ObjectRef ref : pages) EXPECT_FALSE(store.objects.holds(ref)) << ref.num;
  // The pages glanced at still read whole as the whole parse reads them.
  for (const ObjectRef ref : {pages[0], pages[29], pages[38], pages[44]}) {
    const PdfValue* value = store.find(ref);
    ASSERT_TRUE(value) << ref.num;
    EXPECT_EQ(*value, *whole->find(ref)) << ref.num;
  }
  // Four threads, each in an order of its own, glancing at pages (kept
  // aside or not yet) and reading some whole, answer as the whole parse.
  auto again = read_sparse(f.bytes);
  ASSERT_TRUE(again);
  const ObjectStore& shared = *again;
  std::vector<std::thread> threads;
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::vector<ObjectRef> order = pages;
      std::shuffle(order.begin(), order.end(), std::mt19937(static_cast<unsigned>(t)));
      for (std::size_t n = 0; n < order.size(); ++n) {
        const ObjectRef ref = order[n];
        if ((n + static_cast<std::size_t>(t)) % 5 == 0) {
          const PdfValue* value = shared.find(ref);
          wrong[t] += !value || !(*value == *whole->find(ref));
          continue;
        }
        std::optional<PdfValue> values[std::size(keys)];
        const PdfDict& page = *whole->object_dict(ref);
        wrong[t] += shared.objects.glance_values(ref, keys, values) != ObjectTable::Glance::State::dictionary;
        for (std::size_t k = 0; k < std::size(keys); ++k) {
          const PdfValue* v = page.get(keys[k]);
          wrong[t] += values[k] != (v ? std::optional<PdfValue>(*v) : std::nullopt);
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

// Members of object streams read in any order, by four threads at once,
// when more is decoded than is kept at once (8 streams of 384 KiB each,
// decoded again as they are asked for after being given up), are the
// whole parse's, each read once and handed out at one address.
TEST(LazyStore, MembersReadInAnyOrderAreTheWholeParses) {
  std::vector<ObjStm> streams;
  for (int s = 0; s < 8; ++s) {
    streams.push_back({1000 + s, {}, ""});
    for (int k = 0; k < 32; ++k) {
      const int num = 10 + 32 * s + k;
      streams.back().members.emplace_back(
          num, "<< /N " + std::to_string(num) + " /Pad (" + std::string(12u << 10, static_cast<char>('a' + k % 26)) +
                   ") /Next " + std::to_string(num + 1) + " 0 R >>");
    }
  }
  const XrefStreamFile f = xref_stream_file({{1, "<< /Type /Catalog /Pages 2 0 R >>"},
                                             {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
                                             {3, kLeaf}},
                                            streams);
  ASSERT_GT(f.decoded, 3u << 20);
  auto whole = parse_document(bytes(f.bytes));
  ASSERT_TRUE(whole);
  std::vector<ObjectRef> refs;
  for (const auto& [ref, value] : whole->objects) refs.push_back(ref);
  ASSERT_GE(refs.size(), 8u * 32u);
  for (unsigned round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto read = read_sparse(f.bytes);
    ASSERT_TRUE(read);
    ASSERT_TRUE(read->objects.lazy());
    const ObjectStore& store = *read;
    constexpr int kThreads = 4;
    std::vector<std::vector<const PdfValue*>> seen(kThreads, std::vector<const PdfValue*>(refs.size()));
    std::vector<std::vector<std::optional<std::int64_t>>> glanced(kThreads,
                                                                 std::vector<std::optional<std::int64_t>>(refs.size()));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::vector<std::size_t> order(refs.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::shuffle(order.begin(), order.end(), std::mt19937(round * 10 + static_cast<unsigned>(t)));
        for (std::size_t i : order) {
          // Half glanced at first, half read first.
          static constexpr std::string_view key[] = {"N"};
          if ((i + static_cast<std::size_t>(t)) % 2) glanced[t][i] = store.objects.glance(refs[i], key).kept.get_int("N");
          seen[t][i] = store.find(refs[i]);
          if ((i + static_cast<std::size_t>(t)) % 2 == 0)
            glanced[t][i] = store.objects.glance(refs[i], key).kept.get_int("N");
        }
      });
    }
    for (std::thread& th : threads) th.join();
    for (std::size_t i = 0; i < refs.size(); ++i) {
      const PdfValue& expected = *whole->find(refs[i]);
      ASSERT_TRUE(seen[0][i]) << refs[i].num;
      EXPECT_EQ(*seen[0][i], expected) << refs[i].num;
      const PdfDict* dict = expected.as_dict();
      for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(seen[t][i], seen[0][i]) << refs[i].num;
        EXPECT_EQ(glanced[t][i], dict ? dict->get_int("N") : std::nullopt) << refs[i].num;
      }
    }
    // Given up and decoded again: the orders read them across streams.
    EXPECT_GT(store.objects.work().bytes_decoded, f.decoded);
    EXPECT_TRUE(store.objects.late_repairs().empty());
  }
}

}  // namespace
}  // namespace vl::pdf
