// Reading the members of one object stream costs a few times its decoded
// size in all, whatever the order they are asked for in: every member read
// in order, in reverse and at random through the lazy store, and through
// the whole parse, the bytes inflated counted (not timed), what the store
// holds beside its objects under its bound after every read, and every
// value the whole parse's. Plain and AES-256 (qpdf encrypts our file); a
// header listing members out of place read as qpdf reads it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/pdf/doc_parser.hpp"
#include "core/pdf/held_bytes.hpp"
#include "tests/pdf/differential.hpp"
#include "tests/pdf/helpers.hpp"
#include "tests/pdf/on_demand.hpp"
#include "tests/pdf/shapes.hpp"

namespace vl::pdf {
namespace {

using detail::HeldBytes;
using test::quote;
using test::run;

struct Case {
  int members = 0;
  std::size_t size = 0;  // bytes of each member
  bool aes256 = false;
  // Padding of random letters (a stream whose spans do not fit the bound),
  // not runs of one letter.
  bool random = false;
  // Every eighth member `size` bytes long, the others 20.
  bool mixed = false;
  // The members' bodies stand in the data in an order of their own, which
  // the header's offsets follow (the header lists them out of place).
  bool out_of_place = false;
};

shapes::XrefStreamFile members_file(const Case& c) {
  return shapes::members_file({c.members, c.size, c.random, c.mixed, c.out_of_place});
}

TEST(MemberReads, EveryOrderOfReadsInflatesAFewTimesTheStream) {
  const std::vector<Case> cases = {
      {1, 10},
      {1, 100000},
      {7, 10},
      {200, 100000},
      {3000, 1000},
      {3000, 100},
      {100000, 10},
      {32000, 1000},
      {3000, 1000, true},
      {100000, 10, true},
      // Spans that do not fit: members longer than 64 KiB read back, alone
      // and among short ones.
      {40, 100000, false, true},
      {400, 100000, false, true, true},
      {400, 100000, true, true, true},
      // Headers listing members out of place.
      {3000, 1000, false, false, false, true},
      {20000, 100, false, true, false, true},
      {400, 100000, false, true, true, true},
  };
  test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.members) + " members of " + std::to_string(c.size) + " bytes" +
                 (c.aes256 ? ", AES-256" : "") + (c.random ? ", random" : "") + (c.mixed ? ", mixed" : "") +
                 (c.out_of_place ? ", out of place" : ""));
    const shapes::XrefStreamFile made = members_file(c);
    std::string file = made.bytes;
    if (c.aes256) {
      // qpdf keeps the object stream as it stands, encrypted.
      test::write_file(dir / "plain.pdf", test::bytes(file));
      ASSERT_EQ(run("qpdf --object-streams=preserve --encrypt '' owner 256 -- " + quote(dir / "plain.pdf") + " " +
                    quote(dir / "aes.pdf"))
                    .status,
                0);
      file = test::text(test::read_file(dir / "aes.pdf"));
      ASSERT_NE(file.find("/ObjStm"), std::string::npos);
    }
    const std::uint64_t decoded = made.decoded;
    const Bytes data = test::bytes(file);
    // The whole parse decodes the stream once; read for some objects only,
    // it decodes as far as they end, once.
    detail::DocParser whole_parser(data, {});
    auto whole = whole_parser.run();
    ASSERT_TRUE(whole) << whole.error().detail;
    // The members as the catalog lists them (qpdf numbers them anew).
    std::vector<ObjectRef> refs;
    const PdfValue* listed = whole->catalog() ? whole->catalog()->get("Members") : nullptr;
    const PdfValue* members = listed ? whole->resolve(*listed) : nullptr;
    ASSERT_TRUE(members && members->as_array());
    for (const PdfValue& v : *members->as_array()) refs.push_back(*v.as_ref());
    ASSERT_EQ(refs.size(), static_cast<std::size_t>(c.members));
    // Out of place, the data is decoded on to the greatest start first, to
    // tell which members stand, holding none of it.
    const std::uint64_t once = (c.out_of_place ? 2 : 1) * decoded + 64;
    EXPECT_LE(whole_parser.bytes_decoded(), once);
    if (c.out_of_place) {
      // Each member as qpdf reads it, wherever it stands.
      test::write_file(dir / "placed.pdf", data);
      const differential::Outcome peer = differential::check(dir / "placed.pdf", dir.path(), "", false);
      EXPECT_TRUE(peer.qpdf_read && peer.model_read);
      EXPECT_TRUE(peer.differences.empty()) << peer.differences.front();
    }
    for (const ObjectRef ref : refs) ASSERT_TRUE(whole->find(ref)) << ref.num;
    std::unordered_set<std::uint32_t> only;
    for (const ObjectRef ref : refs) only.insert(ref.num);
    detail::DocParser some_parser(data, {}, &only);
    auto some = some_parser.run();
    ASSERT_TRUE(some) << some.error().detail;
    EXPECT_LE(some_parser.bytes_decoded(), once);
    EXPECT_LE(some_parser.held().held(), HeldBytes::kBound);
    for (const ObjectRef ref : refs) {
      const PdfValue* value = some->find(ref);
      ASSERT_TRUE(value) << ref.num;
      ASSERT_EQ(*value, *whole->find(ref)) << ref.num;
    }

