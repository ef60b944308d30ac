// The viewer's image of a file is read in as its readers reach it: opening
// a large file and reading page 1 reads in the structure and the objects
// asked for, never the data of a large stream for its dictionary's sake;
// a file the store cannot read as it stands reads as the whole parse reads
// it; and a file that no longer reads fails the read, never reads as the
// zeros of bytes not read in.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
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

constexpr int kImage = 5;
constexpr int kFirstFiller = 10;

// Page 1 (object 3) drawing a large image (5, `image_size` bytes of data
// by a direct /Length), then `fillers` small objects nothing refers to.
shapes::ClassicFile large_file(int fillers, std::size_t image_size, const std::string& after_eof = {}) {
  std::string data(image_size, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7919) >> 3);
  auto objects = shapes::page_with_image("<< /Type /XObject /Subtype /Image /Width 1 /Height 1 "
                                         "/ColorSpace /DeviceGray /BitsPerComponent 8 /Length " +
                                         std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream");
  for (int i = 0; i < fillers; ++i)
    objects.push_back({kFirstFiller + i, "<< /Filler " + std::to_string(i) +
                                             " /Note (a small object that page 1 never names, padded to "
                                             "a hundred bytes or so) >>"});
  shapes::ClassicFile f = shapes::classic(objects, "/Root 1 0 R");
  f.bytes += after_eof;
  return f;
}

TEST(ImageOnDemand, PageOneOfALargeFileReadsInABoundedPart) {
  const shapes::ClassicFile f = large_file(40000, 4u << 20);
  const Bytes file = test::bytes(f.bytes);
  auto [image, opened] = open_on_demand(std::make_shared<test::BytesSource>(file));
  ASSERT_TRUE(opened) << opened.error().detail;
  // Read as the viewer shares it: a store's const members read lazily.
  const ObjectStore* store = &*opened;
  ASSERT_TRUE(store->objects.lazy());
  const auto whole = parse_document(file);
  ASSERT_TRUE(whole);

  const auto pages = store->page_list();
  ASSERT_EQ(pages.size(), 1u);
  for (int num : {1, 2, 3, 4, kImage, 6}) {
    const ObjectRef ref{static_cast<std::uint32_t>(num), 0};
    EXPECT_EQ(reading(store->find(ref)), reading(whole->find(ref))) << num;
  }
  // The image's data stays in the file, read from there when asked for.
  const PdfStream* picture = store->find(ObjectRef{kImage, 0})->as_stream();
  ASSERT_TRUE(picture);
  EXPECT_FALSE(picture->held());
  const std::uint64_t data_at = f.offsets.at(kImage) + 200;
  EXPECT_TRUE(image->leaves_out(data_at + (1u << 20), data_at + (2u << 20)));

  // The table (40,000 rows of 20 bytes), the header, the tail and a few
  // reads ahead of the objects asked for: about 1 MiB of 10.
  EXPECT_LT(image->bytes_read_in(), file.size() / 6) << image->bytes_read_in() << " of " << file.size();
  EXPECT_TRUE(image->has_unread());
}

