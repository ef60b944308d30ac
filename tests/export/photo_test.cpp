// Photo reading, photos to PDF and page images. Photos are made at test time
// (libjpeg, libpng); pdfimages, pdfinfo, qpdf and mutool judge the output.
#include <png.h>
#include <cstdio>
#include <jpeglib.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "app/commands/commands.hpp"
#include "app/dispatch/in_process.hpp"
#include "app/startup/engine_startup.hpp"
#include "app/state/app_state.hpp"
#include "core/export/export.hpp"
#include "tests/engine/engine_fixture.hpp"

namespace vl::test {
namespace {

namespace fs = std::filesystem;
using exporting::read_photo;
using Bytes = std::vector<std::uint8_t>;

// Quotes a path for the shell. The tool command lines below are built as strings, so a path
// holding a space would otherwise split into two arguments.
std::string q(const fs::path& p) { return shell_quote(p.string()); }

// Encodes tightly packed 8-bit samples with libjpeg into memory. The buffer must hold at least
// width * height * components bytes, since the rows are read straight from it without a check of
// its length.
Bytes jpeg_of(const Bytes& rgb, int width, int height, int components = 3) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr err{};
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // With a null buffer and size 0, libjpeg allocates the output itself and grows it as needed. The
  // pointer and the size are final once jpeg_finish_compress has run, so they are read after that.
  jpeg_mem_dest(&cinfo, &out, &size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = components;
  // Has to be set before jpeg_set_defaults, which derives the file's own colour space from it: RGB
  // is stored as YCbCr, gray stays gray, and CMYK stays CMYK with an Adobe marker.
  cinfo.in_color_space = components == 1 ? JCS_GRAYSCALE : components == 4 ? JCS_CMYK : JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 95, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    // libjpeg takes non-const rows but reads them here. jpeg_write_scanlines advances
    // next_scanline itself, which is what ends the loop.
    JSAMPROW row = const_cast<JSAMPROW>(rgb.data() + cinfo.next_scanline * width * components);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  // The bytes are copied before the free: destroying the compressor does not release a memory
  // destination's buffer, so it is this function's to release.
  Bytes bytes(out, out + size);
  free(out);
  return bytes;
}

// An APP1 segment holding one orientation entry, in either byte order.
Bytes with_exif(const Bytes& jpeg, int orientation, bool big_endian) {
  // A whole little TIFF of 26 bytes: byte order mark, 42, offset 8 of the first directory, one
  // entry (tag 0x0112, type 3 for a 16-bit value, count 1), then a next-directory offset of 0. The
  // value sits at the front of its four-byte field in both byte orders, so the orientation is the
  // second byte for MM and the first for II.
  Bytes tiff = big_endian ? Bytes{'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1,
                                  0, static_cast<std::uint8_t>(orientation), 0, 0, 0, 0, 0, 0}
                          : Bytes{'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0,
                                  static_cast<std::uint8_t>(orientation), 0, 0, 0, 0, 0, 0, 0};
  Bytes payload = {'E', 'x', 'i', 'f', 0, 0};
  payload.insert(payload.end(), tiff.begin(), tiff.end());
  // The segment length counts its own two bytes but not the FF E1 marker. Here that is 6 + 26 + 2
  // = 34, written high byte first as 00 22 whichever byte order the TIFF inside uses.
  Bytes out = {0xFF, 0xD8, 0xFF, 0xE1, static_cast<std::uint8_t>((payload.size() + 2) >> 8),
               static_cast<std::uint8_t>(payload.size() + 2)};
  out.insert(out.end(), payload.begin(), payload.end());
  // Skips the source's own FF D8, since the output already starts with one. The APP1 segment so
  // becomes the first segment of the file.
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

// What png_of needs to write one image. The colour type is a libpng constant; an empty palette or
// trns means that chunk is left out.
struct PngSpec {
  int width, height, color_type, bit_depth;
  Bytes rows;  // packed rows as libpng takes them
  Bytes palette;  // RGB triples
  Bytes trns;
};

// Writes a PNG into memory through libpng. No error recovery is set up, so the spec has to be one
// libpng accepts, and rows must hold the same number of bytes for each of the height rows.
Bytes png_of(const PngSpec& spec) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng hands its output over in pieces; each is appended to the vector passed as the io
  // pointer, which therefore has to stay in place until png_write_end is done.
  png_set_write_fn(png, &out, [](png_structp p, png_bytep d, png_size_t n) {
    auto* o = static_cast<Bytes*>(png_get_io_ptr(p));
    o->insert(o->end(), d, d + n);
  }, nullptr);
  png_set_IHDR(png, info, spec.width, spec.height, spec.bit_depth, spec.color_type, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  if (!spec.palette.empty())
    png_set_PLTE(png, info, reinterpret_cast<png_const_colorp>(spec.palette.data()), static_cast<int>(spec.palette.size() / 3));
  // For a palette image these are alpha values by palette index, and entries past the end of the
  // list are opaque. Palette and transparency are both set before png_write_info, which writes
  // their chunks ahead of the pixel data.
  if (!spec.trns.empty()) png_set_tRNS(png, info, spec.trns.data(), static_cast<int>(spec.trns.size()), nullptr);
  png_write_info(png, info);
  // The row length comes from the data and not from type and depth, so packed rows work too: 48
  // bytes over 4 rows give 12, and a 1-bit row of 8 pixels gives 1.
  const std::size_t stride = spec.rows.size() / spec.height;
  for (int y = 0; y < spec.height; ++y) png_write_row(png, const_cast<png_bytep>(spec.rows.data() + stride * y));
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

fs::path save(const std::string& name, const Bytes& bytes) {
  return write_file(name, std::string(bytes.begin(), bytes.end()));
}

// ---------------------------------------------------------------- reading

TEST(PhotoReading, JpegHeaders) {
  const Bytes rgb(8 * 6 * 3, 128);
  const Bytes plain = jpeg_of(rgb, 8, 6);
  auto photo = read_photo(plain);
  ASSERT_TRUE(photo);
  EXPECT_EQ(photo->image.data, plain);  // embedded as it is
  EXPECT_EQ(photo->width, 8u);
  EXPECT_EQ(photo->height, 6u);
  EXPECT_TRUE(photo->image.dict.name_is("Filter", "DCTDecode"));
  EXPECT_TRUE(photo->image.dict.name_is("ColorSpace", "DeviceRGB"));
  // Runs one step past the valid range at both ends: 0 and 9 must fall back to 1, while 1 to 8
  // come back as written, in both byte orders.
  for (int o = 0; o <= 9; ++o)
    for (bool big : {false, true})
      EXPECT_EQ(read_photo(with_exif(plain, o, big))->orientation, o >= 1 && o <= 8 ? o : 1) << o << big;

  // A fill byte and markers without a length before the first segment.
  Bytes filled = {0xFF, 0xD8, 0xFF, 0xFF, 0xD0, 0xFF, 0x01};
  // Drops the plain file's own start marker, since the filled header brings one, so its first real
  // segment follows straight after the markers without a length.
  filled.insert(filled.end(), plain.begin() + 2, plain.end());
  EXPECT_TRUE(read_photo(filled));

  // CMYK with and without the Adobe marker.
  const Bytes cmyk = jpeg_of(Bytes(4 * 4 * 4, 60), 4, 4, 4);
  auto with_adobe = read_photo(cmyk);
  ASSERT_TRUE(with_adobe);
  EXPECT_TRUE(with_adobe->image.dict.name_is("ColorSpace", "DeviceCMYK"));
  // Compared with what the header reader reports, not with a fixed answer: a Decode entry has to
  // be there exactly when the Adobe marker was seen.
  EXPECT_EQ(with_adobe->image.dict.has("Decode"), exporting::read_jpeg_header(cmyk)->adobe);
  EXPECT_TRUE(read_photo(jpeg_of(Bytes(16, 9), 4, 4, 1))->image.dict.name_is("ColorSpace", "DeviceGray"));
}

TEST(PhotoReading, Refusals) {
  const Bytes plain = jpeg_of(Bytes(8 * 6 * 3, 10), 8, 6);
  // Finds the baseline frame header FF C0, starting after the two-byte start marker. 0 serves as
  // "not found", as the start marker sits there and no frame header can.
  auto frame_at = [&]() {
    for (std::size_t i = 2; i + 1 < plain.size(); ++i)
      if (plain[i] == 0xFF && plain[i + 1] == 0xC0) return i;
    return std::size_t{0};
  };
  const std::size_t sof = frame_at();
  ASSERT_GT(sof, 0u);
  // Works on a copy, so each case carries one change of its own. Counted from sof, +1 is the
  // marker code, +4 the sample precision, +5 and +6 the height and +9 the number of channels.
  auto patched = [&](std::size_t at, std::uint8_t value) {
    Bytes b = plain;
    b[at] = value;
    return b;
  };
  Bytes bomb_png = png_of({1, 1, PNG_COLOR_TYPE_RGB, 8, Bytes(3, 0), {}, {}});
  // IHDR keeps the width at byte 16 and the height at byte 20, after the 8-byte signature and the
  // chunk's length and type. 0xEA60 is 60000. The chunk's checksum is left as it was, so the size
  // has to be refused before the checksum is held against the file.
  for (int i = 0; i < 4; ++i) bomb_png[16 + i] = bomb_png[20 + i] = Bytes{0, 0, 0xEA, 0x60}[i];  // 60000 x 60000
  Bytes tall_png = png_of({1, 1, PNG_COLOR_TYPE_RGB, 8, Bytes(3, 0), {}, {}});
  // 0x2710 is 10000 and 0x2711 is 10001, which makes 100,010,000 pixels, just past a hundred
  // million. The case below that keeps 40 bytes of this file ends soon after the header and must
  // still be refused for its size.
  for (int i = 0; i < 4; ++i) tall_png[16 + i] = Bytes{0, 0, 0x27, 0x10}[i], tall_png[20 + i] = Bytes{0, 0, 0x27, 0x11}[i];
  // An empty detail means the exact text is not pinned and the message need only start with "PNG:
  // ". The truncated case ends at sof + 6, between the two bytes of the height.
  struct Case {
    std::string what;
    Bytes bytes;
    ErrorCode code;
    std::string detail;
  } cases[] = {
      {"text", {'h', 'e', 'l', 'l', 'o', '!', '!', '!', '!'}, ErrorCode::not_pdf_or_damaged, "not a JPEG or PNG image"},
      {"short jpeg", {0xFF, 0xD8, 0xFF}, ErrorCode::not_pdf_or_damaged, "JPEG: no frame header"},
      {"12-bit", patched(sof + 4, 12), ErrorCode::not_pdf_or_damaged, "JPEG: only 8-bit JPEGs are supported"},
      {"arithmetic", patched(sof + 1, 0xC9), ErrorCode::not_pdf_or_damaged,
       "JPEG: this kind of JPEG compression is not supported"},
      {"lossless", patched(sof + 1, 0xC3), ErrorCode::not_pdf_or_damaged,
       "JPEG: this kind of JPEG compression is not supported"},
      {"zero height", [&] { Bytes b = patched(sof + 5, 0); b[sof + 6] = 0; return b; }(), ErrorCode::not_pdf_or_damaged,
       "JPEG: zero size (or size given later in the file)"},
      {"two channels", patched(sof + 9, 2), ErrorCode::not_pdf_or_damaged, "JPEG: unsupported number of colour channels"},
      {"bad marker", patched(2, 0x00), ErrorCode::not_pdf_or_damaged, "JPEG: bad marker"},
      {"truncated", Bytes(plain.begin(), plain.begin() + sof + 6), ErrorCode::not_pdf_or_damaged, "JPEG: truncated"},
      {"bomb", bomb_png, ErrorCode::too_large, "image too large"},
      {"10000x10001", tall_png, ErrorCode::too_large, "image too large"},
      {"broken png", Bytes(tall_png.begin(), tall_png.begin() + 40), ErrorCode::too_large, "image too large"},
      {"cut png", [] { Bytes b = png_of({4, 4, PNG_COLOR_TYPE_RGB, 8, Bytes(48, 7), {}, {}}); b.resize(50); return b; }(),
       ErrorCode::not_pdf_or_damaged, ""},
  };
  // Stops at the first photo that is accepted, since error() has meaning only on a refusal.
  for (const Case& c : cases) {
    auto got = read_photo(c.bytes);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().code, c.code) << c.what << ": " << got.error().detail;
    if (!c.detail.empty()) {
      EXPECT_EQ(got.error().detail, c.detail) << c.what;
    } else {
      EXPECT_TRUE(got.error().detail.starts_with("PNG: ")) << got.error().detail;
    }
  }
}

TEST(PhotoReading, PngColourTypesAndDepths) {
  // One small image for each colour type, with the samples expected after decoding. The 1-bit row
  // 0xA0 is 10100000, so it widens to 255, 0, 255 and five zeros; 16-bit samples keep their high
  // byte, 0x1234 becoming 0x12. A mask is expected as soon as one pixel is not opaque, so alpha
  // 254 brings one and an alpha channel of 255 alone does not.
  struct Case {
    std::string what;
    PngSpec spec;
    std::string space;
    bool mask;
    Bytes samples;  // decoded colour samples
  } cases[] = {
      {"gray 1-bit", {8, 1, PNG_COLOR_TYPE_GRAY, 1, {0xA0}, {}, {}}, "DeviceGray", false,
       {255, 0, 255, 0, 0, 0, 0, 0}},
      {"gray 8", {2, 1, PNG_COLOR_TYPE_GRAY, 8, {7, 9}, {}, {}}, "DeviceGray", false, {7, 9}},
      {"gray alpha", {2, 1, PNG_COLOR_TYPE_GRAY_ALPHA, 8, {7, 255, 9, 128}, {}, {}}, "DeviceGray", true, {7, 9}},
      {"rgb 16", {1, 1, PNG_COLOR_TYPE_RGB, 16, {0x12, 0x34, 0xAB, 0xCD, 0xFF, 0x01}, {}, {}}, "DeviceRGB", false,
       {0x12, 0xAB, 0xFF}},
      {"rgba opaque", {1, 1, PNG_COLOR_TYPE_RGB_ALPHA, 8, {1, 2, 3, 255}, {}, {}}, "DeviceRGB", false, {1, 2, 3}},
      {"rgba 254", {2, 1, PNG_COLOR_TYPE_RGB_ALPHA, 8, {1, 2, 3, 255, 4, 5, 6, 254}, {}, {}}, "DeviceRGB", true,
       {1, 2, 3, 4, 5, 6}},
      {"palette trns", {2, 1, PNG_COLOR_TYPE_PALETTE, 8, {0, 1}, {10, 20, 30, 40, 50, 60}, {0}}, "DeviceRGB", true,
       {10, 20, 30, 40, 50, 60}},
  };
  for (const Case& c : cases) {
    auto photo = read_photo(png_of(c.spec));
    ASSERT_TRUE(photo) << c.what << ": " << photo.error().detail;
    EXPECT_EQ(photo->orientation, 1);
    EXPECT_TRUE(photo->image.dict.name_is("ColorSpace", c.space)) << c.what;
    EXPECT_TRUE(photo->image.dict.name_is("Filter", "FlateDecode")) << c.what;
    EXPECT_EQ(photo->mask.has_value(), c.mask) << c.what;
    // Compares decoded samples and not the compressed bytes, so the test does not depend on how
    // the data was deflated. The colours must come out unchanged even where the alpha is 0.
    auto samples = pdf::decode_stream(photo->image, 1 << 20);
    ASSERT_TRUE(samples);
    EXPECT_EQ(*samples, c.samples) << c.what;
  }
}

// ---------------------------------------------------------------- commands

class Images : public ::testing::Test {
 protected:
  // GTEST_SKIP returns from SetUp at once and the test body then does not run, so nothing uses the
  // unset caller. The app is started first because the caller is built on its state.
  void SetUp() override {
    if (!real_library()) GTEST_SKIP() << "libpdfium.so is not built";
    std::vector<std::string> args{"vellora"};
    app = start_before_window(args, std::chrono::steady_clock::now(), std::vector<fs::path>{VL_BINARY_DIR});
    caller = std::make_unique<InProcessCaller>(*app.state, table);
    // The counter gives each test a folder of its own, so entries() counts what that test alone
    // has put there.
    out_dir = temp_dir() / ("images-" + std::to_string(++counter));
    fs::create_directories(out_dir);
    folder_id = app.state->paths.lock()->add_chosen_path(out_dir, true).id;
  }
  // A destination as the commands take it: the id of the registered folder plus a file name, with
  // no path in the request.
  Json dest(const std::string& name) const { return {{"kind", "chosen"}, {"id", folder_id}, {"name", name}}; }
  // Counts whatever lies in the output folder, so a leftover temporary file would show up as well.
  std::size_t entries() const { return std::distance(fs::directory_iterator(out_dir), fs::directory_iterator()); }

  // Members are destroyed in reverse order, so the caller goes before the app and the command
  // table it was made from.
  CommandTable table = all_commands();
  StartedApp app;
  std::unique_ptr<InProcessCaller> caller;
  fs::path out_dir;
  std::uint64_t folder_id = 0;
  // Static because the test framework makes a new fixture object for every test; a plain member
  // would start at 0 each time.
  static inline int counter = 0;
};

// 40 x 30 as seen: the top-left quadrant red, the rest blue.
Bytes upright_pixel(int x, int y) { return x < 20 && y < 15 ? Bytes{255, 0, 0} : Bytes{0, 0, 255}; }

// The stored pixels that orientation o shows as the upright picture.
Bytes stored_for(int o, int* width, int* height) {
  // The size as seen. Orientations 5 to 8 swap the axes, so their stored picture is 30 wide and 40
  // high.
  const int W = 40, H = 30;
  const bool sideways = o >= 5;
  *width = sideways ? H : W;
  *height = sideways ? W : H;
  Bytes out;
  for (int r = 0; r < *height; ++r)
    for (int c = 0; c < *width; ++c) {
      // The place in the upright picture where stored column c of row r is shown. With orientation
      // 6, stored pixel (0, 0) gives x = 39, y = 0, the top right corner, and stored row 39,
      // column 0 gives the red top left one.
      int x = 0, y = 0;
      switch (o) {
        case 1: x = c, y = r; break;
        case 2: x = W - 1 - c, y = r; break;
        case 3: x = W - 1 - c, y = H - 1 - r; break;
        case 4: x = c, y = H - 1 - r; break;
        case 5: x = r, y = c; break;
        case 6: x = W - 1 - r, y = c; break;
        case 7: x = W - 1 - r, y = H - 1 - c; break;
        case 8: x = r, y = H - 1 - c; break;
      }
      Bytes px = upright_pixel(x, y);
      out.insert(out.end(), px.begin(), px.end());
    }
  return out;
}

// An image read back from a PPM file, three bytes a pixel with no padding between rows. at()
// checks no bounds, so x and y must lie inside the picture.
struct Pnm {
  int width = 0, height = 0;
  Bytes rgb;
  const std::uint8_t* at(int x, int y) const { return rgb.data() + (static_cast<std::size_t>(y) * width + x) * 3; }
};
// Renders one page, counted from 1, with mutool, which picks the PPM format from the file name,
// and parses the result. Each call writes over the same file, so the picture is read into memory
// before the next one.
Pnm draw(const fs::path& pdf, int page, const std::string& options) {
  const fs::path out = temp_dir() / "drawn.ppm";
  run_command("mutool draw -q " + options + " -o " + q(out) + " " + q(pdf) + " " + std::to_string(page) + " 2>&1");
  std::ifstream in(out, std::ios::binary);
  std::string magic;
  int maxval = 0;
  Pnm pnm;
  in >> magic >> pnm.width >> pnm.height >> maxval;
  // Exactly one whitespace byte parts the header from the samples. Left unread, it would shift
  // every colour by one byte.
  in.get();
  pnm.rgb.resize(static_cast<std::size_t>(pnm.width) * pnm.height * 3);
  in.read(reinterpret_cast<char*>(pnm.rgb.data()), static_cast<std::streamsize>(pnm.rgb.size()));
  return pnm;
}

// Page n of the PDF carries the photo stored with orientation n, and all eight must look alike.
// Even orientations are written big-endian and odd ones little-endian, so both byte orders pass
// through the whole command.
TEST_F(Images, EveryOrientationComesOutUpright) {
  Json paths = Json::array();
  for (int o = 1; o <= 8; ++o) {
    int w = 0, h = 0;
    const Bytes stored = stored_for(o, &w, &h);
    paths.push_back(save("orient" + std::to_string(o) + ".jpg", with_exif(jpeg_of(stored, w, h), o, o % 2 == 0)).string());
  }
  Reply reply = caller->call("photos_to_pdf", {{"paths", paths}, {"paper", "a4"}, {"dest", dest("photos.pdf")}});
  ASSERT_EQ(reply.kind(), Reply::Kind::json) << reply.body();
  const fs::path out = reply.json()["path"].get<std::string>();
  for (int page = 1; page <= 8; ++page) {
    const Pnm pnm = draw(out, page, "-r 36");
    // The photo is 40 x 30 as seen, so every page is landscape A4 and the
    // photo box fills it within the margins.
    ASSERT_GT(pnm.width, pnm.height) << page;
    // The bounding box of everything that is not near white. It starts inside out so that the
    // first coloured pixel sets all four sides; pure red and pure blue both have channels below
    // 200 and count.
    int left = pnm.width, top = pnm.height, right = 0, bottom = 0;
    for (int y = 0; y < pnm.height; ++y)
      for (int x = 0; x < pnm.width; ++x)
        if (const auto* p = pnm.at(x, y); p[0] < 200 || p[1] < 200 || p[2] < 200)
          left = std::min(left, x), top = std::min(top, y), right = std::max(right, x), bottom = std::max(bottom, y);
    // Samples an eighth of the way in from the two opposite corners, well inside the red and blue
    // areas and clear of edges softened by JPEG and scaling. A transposed picture would keep red
    // at the top left, which is why the test also asks for a landscape page.
    const auto* corner = pnm.at(left + (right - left) / 8, top + (bottom - top) / 8);
    const auto* far = pnm.at(right - (right - left) / 8, bottom - (bottom - top) / 8);
    EXPECT_GT(corner[0], 180) << "page " << page;
    EXPECT_LT(corner[2], 80) << "page " << page;
    EXPECT_GT(far[2], 180) << "page " << page;
  }
}

TEST_F(Images, PhotosToPdfJudgedByTheTools) {
  const fs::path jpeg = save("camera.jpg", jpeg_of(Bytes(64 * 48 * 3, 90), 64, 48));
  const fs::path gray = save("gray.jpg", jpeg_of(Bytes(30 * 40, 90), 30, 40, 1));
  // Alpha 100 throughout makes this photo need a soft mask, which pdfimages lists as an image of
  // its own.
  const fs::path rgba = save("alpha.png", png_of({3, 2, PNG_COLOR_TYPE_RGB_ALPHA, 8, Bytes(24, 100), {}, {}}));
  // The camera photo comes first and last, so the same file has to work twice in one document.
  Json paths = Json::array({jpeg.string(), gray.string(), rgba.string(), jpeg.string()});
  for (std::string paper : {"a4", "letter"}) {
    Reply reply = caller->call("photos_to_pdf", {{"paths", paths}, {"paper", paper}, {"dest", dest(paper + ".pdf")}});
    ASSERT_EQ(reply.kind(), Reply::Kind::json) << reply.body();
    const fs::path out = reply.json()["path"].get<std::string>();
    int status = 0;
    const std::string check = run_command("qpdf --check " + q(out) + " 2>&1", &status);
    EXPECT_EQ(status, 0) << check;
    const std::string info = run_command("pdfinfo -f 1 -l 4 " + q(out));
    EXPECT_NE(info.find("Pages:           4"), std::string::npos) << info;
    EXPECT_NE(info.find("Producer:        Vellora"), std::string::npos) << info;
    // The information dictionary holds only Producer, a string the writer
    // makes, in its hexadecimal form.
    std::ifstream file(out, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), {});
    EXPECT_NE(bytes.find(" obj\n<</Producer <56656C6C6F7261> >>\nendobj"), std::string::npos);
    EXPECT_EQ(bytes.find("(Vellora)"), std::string::npos);
    // The page turns with the photo: 64 x 48 gives a landscape first page and 30 x 40 a portrait
    // second one.
    if (paper == "a4") {
      EXPECT_NE(info.find("Page    1 size:  841.89 x 595.276 pts (A4)"), std::string::npos) << info;
      EXPECT_NE(info.find("Page    2 size:  595.276 x 841.89 pts (A4)"), std::string::npos) << info;
    } else {
      EXPECT_NE(info.find("Page    1 size:  792 x 612 pts (letter)"), std::string::npos) << info;
    }
    const std::string images = run_command("pdfimages -list " + q(out));
    std::istringstream lines(images);
    std::string line;
    // Keeps the table rows alone: pdfimages pads the page number with leading spaces, while its
    // heading and rule start at the margin.
    std::vector<std::string> rows;
    while (std::getline(lines, line))
      if (!line.empty() && line[0] == ' ') rows.push_back(line);
    // Four photos but five rows, the extra one being the mask of the PNG with alpha.
    ASSERT_EQ(rows.size(), 5u) << images;
    // Picks type, width, height, colour and encoding out of one row. "jpeg" in the last column
    // shows the photo was embedded as JPEG data; "image" marks the samples taken from the PNG.
    auto has = [&](std::size_t row, std::vector<std::string> words) {
      std::istringstream in(rows[row]);
      std::vector<std::string> got;
      for (std::string w; in >> w;) got.push_back(w);
      // page num type width height color comp bpc enc
      const std::vector<std::string> want{got[2], got[3], got[4], got[5], got[8]};
      EXPECT_EQ(want, words) << rows[row];
    };
    has(0, {"image", "64", "48", "rgb", "jpeg"});
    has(1, {"image", "30", "40", "gray", "jpeg"});
    has(2, {"image", "3", "2", "rgb", "image"});
    has(3, {"smask", "3", "2", "gray", "image"});
    has(4, {"image", "64", "48", "rgb", "jpeg"});
  }
}

TEST_F(Images, PhotoRefusalsLeaveTheTargetAlone) {
  const fs::path good = save("good.jpg", jpeg_of(Bytes(8 * 8 * 3, 1), 8, 8));
  const fs::path bad = write_file("bad.jpg", "not a photo at all");
  std::ofstream(out_dir / "keep.pdf") << "precious";
  // Registers the file itself as the target, unlike the folder in SetUp, so the destination below
  // has no name and points at a file that already exists.
  const auto file_place = app.state->paths.lock()->add_chosen_path(out_dir / "keep.pdf", false).id;
  Json keep = {{"kind", "chosen"}, {"id", file_place}};
  Json many = Json::array();
  // One more than the 500 photos allowed. The same good file is repeated, so the count is the sole
  // reason to refuse.
  for (int i = 0; i < 501; ++i) many.push_back(good.string());
  // The list with a bad file in the middle checks that photos already read before it leave nothing
  // behind. An empty detail means just the error code is compared.
  struct Case {
    Json paths;
    ErrorCode code;
    std::string detail;
  } cases[] = {
      {Json::array(), ErrorCode::invalid_request, "between 1 and 500 photos"},
      {many, ErrorCode::invalid_request, "between 1 and 500 photos"},
      {Json::array({good.string(), good.string(), bad.string(), good.string(), good.string()}),
       ErrorCode::not_pdf_or_damaged, "not a JPEG or PNG image"},
      {Json::array({(out_dir / "missing.jpg").string()}), ErrorCode::file_not_found, ""},
      {Json::array({out_dir.string()}), ErrorCode::file_unreadable, "not a file"},
  };
  for (const Case& c : cases) {
    Reply reply = caller->call("photos_to_pdf", {{"paths", c.paths}, {"paper", "letter"}, {"dest", keep}});
    ASSERT_EQ(reply.kind(), Reply::Kind::error) << reply.body();
    EXPECT_EQ(reply.error().code, c.code) << reply.error().detail;
    if (!c.detail.empty()) {
      EXPECT_EQ(reply.error().detail, c.detail);
    }
  }
  std::ifstream in(out_dir / "keep.pdf");
  std::string kept((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(kept, "precious");
  // keep.pdf is the one file in the folder: no temporary or partial output remains after the
  // failed calls.
  EXPECT_EQ(entries(), 1u);
  // Paper names are matched by case. "A4" is turned down as a malformed request, a different kind
  // of reply from the errors above.
  EXPECT_EQ(caller->call("photos_to_pdf", {{"paths", Json::array({good.string()})}, {"paper", "A4"}, {"dest", keep}}).kind(),
            Reply::Kind::refusal);
}

TEST_F(Images, PageImagesMatchMutoolAtTheSameSize) {
  SimpleDoc doc;
  doc.add_page(text_line(72, 700, "Page image text", 36) + "1 0 0 rg 100 100 200 300 re f\n");
  const fs::path pdf = write_file("page-image.pdf", doc.bytes());
  Reply opened = caller->call("open_document", {{"path", pdf.string()}, {"password", nullptr}});
  ASSERT_EQ(opened.kind(), Reply::Kind::json) << opened.body();
  const int id = opened.json()["doc_id"];
  // 612 x 792 points at 150 dpi.
  for (std::string format : {"png", "jpeg"}) {
    // 612 / 72 * 150 = 1275 and 792 / 72 * 150 = 1650. The format is named "jpeg" although the
    // file ends in jpg.
    Reply reply = caller->call("export_page_image", {{"doc", id}, {"page", 0}, {"width", 1275}, {"height", 1650},
                                                     {"format", format}, {"dpi", 150}, {"dest", dest("page." + std::string(format == "png" ? "png" : "jpg"))}});
    ASSERT_EQ(reply.kind(), Reply::Kind::json) << reply.body();
    const fs::path out = reply.json()["path"].get<std::string>();
    // Pillow reads size, colour mode and density back from the file. The density is rounded
    // because PNG stores whole pixels per metre, so 150 dpi does not come back exactly.
    const std::string facts = run_command(
        "/usr/bin/python3 -c \"import sys; from PIL import Image; im = Image.open(sys.argv[1]); "
        "print(im.size[0], im.size[1], im.mode, round(im.info['dpi'][0]))\" " + q(out));
    EXPECT_EQ(facts, "1275 1650 RGB 150\n") << format;
    const fs::path reference = temp_dir() / "reference.png";
    run_command("mutool draw -q -w 1275 -h 1650 -F png -c rgb -o " + q(reference) + " " + q(pdf) + " 1 2>&1");
    // The sizes are compared first, then the mean difference of each channel must stay below 3 out
    // of 255. That leaves room for different edge smoothing and JPEG loss but not for missing text
    // or a missing red box.
    const std::string diff = run_command(
        "/usr/bin/python3 -c \"import sys; from PIL import Image, ImageChops, ImageStat; "
        "a = Image.open(sys.argv[1]).convert('RGB'); b = Image.open(sys.argv[2]).convert('RGB'); "
        "print(a.size == b.size and max(ImageStat.Stat(ImageChops.difference(a, b)).mean) < 3)\" " + q(out) + " " + q(reference));
    EXPECT_EQ(diff, "True\n") << format;
  }
  // One row more than 4096 x 4096, which is 16,777,216 pixels.
  Reply too_big = caller->call("export_page_image", {{"doc", id}, {"page", 0}, {"width", 4096}, {"height", 4097},
                                                     {"format", "png"}, {"dpi", 72}, {"dest", dest("big.png")}});
  EXPECT_EQ(too_big.error(), (CommandError{ErrorCode::too_large, "bitmap too large; use tiles"}));
  // "jpg" is not a format name the command takes, so the request itself is refused before any
  // error about the document could arise.
  EXPECT_EQ(caller->call("export_page_image", {{"doc", id}, {"page", 0}, {"width", 10}, {"height", 10},
                                               {"format", "jpg"}, {"dpi", 72}, {"dest", dest("x.jpg")}}).kind(),
            Reply::Kind::refusal);

  // A document that allows printing but not copying: refused before rendering.
  const fs::path locked = temp_dir() / "no-copy.pdf";
  int status = 0;
  run_command("qpdf --encrypt '' owner 256 --extract=n -- " + q(pdf) + " " + q(locked) + " 2>&1", &status);
  Reply locked_open = caller->call("open_document", {{"path", locked.string()}, {"password", nullptr}});
  ASSERT_EQ(locked_open.kind(), Reply::Kind::json) << locked_open.body();
  Reply refused = caller->call("export_page_image", {{"doc", locked_open.json()["doc_id"]}, {"page", 0}, {"width", 100},
                                                     {"height", 100}, {"format", "png"}, {"dpi", 72}, {"dest", dest("no.png")}});
  EXPECT_EQ(refused.error(), (CommandError{ErrorCode::not_allowed, "the document does not allow copying"}));
  // The refusal must also leave no empty file under the requested name.
  EXPECT_FALSE(fs::exists(out_dir / "no.png"));
}

TEST(PageImageFile, DensityAndLimits) {
  const Bytes rgba(4 * 2 * 4, 200);
  // 300 dots per inch over 0.0254 metres per inch is 11811.02, stored as the whole number 11811.
  auto png = exporting::render_page_image_file(rgba, 4, 2, exporting::ImageFormat::png, 300);
  ASSERT_TRUE(png);
  // pHYs: 11811 pixels per metre (0x2E23), unit 1.
  const std::string text(png->begin(), png->end());
  const auto phys = text.find("pHYs");
  ASSERT_NE(phys, std::string::npos);
  // Skips the four letters of the chunk type and takes its nine data bytes: four for each
  // direction and one for the unit.
  EXPECT_EQ(Bytes(png->begin() + phys + 4, png->begin() + phys + 13), (Bytes{0, 0, 0x2E, 0x23, 0, 0, 0x2E, 0x23, 1}));
  // One RGBA pixel needs four bytes; five are given, so a buffer that is too long is refused as
  // well.
  EXPECT_EQ(exporting::render_page_image_file(Bytes(5), 1, 1, exporting::ImageFormat::png, 72).error(),
            (CommandError{ErrorCode::internal, "pixel buffer size"}));
  // The buffer has the right length here, so the width alone causes the refusal: a JPEG frame
  // header keeps each side in 16 bits, and 65536 is one too many.
  EXPECT_EQ(exporting::render_page_image_file(Bytes(std::size_t{65536} * 4), 65536, 1, exporting::ImageFormat::jpeg, 72).error(),
            (CommandError{ErrorCode::too_large, "image too large for JPEG"}));
  // 100000 dpi does not fit the 16-bit density field. The file is still made, with the density
  // held at 65535.
  auto jpeg = exporting::render_page_image_file(rgba, 4, 2, exporting::ImageFormat::jpeg, 100000);
  ASSERT_TRUE(jpeg);
  // JFIF APP0: units 1, density 65535 both ways.
  EXPECT_EQ(Bytes(jpeg->begin() + 13, jpeg->begin() + 18), (Bytes{1, 0xFF, 0xFF, 0xFF, 0xFF}));
}

// The PNG writer over its options, each file read back by Pillow, a decoder
// of its own, to the very samples (and density); an odd width and rows that
// differ so every row filter has work.
TEST(PngWriter, EveryChannelLevelAndFilterDecodesToTheSamePixels) {
  using exporting::PngChannels;
  using exporting::PngRowFilter;
  const std::uint32_t w = 67, h = 45;
  Bytes rgba(std::size_t{w} * h * 4);
  std::uint32_t seed = 5;
  for (std::size_t i = 0; i < rgba.size(); ++i) {
    // A fixed seed and unsigned arithmetic, which wraps by definition, give the same noise on
    // every run.
    seed = seed * 1103515245u + 12345u;
    // i counts bytes, so i / 4 is the pixel and i % 4 its channel; the gradient's slope depends on
    // the channel, so mixed-up channels would show.
    const std::size_t x = i / 4 % w, y = i / 4 / w;
    // A gradient, a line of "text" every 9 rows, a noisy patch.
    rgba[i] = y % 9 == 4 ? 20 : x > 40 && y > 20 ? std::uint8_t(seed >> 24) : std::uint8_t(x * 3 + y * (i % 4 + 1));
  }
  auto keep = [&](std::size_t n) {  // the first n channels of each pixel
    Bytes out;
    for (std::size_t px = 0; px < std::size_t{w} * h; ++px) out.insert(out.end(), rgba.begin() + px * 4, rgba.begin() + px * 4 + n);
    return out;
  };
  const Bytes grey = keep(1), rgb = keep(3);
  // pixels is what the writer is given and expect what must be read back. They differ in the last
  // kind alone, where the alpha is dropped on the way.
  struct Case {
    PngChannels channels;
    bool drop_alpha;
    const Bytes* pixels;
    const Bytes* expect;
    const char* mode;
  } kinds[] = {
      {PngChannels::grey, false, &grey, &grey, "L"},
      {PngChannels::rgb, false, &rgb, &rgb, "RGB"},
      {PngChannels::rgba, false, &rgba, &rgba, "RGBA"},
      {PngChannels::rgb, true, &rgba, &rgb, "RGB"},  // RGBA rows written as RGB
  };
  const fs::path dir = temp_dir() / "png-writer";
  fs::create_directories(dir);
  std::string expected;
  // Numbers the files from 0 to 31: four kinds, four levels and two filters. The script opens them
  // by number, so its output lines follow the order of the expected ones.
  int n = 0;
  for (const auto& kind : kinds)
    for (int level : {0, 1, 6, 9})
      for (PngRowFilter filter : {PngRowFilter::none, PngRowFilter::adaptive}) {
        const std::string name = std::to_string(n++);
        std::vector<std::uint8_t> file;
        // A density is asked for at level 6 alone, so the runs cover files with it and files where
        // none must appear.
        const std::optional<std::uint32_t> dpi = level == 6 ? std::optional<std::uint32_t>(300) : std::nullopt;
        ASSERT_TRUE(exporting::write_png(*kind.pixels, w, h, {kind.channels, kind.drop_alpha, level, filter, dpi}, file));
        std::ofstream(dir / (name + ".png"), std::ios::binary).write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
        std::ofstream(dir / (name + ".raw"), std::ios::binary).write(reinterpret_cast<const char*>(kind.expect->data()), std::streamsize(kind.expect->size()));
        expected += name + " " + kind.mode + " 67x45 " + (dpi ? "300" : "-") + " same\n";
      }
  // The same writer into a string, as the window takes it: the same bytes.
  std::vector<std::uint8_t> as_vector;
  std::string as_string;
  ASSERT_TRUE(exporting::write_png(rgba, w, h, {PngChannels::rgba, false, 1, PngRowFilter::none, {}}, as_vector));
  ASSERT_TRUE(exporting::write_png(rgba, w, h, {PngChannels::rgba, false, 1, PngRowFilter::none, {}}, as_string));
  EXPECT_EQ(as_string, std::string(as_vector.begin(), as_vector.end()));

  // Prints one line a file in the same form as the expected text. load() forces a full decode, and
  // joining the error stream puts a decoder's complaint into the failed comparison.
  const std::string seen = run_command(
      "/usr/bin/python3 -c \"import sys, os\nfrom PIL import Image\n"
      "for i in range(int(sys.argv[2])):\n"
      "  p = os.path.join(sys.argv[1], str(i)); im = Image.open(p + '.png'); im.load()\n"
      "  dpi = im.info.get('dpi'); same = im.tobytes() == open(p + '.raw', 'rb').read()\n"
      "  print(i, im.mode, '%dx%d' % im.size, round(dpi[0]) if dpi else '-', 'same' if same else 'differs')\" " +
      q(dir) + " " + std::to_string(n) + " 2>&1");
  EXPECT_EQ(seen, expected);

  // Turns a success into the word "written", so options accepted by mistake show up as a plain
  // text mismatch. Width and height stay those of the test picture.
  const auto refused = [&](std::span<const std::uint8_t> pixels, exporting::PngOptions options) {
    std::vector<std::uint8_t> out;
    auto r = exporting::write_png(pixels, w, h, options, out);
    return r ? std::string("written") : r.error().detail;
  };
  EXPECT_EQ(refused(std::span(rgb).first(rgb.size() - 1), {}), "pixel buffer size");
  EXPECT_EQ(refused(rgba, {}), "pixel buffer size");  // RGBA bytes given as RGB
  // Dropping the alpha goes with RGB output; asking for it together with RGBA is contradictory,
  // even though the buffer size fits.
  EXPECT_EQ(refused(rgba, {PngChannels::rgba, true, 1, PngRowFilter::none, {}}), "png: only RGB is written from RGBA");
  // zlib's levels end at 9, so 10 is the first value too high.
  EXPECT_EQ(refused(rgb, {PngChannels::rgb, false, 10, PngRowFilter::none, {}}), "png: compression level");
  std::vector<std::uint8_t> none;
  // An empty buffer matches a width of 0, so the size check has to catch this and not the buffer
  // check.
  EXPECT_EQ(exporting::write_png({}, 0, 1, {}, none).error().detail, "png: image size");
  // Wider than libpng's own default cap of a million pixels a side.
  std::vector<std::uint8_t> wide;
  ASSERT_TRUE(exporting::write_png(Bytes(1000001, 9), 1000001, 1, {PngChannels::grey, false, 1, PngRowFilter::none, {}}, wide));
  // The header reader has to accept this width too, not just the writer.
  EXPECT_EQ(exporting::read_png_header(wide)->width, 1000001u);
}

TEST(PhotoLayout, ExamplesOfThePlacement) {
  using exporting::Paper;
  // Landscape A4 is 841.8898 x 595.2756 points, with 28.3465 (10 mm) kept free on each side. The
  // height of 538.5826 is the tighter limit, so the width is 538.5826 * 4 / 3 = 718.1101, and half
  // of the remaining 123.7797 gives the left offset 61.8898.
  EXPECT_EQ(exporting::photo_page_layout(4000, 3000, 1, Paper::a4).drawing, "q 718.1101 0 0 538.5826 61.8898 28.3465 cm /Im0 Do Q");
  // Orientation 6 shows this photo upright as 3000 x 4000, so the page is portrait. The matrix
  // sends the image's x axis down the page and its y axis to the right; the origin is therefore
  // the top left corner, at 61.8898 + 718.1101 = 780.
  EXPECT_EQ(exporting::photo_page_layout(4000, 3000, 6, Paper::a4).drawing, "q 0 -718.1101 538.5826 0 28.3465 780 cm /Im0 Do Q");
  // A square photo gets a portrait page: the width limits it, and (841.8898 - 538.5826) / 2 =
  // 151.6536 centres it vertically.
  EXPECT_EQ(exporting::photo_page_layout(100, 100, 1, Paper::a4).drawing, "q 538.5826 0 0 538.5826 28.3465 151.6536 cm /Im0 Do Q");
  // On landscape letter the width is the tighter limit: 792 less both margins is 735.307, and
  // three quarters of that is 551.4802, below the 555.307 available.
  EXPECT_EQ(exporting::photo_page_layout(640, 480, 1, Paper::letter).drawing, "q 735.307 0 0 551.4802 28.3465 30.2599 cm /Im0 Do Q");
  // One pixel wider than high is enough to turn the page to landscape.
  EXPECT_EQ(exporting::photo_page_layout(101, 100, 1, Paper::a4).page_width, 841.8898);
}

}  // namespace
}  // namespace vl::test