    // Reads in the order the members stand decode the data once (and once
    // more where the header lists them out of place). In any other order:
    // the first decoding, one more keeping spans, reads back until they have
    // cost twice the data, then one pass reading the rest on, and the read
    // that tipped it (a member and two spans of 64 KiB at most, or a
    // decoding from the start where spans did not fit).
    const std::uint64_t most = 7 * decoded + (std::uint64_t{128} << 10);
    for (int order = 0; order < 3; ++order) {
      SCOPED_TRACE(order == 0 ? "in order" : order == 1 ? "in reverse" : "at random");
      std::vector<ObjectRef> walk = refs;
      if (order == 1) std::reverse(walk.begin(), walk.end());
      if (order == 2) std::shuffle(walk.begin(), walk.end(), std::mt19937(static_cast<unsigned>(c.members)));
      auto opened = test::open_on_demand(std::make_shared<test::BytesSource>(data));
      ASSERT_TRUE(opened.store) << opened.store.error().detail;
      const ObjectStore& store = *opened.store;
      ASSERT_TRUE(store.objects.lazy());
      std::size_t read = 0;
      for (const ObjectRef ref : walk) {
        const PdfValue* value = store.find(ref);
        ASSERT_TRUE(value) << ref.num;
        ASSERT_EQ(*value, *whole->find(ref)) << ref.num;
        if (++read % 97 == 0 || read == walk.size()) {
          ASSERT_LE(store.objects.work().bytes_kept, HeldBytes::kBound) << ref.num;
        }
      }
      const std::uint64_t inflated = store.objects.work().bytes_decoded;
      EXPECT_LE(inflated, order == 0 && !c.out_of_place ? once : most) << "decoded " << decoded;
    }
  }
}

