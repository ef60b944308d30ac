// Opening, document facts and rendering over the real libpdfium.so.
#include <sys/stat.h>
#include <zlib.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>

#include "core/engine/engine.hpp"
#include "tests/engine/engine_fixture.hpp"

namespace vl::test {
namespace {

using Open = EngineTest;

TEST_F(Open, ConsecutiveIdsAndAFailedOpenUsesNone) {
  const DocInfo first = open_ok(text_pdf());
  // The failed open sits between two good ones, so an id used up by it would show as a gap of two.
  EXPECT_FALSE(serve_open(*state, (temp_dir() / "absent.pdf").string(), std::nullopt));
  const DocInfo second = open_ok(text_pdf());
  EXPECT_EQ(second.doc_id, first.doc_id + 1);
}

TEST_F(Open, RefusesWhatIsNotARegularReadablePdf) {
  const auto dir = temp_dir() / "a-directory";
  std::filesystem::create_directories(dir);
  // A plain open of a FIFO for reading blocks until a writer comes, and none ever does here, so an
  // engine that opened it that way would hang the test.
  const auto fifo = temp_dir() / "a-fifo";
  ::mkfifo(fifo.c_str(), 0600);
  // The two cases with a NUL give the length 5 themselves, since a string made from the literal
  // alone would end at the NUL. Cut there, the path would name text.pdf, which exists, and the
  // open would wrongly succeed.
  struct Case {
    std::string path;
    std::optional<std::string> password;
    ErrorCode code;
    std::string detail;  // empty: only the code is checked
  } cases[] = {
      {(temp_dir() / "absent.pdf").string(), {}, ErrorCode::file_not_found, ""},
      {write_file("empty.pdf", "").string(), {}, ErrorCode::not_pdf_or_damaged, "empty file"},
      {dir.string(), {}, ErrorCode::file_unreadable, "not a regular file"},
      {fifo.string(), {}, ErrorCode::file_unreadable, "not a regular file"},
      {write_file("junk.pdf", "hello, this is no PDF").string(), {}, ErrorCode::not_pdf_or_damaged,
       ""},
      {text_pdf().string() + std::string("\0.txt", 5), {}, ErrorCode::file_not_found,
       "open: the path contains a NUL character"},
      {text_pdf().string(), std::string("us\0er", 5), ErrorCode::invalid_request,
       "password contains a NUL character"},
  };
  for (const auto& c : cases) {
    auto result = serve_open(*state, c.path, c.password);
    ASSERT_FALSE(result.has_value()) << c.path;
    EXPECT_EQ(result.error().code, c.code) << c.path << ": " << result.error().detail;
    if (!c.detail.empty()) {
      EXPECT_EQ(result.error().detail, c.detail);
    }
  }
  // No refused open may leave a half-made document behind.
  EXPECT_TRUE(state->documents.empty());
}

TEST_F(Open, DocInfoAndPropertiesOfAPlainDocument) {
  const DocInfo info = open_ok(text_pdf());
  EXPECT_EQ(info.page_count, 1u);
  ASSERT_EQ(info.page_sizes.size(), 1u);
  // Sizes are in points: 612 by 792 is a Letter page.
  EXPECT_EQ(info.page_sizes[0], (std::pair<float, float>{612, 792}));
  EXPECT_EQ(info.title, "Quarterly report");
  // Only the last part of the path is reported, not the folder.
  EXPECT_EQ(info.file_name, "text.pdf");
  EXPECT_EQ(info.file_size, std::filesystem::file_size(text_pdf()));
  EXPECT_EQ(info.permissions, (DocPermissions{true, true, true, true}));
  EXPECT_EQ(info.signatures, 0u);

  auto props = serve_properties(*state, info.doc_id);
  ASSERT_TRUE(props.has_value());
  EXPECT_EQ(props->title, "Quarterly report");
  EXPECT_EQ(props->author, "Ann Author");
  // An entry the file does not have comes back as no value, not as an empty string.
  EXPECT_EQ(props->subject, std::nullopt);
  EXPECT_EQ(props->version, "1.7");
  EXPECT_FALSE(props->is_protected);
  EXPECT_EQ(props->page_count, 1u);

  // After the close the id stays known to the test only: both lookups below must refuse it.
  serve_close(*state, info.doc_id);
  EXPECT_EQ(serve_properties(*state, info.doc_id).error(),
            (CommandError{ErrorCode::document_not_open,
                          "document " + std::to_string(info.doc_id) + " is not open"}));
  EXPECT_EQ(serve_permissions(*state, info.doc_id).error().code, ErrorCode::document_not_open);
}

TEST_F(Open, TitlesUntitledAndLong) {
  SimpleDoc untitled;
  // Balanced brackets may stand unescaped inside a PDF string, so the title's text is "(untitled)"
  // with its own brackets. The open reports it as it is, while the properties treat it as no
  // title.
  untitled.info = "/Title ((untitled))";
  untitled.add_page("");
  const DocInfo a = open_ok(write_file("untitled.pdf", untitled.bytes()));
  EXPECT_EQ(a.title, "(untitled)");
  EXPECT_EQ(serve_properties(*state, a.doc_id)->title, std::nullopt);

  SimpleDoc blank;
  // A title of nothing but spaces counts as none already when the document is opened.
  blank.info = "/Title (   )";
  blank.add_page("");
  EXPECT_EQ(open_ok(write_file("blank-title.pdf", blank.bytes())).title, std::nullopt);

  SimpleDoc long_title;
  // The doubled backslash puts the PDF escape \t in the file, which reads as a tab. The title is
  // then 2 + 1 + 398 = 401 characters long; the properties turn the tab into a space and cut the
  // text to 300.
  long_title.info = "/Title (ab\\t" + std::string(398, 'c') + ")";
  long_title.add_page("");
  const DocInfo c = open_ok(write_file("long-title.pdf", long_title.bytes()));
  auto title = serve_properties(*state, c.doc_id)->title;
  ASSERT_TRUE(title.has_value());
  EXPECT_EQ(title->size(), 300u);
  EXPECT_EQ(title->substr(0, 4), "ab c");
}

TEST_F(Open, KidsThatDoNotExistAreBlankPagesTheCountCounts) {
  PdfWriter w;
  // Page and page tree name each other, so the tree's number is reserved first and its body set
  // once the page has its own number.
  const int pages = w.reserve();
  const int good = w.add("<< /Type /Page /Parent " + std::to_string(pages) +
                         " 0 R /MediaBox [0 0 300 400] >>");
  // The first and last entries name objects the file does not hold.
  w.set(pages, "<< /Type /Pages /Kids [90 0 R " + std::to_string(good) +
                   " 0 R 91 0 R] /Count 3 >>");
  const int catalog = w.add("<< /Type /Catalog /Pages " + std::to_string(pages) + " 0 R >>");
  auto info = serve_open(*state, write_file("holes.pdf", w.finish(catalog)).string(), std::nullopt);
  ASSERT_TRUE(info.has_value()) << info.error().detail;
  // qpdf lists each missing kid as a page and poppler counts /Count's
  // three: each is a blank page in its place, Letter as MuPDF sizes it.
  EXPECT_EQ(info->page_count, 3u);
  // The order shows that each blank page stands where its missing entry is, around the real page
  // of 300 by 400.
  EXPECT_EQ(info->page_sizes, (std::vector<std::pair<float, float>>{{612, 792}, {300, 400}, {612, 792}}));
  // Where /Count counts the page that exists alone, so are the pages.
  PdfWriter one;
  const int node = one.reserve();
  const int page = one.add("<< /Type /Page /Parent " + std::to_string(node) + " 0 R /MediaBox [0 0 300 400] >>");
  // The same three entries as before, but /Count says 1, so the two missing ones are dropped
  // instead of becoming blank pages.
  one.set(node, "<< /Type /Pages /Kids [90 0 R " + std::to_string(page) + " 0 R 91 0 R] /Count 1 >>");
  const int root = one.add("<< /Type /Catalog /Pages " + std::to_string(node) + " 0 R >>");
  auto counted = serve_open(*state, write_file("holes-counted.pdf", one.finish(root)).string(), std::nullopt);
  ASSERT_TRUE(counted.has_value()) << counted.error().detail;
  EXPECT_EQ(counted->page_count, 1u);
  EXPECT_EQ(counted->page_sizes, (std::vector<std::pair<float, float>>{{300, 400}}));
}

TEST_F(Open, RotatedPageWithOffsetCropBoxHasItsShownSize) {
  const DocInfo info = open_ok(rotated_pdf());
  EXPECT_EQ(info.page_sizes.at(0), (std::pair<float, float>{500, 300}));
}

// Global because the library's entry is a plain function pointer, which cannot carry a counter of
// its own. It is never reset, so readers compare the value before and after.
std::atomic<int> library_loads{0};

// Has the signature of the library's own load function, so it can take its place in the table: it
// counts the call, then passes it on unchanged.
FPDF_DOCUMENT counted_load(FPDF_FILEACCESS* access, FPDF_BYTESTRING password) {
  ++library_loads;
  return real_library()->FPDF_LoadCustomDocument(access, password);
}

// RC4 (revision 2), AES-128 (revision 4) and AES-256 (revision 6). Each
// open loads the file once: its structure read and its key derived once.
TEST_F(Open, EncryptedDocumentsAskForThePasswordAndReportPermissions) {
  // A copy of the function table, so that the replaced entry counts loads for this test's state
  // alone and the shared table keeps the real function.
  PdfiumApi counting = *real_library();
  counting.FPDF_LoadCustomDocument = &counted_load;
  // Takes the place of the fixture's state, with a cache budget of 64 MiB and a clock that reads
  // the fixture's fake time.
  state = std::make_unique<EngineState>(counting, 64ull << 20, [this] { return fake_now.load(); });
  auto open_once = [&](const std::filesystem::path& path, const std::string& password) {
    const int before = library_loads.load();
    const DocInfo info = open_ok(path, password);
    EXPECT_EQ(library_loads.load() - before, 1) << path << " " << password;
    return info;
  };
  // Each string goes into the encryption options as it stands, so the middle one carries a key
  // length and an extra option together.
  for (const std::string bits : {"40", "128 --use-aes=y", "256"}) {
    SCOPED_TRACE(bits);
    // As in qpdf's options, the 40-bit form takes y or n for printing, while the longer keys take
    // a level such as none.
    const std::string restrict = bits == "40" ? "--print=n" : "--print=none";
    const auto path = encrypted_pdf(bits, restrict);
    // No password and a wrong one give the same error, so a caller cannot tell them apart by it.
    for (const std::optional<std::string>& pw : {std::optional<std::string>{}, {"wrong"}}) {
      auto result = serve_open(*state, path.string(), pw);
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), (CommandError{ErrorCode::password_required, "password required"}));
    }
    const DocInfo user = open_once(path, "user");
    // The user password opens the file with its limits: printing is off, copying stays on, and one
    // missing right is enough to make full false.
    EXPECT_FALSE(user.permissions.print);
    EXPECT_TRUE(user.permissions.copy);
    EXPECT_FALSE(user.permissions.full);
    EXPECT_TRUE(serve_properties(*state, user.doc_id)->is_protected);
    // The owner password lifts the limits of the very same file.
    const DocInfo owner = open_once(path, "owner");
    EXPECT_EQ(owner.permissions, (DocPermissions{true, true, true, true}));
    // Asked after the owner's open, to show that permissions belong to each open document and not
    // to the file.
    EXPECT_EQ(serve_permissions(*state, user.doc_id).value(), user.permissions);

