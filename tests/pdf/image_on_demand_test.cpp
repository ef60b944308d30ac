// The viewer's image of a file is read in as its readers reach it: opening
// a large file and reading page 1 reads in the structure and the objects
// asked for, never the data of a large stream for its dictionary's sake;
// a file the store cannot read as it stands reads as the whole parse reads
// it; a file that no longer reads fails the read, never reads as the
// zeros of bytes not read in; and the image holds at most its bound of the
// file, giving back the pieces used longest ago.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <numeric>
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

// Whether every byte the view does not leave out is the file's.
bool holds_the_files_bytes(const SparseImage& image, const Bytes& file) {
  const auto view = image.view();
  auto same = [&](std::uint64_t from, std::uint64_t to) {
    return from >= to || std::equal(view.begin() + from, view.begin() + to, file.begin() + from);
  };
  std::uint64_t at = 0;
  for (const SparseImage::Extent& e : image.left_out()) {
    if (!same(at, e.offset)) return false;
    at = std::max(at, e.end());
  }
  return same(at, file.size());
}

// The bytes of the view the system keeps in memory.
std::uint64_t resident_bytes(const SparseImage& image) {
  const std::size_t page = 4096, pages = (image.view().size() + page - 1) / page;
  std::vector<unsigned char> in(pages);
  void* at = const_cast<std::uint8_t*>(image.view().data());
  if (::mincore(at, image.view().size(), in.data()) != 0) return ~std::uint64_t{0};
  return page * static_cast<std::uint64_t>(std::count_if(in.begin(), in.end(), [](unsigned char c) { return c & 1; }));
}

