/*
 * Binds this build's PDFium library once per process, gives each test a fresh engine state over
 * it, and writes the PDF documents the tests open. Each text, link, rotation, image and font
 * document is built on first use behind a function-local static, so later calls return the same
 * path. The encrypted variant is derived from the plain text document by an external tool. The
 * engine state needs the bound library, so the library check has to come before the state is made.
 */
#include "tests/engine/engine_fixture.hpp"

namespace vl::test {

// The lambda runs on the first call only, so a failed search is remembered as null and not
// retried. The table is static as well, which keeps the returned pointer valid until the process
// exits.
const PdfiumApi* real_library() {
  static const PdfiumApi* api = []() -> const PdfiumApi* {
    auto found = find_pdfium({std::filesystem::path(VL_BINARY_DIR)});
    if (!found) return nullptr;
    static PdfiumApi bound = bind_pdfium_api(*found);
    bound.FPDF_InitLibrary();
    return &bound;
  }();
  return api;
}

void EngineTest::SetUp() {
  // The skip returns from SetUp, so make_state never dereferences a null library.
  if (!real_library()) GTEST_SKIP() << "libpdfium.so is not built";
  make_state();
}

// The clock returns its value before adding the step: with a step of 5 it reads 0, 5, 10. It
// captures this, so the state must not outlive the fixture. A second call replaces the state, and
// document ids from the old one must not be used with it.
void EngineTest::make_state(std::uint64_t budget) {
  state = std::make_unique<EngineState>(*real_library(), budget,
                                        [this] { return fake_now.fetch_add(fake_step.load()); });
}

// A failed open is recorded as a non-fatal failure and yields a default DocInfo, so callers go on
// running and should check what they rely on.
DocInfo EngineTest::open_ok(const std::filesystem::path& path,
                            const std::optional<std::string>& password) {
  auto info = serve_open(*state, path.string(), password);
  EXPECT_TRUE(info.has_value()) << path << ": " << (info ? "" : info.error().detail);
  return info ? *info : DocInfo{};
}

std::filesystem::path text_pdf() {
  static const auto path = [] {
    SimpleDoc d;
    d.info = "/Title (  Quarterly report \t) /Author (Ann Author)";
    d.add_page(text_line(72, 700, "The quick brown fox") +
               text_line(72, 680, "jumps over the lazy dog"));
    return write_file("text.pdf", d.bytes());
  }();
  return path;
}

std::filesystem::path five_pages_pdf() {
  static const auto path = [] {
    SimpleDoc d;
    PdfWriter& w = d.writer();
    // Page 0 must name its annotation array before the links exist, and the links need page ids
    // known only once the pages are added; reserving the id breaks that circle.
    const int annots = w.reserve();
    d.add_page(text_line(72, 700, "Links page"), "/Annots " + std::to_string(annots) + " 0 R");
    for (int i = 1; i < 5; ++i) d.add_page(text_line(72, 700, "Page " + std::to_string(i + 1)));
    auto page = [&](int i) { return std::to_string(d.page_id(i)) + " 0 R"; };
    const std::string link = "/Type /Annot /Subtype /Link /Border [0 0 0] ";
    // Among these are a non-link widget, a rectangle 0.4 units high, a page index of 7 in a
    // five-page file, and destinations with a null or no top coordinate.
    std::vector<std::string> items = {
        "/Type /Annot /Subtype /Widget /FT /Tx /T (field) /Rect [300 10 400 30]",
        link + "/Rect [72 700 200 720] /A << /S /URI /URI (https://example.com/x) >>",
        link + "/Rect [72 650 200 670] /Dest [" + page(2) + " /XYZ 0 700 0]",
        link + "/Rect [72 600 200 620] /A << /S /Launch /F (calc) >>",
        link + "/Rect [72 550 200 570] /A << /S /URI /URI (javascript:alert\\(1\\)) >>",
        link + "/Rect [72 500 200 500.4] /Dest [" + page(1) + " /Fit]",
        link + "/Rect [72 450 200 470] /Dest [7 /Fit]",
        link + "/Rect [72 400 200 420] /Dest [" + page(3) + " /FitH 500]",
        link + "/Rect [72 350 200 370] /Dest [" + page(4) + " /FitV 300]",
        link + "/Rect [72 300 200 320] /Dest [" + page(1) + " /XYZ 0 null 0]",
        link + "/Rect [72 250 200 270] /Dest [" + page(1) + " /Fit]",
    };
    std::string refs;
    for (const auto& item : items) refs += std::to_string(w.add("<< " + item + " >>")) + " 0 R ";
    w.set(annots, "[" + refs + "]");
    return write_file("five.pdf", d.bytes());
  }();
  return path;
}

std::filesystem::path rotated_pdf() {
  static const auto path = [] {
    SimpleDoc d;
    // The crop box is 300 by 500, shown as 500 by 300 after rotation. The blue box starts 20 units
    // inside its lower left corner and the red one ends 20 units inside its upper right.
    d.add_page("0 0 1 rg 120 220 100 50 re f\n1 0 0 rg 300 600 80 80 re f\n" +
                   text_line(150, 400, "Rotated text"),
               "/CropBox [100 200 400 700] /Rotate 90");
    return write_file("rotated.pdf", d.bytes());
  }();
  return path;
}

std::filesystem::path image_pdf() {
  static const auto path = [] {
    SimpleDoc d;
    // 2 x 2 pixels: red, green / blue, black.
    const std::string pixels("\xFF\x00\x00\x00\xFF\x00\x00\x00\xFF\x00\x00\x00", 12);
    // The pixel string is given its length, 2 x 2 x 3 = 12, because it holds zero bytes that would
    // otherwise end it early.
    const int image = d.writer().add_stream(
        "/Type /XObject /Subtype /Image /Width 2 /Height 2 /ColorSpace /DeviceRGB "
        "/BitsPerComponent 8",
        pixels);
    // The matrix scales the unit square an image fills to 200 by 200, covering (100, 100) to (300,
    // 300).
    d.add_page("q 200 0 0 200 100 100 cm /Im1 Do Q\n", "", "[0 0 612 792]",
               "/XObject << /Im1 " + std::to_string(image) + " 0 R >>");
    return write_file("image.pdf", d.bytes());
  }();
  return path;
}

std::filesystem::path beyond_bmp_pdf() {
  static const auto path = [] {
    SimpleDoc d;
    PdfWriter& w = d.writer();
    const std::string cmap =
        "/CIDInit /ProcSet findresource begin 12 dict begin begincmap\n"
        "/CMapName /VlTest def /CMapType 2 def\n"
        "1 begincodespacerange <00> <FF> endcodespacerange\n"
        "3 beginbfchar <41> <D835DC00> <42> <00E9> <43> <00C9> endbfchar\n"
        "endcmap CMapName currentdict /CMap defineresource pop end end\n";
    const int to_unicode = w.add_stream("", cmap);
    const int font = w.add(
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding "
        "/ToUnicode " + std::to_string(to_unicode) + " 0 R >>");
    // "A" is U+1D400, "B" is e-acute, "C" is E-acute on this font.
    d.extra_fonts = "/F2 " + std::to_string(font) + " 0 R";
    // "A" becomes a surrogate pair, so "AB" is two glyphs but three UTF-16 units. The "x", "7" and
    // spaces have no entry in the map.
    d.add_page("BT /F2 14 Tf 72 700 Td (x AB AC A7 AB) Tj ET\n");
    return write_file("beyond_bmp.pdf", d.bytes());
  }();
  return path;
}

// The file name records only whether extra is empty, and an existing file is reused, so one bits
// value should go with one non-empty extra.
std::filesystem::path encrypted_pdf(const std::string& bits, const std::string& extra) {
  const auto out = temp_dir() / ("enc-" + bits + (extra.empty() ? "" : "-restricted") + ".pdf");
  if (std::filesystem::exists(out)) return out;
  int status = 0;
  run_command("qpdf --allow-weak-crypto --encrypt user owner " + bits + " " + extra + " -- " +
                  shell_quote(text_pdf().string()) + " " + shell_quote(out.string()) + " 2>&1",
              &status);
  // qpdf exits with 3 when it wrote the file but had warnings.
  EXPECT_TRUE(status == 0 || WEXITSTATUS(status) == 3) << "qpdf failed for " << bits;
  return out;
}

}  // namespace vl::test