    // Encrypted but without limits: the user password alone then gives every right, so being
    // protected does not by itself mean being restricted.
    const auto open_all = encrypted_pdf(bits, "");
    EXPECT_EQ(open_once(open_all, "user").permissions, (DocPermissions{true, true, true, true}));
  }
}

using Render = EngineTest;

// Asks for a full page, with no tile set. Width and height are those of the image after turning,
// so a caller must swap them itself for an odd number of quarter turns.
RenderRequest whole(std::uint32_t doc, std::uint32_t w, std::uint32_t h, std::uint8_t turns = 0) {
  RenderRequest r;
  r.doc = doc;
  r.page_width = w;
  r.page_height = h;
  r.rotation = turns;
  return r;
}

// Reads four bytes, lowest first: 1, 2, 0, 0 gives 1 + 2 * 256 = 513. The last byte is made
// unsigned before the shift, since 128 or more shifted by 24 does not fit an int. The caller must
// make sure that four bytes are there.
std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t(b[at + 3]) << 24);
}

// Pixels follow the 16-byte header row by row, four bytes each, with no padding between rows; the
// width is read from the header at byte 4. In an image 10 wide, pixel (2, 1) starts at 16 + (10 +
// 2) * 4 = 64. Nothing checks that x and y are inside.
const std::uint8_t* pixel(const RenderBitmap& image, std::uint32_t x, std::uint32_t y) {
  return image->data() + 16 + (std::size_t(y) * u32_at(*image, 4) + x) * 4;
}