// Page 1 and its image of 3 MiB, then 40,000 small objects, every 40th a
// small stream whose /Length is one short (the first read of one lists
// where "endstream" stands, reading the whole file in once): 7 MB over
// four pieces of the image, the third of small objects alone. Whatever the bound and
// the order of reads, every object reads as the whole parse reads it, the
// image holds no more than its bound (in truth, by what the system keeps
// of it), every byte it holds is the file's, and what was handed out
// (stream data among it) still reads the same once its bytes went back.
TEST(ImageOnDemand, TheImageHoldsAtMostItsBoundWhateverTheOrderOfReads) {
  constexpr int kObjects = 40000;
  std::string data(3u << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7919) >> 3);
  auto objects = shapes::page_with_image("<< /Type /XObject /Subtype /Image /Width 1 /Height 1 "
                                         "/ColorSpace /DeviceGray /BitsPerComponent 8 /Length " +
                                         std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream");
  for (int i = 0; i < kObjects; ++i) {
    const std::string n = std::to_string(i);
    objects.push_back({kFirstFiller + i, i % 40 == 0 ? "<< /Length " + std::to_string(n.size() + 20) +
                                                           " >>\nstream\nBT (small stream " + n + ") ET\nendstream"
                                                     : "<< /Filler " + n + " /Note (padded to a hundred bytes) >>"});
  }
  const Bytes file = test::bytes(shapes::classic(objects, "/Root 1 0 R").bytes);
  const auto whole = parse_document(file);
  ASSERT_TRUE(whole);
  const std::uint32_t last = kFirstFiller + kObjects;
  std::vector<std::string> expected(last);
  for (std::uint32_t num = 1; num < last; ++num) expected[num] = reading(whole->find(ObjectRef{num, 0}));

  std::vector<std::uint32_t> ascending(last - 1);
  std::iota(ascending.begin(), ascending.end(), 1u);
  std::vector<std::uint32_t> descending(ascending.rbegin(), ascending.rend());
  // 5,000 objects in a random order: each reads in 64 KiB again where
  // its piece went back.
  std::vector<std::uint32_t> shuffled = ascending;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
  shuffled.resize(5000);
  struct Case {
    const char* what;
    std::uint64_t bound;
    const std::vector<std::uint32_t>* order;
  };
  const Case cases[] = {
      {"nothing held, shuffled", 0, &shuffled},
      {"one piece, in order", 2u << 20, &ascending},
      {"one piece, backwards", 2u << 20, &descending},
      {"one piece, shuffled", 2u << 20, &shuffled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto made = SparseImage::on_demand(std::make_shared<test::BytesSource>(file));
    ASSERT_TRUE(made);
    made->hold_at_most(c.bound);
    auto image = std::make_shared<SparseImage>(std::move(*made));
    const auto opened = parse_sparse_image(image);
    ASSERT_TRUE(opened) << opened.error().detail;
    const ObjectStore* store = &*opened;
    ASSERT_TRUE(store->objects.lazy());
    std::vector<const PdfValue*> handed(last, nullptr);
    std::size_t differing = 0, over = 0;
    for (std::size_t k = 0; k < c.order->size(); ++k) {
      const std::uint32_t num = (*c.order)[k];
      handed[num] = store->find(ObjectRef{num, 0});
      const std::string ours = reading(handed[num]);
      if (ours != expected[num] && ++differing < 4) ADD_FAILURE() << num << ": " << ours << " | " << expected[num];
      if (image->bytes_held() > c.bound && ++over < 4) ADD_FAILURE() << "held " << image->bytes_held();
      if (k % 2500 == 0) {
        EXPECT_TRUE(holds_the_files_bytes(*image, file)) << "after " << k;
        EXPECT_LE(resident_bytes(*image), image->bytes_held()) << "after " << k;
      }
    }
    EXPECT_EQ(differing, 0u);
    EXPECT_EQ(over, 0u);
    EXPECT_TRUE(holds_the_files_bytes(*image, file));
    EXPECT_LE(resident_bytes(*image), image->bytes_held());
    // The image was read in well past its bound, and gave it back.
    EXPECT_GT(image->bytes_read_in(), c.bound + (1u << 20));
    differing = 0;
    for (std::uint32_t num : *c.order)
      if (reading(handed[num]) != expected[num] && ++differing < 4) ADD_FAILURE() << "handed out: " << num;
    EXPECT_EQ(differing, 0u);
  }
}

// Streams whose data begins past a long run of white space make each read
// search the whole file: read whole twice at most, not once a stream.
TEST(ImageOnDemand, ReadersOfTheWholeFileReadItInAtMostTwice) {
  constexpr int kStreams = 200;
  std::vector<std::pair<int, std::string>> objects = {
      {1, "<< /Type /Catalog /Pages 2 0 R >>"}, {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"}};
  std::string contents;
  for (int i = 0; i < kStreams; ++i) {
    const std::string data = "0 0 m " + std::to_string(i) + " 0 l S";
    objects.push_back({kFirstFiller + i, "<< /Length " + std::to_string(data.size()) + " >>\nstream" +
                                             std::string(100, ' ') + "\n" + data + "\nendstream"});
    contents += std::to_string(kFirstFiller + i) + " 0 R ";
  }
  objects.push_back({3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents [" + contents + "] >>"});
  for (int i = 0; i < 60000; ++i)
    objects.push_back({kFirstFiller + kStreams + i, "<< /Filler " + std::to_string(i) + " /Pad (padding) >>"});
  const Bytes file = test::bytes(shapes::classic(objects, "/Root 1 0 R").bytes);
  const auto whole = parse_document(file);
  ASSERT_TRUE(whole);
  auto made = SparseImage::on_demand(std::make_shared<test::BytesSource>(file));
  ASSERT_TRUE(made);
  made->hold_at_most(0);
  auto image = std::make_shared<SparseImage>(std::move(*made));
  const auto opened = parse_sparse_image(image);
  ASSERT_TRUE(opened) << opened.error().detail;
  const ObjectStore* store = &*opened;
  ASSERT_TRUE(store->objects.lazy());
  for (int i = 0; i < kStreams; ++i) {
    const ObjectRef ref{static_cast<std::uint32_t>(kFirstFiller + i), 0};
    EXPECT_EQ(reading(store->find(ref)), reading(whole->find(ref))) << i;
  }
  EXPECT_LT(image->bytes_read_in(), 3 * file.size()) << image->bytes_read_in() << " of " << file.size();
}

// Runs of bytes between two objects, as writers leave them (a comment,
// comment lines of text with each end of line, white space, zero bytes,
// bytes nothing refers to, a mix of these), where the lexer meets them:
// after an object's "endobj", after an object that lacks it, and before an
// object's header where the table points at the run's start; 12 MiB each, and 64 MiB for the comment lines. Every
// object reads as the whole parse reads it; and inside an object: between
// a page's value and its "endobj", between a stream's dictionary and
// "stream", between its data and "endstream", between "endstream" and
// "endobj", between an indirect /Length's number and "endobj" (a number
// may be a reference's first half, so what follows it was lexed through
// the view's zeros), and between an object stream's "endstream" and
// "endobj" (the stream was read in whole with its object's text) (each read
// from the source, never as the view's zeros; junk as the first token
// after a value); and inside the page's values: in a string never closed
// (which keeps its first bytes alone), in an array never closed, in an
// array, between a dictionary's keys and in a hexadecimal string (each
// read in whole, or lexed through the view's zeros, before). Every
// object reads as the whole parse reads it, the image never held more than
// its bound (8 MiB), however the run was read, nor did the system keep
// more of its view: the view's zeros where a run is left out become
// resident as they are read. Comment lines naming the file's keywords
// ("12 0 obj", "stream", "xref", "%%EOF") were cut at each one into pieces
// too short to leave out, and read in whole; and the lexer read through a
// run after an object without "endobj" (24 MiB resident). A table pointing
// into bytes nothing refers to has the file mended by a scan of every
// byte, left out here.
TEST(ImageOnDemand, ALongRunBetweenObjectsIsNeverHeldWhole) {
  constexpr std::size_t kRun = 12u << 20;
  // `n` bytes of 64-byte pieces made by `piece` (its number in the run).
  auto made = [](std::size_t n, const std::function<std::string(std::size_t)>& piece) {
    std::string out;
    out.reserve(n + 64);
    for (std::size_t k = 0; out.size() < n; ++k) out += piece(k);
    out.resize(n);
    return out;
  };
  const std::string words[] = {"12 0 obj", "stream", "endstream", "xref", "trailer", "startxref", "%%EOF",
                               "objects", "endobj", "%PDF-1.7"};
  auto line = [&](std::size_t k, const char* eol) {
    std::string l = "% line " + std::to_string(k) + " names " + words[k % std::size(words)] + " ";
    l.resize(64 - std::strlen(eol), '.');
    return l + eol;
  };
  auto binary_piece = [](std::size_t k) {
    std::string b(64, '\0');
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>(0x80 | ((k * 64 + i) * 37 % 128));
    return b;
  };
  auto space_piece = [](std::size_t) { return std::string(63, ' ') + "\n"; };
  struct Run {
    const char* what;
    std::function<std::string(std::size_t)> make;
    bool binary = false;
  };
  const Run runs[] = {
      {"a comment", [](std::size_t n) { return "%" + std::string(n - 2, 'c') + "\n"; }},
      {"white space", [&](std::size_t n) { return made(n, space_piece); }},
      {"zero bytes", [](std::size_t n) { return std::string(n, '\0'); }},
      {"bytes nothing refers to", [&](std::size_t n) { return made(n, binary_piece); }, true},
      {"comment lines, LF",
       [&](std::size_t n) { return made(n, [&](std::size_t k) { return line(k, "\n"); }) + "\n"; }},
      {"comment lines, CR",
       [&](std::size_t n) { return made(n, [&](std::size_t k) { return line(k, "\r"); }) + "\r"; }},
      {"comment lines, CRLF",
       [&](std::size_t n) { return made(n, [&](std::size_t k) { return line(k, "\r\n"); }) + "\n"; }},
      {"a mix of comment lines, white space, zero bytes and one long comment",
       [&](std::size_t n) {
         std::string out = made(n, [&](std::size_t k) {
           switch (k / 4096 % 4) {
             case 0: return line(k, "\n");
             case 1: return space_piece(k);
             case 2: return std::string(64, '\0');
             default: return k % 4096 == 0 ? "\n%" + std::string(62, 'c') : std::string(64, 'c');
           }
         });
         return out + "\n";
       }},
  };
  enum class Place { after_endobj, no_endobj, before_header, before_endobj, before_stream, before_endstream,
                     after_endstream, after_number, before_object_stream_endobj, in_string_never_closed,
                     in_array_never_closed, in_array, between_keys, in_hex_string };
  const std::pair<const char*, Place> places[] = {
      {"after endobj", Place::after_endobj},
      {"after an object without endobj", Place::no_endobj},
      {"before a header the table points at", Place::before_header},
      {"between a value and endobj", Place::before_endobj},
      {"between a dictionary and stream", Place::before_stream},
      {"between a stream's data and endstream", Place::before_endstream},
      {"between endstream and endobj", Place::after_endstream},
      {"between a number (an indirect /Length) and endobj", Place::after_number},
      {"between an object stream's endstream and endobj", Place::before_object_stream_endobj},
      {"inside a string never closed", Place::in_string_never_closed},
      {"inside an array never closed", Place::in_array_never_closed},
      {"inside an array", Place::in_array},
      {"between a dictionary's keys", Place::between_keys},
      {"inside a hexadecimal string", Place::in_hex_string},
  };
  struct Size {
    std::size_t bytes;
    bool lines_only;
  };
  const Size sizes[] = {{kRun, false}, {64u << 20, true}};
  const std::string content = "BT /F1 12 Tf 20 185 Td (Alpha) Tj ET";
  for (const Size& size : sizes)
  for (const Run& r : runs) {
    if (size.lines_only && std::string(r.what) != "comment lines, LF") continue;
    const std::string run = r.make(size.bytes);
    for (const auto& [place_what, place] : places) {
      // Junk where a stream's data or its keyword is looked for is no run:
      // the file is mended by a scan there.
      if (r.binary && (place == Place::before_header || place == Place::before_stream ||
                       place == Place::before_endstream))
        continue;
      // Only white space stands inside a hexadecimal string.
      if (place == Place::in_hex_string && std::string(r.what) != "white space" && std::string(r.what) != "zero bytes")
        continue;
      SCOPED_TRACE(std::string(r.what) + ", " + place_what + ", " + std::to_string(size.bytes >> 20) + " MiB");
      std::string text = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
      std::size_t at[8] = {};
      std::vector<std::pair<int, std::string>> bodies;
      auto add = [&](int num, const std::string& body, bool ends = true) {
        at[num] = text.size();
        text += std::to_string(num) + " 0 obj\n" + body + (ends ? "\nendobj\n" : "\n");
        bodies.emplace_back(num, body);
      };
      add(1, "<< /Type /Catalog /Pages 2 0 R >>");
      add(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
      const std::string keys =
          "/MediaBox [0 0 200 200] /Contents 4 0 R /Resources << /Font << /F1 6 0 R >> >>";
      const std::string page = "<< /Type /Page /Parent 2 0 R " + keys + " >>";
      const bool inside = place != Place::after_endobj && place != Place::no_endobj && place != Place::before_header;
      // The page, with the run inside one of its values where that is the
      // place (a string or an array that never closes ends where the
      // object does).
      const std::string page_text =
          place == Place::before_endobj            ? page + "\n" + run
          : place == Place::in_string_never_closed ? "<< /Type /Page /Parent 2 0 R " + keys + " /Note (a note " + run + " >>"
          : place == Place::in_array_never_closed  ? "<< /Type /Page /Parent 2 0 R " + keys + " /Annots [" + run + " >>"
          : place == Place::in_array               ? "<< /Type /Page /Parent 2 0 R " + keys + " /Annots [" + run + "] >>"
          : place == Place::between_keys           ? "<< /Type /Page /Parent 2 0 R " + run + "\n" + keys + " >>"
          : place == Place::in_hex_string          ? "<< /Type /Page /Parent 2 0 R " + keys + " /ID <0102" + run + "0304> >>"
                                                   : page;
      add(3, page_text, place != Place::no_endobj);
      const std::size_t run_at = text.size();
      if (!inside) text += run;
      const std::string length = std::to_string(content.size());
      const std::string dict = "<< /Length " + (place == Place::after_number ? "7 0 R" : length) + " >>\n";
      add(4, place == Place::before_stream      ? dict + run + "stream\n" + content + "\nendstream"
             : place == Place::before_endstream ? dict + "stream\n" + content + "\n" + run + "endstream"
             : place == Place::after_endstream  ? dict + "stream\n" + content + "\nendstream\n" + run
                                                : dict + "stream\n" + content + "\nendstream");
      if (place == Place::before_header) at[4] = run_at;
      const std::string font = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>";
      if (place != Place::before_object_stream_endobj) add(6, font);
      if (place == Place::after_number) add(7, length + "\n" + run);
      const std::size_t xref = text.size();
      text += "xref\n0 8\n0000000000 65535 f \n";
      for (int n = 1; n <= 7; ++n) {
        char row[32];
        snprintf(row, sizeof row, at[n] == 0 ? "0000000000 65535 f \n" : "%010zu 00000 n \n", at[n]);
        text += row;
      }
      text += "trailer\n<< /Size 8 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
      // The font a member of object stream 8, listed by a cross-reference
      // stream.
      if (place == Place::before_object_stream_endobj) {
        bodies.emplace_back(8, shapes::object_stream_of(6, font) + "\n" + run);
        text = shapes::with_xref_stream(bodies, {{6, 8}}, 9);
      }
      const Bytes file = test::bytes(text);
      const auto whole = parse_document(file);
      ASSERT_TRUE(whole);
      auto [image, opened] = open_on_demand(std::make_shared<test::BytesSource>(file));
      ASSERT_TRUE(opened) << opened.error().detail;
      const ObjectStore* store = &*opened;
      EXPECT_EQ(store->page_list().size(), 1u);
      for (std::uint32_t num = 1; num <= 7; ++num) {
        const ObjectRef ref{num, 0};
        EXPECT_EQ(reading(store->find(ref)), reading(whole->find(ref))) << num;
      }
      EXPECT_LE(image->peak_bytes_held(), image->hold_at_most());
      EXPECT_LE(resident_bytes(*image), image->hold_at_most());
      EXPECT_TRUE(holds_the_files_bytes(*image, file));
    }
  }
}

}  // namespace
}  // namespace vl::pdf