// A number the header lists twice, where the entry's index names neither:
// the first in the header's order that reads, wherever the two stand in
// the data.
TEST(MemberReads, ANumberListedTwiceIsTheFirstListedThatReads) {
  struct Row {
    const char* name;
    std::string first;
    std::vector<std::size_t> layout;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"in place", "(first)", {}, "first"},
      {"the second standing first", "(first)", {2, 1, 0}, "first"},
      {"the first unreadable", std::string(600, '['), {2, 1, 0}, "second"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    shapes::ObjStm stream{5, {{10, row.first}, {11, "(other)"}, {10, "(second)"}}, "", -1, row.layout};
    const auto made = shapes::xref_stream_file({{1, "<< /Type /Catalog /Pages 2 0 R /Held 10 0 R >>"},
                                                {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
                                                {3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>"}},
                                               {stream}, {{10, 5, 7}});
    auto whole = parse_document(test::bytes(made.bytes));
    ASSERT_TRUE(whole) << whole.error().detail;
    const PdfValue* value = whole->find(ObjectRef{10, 0});
    ASSERT_TRUE(value && value->as_string());
    EXPECT_EQ(value->as_string()->bytes, row.expected);
  }
}

// Every object stream of the class, drawn from its grammar: 1 to 120,000
// members (VL_MEMBER_READS_MOST raises it, to 1,000,000 by hand), of 10 B
// to 1 MiB, the header in place or out of place, the members read in
// order, reversed or shuffled through the lazy store, through the whole
// parse, and by a save that keeps every member. Counted, not timed: each
// stream's table is built once whatever the order and the size (a stream
// whose table outgrew the bound was opened again for every member), bytes
// inflated are a constant times the decoded size, each value is built
// once, and what the store holds stays under its bound; the tables kept a
// few bytes a member.
TEST(MemberReads, EveryStreamOfTheClassIsOpenedOnceAndDecodedAFewTimes) {
  const char* most_env = std::getenv("VL_MEMBER_READS_MOST");
  const int most = most_env ? std::atoi(most_env) : 120000;
  // Decoded bytes a drawn stream may hold (a pair of bounds in the suite).
  const std::uint64_t budget = most_env ? std::uint64_t{1} << 30 : std::uint64_t{6} << 20;
  std::vector<Case> cases = {
      // The cliffs: a table alone past the bound, in order and out of place.
      {std::min(most, 240000), 10},
      {std::min(most, 100000), 12, false, false, false, true},
  };
  std::mt19937 draw(89);
  for (int i = 0; i < 10; ++i) {
    Case c;
    c.members = std::max(1, static_cast<int>(std::exp(std::uniform_real_distribution<>(0, std::log(most))(draw))));
    c.size = static_cast<std::size_t>(std::exp(std::uniform_real_distribution<>(std::log(10), std::log(1 << 20))(draw)));
    c.size = std::max<std::size_t>(10, std::min<std::size_t>(c.size, budget / static_cast<std::uint64_t>(c.members)));
    c.random = draw() % 3 == 0;
    c.out_of_place = draw() % 2 == 0;
    cases.push_back(c);
  }
  test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.members) + " members of " + std::to_string(c.size) + " bytes" +
                 (c.random ? ", random" : "") + (c.out_of_place ? ", out of place" : ""));
    const shapes::XrefStreamFile made = members_file(c);
    const Bytes data = test::bytes(made.bytes);
    const std::uint64_t decoded = made.decoded;
    detail::DocParser whole_parser(data, {});
    auto whole = whole_parser.run();
    ASSERT_TRUE(whole) << whole.error().detail;
    EXPECT_EQ(whole_parser.tables_built(), 1u);
    const std::uint64_t once = (c.out_of_place ? 2 : 1) * decoded + 64;
    EXPECT_LE(whole_parser.bytes_decoded(), once);
    std::vector<ObjectRef> refs;
    for (int i = 0; i < c.members; ++i) refs.push_back(ObjectRef{static_cast<std::uint32_t>(10 + i), 0});
    const std::size_t objects = refs.size() + 8;
    const std::uint64_t bound = 7 * decoded + (std::uint64_t{128} << 10);
    for (int order = 0; order < 3; ++order) {
      SCOPED_TRACE(order == 0 ? "in order" : order == 1 ? "in reverse" : "at random");
      std::vector<ObjectRef> walk = refs;
      if (order == 1) std::reverse(walk.begin(), walk.end());
      if (order == 2) std::shuffle(walk.begin(), walk.end(), draw);
      auto opened = test::open_on_demand(std::make_shared<test::BytesSource>(data));
      ASSERT_TRUE(opened.store) << opened.store.error().detail;
      const ObjectStore& store = *opened.store;
      std::size_t read = 0;
      for (const ObjectRef ref : walk) {
        const PdfValue* value = store.find(ref);
        ASSERT_TRUE(value) << ref.num;
        ASSERT_EQ(*value, *whole->find(ref)) << ref.num;
        if (++read % 997 == 0) {
          const ObjectTable::Work work = store.objects.work();
          ASSERT_LE(work.bytes_kept, HeldBytes::kBound) << ref.num;
          ASSERT_EQ(work.tables_built, 1u) << ref.num;
        }
      }
      const ObjectTable::Work work = store.objects.work();
      EXPECT_EQ(work.tables_built, 1u);
      EXPECT_LE(work.bytes_decoded, order == 0 && !c.out_of_place ? once : bound) << "decoded " << decoded;
      EXPECT_LE(work.values_built, objects);
      EXPECT_LE(work.bytes_kept, HeldBytes::kBound);
      // The table, its sorted copies and the map of numbers at most, and
      // the raw data where it is 64 KiB or less.
      EXPECT_LE(work.bytes_in_tables, 24 * refs.size() + (std::size_t{65} << 10));
      if (order != 2) continue;
      // A save of the store read so keeps every member, read once more.
      auto saved = write_document(store);
      ASSERT_TRUE(saved) << saved.error().detail;
      EXPECT_EQ(store.objects.work().tables_built, 1u);
      auto again = parse_document(*saved);
      ASSERT_TRUE(again) << again.error().detail;
      const PdfValue* listed = again->catalog() ? again->catalog()->get("Members") : nullptr;
      const PdfValue* members = listed ? again->resolve(*listed) : nullptr;
      ASSERT_TRUE(members && members->as_array());
      ASSERT_EQ(members->as_array()->size(), refs.size());
      for (std::size_t i = 0; i < refs.size(); i += std::max<std::size_t>(1, refs.size() / 50))
        ASSERT_EQ(*again->resolve((*members->as_array())[i]), *whole->find(refs[i])) << i;
    }
  }
}