TEST_F(Render, OnePixelImageHasHeaderAndOpaquePixel) {
  const DocInfo info = open_ok(text_pdf());
  auto image = serve_render(*state, whole(info.doc_id, 1, 1));
  ASSERT_TRUE(image.has_value()) << image.error().detail;
  // 16 bytes of header and one pixel of 4.
  ASSERT_EQ((*image)->size(), 20u);
  EXPECT_EQ(std::string((*image)->begin(), (*image)->begin() + 4), "VLR1");
  EXPECT_EQ(u32_at(**image, 4), 1u);
  EXPECT_EQ(u32_at(**image, 8), 1u);
  EXPECT_EQ(u32_at(**image, 12), 0u);
  // Byte 19 is the fourth byte of the only pixel, its opacity.
  EXPECT_EQ((**image)[19], 255);
}

TEST_F(Render, TileEqualsTheSameCropOfTheWholePage) {
  const DocInfo info = open_ok(rotated_pdf());
  for (std::uint8_t turns = 0; turns < 4; ++turns) {
    SCOPED_TRACE(int(turns));
    // The page is 500 by 300 as shown, so one or three quarter turns swap the sides.
    const std::uint32_t w = turns % 2 ? 300 : 500, h = turns % 2 ? 500 : 300;
    auto full = serve_render(*state, whole(info.doc_id, w, h, turns));
    ASSERT_TRUE(full.has_value()) << full.error().detail;
    // One tile at the top left corner, one at uneven offsets inside, and one that ends exactly at
    // the right and bottom edges: for a width of 300 and a height of 500 it starts at (250, 460).
    for (const Tile tile : {Tile{0, 0, 100, 90}, Tile{137, 61, 120, 80}, Tile{w - 50, h - 40, 50, 40}}) {
      RenderRequest r = whole(info.doc_id, w, h, turns);
      r.tile = tile;
      auto part = serve_render(*state, r);
      ASSERT_TRUE(part.has_value()) << part.error().detail;
      ASSERT_EQ((*part)->size(), 16u + tile.width * tile.height * 4);
      // Differing pixels are counted, so a bad tile gives one failure with a number instead of
      // thousands of lines.
      int differing = 0;
      for (std::uint32_t y = 0; y < tile.height; ++y)
        for (std::uint32_t x = 0; x < tile.width; ++x)
          differing += std::memcmp(pixel(*part, x, y), pixel(*full, tile.x + x, tile.y + y), 4) != 0;
      EXPECT_EQ(differing, 0) << tile.x << "," << tile.y;
    }
  }
}

