// The judgement of one case of member_writers.hpp, shared by the suite
// (member_writers_test.cpp) and the fuzz target (fuzz/pdf_member_writers.cpp):
// what the case fails of, one line each.
// - Work, counted and not timed, within the constants of
//   member_reads_test.cpp: each stream's table built once (once more where
//   lengths are read through it), bytes inflated a few times the streams'
//   decoded size, each value built once, what the store holds under its
//   bound, its tables a few bytes a member; through the whole parse, the
//   lazy store read in number order, reversed and shuffled (or, with
//   `pages_by_turns`, the pages and what they name, last page first, as an
//   export reads them), and a save that keeps every member.
// - Readings: every object as qpdf reads it, qpdf's page count, qpdf's
//   check of the save; the page library's page count, and each page's text
//   and pixels as it shows them from qpdf's plain rewrite of the file.
#pragma once

#include <sstream>

#include "core/pdf/doc_parser.hpp"
#include "core/pdf/held_bytes.hpp"
#include "tests/pdf/differential.hpp"
#include "tests/pdf/helpers.hpp"
#include "tests/pdf/member_writers.hpp"
#include "tests/pdf/on_demand.hpp"
#include "tests/pdfium/fixtures.hpp"

namespace vl::pdf::objgen {

inline int qpdf_pages(const fs::path& file) {
  const std::string out = run("qpdf --show-npages " + quote(file.string()) + " 2>/dev/null");
  return out.empty() ? -1 : std::atoi(out.c_str());
}

// A page's text and its pixels at a small size, as the library shows it.
inline std::pair<std::string, std::vector<uint8_t>> shown(FPDF_DOCUMENT doc, int index) {
  FPDF_PAGE page = FPDF_LoadPage(doc, index);
  if (!page) return {"<no page>", {}};
  auto pixels = pdft::render(page, 60, 80, 0, 0, 60, 80, 0, 0);
  FPDF_ClosePage(page);
  return {pdft::page_text_of(doc, index), std::move(pixels)};
}

inline std::vector<std::string> judged(const Drawn& d, const fs::path& dir, bool pages_by_turns) {
  using vl::pdf::detail::HeldBytes;
  std::vector<std::string> out;
  const auto lack = [&](const std::string& where, const std::string& what) { out.push_back(where + ": " + what); };
  const auto most = [&](const std::string& what, std::uint64_t got, std::uint64_t bound) {
    if (got > bound) lack(what, std::to_string(got) + " past " + std::to_string(bound));
  };
  const Bytes data = test::bytes(d.bytes);
  const std::uint64_t decoded = d.decoded, streams = d.streams;
  // A stream's table is built once for its members and, where lengths
  // stand in it, once for them.
  const std::uint64_t tables = (d.lengths ? 2 : 1) * streams;

  // The whole parse decodes each stream once (out of place, once more to
  // the greatest start). Lengths read through a stream's table on the way
  // cost at most its reads back (4 x the data), the read that tipped them
  // and one pass: about 6 x more.
  vl::pdf::detail::DocParser whole_parser(data, {});
  auto whole = whole_parser.run();
  if (!whole) return lack("whole parse", whole.error().detail), out;
  if (!whole->repairs.empty()) lack("whole parse", "repaired: " + whole->repairs.front().what);
  most("whole parse, tables built", whole_parser.tables_built(), tables);
  if (whole_parser.tables_built() < streams) lack("whole parse", "a stream's table never built");
  most("whole parse, bytes inflated", whole_parser.bytes_decoded(),
       ((d.out_of_place ? 2 : 1) + (d.lengths ? 6 : 0)) * decoded + 64 * streams);

  // qpdf's reading of every object, and its page count.
  const fs::path file = dir / "case.pdf";
  test::write_file(file, data);
  const differential::Outcome peer = differential::check(file, dir, "", false);
  if (!peer.qpdf_read || !peer.model_read) return lack("qpdf", "the file not read by both"), out;
  for (const std::string& l : peer.differences) lack("qpdf reads otherwise", l);
  const int pages = qpdf_pages(file);
  if (pages <= 0) return lack("qpdf", "no pages"), out;
  if (whole->page_list().size() != static_cast<std::size_t>(pages))
    lack("pages", std::to_string(whole->page_list().size()) + " where qpdf counts " + std::to_string(pages));

  // The lazy store, within member_reads_test.cpp's constants: 7 x the data
  // and a member's spans at most a stream, 12 x where lengths are read
  // through the streams too; read in the order the members stand (where
  // that is number order), once (lengths, once more).
  const std::uint64_t slack = std::uint64_t{256} << 10;
  const std::uint64_t bound = (d.lengths ? 12 : 7) * decoded + slack * streams;
  const std::uint64_t once = (d.lengths ? 2 : 1) * decoded + 64 * streams;
  std::vector<ObjectRef> refs;
  for (int num : d.numbers) refs.push_back(ObjectRef{static_cast<std::uint32_t>(num), 0});
  Rng order_rng(d.bytes.size());
  for (int order = pages_by_turns ? 3 : 0; order < 4; ++order) {
    const std::string how =
        order == 0 ? "in order" : order == 1 ? "in reverse" : order == 2 ? "at random" : "pages by turns";
    auto opened = test::open_on_demand(std::make_shared<test::BytesSource>(data));
    if (!opened.store) return lack(how, opened.store.error().detail), out;
    const ObjectStore& store = *opened.store;
    if (!store.objects.lazy()) return lack(how, "read whole"), out;
    std::size_t read = 0;
    bool held_past = false;
    const auto held = [&](const std::string& at) {
      if (++read % 97 != 0 || held_past) return;
      const ObjectTable::Work w = store.objects.work();
      if (w.bytes_kept > HeldBytes::kBound || w.tables_built > tables) {
        lack(how, "at " + at + ", " + std::to_string(w.bytes_kept) + " bytes held, " + std::to_string(w.tables_built) +
                      " tables built");
        held_past = true;
      }
    };
    const auto same = [&](ObjectRef ref) {
      const PdfValue* value = store.find(ref);
      const PdfValue* want = whole->find(ref);
      if ((value != nullptr) != (want != nullptr) || (value && test::reading(value) != test::reading(want))) {
        lack(how, "object " + std::to_string(ref.num) + " reads otherwise than in the whole parse");
        return false;
      }
      return true;
    };
    if (order == 3) {
      std::vector<ObjectRef> list = store.page_list();
      if (list.size() != static_cast<std::size_t>(pages)) return lack(how, "pages counted otherwise"), out;
      std::reverse(list.begin(), list.end());
      for (std::size_t i = 0; i < list.size(); ++i) {
        const PdfDict* page = store.object_dict(list[i]);
        if (!page) return lack(how, "page " + std::to_string(i) + " unread"), out;
        std::vector<ObjectRef> named;
        for (const char* key : {"Contents", "Resources", "MediaBox"})
          if (const PdfValue* v = page->get(key); v && v->as_ref()) named.push_back(*v->as_ref());
        if (const PdfValue* v = page->get("Contents"); v && v->as_array())
          for (const PdfValue& c : *v->as_array())
            if (c.as_ref()) named.push_back(*c.as_ref());
        for (const ObjectRef ref : named)
          if (!same(ref)) return out;
        held("page " + std::to_string(i));
      }
    } else {
      std::vector<ObjectRef> walk = refs;
      if (order == 1) std::reverse(walk.begin(), walk.end());
      if (order == 2) std::shuffle(walk.begin(), walk.end(), order_rng);
      for (const ObjectRef ref : walk) {
        if (!same(ref)) return out;
        held("object " + std::to_string(ref.num));
      }
    }
    const ObjectTable::Work work = store.objects.work();
    most(how + ", tables built", work.tables_built, tables);
    most(how + ", bytes inflated (decoded " + std::to_string(decoded) + ")", work.bytes_decoded,
         order == 0 && d.number_order ? once : bound);
    most(how + ", values built", work.values_built, refs.size() + 8);
    most(how + ", bytes held", work.bytes_kept, HeldBytes::kBound);
    // The tables as member_reads_test.cpp bounds them; where lengths are
    // read through a stream, its table for them too and the first token of
    // each member (16 bytes).
    most(how + ", bytes in tables", work.bytes_in_tables,
         (d.lengths ? 64 : 24) * d.members + (d.lengths ? 2 : 1) * (std::uint64_t{65} << 10) * streams);
    if (order != 2 && order != 3) continue;

    // A save of the store so read keeps every member, and qpdf checks it.
    auto saved = write_document(store);
    if (!saved) return lack(how + ", save", saved.error().detail), out;
    most(how + ", tables built by the save", store.objects.work().tables_built, tables);
    const fs::path copy = dir / "saved.pdf";
    test::write_file(copy, *saved);
    const Ran check = ran("qpdf --check " + quote(copy.string()) + " 2>&1");
    if (check.status != 0) lack(how + ", save", "qpdf --check: " + check.output.substr(0, 400));
    if (qpdf_pages(copy) != pages) lack(how + ", save", "qpdf counts " + std::to_string(qpdf_pages(copy)) + " pages");
    if (!d.padding.empty()) {
      auto again = parse_document(*saved);
      if (!again) return lack(how + ", save", again.error().detail), out;
      const PdfValue* listed = again->catalog() ? again->catalog()->get("Members") : nullptr;
      const PdfValue* members = listed ? again->resolve(*listed) : nullptr;
      if (!members || !members->as_array() || members->as_array()->size() != d.padding.size())
        return lack(how + ", save", "the padding members not all kept"), out;
      for (std::size_t i = 0; i < d.padding.size(); i += std::max<std::size_t>(1, d.padding.size() / 40)) {
        const PdfValue* kept = again->resolve((*members->as_array())[i]);
        const PdfValue* want = whole->find(ObjectRef{static_cast<std::uint32_t>(d.padding[i]), 0});
        if (!kept || !want || !(*kept == *want)) lack(how + ", save", "padding member " + std::to_string(i) + " changed");
      }
    }
  }

  // The page library: the page count, and each page (a few, spread) as it
  // shows qpdf's plain rewrite of the same file.
  const fs::path plain = dir / "plain.pdf";
  if (ran("qpdf --object-streams=disable " + quote(file.string()) + " " + quote(plain.string()) + " 2>&1").status != 0)
    return lack("qpdf", "no plain rewrite"), out;
  pdft::Opened ours(d.bytes), theirs(damage::read_all(plain));
  if (!ours.doc || !theirs.doc)
    return lack("page library", "not opened: error " + std::to_string(ours.error) + ", on qpdf's rewrite " +
                                    std::to_string(theirs.error)),
           out;
  if (FPDF_GetPageCount(ours.doc) != pages || FPDF_GetPageCount(theirs.doc) != pages)
    return lack("page library", std::to_string(FPDF_GetPageCount(ours.doc)) + " pages where qpdf counts " +
                                    std::to_string(pages)),
           out;
  std::vector<int> looked;
  for (int i = 0; i < pages; i += std::max(1, pages / 5)) looked.push_back(i);
  looked.push_back(pages - 1);
  for (int i : looked) {
    const auto a = shown(ours.doc, i), b = shown(theirs.doc, i);
    if (a.first != b.first) lack("page library", "page " + std::to_string(i) + "'s text otherwise");
    if (a.second != b.second) lack("page library", "page " + std::to_string(i) + " drawn otherwise");
  }
  return out;
}

inline std::string listed(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += "  " + l + "\n";
  return out;
}

}  // namespace vl::pdf::objgen
