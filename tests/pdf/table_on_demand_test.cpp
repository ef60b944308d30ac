// A cross-reference table read on demand is lexed through a window of its
// own and its rows are set aside in the image: the objects read around them
// never read them in, any other reader that reaches them reads them in as
// the file has them, and a file gone by then fails that read.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/pdf/byte_source.hpp"
#include "tests/pdf/helpers.hpp"
#include "tests/pdf/on_demand.hpp"
#include "tests/pdf/shapes.hpp"

namespace vl::pdf {
namespace {

using test::FailingSource;
using test::open_on_demand;
using test::reading;

constexpr int kFirstFiller = 10;
constexpr int kFillers = 60000;
constexpr int kLast = kFirstFiller + kFillers - 1;

// One page, then small objects nothing refers to: a table of 1.2 MB, the
// window's size several times over, right after the last of them.
shapes::ClassicFile table_file() {
  const std::string image =
      "<< /Type /XObject /Subtype /Image /Width 1 /Height 1 /ColorSpace /DeviceGray /BitsPerComponent 8 "
      "/Length 1 >>\nstream\nx\nendstream";
  auto objects = shapes::page_with_image(image);
  for (int i = 0; i < kFillers; ++i) objects.push_back({kFirstFiller + i, "<< /Filler " + std::to_string(i) + " >>"});
  return shapes::classic(objects, "/Root 1 0 R");
}

// Every object of `store` read in a shuffled order against the whole
// parse of `file`; the number that differ (the first few reported).
std::size_t differing_objects(const ObjectStore& store, const Bytes& file, unsigned seed) {
  const auto whole = parse_document(file);
  EXPECT_TRUE(whole);
  if (!whole) return 1;
  EXPECT_EQ(store.trailer, whole->trailer);
  std::vector<std::uint32_t> order;
  for (std::uint32_t n = 1; n <= kLast + 1; ++n) order.push_back(n);
  std::shuffle(order.begin(), order.end(), std::mt19937(seed));
  std::size_t differing = 0;
  for (std::uint32_t num : order) {
    const ObjectRef ref{num, 0};
    const std::string ours = reading(store.find(ref)), theirs = reading(whole->find(ref));
    if (ours != theirs && ++differing < 4) ADD_FAILURE() << num << ": " << ours << " | " << theirs;
  }
  return differing;
}

bool same_bytes(const SparseImage& image, const Bytes& file, std::uint64_t from, std::uint64_t to) {
  return std::equal(image.view().begin() + from, image.view().begin() + to, file.begin() + from);
}

TEST(TableOnDemand, RowsStaySetAsideAndReadInAsTheFileHasThem) {
  const shapes::ClassicFile f = table_file();
  const Bytes file = test::bytes(f.bytes);
  const std::uint64_t rows_end = f.bytes.rfind("trailer");
  auto [image, opened] = open_on_demand(std::make_shared<test::BytesSource>(file));
  ASSERT_TRUE(opened) << opened.error().detail;
  const ObjectStore* store = &*opened;
  ASSERT_TRUE(store->objects.lazy());
  EXPECT_EQ(differing_objects(*store, file, 1), 0u);

  // Every object read, the last of them right before the table: the rows
  // but a page or two at each end were never read into the image.
  const std::uint64_t table = rows_end - f.xref;
  EXPECT_TRUE(image->unread_in(f.xref + 8192, rows_end - 8192));
  EXPECT_LT(image->bytes_read_in(), file.size() - table / 2) << image->bytes_read_in() << " of " << file.size();

  // A reader that reaches them (a search of the file) reads them in.
  ASSERT_TRUE(image->read_unread(f.xref + 100000, f.xref + 300000));
  EXPECT_TRUE(same_bytes(*image, file, f.xref + 100000, f.xref + 300000));
  ASSERT_TRUE(image->read_rest());
  EXPECT_FALSE(image->has_unread());
  EXPECT_TRUE(same_bytes(*image, file, 0, file.size()));
}

// Tables the window cannot read as it goes, and objects that run on into
// the rows set aside, read as the whole parse reads them.
TEST(TableOnDemand, TablesAndObjectsThatRunPastTheWindowReadAsTheWholeParse) {
  const shapes::ClassicFile base = table_file();
  auto row_of = [&](int num) {
    return base.xref + std::string("xref\n0 ").size() + std::to_string(kLast + 1).size() + 1 + 20 * num;
  };
  auto replaced = [&](std::size_t at, const std::string& was, const std::string& now) {
    std::string bytes = base.bytes;
    EXPECT_EQ(bytes.compare(at, was.size(), was), 0) << was;
    bytes.replace(at, was.size(), now);
    return bytes;
  };
  auto inserted = [&](std::size_t at, const std::string& what) {
    std::string bytes = base.bytes;
    bytes.insert(at, what);  // after the table's start: startxref still names it
    return bytes;
  };
  // The last object's dictionary and end made an array of the same length
  // with no end.
  const std::string last_was = "<< /Filler 59999 >>\nendobj";
  std::string last_now = "[ /Filler 59999";
  last_now.resize(last_was.size(), ' ');
  struct Case {
    const char* what;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      // 600 KB into the table: read by the windows after the first.
      {"a row that does not read, past the first window", replaced(row_of(30000) + 11, "00000", "00x00")},
      {"a comment longer than the window keeps ahead", inserted(row_of(13000), "%" + std::string(10000, 'c') + "\n")},
      {"a trailer longer than the window",
       replaced(base.bytes.rfind("/Root"), "/Root", "/Pad (" + std::string(300000, 'p') + ") /Root")},
      // The last object's array runs on through every row: its lexer
      // reaches the rows set aside.
      {"an object that runs on into the table",
       replaced(base.offsets.at(kLast) + std::to_string(kLast).size() + 7, last_was, last_now)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes file = test::bytes(c.bytes);
    auto [image, opened] = open_on_demand(std::make_shared<test::BytesSource>(file));
    ASSERT_EQ(parse_document(file).has_value(), opened.has_value());
    if (!opened) continue;
    EXPECT_EQ(differing_objects(*opened, file, 2), 0u);
  }
}

// A file gone before the rows set aside are read in fails the read that
// needs them (never reads their zeros); back, they read.
TEST(TableOnDemand, AFileGoneBeforeTheRowsAreReadInFailsThatRead) {
  const shapes::ClassicFile f = table_file();
  const std::uint64_t rows_end = f.bytes.rfind("trailer");
  auto source = std::make_shared<FailingSource>(test::bytes(f.bytes));
  auto [image, opened] = open_on_demand(source);
  ASSERT_TRUE(opened) << opened.error().detail;
  ASSERT_TRUE(opened->find(ObjectRef{kLast, 0}));
  ASSERT_TRUE(image->unread_in(f.xref + 8192, rows_end - 8192));
  source->gone = true;
  EXPECT_FALSE(image->read_unread(f.xref, rows_end));
  EXPECT_FALSE(image->read_rest());
  EXPECT_TRUE(image->unread_in(f.xref + 8192, rows_end - 8192));
  source->gone = false;
  ASSERT_TRUE(image->read_unread(f.xref, rows_end));
  EXPECT_FALSE(image->unread_in(f.xref, rows_end));
  const Bytes file = test::bytes(f.bytes);
  EXPECT_TRUE(same_bytes(*image, file, f.xref, rows_end));
}

}  // namespace
}  // namespace vl::pdf