TEST_F(Render, NightReadingDarkensPaperAndKeepsImages) {
  const DocInfo text = open_ok(text_pdf());
  // About a tenth of the page's size in points, which is enough to look at the bare paper in the
  // corner.
  RenderRequest r = whole(text.doc_id, 61, 79);
  r.night = true;
  auto dark = serve_render(*state, r);
  ASSERT_TRUE(dark.has_value());
  const std::uint8_t* corner = pixel(*dark, 0, 0);
  EXPECT_EQ(std::vector<int>(corner, corner + 4), (std::vector<int>{38, 38, 38, 255}));
  // The night flag is still set: a render for print ignores it and keeps the paper white.
  r.print = true;
  auto printed = serve_render(*state, r);
  ASSERT_TRUE(printed.has_value());
  EXPECT_EQ(pixel(*printed, 0, 0)[0], 255);

  const DocInfo image = open_ok(image_pdf());
  // One pixel for each point, so the positions below can be read as points on the page, counted
  // from the top left.
  RenderRequest n = whole(image.doc_id, 612, 792);
  n.night = true;
  auto night = serve_render(*state, n);
  auto day = serve_render(*state, whole(image.doc_id, 612, 792));
  ASSERT_TRUE(night.has_value() && day.has_value());
  // Inside the image (100..300 pt, from the top 492..692) nothing changes.
  for (auto [x, y] : {std::pair{150u, 550u}, {250u, 650u}, {150u, 650u}})
    EXPECT_EQ(std::memcmp(pixel(*night, x, y), pixel(*day, x, y), 4), 0) << x << "," << y;
  // The paper outside the image is dark, which proves that the night render really was one and
  // that the equal pixels above mean something.
  EXPECT_EQ(pixel(*night, 50, 50)[0], 38);
}

