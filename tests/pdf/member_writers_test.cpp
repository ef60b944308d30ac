// Object streams laid out at random on files of other writers
// (member_writers.hpp), each case read through the lazy store in number
// order, reversed and shuffled, through the whole parse, and by a save
// that keeps every member. Counted, not timed, within the constants of
// member_reads_test.cpp: each stream's table built once (and once more for
// the lengths read through it), bytes inflated a few times the streams'
// decoded size, each value built once, what the store holds under its
// bound. Judged by qpdf's reading of every object, its page count and its
// check of the save, and by the page library: the page count, and each
// page's text and pixels as it shows them from qpdf's plain rewrite of the
// same file. A second class puts the lengths of the pages' content, with
// every value the pages name, in a stream apart from the pages', read by
// turns as an export reads them. Fixed seeds; VL_MEMBER_WRITERS_CASES sets
// the cases a base, VL_MEMBER_WRITERS_MOST the padding members at most.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/pdf/doc_parser.hpp"
#include "core/pdf/held_bytes.hpp"
#include "tests/pdf/differential.hpp"
#include "tests/pdf/helpers.hpp"
#include "tests/pdf/member_writers.hpp"
#include "tests/pdf/on_demand.hpp"
#include "tests/pdfium/fixtures.hpp"

namespace vl::pdf {
namespace {

using detail::HeldBytes;
namespace fs = std::filesystem;

class MemberWriters : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { FPDF_InitLibrary(); }
};

const fs::path& work_dir() {
  static const fs::path dir = [] {
    const fs::path d = pdft::temp_path("member-writers");
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

const std::vector<objgen::Source>& all_sources() {
  static const std::vector<objgen::Source> all =
      objgen::sources(work_dir(), fs::path(VL_SOURCE_DIR) / "tests/pdf/writer_bases");
  return all;
}

objgen::Limits suite_limits() {
  objgen::Limits limits;
  if (const char* most = std::getenv("VL_MEMBER_WRITERS_MOST")) {
    limits.most_padding = std::atoi(most);
    limits.budget = std::uint64_t{64} << 20;
    limits.most_clones = 20000;
  }
  return limits;
}

std::size_t cases_a_base(std::size_t suite) {
  const char* env = std::getenv("VL_MEMBER_WRITERS_CASES");
  return env ? std::strtoul(env, nullptr, 10) : suite;
}

int qpdf_pages(const fs::path& file) {
  const std::string out = objgen::run("qpdf --show-npages " + objgen::quote(file.string()) + " 2>/dev/null");
  return out.empty() ? -1 : std::atoi(out.c_str());
}

// A page's text and its pixels at a small size, as the library shows it.
std::pair<std::string, std::vector<uint8_t>> shown(FPDF_DOCUMENT doc, int index) {
  FPDF_PAGE page = FPDF_LoadPage(doc, index);
  if (!page) return {"<no page>", {}};
  auto pixels = pdft::render(page, 60, 80, 0, 0, 60, 80, 0, 0);
  FPDF_ClosePage(page);
  return {pdft::page_text_of(doc, index), std::move(pixels)};
}

// Every judgement of one case; `pages_by_turns` reads the pages and their
// content as an export does, last page first, in place of every object in
// three orders.
void judge(const objgen::Drawn& d, bool pages_by_turns) {
  SCOPED_TRACE(d.what);
  const fs::path dir = work_dir();
  const Bytes data = test::bytes(d.bytes);
  const std::uint64_t decoded = d.decoded, streams = d.streams;

  // A stream's table is built once for its members and, where lengths
  // stand in it, once for them.
  const std::uint64_t tables = (d.lengths ? 2 : 1) * streams;

  // The whole parse decodes each stream once (out of place, once more to
  // the greatest start). Lengths read through a stream's table on the way
  // cost at most its reads back (4 x the data), the read that tipped them
  // and one pass: about 6 x more.
  detail::DocParser whole_parser(data, {});
  auto whole = whole_parser.run();
  ASSERT_TRUE(whole) << whole.error().detail;
  EXPECT_TRUE(whole->repairs.empty()) << whole->repairs.front().what;
  EXPECT_LE(whole_parser.tables_built(), tables);
  EXPECT_GE(whole_parser.tables_built(), streams);
  EXPECT_LE(whole_parser.bytes_decoded(), ((d.out_of_place ? 2 : 1) + (d.lengths ? 6 : 0)) * decoded + 64 * streams);

  // qpdf's reading of every object, and its page count.
  const fs::path file = dir / "case.pdf";
  test::write_file(file, data);
  const differential::Outcome peer = differential::check(file, dir, "", false);
  ASSERT_TRUE(peer.qpdf_read && peer.model_read);
  EXPECT_TRUE(peer.differences.empty()) << peer.differences.front();
  const int pages = qpdf_pages(file);
  ASSERT_GT(pages, 0);
  EXPECT_EQ(whole->page_list().size(), static_cast<std::size_t>(pages));

  // The lazy store, within member_reads_test.cpp's constants: 7 x the
  // data and a member's spans at most a stream, 12 x where lengths are
  // read through the streams too; read in the order the members stand,
  // once (lengths, once more).
  const std::uint64_t slack = std::uint64_t{256} << 10;
  const std::uint64_t bound = (d.lengths ? 12 : 7) * decoded + slack * streams;
  const std::uint64_t once = (d.lengths ? 2 : 1) * decoded + 64 * streams;
  std::vector<ObjectRef> refs;
  for (int num : d.numbers) refs.push_back(ObjectRef{static_cast<std::uint32_t>(num), 0});
  objgen::Rng order_rng(d.bytes.size());
  for (int order = pages_by_turns ? 3 : 0; order < 4; ++order) {
    SCOPED_TRACE(order == 0 ? "in order" : order == 1 ? "in reverse" : order == 2 ? "at random" : "pages by turns");
    auto opened = test::open_on_demand(std::make_shared<test::BytesSource>(data));
    ASSERT_TRUE(opened.store) << opened.store.error().detail;
    const ObjectStore& store = *opened.store;
    ASSERT_TRUE(store.objects.lazy());
    std::size_t read = 0;
    const auto held = [&](const char* at, std::size_t i) {
      if (++read % 97 != 0) return;
      const ObjectTable::Work w = store.objects.work();
      ASSERT_LE(w.bytes_kept, HeldBytes::kBound) << at << " " << i;
      ASSERT_LE(w.tables_built, tables) << at << " " << i;
    };
    if (order == 3) {
      std::vector<ObjectRef> list = store.page_list();
      ASSERT_EQ(list.size(), static_cast<std::size_t>(pages));
      std::reverse(list.begin(), list.end());
      for (std::size_t i = 0; i < list.size(); ++i) {
        const PdfDict* page = store.object_dict(list[i]);
        ASSERT_TRUE(page) << i;
        for (const char* key : {"Contents", "Resources", "MediaBox"}) {
          const PdfValue* v = page->get(key);
          if (!v || !v->as_ref()) continue;
          ASSERT_EQ(test::reading(store.find(*v->as_ref())), test::reading(whole->find(*v->as_ref()))) << key << i;
        }
        if (const PdfValue* v = page->get("Contents"); v && v->as_array())
          for (const PdfValue& c : *v->as_array()) {
            if (c.as_ref()) {
              ASSERT_EQ(test::reading(store.find(*c.as_ref())), test::reading(whole->find(*c.as_ref())));
            }
          }
        held("page", i);
      }
    } else {
      std::vector<ObjectRef> walk = refs;
      if (order == 1) std::reverse(walk.begin(), walk.end());
      if (order == 2) std::shuffle(walk.begin(), walk.end(), order_rng);
      for (const ObjectRef ref : walk) {
        const PdfValue* value = store.find(ref);
        const PdfValue* want = whole->find(ref);
        ASSERT_EQ(value != nullptr, want != nullptr) << ref.num;
        if (value) {
          ASSERT_EQ(test::reading(value), test::reading(want)) << ref.num;
        }
        held("object", ref.num);
      }
    }
    const ObjectTable::Work work = store.objects.work();
    EXPECT_LE(work.tables_built, tables);
    EXPECT_LE(work.bytes_decoded, order == 0 && !d.out_of_place ? once : bound)
        << "decoded " << decoded;
    EXPECT_LE(work.values_built, refs.size() + 8);
    EXPECT_LE(work.bytes_kept, HeldBytes::kBound);
    // The tables as member_reads_test.cpp bounds them; where lengths are
    // read through a stream, its table for them too and the first token of
    // each member (16 bytes).
    EXPECT_LE(work.bytes_in_tables,
              (d.lengths ? 64 : 24) * d.members + (d.lengths ? 2 : 1) * (std::size_t{65} << 10) * streams);
    if (order != 2 && order != 3) continue;

    // A save of the store so read keeps every member, and qpdf checks it.
    auto saved = write_document(store);
    ASSERT_TRUE(saved) << saved.error().detail;
    EXPECT_LE(store.objects.work().tables_built, tables);
    const fs::path copy = dir / "saved.pdf";
    test::write_file(copy, *saved);
    const test::RunResult check = test::run("qpdf --check " + test::quote(copy) + " 2>&1");
    EXPECT_EQ(check.status, 0) << check.output;
    EXPECT_EQ(qpdf_pages(copy), pages);
    if (!d.padding.empty()) {
      auto again = parse_document(*saved);
      ASSERT_TRUE(again) << again.error().detail;
      const PdfValue* listed = again->catalog() ? again->catalog()->get("Members") : nullptr;
      const PdfValue* members = listed ? again->resolve(*listed) : nullptr;
      ASSERT_TRUE(members && members->as_array());
      ASSERT_EQ(members->as_array()->size(), d.padding.size());
      for (std::size_t i = 0; i < d.padding.size(); i += std::max<std::size_t>(1, d.padding.size() / 40))
        ASSERT_EQ(*again->resolve((*members->as_array())[i]),
                  *whole->find(ObjectRef{static_cast<std::uint32_t>(d.padding[i]), 0}))
            << i;
    }
  }

  // The page library: the page count, and each page (a few, spread) as it
  // shows qpdf's plain rewrite of the same file.
  const fs::path plain = dir / "plain.pdf";
  ASSERT_EQ(test::run("qpdf --object-streams=disable " + test::quote(file) + " " + test::quote(plain) + " 2>&1").status,
            0);
  pdft::Opened ours(d.bytes), theirs(damage::read_all(plain));
  ASSERT_TRUE(ours.doc) << ours.error;
  ASSERT_TRUE(theirs.doc) << theirs.error;
  ASSERT_EQ(FPDF_GetPageCount(ours.doc), pages);
  ASSERT_EQ(FPDF_GetPageCount(theirs.doc), pages);
  for (int i = 0; i < pages; i += std::max(1, pages / 5)) {
    const auto a = shown(ours.doc, i), b = shown(theirs.doc, i);
    EXPECT_EQ(a.first, b.first) << "page " << i;
    EXPECT_TRUE(a.second == b.second) << "page " << i << " drawn otherwise";
  }
  const auto last_a = shown(ours.doc, pages - 1), last_b = shown(theirs.doc, pages - 1);
  EXPECT_EQ(last_a.first, last_b.first);
  EXPECT_TRUE(last_a.second == last_b.second) << "the last page drawn otherwise";
}

TEST_F(MemberWriters, TheBasesAreEveryWritersObjects) {
  const auto& all = all_sources();
  std::set<std::string> names;
  for (const objgen::Source& s : all) {
    names.insert(s.name);
    EXPECT_GT(s.objects.size(), 4u) << s.name;
  }
  // Ghostscript, img2pdf and qpdf are the suite's own tools; pdfTeX's file
  // is committed with object streams of its own.
  for (const char* name : {"gs-objstm", "img2pdf-objstm", "pdftex-own", "pdftex-objstm"})
    EXPECT_TRUE(names.count(name)) << name;
}

TEST_F(MemberWriters, EveryLayoutDrawnReadsAsQpdfAndThePageLibraryReadItAtAFewTimesItsData) {
  const auto& all = all_sources();
  ASSERT_FALSE(all.empty());
  const std::size_t cases = cases_a_base(3);
  for (std::size_t b = 0; b < all.size(); ++b)
    for (std::size_t c = 0; c < cases; ++c) {
      SCOPED_TRACE("case " + std::to_string(c));
      judge(objgen::case_bytes(all, b, c, false, suite_limits()), false);
      if (HasFatalFailure()) return;
    }
}

TEST_F(MemberWriters, LengthsAndValuesOfOneStreamReadWhileAnotherIs) {
  const auto& all = all_sources();
  ASSERT_FALSE(all.empty());
  const std::size_t cases = cases_a_base(1);
  for (std::size_t b = 0; b < all.size(); ++b)
    for (std::size_t c = 0; c < cases; ++c) {
      SCOPED_TRACE("case " + std::to_string(c));
      const objgen::Drawn d = objgen::case_bytes(all, b, c, true, suite_limits());
      EXPECT_EQ(d.streams, 2u) << d.what;
      judge(d, true);
      if (HasFatalFailure()) return;
    }
}

}  // namespace
}  // namespace vl::pdf