// Lengths of content streams kept as members of object streams, as some
// writers keep them: among long strings, in reverse page order beside the
// page dictionaries, or in a stream of their own read by turns with the
// stream of the pages. Every page's content read as an export reads it
// costs a few times the streams' data, each stream's table built once for
// the store and once for the lengths; the data is the whole parse's.
TEST(MemberReads, LengthsTakenFromObjectStreamsCostAFewTimesTheirData) {
  struct Row {
    const char* name;
    int pages;
    int strings;            // strings among the lengths, each `string_size` long
    std::size_t string_size;
    bool reverse;           // pages and lengths listed last page first
    bool pages_in_stream;   // the page dictionaries in an object stream too
    bool apart;             // the lengths in a stream of their own
  };
  const std::vector<Row> rows = {
      {"lengths among long strings", 200, 50, 100000, false, false, false},
      {"pages and lengths reversed in one stream", 3000, 0, 0, true, true, false},
      {"pages and lengths in two streams read by turns", 2000, 40, 60000, true, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const int page0 = 10, content0 = page0 + row.pages, length0 = content0 + row.pages, string0 = length0 + row.pages;
    std::string kids;
    for (int i = 0; i < row.pages; ++i) kids += std::to_string(page0 + i) + " 0 R ";
    std::vector<std::pair<int, std::string>> direct = {
        {1, "<< /Type /Catalog /Pages 2 0 R >>"},
        {2, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(row.pages) + " >>"}};
    std::vector<std::pair<int, std::string>> pages, lengths;
    for (int i = 0; i < row.pages; ++i) {
      const std::string text = "BT /F1 12 Tf 72 700 Td (Page " + std::to_string(i + 1) + ") Tj ET";
      direct.emplace_back(content0 + i, "<< /Length " + std::to_string(length0 + i) + " 0 R >>\nstream\n" + text +
                                            "\nendstream");
      pages.emplace_back(page0 + i, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents " +
                                        std::to_string(content0 + i) + " 0 R >>");
      lengths.emplace_back(length0 + i, std::to_string(text.size()));
    }
    if (row.reverse) {
      std::reverse(pages.begin(), pages.end());
      std::reverse(lengths.begin(), lengths.end());
    }
    shapes::ObjStm first{1000000, {}, ""}, second{1000001, {}, ""};
    const int every = row.strings ? std::max(1, row.pages / row.strings) : 0;
    for (int i = 0, s = 0; i < row.pages; ++i) {
      if (row.pages_in_stream) first.members.push_back(pages[static_cast<std::size_t>(i)]);
      (row.apart ? second : first).members.push_back(lengths[static_cast<std::size_t>(i)]);
      if (every && i % every == every - 1 && s < row.strings) {
        (row.apart ? second : first).members.emplace_back(
            string0 + s, "(" + std::string(row.string_size, static_cast<char>('a' + s % 26)) + ")");
        ++s;
      }
    }
    if (!row.pages_in_stream)
      for (const auto& page : pages) direct.push_back(page);
    std::vector<shapes::ObjStm> streams = {first};
    if (row.apart) streams.push_back(second);
    const shapes::XrefStreamFile made = shapes::xref_stream_file(direct, streams);
    const Bytes data = test::bytes(made.bytes);
    auto whole = parse_document(data);
    ASSERT_TRUE(whole) << whole.error().detail;
    auto opened = test::open_on_demand(std::make_shared<test::BytesSource>(data));
    ASSERT_TRUE(opened.store) << opened.store.error().detail;
    const ObjectStore& store = *opened.store;
    const std::vector<ObjectRef> list = store.page_list();
    ASSERT_EQ(list.size(), static_cast<std::size_t>(row.pages));
    for (std::size_t i = 0; i < list.size(); ++i) {
      const PdfDict* page = store.object_dict(list[i]);
      ASSERT_TRUE(page) << i;
      const PdfValue* contents = page->get("Contents");
      ASSERT_TRUE(contents && contents->as_ref()) << i;
      ASSERT_EQ(test::reading(store.find(*contents->as_ref())), test::reading(whole->find(*contents->as_ref()))) << i;
      if (i % 97 == 0) {
        ASSERT_LE(store.objects.work().bytes_kept, HeldBytes::kBound) << i;
      }
    }
    const ObjectTable::Work work = store.objects.work();
    EXPECT_LE(work.bytes_decoded, 12 * made.decoded + (std::uint64_t{256} << 10)) << "decoded " << made.decoded;
    EXPECT_LE(work.tables_built, 2 * streams.size());
    EXPECT_LE(work.bytes_kept, HeldBytes::kBound);
  }
}

// Members standing past the stream limit are read: the limit bounds what
// is held, not how far a stream is read forward. 20 pages whose
// dictionaries stand after members decoding past the limit (here 1 MiB,
// to keep the test small; 256 MiB in use) open with 20 pages, lazily and
// whole, as qpdf counts them; a member itself longer than the limit does
// not read, and is noted.
TEST(MemberReads, PagesPastTheStreamLimitAreCounted) {
  constexpr int kPages = 20;
  const int page0 = 10, content0 = page0 + kPages;
  std::string kids;
  for (int i = 0; i < kPages; ++i) kids += std::to_string(page0 + i) + " 0 R ";
  std::vector<std::pair<int, std::string>> direct = {
      {1, "<< /Type /Catalog /Pages 2 0 R >>"},
      {2, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(kPages) + " >>"}};
  shapes::ObjStm stream{1000, {{3, "[" + std::string(std::size_t{3} << 19, ' ') + "]"}}, ""};
  for (int j = 0; j < 30; ++j) stream.members.emplace_back(100 + j, "(" + std::string(100000, 'p') + ")");
  for (int i = 0; i < kPages; ++i) {
    direct.emplace_back(content0 + i, "<< /Length 3 >>\nstream\nq Q\nendstream");
    stream.members.emplace_back(page0 + i, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents " +
                                               std::to_string(content0 + i) + " 0 R >>");
  }
  const shapes::XrefStreamFile made = shapes::xref_stream_file(direct, {stream});
  const Bytes data = test::bytes(made.bytes);
  test::TempDir dir;
  test::write_file(dir / "past.pdf", data);
  const test::RunResult peer = run("qpdf --show-npages " + quote(dir / "past.pdf"));
  ASSERT_EQ(peer.status, 0);
  ASSERT_EQ(std::stoi(peer.output), kPages);
  ParseOptions options;
  options.stream_limit = std::size_t{1} << 20;
  auto whole = parse_document(data, options);
  ASSERT_TRUE(whole) << whole.error().detail;
  EXPECT_EQ(whole->page_list().size(), static_cast<std::size_t>(kPages));
  auto image = SparseImage::on_demand(std::make_shared<test::BytesSource>(data));
  ASSERT_TRUE(image);
  auto lazy = parse_sparse_image(std::make_shared<SparseImage>(std::move(*image)), options);
  ASSERT_TRUE(lazy) << lazy.error().detail;
  ASSERT_TRUE(lazy->objects.lazy());
  EXPECT_EQ(lazy->page_list().size(), static_cast<std::size_t>(kPages));
  for (int i = 0; i < kPages; ++i) {
    const ObjectRef ref{static_cast<std::uint32_t>(page0 + i), 0};
    ASSERT_TRUE(lazy->find(ref) && whole->find(ref)) << i;
    EXPECT_EQ(*lazy->find(ref), *whole->find(ref)) << i;
  }
  // The first member itself is longer than may be held.
  EXPECT_EQ(lazy->find(ObjectRef{3, 0}), nullptr);
  EXPECT_EQ(whole->find(ObjectRef{3, 0}), nullptr);
  EXPECT_TRUE(std::any_of(whole->repairs.begin(), whole->repairs.end(), [](const ObjectStore::Repair& r) {
    return r.what.find("object 3 in object stream 1000 unreadable") != std::string::npos;
  }));
  EXPECT_TRUE(lazy->find(ObjectRef{129, 0}));
  EXPECT_LE(lazy->objects.work().bytes_kept, HeldBytes::kBound);
}

}  // namespace
}  // namespace vl::pdf