TEST_F(Render, PrintingRefusedOnlyWhereTheOwnerForbidsIt) {
  const DocInfo locked = open_ok(encrypted_pdf("128 --use-aes=y", "--print=none"), "user");
  RenderRequest r = whole(locked.doc_id, 40, 50);
  // The limit hangs on this flag: the same page without it is rendered below, since looking at the
  // document is allowed.
  r.print = true;
  EXPECT_EQ(serve_render(*state, r).error(),
            (CommandError{ErrorCode::not_allowed, "printing is not allowed"}));
  EXPECT_TRUE(serve_render(*state, whole(locked.doc_id, 40, 50)).has_value());

  const DocInfo open = open_ok(text_pdf());
  RenderRequest p = whole(open.doc_id, 40, 50);
  p.print = true;
  auto first = serve_render(*state, p);
  ASSERT_TRUE(first.has_value());
  // Taken after the first render, so a second entry for the same request would show as growth.
  const auto total = state->cache.total();
  auto second = serve_render(*state, p);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(first->get(), second->get());  // the same cached buffer
  EXPECT_EQ(state->cache.total(), total);
}

TEST_F(Render, CacheEvictsToItsBudgetAndCloseDropsTheDocumentsImages) {
  // Room for two page images as the cache counts them.
  make_state(2 * RenderCache::held_bytes(
                     std::make_shared<const std::vector<std::uint8_t>>(16 + 100 * 100 * 4)));
  // Three renders go into a cache with room for two, so the first one made, page 0, has to leave.
  const DocInfo info = open_ok(five_pages_pdf());
  for (std::uint32_t page = 0; page < 3; ++page) {
    RenderRequest r = whole(info.doc_id, 100, 100);
    r.page = page;
    ASSERT_TRUE(serve_render(*state, r).has_value());
  }
  EXPECT_EQ(state->cache.size(), 2u);
  // The request leaves the page at its default, as the first page is the one looked for.
  EXPECT_FALSE(state->cache.contains(whole(info.doc_id, 100, 100)));
  serve_close(*state, info.doc_id);
  // Closing frees the document's images at once instead of leaving them to be pushed out later.
  EXPECT_EQ(state->cache.total(), 0u);
  EXPECT_EQ(serve_render(*state, whole(info.doc_id, 100, 100)).error().code,
            ErrorCode::document_not_open);
  serve_close(*state, info.doc_id);  // closing again changes nothing
}

