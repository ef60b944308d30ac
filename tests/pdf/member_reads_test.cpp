// Reading the members of one object stream costs a few times its decoded
// size in all, whatever the order they are asked for in: every member read
// in order, in reverse and at random through the lazy store, and through
// the whole parse, the bytes inflated counted (not timed), what the store
// holds beside its objects under its bound after every read, and every
// value the whole parse's. Plain and AES-256 (qpdf encrypts our file); a
// header listing members out of place read as qpdf reads it.
#include <gtest/gtest.h>

#include <algorithm>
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

// One page, and one Flate object stream of `members` dictionaries of about
// `size` bytes each, numbered from 10, which the catalog lists (so that
// qpdf keeps them).
shapes::XrefStreamFile members_file(const Case& c) {
  std::string listed = "[";
  for (int i = 0; i < c.members; ++i) listed += std::to_string(10 + i) + " 0 R ";
  shapes::ObjStm stream{5, {}, "", -1, {}};
  std::mt19937 letters(static_cast<unsigned>(c.members));
  for (int i = 0; i < c.members; ++i) {
    std::string body = "<< /I " + std::to_string(i) + " /Pad (";
    const std::size_t size = c.mixed && i % 8 != 0 ? 20 : c.size;
    const std::size_t pad = size > body.size() + 4 ? size - body.size() - 4 : 0;
    for (std::size_t k = 0; k < pad; ++k)
      body += static_cast<char>('a' + (c.random ? letters() % 26 : (i + k / 7) % 26));
    stream.members.emplace_back(10 + i, body + ") >>");
  }
  if (c.out_of_place) {
    stream.layout.resize(static_cast<std::size_t>(c.members));
    for (std::size_t j = 0; j < stream.layout.size(); ++j) stream.layout[j] = j;
    std::shuffle(stream.layout.begin(), stream.layout.end(), letters);
  }
  return shapes::xref_stream_file({{1, "<< /Type /Catalog /Pages 2 0 R /Members 4 0 R >>"},
                                   {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
                                   {3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>"},
                                   {4, listed + "]"}},
                                  {stream});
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

}  // namespace
}  // namespace vl::pdf