// Files the lazy store refuses, or reads only by mending, read as the
// whole parse reads them, every object.
TEST(ImageOnDemand, DamagedFilesReadAsTheWholeParseReadsThem) {
  const shapes::ClassicFile base = large_file(3000, 256u << 10);
  auto at_filler = [&](int i) { return base.offsets.at(kFirstFiller + i); };
  auto replaced = [&](std::size_t at, const std::string& was, const std::string& now) {
    std::string bytes = base.bytes;
    EXPECT_EQ(bytes.compare(at, was.size(), was), 0) << was;
    bytes.replace(at, was.size(), now);
    return bytes;
  };
  const std::string filler_500 = std::to_string(kFirstFiller + 500) + " 0 obj";
  const std::string filler_2000 = "<< /Filler 2000 /Note (a small object";
  const std::size_t row_of_600 = base.xref + std::string("xref\n0 ").size() +
                                 std::to_string(kFirstFiller + 3000).size() + 1 + 20 * (kFirstFiller + 600);
  // Filler `i` made a stream of the same length whose /Length is short of
  // its data.
  auto wrong_length = [&](std::string bytes, int i) {
    const std::size_t body = at_filler(i) + std::to_string(kFirstFiller + i).size() + 7;
    const std::size_t length = bytes.find("\nendobj", body) - body;
    const std::string head = "<</Length 5>>stream\n", tail = "\nendstream";
    bytes.replace(body, length, head + std::string(length - head.size() - tail.size(), 'd') + tail);
    return bytes;
  };
  struct Case {
    const char* what;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"a header naming another number",
       replaced(at_filler(500), filler_500, std::to_string(kFirstFiller + 501) + " 0 obj")},
      // Of the same length, so that the store reads the file lazily and
      // meets it as it reads the object: a stream whose /Length runs past
      // the next object and whose "endstream" is missing.
      {"a stream without endstream",
       replaced(at_filler(2000) + std::to_string(kFirstFiller + 2000).size() + 7, filler_2000,
                "<</Length 999>>" + std::string(filler_2000.size() - 22, ' ') + "stream\n")},
      // Two, 90 KB apart: where "endstream" stands is listed once, at the
      // first, and must hold the second's too.
      {"streams whose /Length is wrong", wrong_length(wrong_length(base.bytes, 2000), 2900)},
      {"a cross-reference row that does not read", replaced(row_of_600, "0000", "00x0")},
      {"an offset a few bytes off", replaced(row_of_600 + 9, std::string(1, base.bytes[row_of_600 + 9]), "9")},
      {"startxref a few bytes off",
       replaced(base.bytes.rfind("startxref\n") + 10, std::to_string(base.xref), std::to_string(base.xref - 3))},
      {"junk past the tail after %%EOF", base.bytes + std::string(100000, 'j')},
      {"bytes before the header", std::string(700, ' ') + base.bytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes file = test::bytes(c.bytes);
    const auto whole = parse_document(file);
    auto [image, opened] = open_on_demand(std::make_shared<test::BytesSource>(file));
    ASSERT_EQ(whole.has_value(), opened.has_value());
    if (!whole) continue;
    const ObjectStore* store = &*opened;
    EXPECT_EQ(store->trailer, whole->trailer);
    std::size_t differing = 0, read = 0;
    for (int num = 1; num < kFirstFiller + 3000; ++num) {
      const ObjectRef ref{static_cast<std::uint32_t>(num), 0};
      const std::string ours = reading(store->find(ref)), theirs = reading(whole->find(ref));
      read += ours != "missing";
      if (ours != theirs && ++differing < 4) ADD_FAILURE() << num << ": " << ours << " | " << theirs;
    }
    EXPECT_EQ(differing, 0u);
    EXPECT_GT(read, 2900u);
  }
}

// Bytes not read in by the time the file went away are not read from the
// image's zeros: the object is missing, a read that failed and is noted;
// what was read before stays, and the object reads once the file does.
TEST(ImageOnDemand, AFileGoneBeforeAnObjectIsReadInFailsItsRead) {
  const shapes::ClassicFile f = large_file(3000, 256u << 10);
  auto source = std::make_shared<FailingSource>(test::bytes(f.bytes));
  auto [image, opened] = open_on_demand(source);
  ASSERT_TRUE(opened) << opened.error().detail;
  const ObjectStore* store = &*opened;
  ASSERT_TRUE(store->objects.lazy());
  const PdfValue* page = store->find(ObjectRef{3, 0});
  ASSERT_TRUE(page);
  source->gone = true;
  const ObjectRef far{kFirstFiller + 2500, 0};
  EXPECT_EQ(store->find(far), nullptr);
  bool noted = false;
  for (const auto& [at, what] : store->objects.late_repairs())
    noted = noted || what.find("could no longer be read") != std::string::npos;
  EXPECT_TRUE(noted);
  EXPECT_TRUE(store->cannot_read(far));
  EXPECT_EQ(store->find(ObjectRef{3, 0}), page);
  // The file back, the object reads (a save tried again).
  source->gone = false;
  EXPECT_FALSE(store->cannot_read(far));
  ASSERT_TRUE(store->find(far));
  EXPECT_EQ(store->find(far)->as_dict()->get_int("Filler"), 2500);
}

}  // namespace
}  // namespace vl::pdf