TEST_F(Render, PageRangeAndLoadedPagesKeptPerDocument) {
  SimpleDoc d;
  for (int i = 0; i < 10; ++i) d.add_page(text_line(72, 700, "p" + std::to_string(i)));
  const DocInfo info = open_ok(write_file("ten.pdf", d.bytes()));
  RenderRequest r = whole(info.doc_id, 10, 10);
  // Pages count from 0, so with ten pages the last valid one is 9.
  r.page = 10;
  EXPECT_EQ(serve_render(*state, r).error(),
            (CommandError{ErrorCode::page_out_of_range, "page 10 of 10"}));
  // Pages 0 to 7 fill the eight places. Asking for 0 again moves it to the end, giving 1 to 7 and
  // then 0, so loading page 8 drops page 1, the one unused for longest. Without the second visit,
  // page 0 would be the one to go.
  for (std::uint32_t page : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 0u, 8u}) {
    r.page = page;
    r.page_width += 1;  // never a cache hit, so every request uses its page
    ASSERT_TRUE(serve_render(*state, r).has_value());
  }
  std::vector<std::uint32_t> loaded;
  // Walks the kept pages in their stored order, longest unused first, so the check covers the
  // order as well as the set.
  for (auto& [index, page] : doc(info.doc_id).pages) loaded.push_back(index);
  EXPECT_EQ(loaded, (std::vector<std::uint32_t>{2, 3, 4, 5, 6, 7, 0, 8}));
}

// Content that inflates to `repeats` × `mib` MiB of stroked lines: one small
// Flate stream listed `repeats` times as the page's content.
std::string content_bomb_pdf(int mib, int repeats) {
  const std::string line = "0 0 m 612 792 l S\n";
  // Whole lines are added until 1 MiB is reached, so no drawing command is cut between chunks. A
  // line has 18 bytes: 58255 of them make 1048590, slightly over 1 MiB.
  std::string chunk;
  while (chunk.size() < (1u << 20)) chunk += line;
  z_stream z{};
  // Level 1 is the fastest; text this repetitive still packs very small.
  EXPECT_EQ(deflateInit(&z, 1), Z_OK);
  std::string packed;
  std::vector<unsigned char> out(1 << 16);
  // One turn more than there are chunks: the last one brings no input and only tells zlib to
  // finish the stream.
  for (int i = 0; i <= mib; ++i) {
    // Set again on each turn, since deflate moves the pointer forward as it reads and the same
    // chunk is fed every time.
    z.next_in = reinterpret_cast<Bytef*>(chunk.data());
    z.avail_in = i < mib ? static_cast<uInt>(chunk.size()) : 0;
    const int flush = i < mib ? Z_NO_FLUSH : Z_FINISH;
    // A completely filled buffer may mean that more output is waiting, so deflate is called again
    // until it leaves room. Stopping sooner would lose bytes of the stream.
    do {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      deflate(&z, flush);
      packed.append(reinterpret_cast<char*>(out.data()), out.size() - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  PdfWriter w;
  const int stream = w.add_stream("/Filter /FlateDecode", packed);
  std::string contents;
  // Only references are repeated, not data: 32 MiB listed 64 times makes a page of 2048 MiB out of
  // one small stream.
  for (int i = 0; i < repeats; ++i) contents += std::to_string(stream) + " 0 R ";
  const int pages = w.reserve();
  const int page = w.add("<< /Type /Page /Parent " + std::to_string(pages) +
                         " 0 R /MediaBox [0 0 612 792] /Contents [" + contents + "] >>");
  w.set(pages, "<< /Type /Pages /Kids [" + std::to_string(page) + " 0 R] /Count 1 >>");
  return w.finish(w.add("<< /Type /Catalog /Pages " + std::to_string(pages) + " 0 R >>"));
}

// Polls instead of waiting outright, so an engine that never answers fails the test rather than
// hanging it. An answer that arrives just at the deadline still counts, as readiness is looked at
// once more after the loop, and wait is reached only when it has nothing left to wait for.
template <class T>
Result<T> await_reply(ReplyReceiver<T>& receiver) {
  // Generous: only ends a failure; the states asserted come much sooner.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
  while (!receiver.ready() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  if (!receiver.ready()) return fail(ErrorCode::internal, "no answer");
  return receiver.wait();
}

// Until the engine has taken the request with this ticket and serves it.
bool engine_serves(EngineShared& shared, std::uint64_t ticket) {
  // Looks once a millisecond, so a request served and finished between two looks would be missed
  // and end in false. That suits only work that runs long.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
  while (std::chrono::steady_clock::now() < deadline) {
    if (being_served(shared, ticket)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// A page whose content inflates to 2 GiB holds the engine for minutes. Its
// render, night render (the page's images are looked for first) or text,
// once cancelled or once its document is closed, stops and answers
// "cancelled", and the next document's render is served.
TEST(EngineStops, HostileWorkStopsOnCancelOrClose) {
  if (!real_library()) GTEST_SKIP() << "libpdfium.so is not built";
  const auto bomb = write_file("bomb.pdf", content_bomb_pdf(32, 64));
  auto shared = std::make_shared<EngineShared>(std::chrono::steady_clock::now());
  EngineConfig config;
  config.library_dirs = {std::filesystem::path(VL_BINARY_DIR)};
  ASSERT_TRUE(start_engine_thread(shared, config).has_value());
  EngineClient client(shared);
  // Blocks until the document is open. A failed open records a test failure and returns 0 instead
  // of an id.
  auto open = [&](const std::filesystem::path& path) {
    auto slot = make_reply_slot<DocInfo>();
    push_request(*shared, 0, request::Open{path.string(), std::nullopt, std::move(slot.first)});
    auto info = await_reply(slot.second);
    EXPECT_TRUE(info.has_value());
    return info ? info->doc_id : 0;
  };
  // Opened before any hostile work starts, so its later render needs only a free engine.
  const std::uint32_t other = open(text_pdf());

  // Text has no cancel case: its request is pushed straight to the queue without an id, and
  // cancel_render finds its work by the id given to begin_render.
  enum class Work { render, night_render, text };
  enum class Stop { cancel, close };
  struct Case {
    Work work;
    Stop stop;
  } cases[] = {{Work::render, Stop::cancel},
               {Work::render, Stop::close},
               {Work::night_render, Stop::cancel},
               {Work::night_render, Stop::close},
               {Work::text, Stop::close}};
  std::uint64_t request_id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(int(c.work)) + "/" + std::to_string(int(c.stop)));
    // Opened afresh for each case, because every case ends with this document closed.
    const std::uint32_t hostile = open(bomb);
    RenderRequest r;
    r.doc = hostile;
    // 200 by 259 keeps the shape of a Letter page: 200 * 792 / 612 is about 258.8.
    r.page_width = 200;
    r.page_height = 259;
    r.night = c.work == Work::night_render;
    std::optional<ReplyReceiver<RenderBitmap>> rendered;
    std::optional<ReplyReceiver<PageText>> text;
    const std::uint64_t id = request_id++;
    if (c.work == Work::text) {
      auto slot = make_reply_slot<PageText>();
      push_request(*shared, 0, request::PageText{hostile, 0, std::move(slot.first)});
      text.emplace(std::move(slot.second));
    } else {
      rendered = begin_render(client, id, r, RenderPriority::visible);
      ASSERT_TRUE(rendered.has_value());
    }
    // The newest ticket is one below the next to be given, which holds because this thread alone
    // pushes requests. Without this wait, the stop could reach a request still in the queue and
    // running work would go untested.
    ASSERT_TRUE(engine_serves(*shared, shared->next_ticket.load() - 1));
    if (c.stop == Stop::cancel)
      cancel_render(client, id);
    else
      push_request(*shared, 0, request::Close{hostile});

    // Queued behind the hostile request, so its answer shows that the engine's thread came free
    // and can still use another document.
    RenderRequest light;
    light.doc = other;
    light.page_width = 100;
    // The id counter has already moved on and moves twice in each round, so the heights are 102,
    // 104, 106 and so on, and no size comes back.
    light.page_height = 100 + static_cast<std::uint32_t>(request_id);  // not from the cache
    auto other_render = begin_render(client, request_id++, light, RenderPriority::visible);
    ASSERT_TRUE(other_render.has_value());

    if (rendered) {
      auto answer = await_reply(*rendered);
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error().code, ErrorCode::cancelled) << answer.error().detail;
    } else {
      auto answer = await_reply(*text);
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error().code, ErrorCode::cancelled) << answer.error().detail;
    }
    auto answer = await_reply(*other_render);
    EXPECT_TRUE(answer.has_value()) << answer.error().detail;
    // A cancel ends only the render and leaves its document open, so it is closed here; the other
    // cases have closed theirs already.
    if (c.stop == Stop::cancel) push_request(*shared, 0, request::Close{hostile});
  }
}

}  // namespace
}  // namespace vl::test
