// libpdfium.so through its C interface: loading and its error codes, page
// geometry, permissions, rendering, text, search, links, outline and page
// assembly, judged where possible by independent tools (qpdf, pdftotext).
#include "tests/pdfium/fixtures.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <sstream>
#include <thread>

using namespace pdft;

namespace {

// Builds small PDFs in memory, opens them through the library's C functions and compares what
// comes back with numbers worked out by hand or with what qpdf, pdftotext and mutool report on the
// same bytes. A typical test makes its bytes with a builder, opens them through `Opened`, loads a
// page and then a text page or a bitmap, and closes these in reverse order before the document
// goes. The suite's set-up starts the library before the first test, and the tests share that one
// running library, its caches included. Files handed to outside tools go through temporary paths
// chosen by name, so a reused name overwrites the earlier file. The last tests repeat the load,
// draw and read cycle on several threads.
class Pdfium : public ::testing::Test {
 protected:
  // GoogleTest calls this once, before the first test of the suite, so the tests load documents
  // without starting the library themselves.
  static void SetUpTestSuite() { FPDF_InitLibrary(); }
};

// `Td` moves relative to the start of the current line, so the baselines lie at y 70 and y 50,
// both from x 20. Other tests lean on these places and on the word Vellora, which they look for to
// show that content was decrypted or read.
const char* kTwoLines =
    "BT /F1 12 Tf 20 70 Td (Hello world from Vellora) Tj 0 -20 Td (Second line of text) Tj ET";

// Splits at white space, which includes line breaks and the form feed pdftotext puts after a page,
// so two texts compare equal when their words agree in order however they are laid out. "a\r\nb
// \f" gives a and b; an empty string gives no words.
std::vector<std::string> words(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> out;
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

// Encrypts `plain` with qpdf; `how` is qpdf's key length and restrictions.
std::string encrypted(const std::string& plain, const std::string& how, const std::string& name,
                      const std::string& user = "user") {
  // The plain and the encrypted file are both named after `name`. The result is returned as bytes,
  // so a later call may reuse the name and overwrite the files without disturbing what an earlier
  // call gave.
  std::string in = temp_path(name + ".in.pdf"), out = temp_path(name + ".pdf");
  write_file(in, plain);
  // The quotes keep an empty user password as an argument of its own. Bytes mode hands the
  // password to qpdf unchanged, so a Latin-1 byte such as 0xE9 is not read as text first, and the
  // weak-crypto switch lets qpdf write the 40-bit and RC4 variants. The owner password is the
  // fixed word "owner".
  int rc = run("qpdf --allow-weak-crypto --password-mode=bytes --encrypt '" + user + "' owner " + how + " -- " + in +
               " " + out);
  // An ASSERT macro returns without a value and so cannot stand in a function that returns a
  // string; a failure is recorded here and the function still goes on to read the file.
  EXPECT_EQ(rc, 0) << how;
  return read_file(out);
}

}  // namespace

// Looks every required name up by string in the loaded library, so a function dropped from the
// exports shows here by name and not later as a failed binding.
TEST_F(Pdfium, EveryNameTheEngineBindsIsExported) {
  // Loaded the way the engine loads it: from the directory of the program.
  void* lib = dlopen(VL_BINARY_DIR "/libpdfium.so", RTLD_NOW | RTLD_LOCAL);
  // The test must stop on a null handle: on Linux `dlsym` takes null as the default search scope,
  // and names could then be found in other libraries of the process.
  ASSERT_NE(lib, nullptr) << dlerror();
  // The included list is expanded with a macro that turns each entry into a string and a comma. A
  // name added to that list is therefore checked here without a change to this test.
  const char* names[] = {
#define VL_PDFIUM_FN(name) #name,
#include "core/engine/pdfium_names.inc"
#undef VL_PDFIUM_FN
      // Exported beyond what the engine binds today (page assembly and the
      // tools of the library's interface).
      "FPDF_LoadMemDocument", "FPDF_LoadMemDocument64", "FPDF_GetDocUserPermissions", "FPDF_GetPageWidthF",
      "FPDF_GetPageHeightF", "FPDFPage_GetRotation", "FPDFPage_SetRotation", "FPDF_DeviceToPage",
      "FPDF_ImportPagesByIndex", "FPDF_MovePages", "FPDFPage_Delete", "FPDF_SaveAsCopy", "FPDF_CreateNewDocument", "FPDF_RenderPage_Continue"};
  for (const char* name : names) EXPECT_NE(dlsym(lib, name), nullptr) << name;
  // MuPDF stays inside.
  EXPECT_EQ(dlsym(lib, "fz_new_context_imp"), nullptr);
  // A lookup through a handle also searches the libraries it depends on, so a null result rules
  // out a shared MuPDF being pulled in as well as its symbols being exported.
  EXPECT_EQ(dlsym(lib, "pdf_open_document"), nullptr);
  dlclose(lib);
}

// Each row opens one set of bytes with one password and checks two things together: the error
// code, and that a document exists exactly when that code is success. The rows cover refusals as
// well as files that must open in spite of something odd, such as half a file or a password nobody
// asked for.
TEST_F(Pdfium, LoadErrorsCarryTheirCodes) {
  std::string good = make_doc({{kTwoLines, ""}});
  std::string locked = encrypted(good, "256 --print=none", "locked");
  // Here é is the single byte 0xE9. The table later gives the same password with é as the two
  // UTF-8 bytes C3 A9, so the file opens only if the library also tries the single-byte form.
  std::string latin1_locked = encrypted(good, "128 --use-aes=y", "latin1", "caf\xe9");
  // A security handler other than the standard one.
  std::string foreign = good;
  // The entry goes just before the end of the trailer dictionary. The cross-reference table and
  // the objects stand ahead of that point, so their offsets and the startxref number stay right
  // and the unknown handler is the one thing changed.
  foreign.insert(foreign.rfind(">>\nstartxref"), "/Encrypt << /Filter /Acme.Secure /V 4 /R 4 /Length 128 >> /ID [<00> <00>] ");
  struct Case {
    const char* what;
    std::string bytes;
    const char* password;
    // When true, `Opened` is told to use a reader that fails, so the error must come from reading
    // and not from the contents, which are those of the good file.
    bool failing_reader;
    unsigned long error;
  } cases[] = {
      {"plain text", "this is not a PDF file at all\n", "", false, FPDF_ERR_FORMAT},
      {"reader fails", good, "", true, FPDF_ERR_FILE},
      {"missing password", locked, "", false, FPDF_ERR_PASSWORD},
      {"wrong password", locked, "nope", false, FPDF_ERR_PASSWORD},
      {"user password", locked, "user", false, FPDF_ERR_SUCCESS},
      {"owner password", locked, "owner", false, FPDF_ERR_SUCCESS},
      // Passwords arrive as UTF-8; older files hold them in single bytes.
      {"Latin-1 password given as UTF-8", latin1_locked, "caf\u00e9", false, FPDF_ERR_SUCCESS},
      {"good file", good, "", false, FPDF_ERR_SUCCESS},
      {"needless password", good, "anything", false, FPDF_ERR_SUCCESS},
      {"truncated file", good.substr(0, good.size() / 2), "", false, FPDF_ERR_SUCCESS},
      {"foreign security handler", foreign, "", false, FPDF_ERR_SECURITY},
  };
  for (const auto& c : cases) {
    Opened o(c.bytes, c.password, c.failing_reader);
    EXPECT_EQ(o.error, c.error) << c.what;
    // Checked apart from the code, so a refusal that still hands out a document fails, and so does
    // a success that hands out none.
    EXPECT_EQ(o.doc != nullptr, c.error == FPDF_ERR_SUCCESS) << c.what;
  }
  // Memory loading reports the same way.
  EXPECT_EQ(FPDF_LoadMemDocument(locked.data(), static_cast<int>(locked.size()), ""), nullptr);
  // Read straight after the failed load, because the next load replaces the last error.
  EXPECT_EQ(FPDF_GetLastError(), static_cast<unsigned long>(FPDF_ERR_PASSWORD));
  // A null password is accepted for a file that needs none. `good` stays in place until after the
  // close, as PDFium's interface asks of a buffer a document is loaded from.
  FPDF_DOCUMENT mem = FPDF_LoadMemDocument64(good.data(), good.size(), nullptr);
  ASSERT_NE(mem, nullptr);
  EXPECT_EQ(FPDF_GetPageCount(mem), 1);
  FPDF_CloseDocument(mem);
}

// The content mixes operators short of operands, unbalanced brackets, a name that no resource
// defines and a string that runs to the end. The calls have to return usable handles; what they
// draw or read is not compared.
TEST_F(Pdfium, DamagedContentNeverFails) {
  // A page whose content is nonsense and whose resources are missing still
  // loads, renders and yields (no) text.
  std::string doc = make_doc({{"q 1 0 0 1 BT ET Q ) ] >> /Nothing Do 0 0 m 100 100 l S (unclosed", ""}});
  Opened o(doc);
  ASSERT_NE(o.doc, nullptr);
  FPDF_PAGE page = FPDF_LoadPage(o.doc, 0);
  ASSERT_NE(page, nullptr);
  // The pixels are dropped on purpose: the point is that drawing returns.
  render(page, 20, 10, 0, 0, 20, 10, 0, FPDF_ANNOT);
  FPDF_TEXTPAGE text = FPDFText_LoadPage(page);
  ASSERT_NE(text, nullptr);
  FPDFText_ClosePage(text);
  // The document has one page, so index 1 is just past the end and -1 just before the start; each
  // must give null and not a neighbouring page.
  EXPECT_EQ(FPDF_LoadPage(o.doc, 1), nullptr);
  EXPECT_EQ(FPDF_LoadPage(o.doc, -1), nullptr);
  FPDF_ClosePage(page);
}

// The size is that of the crop box cut to the media box, with width and height swapped for a
// quarter turn. Crop [50 100 350 500] is 300 by 400 and shows as 400 by 300 under /Rotate 90. Crop
// [-50 700 300 900] on a 600 by 800 page is cut to [0 700 300 800], so 300 by 100.
TEST_F(Pdfium, PageSizeIsTheShownCropBox) {
  struct Case {
    std::string extra;
    float width, height;
    // Quarter turns clockwise, 0 to 3. A negative angle is brought into that range: -90 is the
    // same as 270 and reads as 3.
    int rotation;
  } cases[] = {
      {"", 200, 100, 0},
      {"/MediaBox [0 0 600 800]", 600, 800, 0},
      {"/MediaBox [0 0 600 800] /Rotate 90", 800, 600, 1},
      {"/MediaBox [0 0 600 800] /CropBox [50 100 350 500] /Rotate 90", 400, 300, 1},
      {"/MediaBox [0 0 600 800] /CropBox [50 100 350 500] /Rotate -90", 400, 300, 3},
      {"/MediaBox [0 0 600 800] /CropBox [-50 700 300 900] /Rotate 180", 300, 100, 2},
  };
  std::vector<PageSpec> pages;
  // Each case becomes a page of one document, so the case number is also the page index in the
  // loop below.
  for (const auto& c : cases) pages.push_back({"", c.extra});
  Opened o(make_doc(pages));
  ASSERT_NE(o.doc, nullptr);
  // Stops the test if pages are missing, since the loop uses each index without checking the page
  // handle.
  ASSERT_EQ(FPDF_GetPageCount(o.doc), static_cast<int>(std::size(cases)));
  for (int i = 0; i < static_cast<int>(std::size(cases)); ++i) {
    FS_SIZEF size{};
    // The size is asked for by index before the page is loaded, then again from the loaded page;
    // the two routes have to agree.
    ASSERT_TRUE(FPDF_GetPageSizeByIndexF(o.doc, i, &size)) << i;
    EXPECT_FLOAT_EQ(size.width, cases[i].width) << i;
    EXPECT_FLOAT_EQ(size.height, cases[i].height) << i;
    FPDF_PAGE page = FPDF_LoadPage(o.doc, i);
    EXPECT_FLOAT_EQ(FPDF_GetPageWidthF(page), cases[i].width) << i;
    EXPECT_FLOAT_EQ(FPDF_GetPageHeightF(page), cases[i].height) << i;
    EXPECT_EQ(FPDFPage_GetRotation(page), cases[i].rotation) << i;
    FPDF_ClosePage(page);
  }
  FS_SIZEF size{};
  // The first index past the end must be refused, not answered with the last page's size.
  EXPECT_FALSE(FPDF_GetPageSizeByIndexF(o.doc, static_cast<int>(std::size(cases)), &size));
}

// With this page, device x follows page y and device y follows page x. In an 800 by 600 box one
// point is two pixels, so for rotate 0 the device point is ((y - 100) * 2, (x - 50) * 2): (50,
// 500) gives (800, 0) and (350, 500) gives (800, 600).
TEST_F(Pdfium, PageToDeviceFollowsRotationAndCropBox) {
  // Crop box 50..350 x 100..500, /Rotate 90: shown 400 wide, 300 high.
  Opened o(make_doc({{"", "/MediaBox [0 0 600 800] /CropBox [50 100 350 500] /Rotate 90"}}));
  FPDF_PAGE page = FPDF_LoadPage(o.doc, 0);
  ASSERT_NE(page, nullptr);
  struct Case {
    int rotate;
    double x, y;
    int dx, dy;
  } cases[] = {
      // With /Rotate 90 the crop box's bottom-left corner is shown top-left.
      {0, 50, 100, 0, 0},
      {0, 350, 500, 800, 600},
      {0, 50, 500, 800, 0},
      {1, 50, 100, 600, 0},  // a further quarter turn takes it top-right
      {2, 50, 100, 800, 600},
      {3, 50, 100, 0, 800},
  };
  for (const auto& c : cases) {
    bool turned = c.rotate & 1;
    // An odd extra turn makes the shown page upright, 300 by 400, so the box is swapped to 600 by
    // 800 and the scale stays two pixels a point.
    int sx = turned ? 600 : 800, sy = turned ? 800 : 600;
    int dx = -1, dy = -1;
    ASSERT_TRUE(FPDF_PageToDevice(page, 0, 0, sx, sy, c.rotate, c.x, c.y, &dx, &dy));
    EXPECT_EQ(dx, c.dx) << c.rotate << " " << c.x << "," << c.y;
    EXPECT_EQ(dy, c.dy) << c.rotate << " " << c.x << "," << c.y;
    double px = 0, py = 0;
    // The way back must reach the point it started from. The chosen corners fall on whole pixels,
    // so rounding loses nothing and the narrow tolerance holds.
    ASSERT_TRUE(FPDF_DeviceToPage(page, 0, 0, sx, sy, c.rotate, dx, dy, &px, &py));
    EXPECT_NEAR(px, c.x, 1e-3);
    EXPECT_NEAR(py, c.y, 1e-3);
  }
  int dx, dy;
  // The start of the box is added after scaling: the corner that maps to (0, 0) lands on (10, 20).
  ASSERT_TRUE(FPDF_PageToDevice(page, 10, 20, 800, 600, 0, 50, 100, &dx, &dy));
  EXPECT_EQ(dx, 10);
  EXPECT_EQ(dy, 20);
  // One pixel a point: halves round away from zero, either side of the box.
  const struct {
    // Page x stays at 50 and page y varies, because on this turned page it is y that decides
    // device x: the exact value is y - 100. So 98.5 gives -1.5, which becomes -2; adding a half
    // and rounding down would give -1.
    double y;
    int dx;
  } halves[] = {{100.5, 1}, {99.5, -1}, {98.5, -2}, {101.5, 2}, {100.4999, 0}, {99.5001, 0}, {-1e6, -1000100}};
  for (const auto& h : halves) {
    ASSERT_TRUE(FPDF_PageToDevice(page, 0, 0, 400, 300, 0, 50, h.y, &dx, &dy)) << h.y;
    EXPECT_EQ(dx, h.dx) << h.y;
  }
  FPDF_ClosePage(page);
}

// Each encryption revision is opened three ways: with the user password, with the owner password,
// and with an empty user password. The user's permission word from the first opening is the
// reference that the others are compared with.
TEST_F(Pdfium, PermissionsOfUserAndOwner) {
  std::string plain = make_doc({{kTwoLines, ""}});
  {
    Opened o(plain);
    // Without encryption there is no handler revision, shown as -1, and every permission bit is
    // set for both kinds of permission.
    EXPECT_EQ(FPDF_GetSecurityHandlerRevision(o.doc), -1);
    EXPECT_EQ(FPDF_GetDocPermissions(o.doc), 0xFFFFFFFFul);
    EXPECT_EQ(FPDF_GetDocUserPermissions(o.doc), 0xFFFFFFFFul);
  }
  struct Case {
    // qpdf's key length and switches decide the revision: 40 bits gives 2, 128 bits with RC4 gives
    // 3, 128 bits with AES gives 4, and 256 bits gives 6.
    const char* how;
    int revision;
  } cases[] = {
      {"40 --print=n --modify=n", 2},
      {"128 --use-aes=n --print=none", 3},
      {"128 --use-aes=y --print=none --assemble=n", 4},
      {"256 --print=none --extract=n", 6},
  };
  for (const auto& c : cases) {
    std::string locked = encrypted(plain, c.how, "perm" + std::to_string(c.revision));
    Opened user(locked, "user");
    Opened owner(locked, "owner");
    ASSERT_NE(user.doc, nullptr) << c.how;
    ASSERT_NE(owner.doc, nullptr) << c.how;
    EXPECT_EQ(FPDF_GetSecurityHandlerRevision(user.doc), c.revision) << c.how;
    unsigned long p = FPDF_GetDocPermissions(user.doc);
    // Value 4 is the print bit of the permission word; each case takes printing away, so it must
    // be clear.
    EXPECT_EQ(p & 4, 0u) << c.how;  // printing refused
    EXPECT_EQ(FPDF_GetDocPermissions(owner.doc), 0xFFFFFFFFul) << c.how;
    // The rights in force and the rights the file grants a user are two answers. Opened as owner,
    // the first is full while the second still gives the restricted word.
    EXPECT_EQ(FPDF_GetDocUserPermissions(owner.doc), p) << c.how;
    EXPECT_EQ(FPDF_GetDocUserPermissions(user.doc), p) << c.how;
    // Without a user password the file opens at once with the user's rights.
    std::string open_locked = encrypted(plain, c.how, "open" + std::to_string(c.revision), "");
    // The empty password is itself the user password here, so this opening yields the user's
    // restrictions and not full rights.
    Opened no_password(open_locked, "");
    ASSERT_NE(no_password.doc, nullptr) << c.how;
    EXPECT_EQ(FPDF_GetDocPermissions(no_password.doc), p) << c.how;
    Opened with_owner(open_locked, "owner");
    EXPECT_EQ(FPDF_GetDocPermissions(with_owner.doc), 0xFFFFFFFFul) << c.how;
    // The content decrypts either way.
    FPDF_PAGE page = FPDF_LoadPage(user.doc, 0);
    FPDF_TEXTPAGE text = FPDFText_LoadPage(page);
    // A known word is looked for because a page with a wrong key could still load and give text,
    // just not this text.
    EXPECT_NE(page_text(text).find("Vellora"), std::string::npos) << c.how;
    FPDFText_ClosePage(text);
    FPDF_ClosePage(page);
  }
}

// Builds a document with an information dictionary and three top-level signature fields, then
// reads metadata, version, signature count and form type. A second, plain document shows the
// answers when there is no form.
TEST_F(Pdfium, DocumentFacts) {
  PdfBuilder b;
  // The title escapes its brackets, which must come back as plain ones. The author is UTF-16
  // big-endian behind the mark FEFF: 0041 006E 006E 00E9 reads Anné.
  int info = b.add("<< /Title (Annual \\(draft\\)) /Author <FEFF0041006E006E00E9> >>");
  int sigv = b.add("<< /Type /Sig /Filter /Adobe.PPKLite /Contents <00> /ByteRange [0 1 2 3] >>");
  int sig1 = b.add("<< /FT /Sig /T (Signed) /V " + std::to_string(sigv) + " 0 R >>");
  // This field has no /V, so nothing was signed and it must not be counted.
  int sig2 = b.add("<< /FT /Sig /T (Empty) >>");
  // The child states no field type of its own and takes /Sig from its parent, while the value sits
  // on the child. Counting it needs both the walk into /Kids and the inherited type; with the
  // field Signed this makes two.
  int parent = b.add("<< /FT /Sig /T (Group) /Kids [<< /T (child) /V " + std::to_string(sigv) + " 0 R >>] >>");
  int content = b.add_stream("", "");
  // Pages and their tree name each other, so a number is taken for the tree first and its text is
  // filled in with `set` once the page has one.
  int pages = b.add("");
  int page = b.add("<< /Type /Page /Parent " + std::to_string(pages) + " 0 R /MediaBox [0 0 10 10] /Contents " +
                   std::to_string(content) + " 0 R >>");
  b.set(pages, "<< /Type /Pages /Kids [" + std::to_string(page) + " 0 R] /Count 1 >>");
  int root = b.add("<< /Type /Catalog /Pages " + std::to_string(pages) + " 0 R /AcroForm << /Fields [" +
                   std::to_string(sig1) + " 0 R " + std::to_string(sig2) + " 0 R " +
                   std::to_string(parent) + " 0 R] >> >>");
  Opened o(b.finish(root, "/Info " + std::to_string(info) + " 0 R"));
  ASSERT_NE(o.doc, nullptr);
  auto meta = [&](const char* tag) {
    // The first call has no buffer and returns the size needed in bytes, the two-byte terminator
    // included; hence n / 2 code units, and the terminator taken off the end below.
    unsigned long n = FPDF_GetMetaText(o.doc, tag, nullptr, 0);
    std::u16string s(n / 2, u'\0');
    FPDF_GetMetaText(o.doc, tag, s.data(), n);
    if (!s.empty()) s.pop_back();
    return s;
  };
  EXPECT_EQ(meta("Title"), u"Annual (draft)");
  EXPECT_EQ(meta("Author"), u"Ann\u00e9");
  EXPECT_EQ(meta("Subject"), u"");
  // A missing entry still reports 2 bytes, the terminator alone, so callers can treat it as an
  // empty string.
  EXPECT_EQ(FPDF_GetMetaText(o.doc, "Subject", nullptr, 0), 2u);
  int version = 0;
  ASSERT_TRUE(FPDF_GetFileVersion(o.doc, &version));
  // The version is given as major times ten plus minor, so 1.7 is 17.
  EXPECT_EQ(version, 17);
  EXPECT_EQ(FPDF_GetSignatureCount(o.doc), 2);
  EXPECT_EQ(FPDF_GetFormType(o.doc), FORMTYPE_ACRO_FORM);
  Opened plain(make_doc({{"", ""}}));
  EXPECT_EQ(FPDF_GetFormType(plain.doc), FORMTYPE_NONE);
  EXPECT_EQ(FPDF_GetSignatureCount(plain.doc), 0);
}

// The bitmap has one pixel a point, with row 0 at the top, so a page point at height y falls in
// row 100 - y. Pixel (10, 10) is at about y 90 inside the red corner, and (100, 50) is the middle
// of the black box.
TEST_F(Pdfium, RendersPixelsWhereTheyBelong) {
  // Page 200 x 100: a black box x 50..150, y 25..75 and a red one 0..20 at
  // the top-left corner (y 80..100).
  Opened o(make_doc({{"0 0 0 rg 50 25 100 50 re f 1 0 0 rg 0 80 20 20 re f", ""}}));
  FPDF_PAGE page = FPDF_LoadPage(o.doc, 0);
  ASSERT_NE(page, nullptr);
  auto px = [](const std::vector<uint8_t>& p, int w, int x, int y) {
    // Rows are packed with no padding in what `render` returns, so a pixel starts at (y * w + x) *
    // 4.
    const uint8_t* q = &p[(static_cast<size_t>(y) * w + x) * 4];
    return std::vector<int>{q[0], q[1], q[2], q[3]};
  };
  auto bgra = render(page, 200, 100, 0, 0, 200, 100, 0, FPDF_ANNOT);
  EXPECT_EQ(px(bgra, 200, 100, 50), (std::vector<int>{0, 0, 0, 255}));
  EXPECT_EQ(px(bgra, 200, 40, 50), (std::vector<int>{255, 255, 255, 255}));
  EXPECT_EQ(px(bgra, 200, 160, 50), (std::vector<int>{255, 255, 255, 255}));
  EXPECT_EQ(px(bgra, 200, 10, 10), (std::vector<int>{0, 0, 255, 255}));  // B, G, R, A
  auto rgba = render(page, 200, 100, 0, 0, 200, 100, 0, FPDF_ANNOT | FPDF_REVERSE_BYTE_ORDER);
  EXPECT_EQ(px(rgba, 200, 10, 10), (std::vector<int>{255, 0, 0, 255}));  // R, G, B, A
  // A quarter turn clockwise puts the red corner top-right.
  auto turned = render(page, 100, 200, 0, 0, 100, 200, 1, FPDF_REVERSE_BYTE_ORDER);
  // In the turned 100 by 200 picture the red square covers x 80 to 100 and y 0 to 20, so (90, 10)
  // lies inside it and the old corner at (10, 10) is white.
  EXPECT_EQ(px(turned, 100, 90, 10), (std::vector<int>{255, 0, 0, 255}));
  EXPECT_EQ(px(turned, 100, 10, 10), (std::vector<int>{255, 255, 255, 255}));
  // A caller's buffer with padded rows keeps its padding untouched.
  const int stride = 200 * 4 + 12;
  // A row is 812 bytes: 800 of pixels and 12 of padding. The fill value 0xAB is neither black nor
  // white, so a write into the padding would show.
  std::vector<uint8_t> padded(static_cast<size_t>(stride) * 100, 0xAB);
  FPDF_BITMAP bmp = FPDFBitmap_CreateEx(200, 100, FPDFBitmap_BGRA, padded.data(), stride);
  ASSERT_EQ(FPDFBitmap_GetStride(bmp), stride);
  // The page is painted over what the bitmap holds, so the caller's buffer has to be made white
  // first.
  FPDFBitmap_FillRect(bmp, 0, 0, 200, 100, 0xFFFFFFFF);
  FPDF_RenderPageBitmap(bmp, page, 0, 0, 200, 100, 0, FPDF_REVERSE_BYTE_ORDER);
  // The pixels belong to `padded`, not to the bitmap handle, so they can still be read after the
  // handle is gone.
  FPDFBitmap_Destroy(bmp);
  EXPECT_EQ(padded[50 * stride + 100 * 4], 0);
  // Bytes are in R, G, B, A order here, so the red square has 255 in its first byte and 0 in its
  // second.
  EXPECT_EQ(padded[10 * stride + 10 * 4], 255);
  EXPECT_EQ(padded[10 * stride + 10 * 4 + 1], 0);
  for (int row = 0; row < 100; ++row)
    EXPECT_EQ(padded[row * stride + 200 * 4 + 5], 0xAB) << row;
  FPDF_ClosePage(page);
}

// A fill of any part of a bitmap of any format writes that colour in that
// rectangle and nothing else, padding included: each cell against a fill
// made pixel by pixel.
TEST_F(Pdfium, FillRectWritesItsRectangleOnly) {
  // Rectangles are given in the bitmap's own pixels and may reach past its edges; `bpp` is bytes,
  // not bits, per pixel.
  struct Case {
    int format, bpp;
    FPDF_DWORD color;
    int left, top, width, height;
  } cases[] = {
      {FPDFBitmap_BGRA, 4, 0xFFFFFFFF, 0, 0, 13, 7},     // the whole bitmap, white
      {FPDFBitmap_BGRA, 4, 0x80123456, 3, 2, 5, 4},      // inside, four bytes differ
      {FPDFBitmap_BGRx, 4, 0x00FFFFFF, -4, -3, 9, 6},    // clipped top-left; alpha forced
      {FPDFBitmap_BGR, 3, 0xFF102030, 10, 5, 100, 100},  // clipped bottom-right
      {FPDFBitmap_BGR, 3, 0xFF000000, 1, 1, 11, 1},      // one row, black
      {FPDFBitmap_Gray, 1, 0xFF405060, 2, 0, 1, 7},      // one column
  };
  const int width = 13, height = 7;
  for (const Case& k : cases) {
    // Five spare bytes a row give strides such as 57, 44 and 18, so code that assumed tightly
    // packed or four-byte aligned rows would write to the wrong place.
    const int stride = width * k.bpp + 5;
    std::vector<uint8_t> got(static_cast<size_t>(stride) * height, 0xAB);
    // Both buffers begin identical, so the final comparison also covers the bytes that neither
    // side was meant to touch.
    std::vector<uint8_t> want = got;
    // The colour is 0xAARRGGBB and is stored blue first: 0x80123456 becomes 56 34 12 80.
    uint8_t px[4] = {static_cast<uint8_t>(k.color), static_cast<uint8_t>(k.color >> 8),
                     static_cast<uint8_t>(k.color >> 16), static_cast<uint8_t>(k.color >> 24)};
    if (k.format == FPDFBitmap_BGRx) px[3] = 0xFF;
    // The weights add up to 256, so white stays 255. For 0xFF405060 the sum is 64 * 77 + 80 * 151
    // + 96 * 28 = 19696, and shifting right by 8 leaves 76.
    if (k.format == FPDFBitmap_Gray) px[0] = static_cast<uint8_t>((px[2] * 77 + px[1] * 151 + px[0] * 28) >> 8);
    // The expected rectangle is clipped by its loop limits. Left -4 with width 9 leaves columns 0
    // to 4, and top -3 with height 6 leaves rows 0 to 2; an over-large rectangle at (10, 5) leaves
    // columns 10 to 12 and rows 5 to 6.
    for (int y = std::max(k.top, 0); y < std::min(k.top + k.height, height); ++y)
      for (int x = std::max(k.left, 0); x < std::min(k.left + k.width, width); ++x)
        std::copy_n(px, k.bpp, &want[static_cast<size_t>(y) * stride + x * k.bpp]);
    FPDF_BITMAP bmp = FPDFBitmap_CreateEx(width, height, k.format, got.data(), stride);
    ASSERT_NE(bmp, nullptr);
    EXPECT_TRUE(FPDFBitmap_FillRect(bmp, k.left, k.top, k.width, k.height, k.color));
    FPDFBitmap_Destroy(bmp);
    // The whole buffers are compared, padding included, so a single byte outside the rectangle
    // fails the case.
    EXPECT_EQ(got, want) << "format " << k.format << " color " << std::hex << k.color;
  }
}

// Draws a page whole and then in pieces, at each of the four rotations, and compares each piece
// with the same area of the whole. Viewers that draw by tiles depend on this: a difference would
// show as a seam between neighbouring tiles.
TEST_F(Pdfium, TileEqualsTheCropOfTheWholePage) {
  std::string content = std::string(kTwoLines) +
                        " 0.2 0.5 0.8 rg 100 50 m 130 90 l 170 20 l h f 3 w 0 0 1 RG 10 10 m 190 95 "
                        "c S q 1 0 0 1 0 0 cm 0.5 g 60 5 33.3 21.7 re f Q";
  Opened o(make_doc({{content, "/Rotate 90"}}));
  FPDF_PAGE page = FPDF_LoadPage(o.doc, 0);
  ASSERT_NE(page, nullptr);
  for (int rotate = 0; rotate < 4; ++rotate) {
    // The page is 200 by 100 with /Rotate 90, so it is shown upright; the odd sizes 367 and 733
    // make the scale uneven and put edges between pixels.
    int w = (rotate & 1) ? 733 : 367, h = (rotate & 1) ? 367 : 733;
    auto whole = render(page, w, h, 0, 0, w, h, rotate, FPDF_ANNOT | FPDF_REVERSE_BYTE_ORDER);
    struct Tile {
      // One tile at the origin, one inside, and one that ends exactly at the bottom-right corner
      // whatever the rotation.
      int x, y, w, h;
    } tiles[] = {{0, 0, 64, 64}, {101, 37, 150, 99}, {w - 77, h - 55, 77, 55}};
    for (const auto& t : tiles) {
      // The bitmap has the tile's size while the page keeps its full size w by h, moved left and
      // up by the tile's position. The scale is thus the same as for the whole page and the window
      // is what changes.
      auto tile = render(page, t.w, t.h, -t.x, -t.y, w, h, rotate, FPDF_ANNOT | FPDF_REVERSE_BYTE_ORDER);
      // Edges that cross the tile's border are clipped there by the
      // rasteriser, which may move their antialiasing by a step; everything
      // else is identical.
      int differing = 0, worst = 0;
      for (int r = 0; r < t.h; ++r)
        for (int x = 0; x < t.w * 4; ++x) {
          int a = tile[static_cast<size_t>(r) * t.w * 4 + x];
          // Row r of the tile is row t.y + r of the whole, whose rows are w pixels long; x counts
          // bytes here, so it is added after the pixel offset is multiplied by four.
          int b = whole[(static_cast<size_t>(t.y + r) * w + t.x) * 4 + x];
          if (a != b) ++differing;
          worst = std::max(worst, std::abs(a - b));
        }
      EXPECT_LE(worst, 24) << "rotate " << rotate << " tile " << t.x << "," << t.y;
      // Counts colour bytes, not pixels, and allows 2 percent of them: for the 64 by 64 tile that
      // is 16384 / 50 = 327. The limit on the worst step above keeps these few from being large.
      EXPECT_LE(differing, t.w * t.h * 4 / 50) << "rotate " << rotate << " tile " << t.x << "," << t.y;
    }
  }
  // Text and axis-aligned shapes come out exactly alike.
  Opened plain(make_doc({{std::string(kTwoLines) + " 0.5 g 60 5 33.3 21.7 re f", ""}}));
  FPDF_PAGE p2 = FPDF_LoadPage(plain.doc, 0);
  auto whole = render(p2, 400, 200, 0, 0, 400, 200, 0, 0);
  // The window is 120 by 50 pixels at (37, 90) of a picture drawn at exactly two pixels a point,
  // and here each row must match byte for byte.
  auto tile = render(p2, 120, 50, -37, -90, 400, 200, 0, 0);
  for (int r = 0; r < 50; ++r)
    EXPECT_TRUE(std::equal(tile.begin() + r * 120 * 4, tile.begin() + (r + 1) * 120 * 4,
                           whole.begin() + ((90 + r) * 400 + 37) * 4))
        << "row " << r;
  FPDF_ClosePage(p2);
  FPDF_ClosePage(page);
}

// Both the page render and the form layer could paint a field. Half-transparent black over white
// gives about 128 when painted once and about 64 when painted twice, so one grey value tells how
// often it was painted.
TEST_F(Pdfium, WidgetsAreDrawnOnce) {
  // A form field whose appearance is half-transparent black: drawn once it
  // gives mid grey, drawn twice a darker grey.
  PdfBuilder b;
  // /ca is the opacity for fills, and the appearance below paints with a fill.
  int gs = b.add("<< /Type /ExtGState /ca 0.5 >>");
  int ap = b.add_stream("/Type /XObject /Subtype /Form /BBox [0 0 100 50] /Resources << /ExtGState << /G " +
                            std::to_string(gs) + " 0 R >> >>",
                        "/G gs 0 g 0 0 100 50 re f");
  int pages = b.add("");
  int widget = b.add("");
  int content = b.add_stream("", "");
  int page = b.add("<< /Type /Page /Parent " + std::to_string(pages) + " 0 R /MediaBox [0 0 200 100] /Contents " +
                   std::to_string(content) + " 0 R /Annots [" + std::to_string(widget) + " 0 R] >>");
  // The rectangle is 100 by 50, the same as the appearance's box, so the appearance is placed
  // without scaling. Flag 4 marks the field as printable.
  b.set(widget, "<< /Type /Annot /Subtype /Widget /FT /Tx /T (name) /F 4 /Rect [50 25 150 75] /P " +
                    std::to_string(page) + " 0 R /AP << /N " + std::to_string(ap) + " 0 R >> >>");
  b.set(pages, "<< /Type /Pages /Kids [" + std::to_string(page) + " 0 R] /Count 1 >>");
  int root = b.add("<< /Type /Catalog /Pages " + std::to_string(pages) + " 0 R /AcroForm << /Fields [" +
                   std::to_string(widget) + " 0 R] >> >>");
  Opened o(b.finish(root));
  ASSERT_NE(o.doc, nullptr);
  FPDF_FORMFILLINFO info{};
  info.version = 2;
  FPDF_FORMHANDLE form = FPDFDOC_InitFormFillEnvironment(o.doc, &info);
  ASSERT_NE(form, nullptr);
  FPDF_PAGE page_h = FPDF_LoadPage(o.doc, 0);
  // Reads the first colour byte at (100, 50), the centre of the field; in a grey the three colours
  // are equal, so one is enough.
  auto grey = [](const std::vector<uint8_t>& p) { return static_cast<int>(p[(50 * 200 + 100) * 4]); };
  int with_form = grey(render(page_h, 200, 100, 0, 0, 200, 100, 0, FPDF_ANNOT, form));
  EXPECT_NEAR(with_form, 128, 3);
  int without_annots = grey(render(page_h, 200, 100, 0, 0, 200, 100, 0, 0, form));
  EXPECT_NEAR(without_annots, 128, 3);  // fields are the form layer's, not annotations
  // The page is closed before the form environment ends and is loaded anew afterwards, so the last
  // render has no form environment attached to it.
  FPDF_ClosePage(page_h);
  FPDFDOC_ExitFormFillEnvironment(form);
  // Without a form-fill environment the page render draws the field itself.
  page_h = FPDF_LoadPage(o.doc, 0);
  EXPECT_NEAR(grey(render(page_h, 200, 100, 0, 0, 200, 100, 0, FPDF_ANNOT)), 128, 3);
  FPDF_ClosePage(page_h);
}

// Three squares at known places are drawn for the screen, for print and without annotations, and
// one dark or white sample from each gives the whole result: 0 where drawn, 255 where left out.
TEST_F(Pdfium, PrintUsageOfAnnotationsAndOptionalContent) {
  // Left: an annotation for the screen only; middle: one for print only;
  // right: content in a layer that is shown but not printed.
  PdfBuilder b;
  int ap = b.add_stream("/Type /XObject /Subtype /Form /BBox [0 0 40 40]", "0 g 0 0 40 40 re f");
  // The layer's usage says on for viewing and off for printing. The /AS entries in the catalog are
  // what make a reader apply that usage for each event.
  int ocg = b.add("<< /Type /OCG /Name (Screen) /Usage << /Print << /PrintState /OFF >> /View << /ViewState /ON >> >> >>");
  int pages = b.add("");
  int content = b.add_stream("", "/OC /L BDC 0 g 150 30 40 40 re f EMC");
  // Left open on purpose: each use adds its own rectangle and flags and closes the dictionary.
  // Flags 0 lack the print bit, so that square stays on the screen; 36 is 4 for print plus 32 for
  // not viewed.
  std::string annot = "<< /Type /Annot /Subtype /Square /AP << /N " + std::to_string(ap) + " 0 R >> ";
  int page = b.add("<< /Type /Page /Parent " + std::to_string(pages) + " 0 R /MediaBox [0 0 200 100] /Contents " +
                   std::to_string(content) + " 0 R /Resources << /Properties << /L " + std::to_string(ocg) +
                   " 0 R >> >> /Annots [" + annot + "/Rect [10 30 50 70] /F 0 >> " + annot +
                   "/Rect [80 30 120 70] /F 36 >>] >>");
  b.set(pages, "<< /Type /Pages /Kids [" + std::to_string(page) + " 0 R] /Count 1 >>");
  int root = b.add("<< /Type /Catalog /Pages " + std::to_string(pages) + " 0 R /OCProperties << /OCGs [" +
                   std::to_string(ocg) + " 0 R] /D << /ON [" + std::to_string(ocg) + " 0 R] /AS [<< /Event /Print /Category [/Print] /OCGs [" +
                   std::to_string(ocg) + " 0 R] >> << /Event /View /Category [/View] /OCGs [" + std::to_string(ocg) +
                   " 0 R] >>] >> >> >>");
  Opened o(b.finish(root));
  FPDF_PAGE p = FPDF_LoadPage(o.doc, 0);
  // Row 50 crosses all three squares, which span y 30 to 70. Columns 30, 100 and 170 are the
  // middles of 10 to 50, 80 to 120 and 150 to 190.
  auto shade = [](const std::vector<uint8_t>& px, int x) { return static_cast<int>(px[(50 * 200 + x) * 4]); };
  auto screen = render(p, 200, 100, 0, 0, 200, 100, 0, FPDF_ANNOT);
  auto print = render(p, 200, 100, 0, 0, 200, 100, 0, FPDF_ANNOT | FPDF_PRINTING);
  // Without the annotation flag both squares go, but the layer is page content and stays.
  auto bare = render(p, 200, 100, 0, 0, 200, 100, 0, 0);
  EXPECT_EQ((std::vector<int>{shade(screen, 30), shade(screen, 100), shade(screen, 170)}),
            (std::vector<int>{0, 255, 0}));
  EXPECT_EQ((std::vector<int>{shade(print, 30), shade(print, 100), shade(print, 170)}),
            (std::vector<int>{255, 0, 255}));
  EXPECT_EQ((std::vector<int>{shade(bare, 30), shade(bare, 100), shade(bare, 170)}),
            (std::vector<int>{255, 255, 0}));
  FPDF_ClosePage(p);
}

// Compares the extracted words with pdftotext, then checks each character for two linked facts:
// whether the library made it up, and whether it has a box. The text lies on baselines 80, 66 and
// 52; in the third line the -600 moves the pen right by 600 / 1000 * 10 = 6 points, wide enough to
// count as a space.
TEST_F(Pdfium, TextAgreesWithPdftotext) {
  std::string doc = make_doc(
      {{"BT /F1 10 Tf 10 80 Td (The quick brown fox) Tj 0 -14 Td (jumps over) Tj 60 0 Td (the lazy dog.) Tj "
        "-60 -14 Td [(Kerned)-600(gap)] TJ ET",
        ""}});
  std::string path = temp_path("text.pdf");
  write_file(path, doc);
  std::string oracle = run_output("pdftotext -layout " + path + " -");
  Opened o(doc);
  FPDF_PAGE page = FPDF_LoadPage(o.doc, 0);
  FPDF_TEXTPAGE text = FPDFText_LoadPage(page);
  ASSERT_NE(text, nullptr);
  std::string ours = page_text(text);
  EXPECT_EQ(words(ours), words(oracle)) << ours;
  // Line breaks and the word gap of the TJ array are generated; the spaces of
  // the content are not, and only page characters have boxes.
  EXPECT_NE(ours.find("fox\r\njumps"), std::string::npos) << ours;
  EXPECT_NE(ours.find("Kerned gap"), std::string::npos) << ours;
  int n = FPDFText_CountChars(text);
  for (int i = 0; i < n; ++i) {
    unsigned int c = FPDFText_GetUnicode(text, i);
    FS_RECTF r;
    bool generated = FPDFText_IsGenerated(text, i) == 1;
    unsigned int before = i > 0 ? FPDFText_GetUnicode(text, i - 1) : 0;
    if (c == '\r' || c == '\n') {
      EXPECT_TRUE(generated) << i;
    }
    // In this text a d followed by a blank occurs just in "Kerned gap", where the blank comes from
    // the shift and not from a character in the content.
    if (before == 'd' && c == ' ') {
      EXPECT_TRUE(generated) << i;
    }
    // An e followed by a blank occurs in "The" and "the", whose blanks are written in the strings,
    // so they are real characters.
    if (before == 'e' && c == ' ') {
      EXPECT_FALSE(generated) << i;
    }
    // A generated character stands for no glyph on the page, so asking for its box must fail; a
    // real one must have a box.
    EXPECT_EQ(FPDFText_GetLooseCharBox(text, i, &r) != 0, !generated) << i;
  }
  // The index one past the last character is answered with -1, which is different from 0 for a
  // real character.
  EXPECT_EQ(FPDFText_IsGenerated(text, n), -1);
  // The first character sits at x 10 on the baseline y 80, in page space.
  FS_RECTF r;
  ASSERT_TRUE(FPDFText_GetLooseCharBox(text, 0, &r));
  EXPECT_NEAR(r.left, 10, 0.5);
  // The loose box spans the font's line height and not just the ink, so it reaches below the
  // baseline at 80 and, for this 10 point font, above 86.
  EXPECT_LT(r.bottom, 80);
  EXPECT_GT(r.top, 86);
  FPDFText_ClosePage(text);
  FPDF_ClosePage(page);

  // Boxes stay in page space whatever the page's /Rotate.
  Opened turned(make_doc({{kTwoLines, "/Rotate 270 /CropBox [5 5 190 95]"}}));
  FPDF_PAGE tp = FPDF_LoadPage(turned.doc, 0);
  FPDF_TEXTPAGE tt = FPDFText_LoadPage(tp);
  // The first character is written at x 20 on baseline 70. Neither the turn nor the crop box's
  // corner at (5, 5) may be taken off these numbers.
  ASSERT_TRUE(FPDFText_GetLooseCharBox(tt, 0, &r));
  EXPECT_NEAR(r.left, 20, 0.5);
  EXPECT_LT(r.bottom, 70);
  EXPECT_GT(r.top, 76);
  FPDFText_ClosePage(tt);
  FPDF_ClosePage(tp);
}

// Characters whose box lies wholly outside the page are left out, as
// pdftotext leaves them; one whose box reaches onto the page is kept, even
// where its outline does not (the full stop's ink starts 4 points into its
// box, past the page's right edge). The turned page shows the same words.
TEST_F(Pdfium, TextOffThePageIsLeftOutAsPdftotextLeavesIt) {
  // With Helvetica's widths, "Edge" starts at 190: E ends near 196.7, d near 202.2 and so crosses
  // the edge at 200, and g starts beyond it. "Lead" starts at -15: L and e end left of 0, while a
  // runs from about -3.9 to 1.7. That leaves Ed and ad.
  const std::string content =
      "BT /F1 10 Tf 10 50 Td (Inside) Tj ET BT /F1 10 Tf -60 50 Td (Left) Tj ET "
      "BT /F1 10 Tf 205 50 Td (Right) Tj ET BT /F1 10 Tf 10 110 Td (Above) Tj ET "
      "BT /F1 10 Tf 10 -20 Td (Below) Tj ET BT /F1 10 Tf 190 30 Td (Edge) Tj ET "
      "BT /F1 10 Tf -15 70 Td (Lead) Tj ET BT /F1 50 Tf 197 5 Td (.) Tj ET";
  std::string doc = make_doc({{content, ""}, {content, "/Rotate 90"}});
  std::string path = temp_path("off_page.pdf");
  write_file(path, doc);
  Opened o(doc);
  for (int index = 0; index < 2; ++index) {
    std::vector<std::string> ours = words(page_text_of(o.doc, index));
    std::vector<std::string> oracle =
        words(run_output("pdftotext -f " + std::to_string(index + 1) + " -l " + std::to_string(index + 1) + " " +
                         path + " -"));
    // The two readers may order scattered words differently, so both lists are sorted. The sort is
    // by byte value, which puts the full stop and capitals before small letters, as in the
    // expected list.
    std::sort(ours.begin(), ours.end());
    std::sort(oracle.begin(), oracle.end());
    EXPECT_EQ(ours, (std::vector<std::string>{".", "Ed", "Inside", "ad"})) << index;
    EXPECT_EQ(ours, oracle) << index;
  }
}

// The single calls serve as the reference for the batch call, so a change to the rounding or the
// rotation in one of them and not the other shows here.
TEST_F(Pdfium, DeviceBoxesOfAllCharactersEqualTheirCornersMappedOneByOne) {
  // The batch call gives what FPDF_PageToDevice gives for the corners of
  // each FPDFText_GetLooseCharBox, on a turned and cropped page, for any
  // device box; generated characters have none.
  Opened o(make_doc({{kTwoLines, "/Rotate 90 /CropBox [5 5 190 95]"}}));
  FPDF_PAGE page = FPDF_LoadPage(o.doc, 0);
  FPDF_TEXTPAGE text = FPDFText_LoadPage(page);
  ASSERT_NE(text, nullptr);
  const int n = FPDFText_CountChars(text);
  ASSERT_GT(n, 10);
  // The boxes include a large one, one with a negative start, one of a single pixel where many
  // corners fall together, and each rotation once.
  struct Box {
    int start_x, start_y, size_x, size_y, rotate;
  } device_boxes[] = {{0, 0, 1440, 2960, 0}, {-7, 13, 333, 517, 1}, {0, 0, 1, 1, 2}, {5, 5, 1000, 700, 3}};
  for (const Box& b : device_boxes) {
    // Prefilled with 7, so an entry the call leaves unwritten does not pass for a result by being
    // zero.
    std::vector<int> got(static_cast<size_t>(n) * 4, 7);
    // A count of -1 means up to the last character, and the return value is the number of
    // characters written, four integers each.
    ASSERT_EQ(FPDFText_GetLooseCharDeviceBoxes(text, page, 0, -1, b.start_x, b.start_y, b.size_x, b.size_y,
                                               b.rotate, got.data()),
              n);
    int generated = 0;
    for (int i = 0; i < n; ++i) {
      const int* c = &got[static_cast<size_t>(i) * 4];
      FS_RECTF r;
      int want[4];
      // The order of the corners is fixed: left and bottom go to the first two values, right and
      // top to the last two. For a generated character the box call fails first and the mappings
      // are not tried.
      if (!FPDFText_GetLooseCharBox(text, i, &r) ||
          !FPDF_PageToDevice(page, b.start_x, b.start_y, b.size_x, b.size_y, b.rotate, r.left, r.bottom, &want[0],
                             &want[1]) ||
          !FPDF_PageToDevice(page, b.start_x, b.start_y, b.size_x, b.size_y, b.rotate, r.right, r.top, &want[2],
                             &want[3])) {
        ++generated;
        // INT_MIN in all four places marks a character without a box, so callers can tell it from
        // a box at the origin.
        for (int k = 0; k < 4; ++k) EXPECT_EQ(c[k], INT_MIN) << i;
        continue;
      }
      for (int k = 0; k < 4; ++k) EXPECT_EQ(c[k], want[k]) << i << " corner value " << k;
    }
    EXPECT_GT(generated, 0);  // the line break
  }
  // A part of the list, and what is refused.
  std::vector<int> all(static_cast<size_t>(n) * 4), part(8, 7);
  ASSERT_EQ(FPDFText_GetLooseCharDeviceBoxes(text, page, 0, n, 0, 0, 100, 100, 0, all.data()), n);
  // Two characters are left from n - 2, so a count of 5 is cut to 2 and just the eight integers of
  // `part` are written.
  EXPECT_EQ(FPDFText_GetLooseCharDeviceBoxes(text, page, n - 2, 5, 0, 0, 100, 100, 0, part.data()), 2);
  EXPECT_TRUE(std::equal(part.begin(), part.end(), all.end() - 8));
  // Starting exactly at the end is an empty request and gives 0; one further, a negative start or
  // a null argument gives -1.
  EXPECT_EQ(FPDFText_GetLooseCharDeviceBoxes(text, page, n, -1, 0, 0, 100, 100, 0, part.data()), 0);
  EXPECT_EQ(FPDFText_GetLooseCharDeviceBoxes(text, page, n + 1, 1, 0, 0, 100, 100, 0, part.data()), -1);
  EXPECT_EQ(FPDFText_GetLooseCharDeviceBoxes(text, page, -1, 1, 0, 0, 100, 100, 0, part.data()), -1);
  EXPECT_EQ(FPDFText_GetLooseCharDeviceBoxes(text, page, 0, 1, 0, 0, 100, 100, 0, nullptr), -1);
  EXPECT_EQ(FPDFText_GetLooseCharDeviceBoxes(nullptr, page, 0, 1, 0, 0, 100, 100, 0, part.data()), -1);
  FPDFText_ClosePage(text);
  FPDF_ClosePage(page);
}

// Pages each naming a font object of their own, some of the same font,
// some of other fonts, one with widths of its own: every character stands
// where mutool's structured text puts it, whichever page asked the font
// library about the same bytes first.
TEST_F(Pdfium, CharacterPlacesAgreeWithMutoolWhenPagesRepeatTheirFonts) {
  // Five kinds of font for ten pages, so pages i and i + 5 use the same kind through separate
  // objects. The last kind is Helvetica again but with its own widths, which a cache keyed on the
  // font's bytes alone would mix up with the first.
  const std::string fonts[] = {"/BaseFont /Helvetica", "/BaseFont /Times-Roman", "/BaseFont /Courier",
                         "/BaseFont /Helvetica-Bold",
                         "/BaseFont /Helvetica /FirstChar 32 /LastChar 126 /Widths [" +
                             [] {
                               std::string w;
                               // Widths spread over 300 to 999 and unlike Helvetica's own: the
                               // blank, code 32, gets 300 + 1184 % 700 = 784.
                               for (int c = 32; c <= 126; ++c) w += std::to_string(300 + (c * 37) % 700) + " ";
                               return w;
                             }() + "]"};
  PdfBuilder b;
  // The catalog and the page tree must be added first, because the pages name the tree as object 2
  // and the file is finished with object 1 as its root.
  b.add("<< /Type /Catalog /Pages 2 0 R >>");
  b.add("");
  std::string kids;
  constexpr int kPages = 10;
  for (int i = 0; i < kPages; ++i) {
    const int font = b.add("<< /Type /Font /Subtype /Type1 " + fonts[i % 5] + " >>");
    const int content = b.add_stream("", "BT /F1 11 Tf 20 60 Td (Wide MMM iii WWW fox " + std::to_string(i) +
                                             ") Tj ET");
    kids += std::to_string(b.add("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 100] /Resources << /Font << /F1 " +
                                 std::to_string(font) + " 0 R >> >> /Contents " + std::to_string(content) +
                                 " 0 R >>")) +
            " 0 R ";
  }
  b.set(2, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(kPages) + " >>");
  const std::string path = temp_path("repeated-fonts.pdf");
  write_file(path, b.finish(1));
  Opened o(read_file(path));
  ASSERT_NE(o.doc, nullptr);
  for (int i = 0; i < kPages; ++i) {
    SCOPED_TRACE("page " + std::to_string(i + 1));
    // mutool's characters, spaces left out: each quad's left and right.
    std::vector<std::pair<double, double>> theirs;
    std::istringstream stext(run_output("mutool draw -q -F stext -o - " + path + " " + std::to_string(i + 1)));
    for (std::string line; std::getline(stext, line);) {
      // Keeps the lines that describe a character and drops those for a blank, as the loop over
      // our own characters does, so both lists have the same length.
      if (line.find("<char ") == std::string::npos || line.find("c=\" \"") != std::string::npos) continue;
      const size_t q = line.find("quad=\"");
      if (q == std::string::npos) continue;
      double x0 = 0, y0 = 0, x1 = 0;
      // The quad lists its corners as x, y pairs beginning with the upper left and upper right, so
      // the first and third numbers are the left and right edges. The 6 skips the text before the
      // first number.
      std::istringstream(line.substr(q + 6)) >> x0 >> y0 >> x1;
      theirs.emplace_back(x0, x1);
    }
    FPDF_PAGE page = FPDF_LoadPage(o.doc, i);
    FPDF_TEXTPAGE text = FPDFText_LoadPage(page);
    ASSERT_NE(text, nullptr);
    std::vector<std::pair<double, double>> ours;
    for (int c = 0; c < FPDFText_CountChars(text); ++c) {
      FS_RECTF r;
      const unsigned int code = FPDFText_GetUnicode(text, c);
      if (code == ' ' || code == '\r' || code == '\n' || !FPDFText_GetLooseCharBox(text, c, &r)) continue;
      ours.emplace_back(r.left, r.right);
    }
    FPDFText_ClosePage(text);
    FPDF_ClosePage(page);
    // The lists are compared by index below, so unequal lengths must stop the test here.
    ASSERT_EQ(ours.size(), theirs.size());
    // Each page shows 17 characters without its blanks, so this rules out a match between two
    // nearly empty lists.
    ASSERT_GT(ours.size(), 15u);
    for (size_t c = 0; c < ours.size(); ++c) {
      EXPECT_NEAR(ours[c].first, theirs[c].first, 0.01) << c;
      EXPECT_NEAR(ours[c].second, theirs[c].second, 0.01) << c;
    }
  }
}

// The text reads "Find the finder, find it", then "again Find" on the next line. Ignoring case,
// find occurs four times; as a whole word three times, since finder drops out; matching case, two
// times. The letters in occur in each of those four and in again, which makes five.
TEST_F(Pdfium, SearchFlagsAndRectangles) {
  Opened o(make_doc({{"BT /F1 12 Tf 20 70 Td (Find the finder, find it) Tj 0 -20 Td (again Find) Tj ET", ""}}));
  FPDF_PAGE page = FPDF_LoadPage(o.doc, 0);
  FPDF_TEXTPAGE text = FPDFText_LoadPage(page);
  ASSERT_NE(text, nullptr);
  struct Case {
    const char* query;
    unsigned long flags;
    int hits;
  } cases[] = {
      {"find", 0, 4},
      {"find", FPDF_MATCHCASE, 2},
      {"find", FPDF_MATCHWHOLEWORD, 3},
      {"Find", FPDF_MATCHCASE | FPDF_MATCHWHOLEWORD, 2},
      {"it again", 0, 1},  // across the line break
      {"absent", 0, 0},
      {"in", 0, 5},
      {"  find", 0, 3},  // two blanks match the one before each but the first
  };
  for (const auto& c : cases) {
    std::u16string q = utf16(c.query);
    // The query is UTF-16 and is kept in a local that outlives the search handle. The final 0
    // starts the search at the first character.
    FPDF_SCHHANDLE h = FPDFText_FindStart(text, reinterpret_cast<FPDF_WIDESTRING>(q.c_str()), c.flags, 0);
    int hits = 0;
    while (FPDFText_FindNext(h)) {
      ++hits;
      int start = FPDFText_GetSchResultIndex(h), count = FPDFText_GetSchCount(h);
      // This call also prepares the rectangles that are then fetched by index, so it has to come
      // before them for each hit.
      int rects = FPDFText_CountRects(text, start, count);
      // One rectangle covers one line's part of a hit; the query that runs over the line break
      // therefore has two.
      EXPECT_EQ(rects, std::string(c.query) == "it again" ? 2 : 1) << c.query;
      for (int k = 0; k < rects; ++k) {
        double l, t, rr, bb;
        ASSERT_TRUE(FPDFText_GetRect(text, k, &l, &t, &rr, &bb));
        EXPECT_LT(l, rr);
        // Rectangles are in page space, where y grows upwards, so the bottom is the smaller
        // number.
        EXPECT_LT(bb, t);
      }
    }
    EXPECT_EQ(hits, c.hits) << c.query << " flags " << c.flags;
    FPDFText_FindClose(h);
  }
  FPDFText_ClosePage(text);
  FPDF_ClosePage(page);
}

// Four links, each of another kind, are read in the order of the page's annotation list: a web
// address, a direct destination, a named destination and a program to launch. For each one the
// calls that do not apply have to answer null, false or zero and not invent a value.
TEST_F(Pdfium, LinksAndDestinations) {
  PdfBuilder b;
  int pages = b.add("");
  int c1 = b.add_stream("", ""), c2 = b.add_stream("", "");
  int p2 = b.add("<< /Type /Page /Parent " + std::to_string(pages) + " 0 R /Contents " + std::to_string(c2) + " 0 R >>");
  std::string p2r = std::to_string(p2) + " 0 R";
  // The widget at the head of the list must be skipped. The first link's rectangle has its left
  // and right sides swapped, which the rectangle read back must have put in order: 110 10 10 30
  // becomes 10 10 110 30.
  int p1 = b.add("<< /Type /Page /Parent " + std::to_string(pages) + " 0 R /Contents " + std::to_string(c1) +
                 " 0 R /Annots [<< /Subtype /Widget /Rect [0 0 5 5] >> "
                 "<< /Type /Annot /Subtype /Link /Rect [110 10 10 30] /A << /S /URI /URI (https://example.org/a) >> >> "
                 "<< /Type /Annot /Subtype /Link /Rect [10 40 50 60] /Dest [" + p2r + " /XYZ 0 700 0] >> "
                 "<< /Type /Annot /Subtype /Link /Rect [10 60 50 80] /A << /S /GoTo /D (named) >> >> "
                 "<< /Type /Annot /Subtype /Link /Rect [10 80 50 90] /A << /S /Launch /F (x.exe) >> >>] >>");
  b.set(pages, "<< /Type /Pages /Kids [" + std::to_string(p1) + " 0 R " + p2r + "] /Count 2 /MediaBox [0 0 200 100] >>");
  // The name is defined in the catalog's /Dests dictionary, so the third link has to be resolved
  // through the document.
  int root = b.add("<< /Type /Catalog /Pages " + std::to_string(pages) + " 0 R /Dests << /named [" + p2r +
                   " /FitH 500] >> >>");
  Opened o(b.finish(root));
  ASSERT_NE(o.doc, nullptr);
  FPDF_PAGE page = FPDF_LoadPage(o.doc, 0);
  // The walk keeps its place in this variable, so it must start at 0 and be left alone between
  // calls.
  int pos = 0;
  FPDF_LINK link = nullptr;
  std::vector<FPDF_LINK> links;
  while (FPDFLink_Enumerate(page, &pos, &link)) links.push_back(link);
  ASSERT_EQ(links.size(), 4u);

  FS_RECTF r;
  ASSERT_TRUE(FPDFLink_GetAnnotRect(links[0], &r));
  EXPECT_EQ((std::vector<float>{r.left, r.bottom, r.right, r.top}), (std::vector<float>{10, 10, 110, 30}));
  FPDF_ACTION a = FPDFLink_GetAction(links[0]);
  EXPECT_EQ(FPDFAction_GetType(a), static_cast<unsigned long>(PDFACTION_URI));
  // The length includes the closing zero byte, which is why the expected string has one added.
  unsigned long n = FPDFAction_GetURIPath(o.doc, a, nullptr, 0);
  std::string uri(n, '\0');
  FPDFAction_GetURIPath(o.doc, a, uri.data(), n);
  EXPECT_EQ(uri, std::string("https://example.org/a") + '\0');
  EXPECT_EQ(FPDFLink_GetDest(o.doc, links[0]), nullptr);

  // A link with a direct destination has no action, and the web link above has no destination;
  // callers need to ask for both.
  EXPECT_EQ(FPDFLink_GetAction(links[1]), nullptr);
  FPDF_DEST d = FPDFLink_GetDest(o.doc, links[1]);
  EXPECT_EQ(FPDFDest_GetDestPageIndex(o.doc, d), 1);
  unsigned long count = 0;
  FS_FLOAT params[4] = {};
  EXPECT_EQ(FPDFDest_GetView(d, &count, params), static_cast<unsigned long>(PDFDEST_VIEW_XYZ));
  // The /XYZ view has three parameters: left, top and zoom.
  EXPECT_EQ(count, 3u);
  FPDF_BOOL hx, hy, hz;
  FS_FLOAT x, y, z;
  ASSERT_TRUE(FPDFDest_GetLocationInPage(d, &hx, &hy, &hz, &x, &y, &z));
  EXPECT_TRUE(hy);
  // The page is 100 high, yet 700 comes back as written: the place is not limited to the page.
  EXPECT_FLOAT_EQ(y, 700);

  a = FPDFLink_GetAction(links[2]);
  EXPECT_EQ(FPDFAction_GetType(a), static_cast<unsigned long>(PDFACTION_GOTO));
  d = FPDFAction_GetDest(o.doc, a);
  EXPECT_EQ(FPDFDest_GetDestPageIndex(o.doc, d), 1);
  EXPECT_EQ(FPDFDest_GetView(d, &count, params), static_cast<unsigned long>(PDFDEST_VIEW_FITH));
  EXPECT_EQ(count, 1u);
  EXPECT_FLOAT_EQ(params[0], 500);
  // Just the top is known for /FitH, through the view's parameters; there is no x, y and zoom
  // position to give.
  EXPECT_FALSE(FPDFDest_GetLocationInPage(d, &hx, &hy, &hz, &x, &y, &z));

  a = FPDFLink_GetAction(links[3]);
  EXPECT_EQ(FPDFAction_GetType(a), static_cast<unsigned long>(PDFACTION_LAUNCH));
  EXPECT_EQ(FPDFAction_GetDest(o.doc, a), nullptr);
  EXPECT_EQ(FPDFAction_GetURIPath(o.doc, a, nullptr, 0), 0u);
  FPDF_ClosePage(page);
}

// A two-level outline: Chapter 1 with one child, followed by Appendix. It is walked through first
// child and next sibling, and each walk must end in null.
TEST_F(Pdfium, Outline) {
  PdfBuilder b;
  int pages = b.add("");
  int c1 = b.add_stream("", "");
  int p1 = b.add("<< /Type /Page /Parent " + std::to_string(pages) + " 0 R /Contents " + std::to_string(c1) + " 0 R >>");
  b.set(pages, "<< /Type /Pages /Kids [" + std::to_string(p1) + " 0 R] /Count 1 /MediaBox [0 0 200 100] >>");
  // The entries point to their parent, children and successors, so all four numbers are taken
  // before a dictionary is written.
  int outlines = b.add("");
  int first = b.add(""), child = b.add(""), second = b.add("");
  std::string o_r = std::to_string(outlines) + " 0 R";
  b.set(outlines, "<< /Type /Outlines /First " + std::to_string(first) + " 0 R /Last " + std::to_string(second) + " 0 R /Count 3 >>");
  b.set(first, "<< /Title (Chapter 1) /Parent " + o_r + " /Next " + std::to_string(second) + " 0 R /First " +
                   std::to_string(child) + " 0 R /Last " + std::to_string(child) + " 0 R /Dest [" +
                   std::to_string(p1) + " 0 R /Fit] >>");
  // The title bytes 00C9 0074 00E9 read Été. The entry has an action and no /Dest, so its
  // destination is null while its action can be read.
  b.set(child, "<< /Title <FEFF00C9007400E9> /Parent " + std::to_string(first) + " 0 R /A << /S /URI /URI (http://x.org) >> >>");
  // An entry naming itself as its successor must not loop.
  b.set(second, "<< /Title (Appendix) /Parent " + o_r + " /Next " + std::to_string(second) + " 0 R >>");
  int root = b.add("<< /Type /Catalog /Pages " + std::to_string(pages) + " 0 R /Outlines " + o_r + " >>");
  Opened o(b.finish(root));
  ASSERT_NE(o.doc, nullptr);
  auto title = [](FPDF_BOOKMARK bm) {
    // The size counts bytes with the terminator, so a title, even an empty one, has at least one
    // unit for `pop_back` to remove.
    unsigned long n = FPDFBookmark_GetTitle(bm, nullptr, 0);
    std::u16string s(n / 2, u'\0');
    FPDFBookmark_GetTitle(bm, s.data(), n);
    s.pop_back();
    return s;
  };
  // A null parent stands for the outline's root, so this gives the first top-level entry.
  FPDF_BOOKMARK top = FPDFBookmark_GetFirstChild(o.doc, nullptr);
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(title(top), u"Chapter 1");
  FPDF_DEST d = FPDFBookmark_GetDest(o.doc, top);
  EXPECT_EQ(FPDFDest_GetDestPageIndex(o.doc, d), 0);
  // Both result pointers may be null when just the kind of view is wanted.
  EXPECT_EQ(FPDFDest_GetView(d, nullptr, nullptr), static_cast<unsigned long>(PDFDEST_VIEW_FIT));
  FPDF_BOOKMARK kid = FPDFBookmark_GetFirstChild(o.doc, top);
  EXPECT_EQ(title(kid), u"\u00c9t\u00e9");
  EXPECT_EQ(FPDFBookmark_GetDest(o.doc, kid), nullptr);
  EXPECT_EQ(FPDFAction_GetType(FPDFBookmark_GetAction(kid)), static_cast<unsigned long>(PDFACTION_URI));
  EXPECT_EQ(FPDFBookmark_GetNextSibling(o.doc, kid), nullptr);
  FPDF_BOOKMARK next = FPDFBookmark_GetNextSibling(o.doc, top);
  EXPECT_EQ(title(next), u"Appendix");
  // The entry names itself as next; null here is what ends a caller's loop over siblings.
  EXPECT_EQ(FPDFBookmark_GetNextSibling(o.doc, next), nullptr);
}

// Lists the page's objects, goes into forms, and maps each image's corners to page space. The
// direct image covers 100 to 140 by 50 to 80. The one in the form is 20 by 10, moved 10 right by
// the form's own matrix and 5 up by the page's, so 10 to 30 by 5 to 15.
TEST_F(Pdfium, ImageObjectsWithTheirBounds) {
  PdfBuilder b;
  // The length is passed because the pixel bytes begin with a zero, at which a plain C string
  // would end.
  int img = b.add_stream("/Type /XObject /Subtype /Image /Width 2 /Height 2 /ColorSpace /DeviceGray /BitsPerComponent 8",
                         std::string("\x00\xff\xff\x00", 4));
  int form = b.add_stream("/Type /XObject /Subtype /Form /BBox [0 0 100 100] /Matrix [1 0 0 1 10 0] /Resources << /XObject << /I " +
                              std::to_string(img) + " 0 R >> >>",
                          "q 20 0 0 10 0 0 cm /I Do Q");
  int pages = b.add("");
  int content = b.add_stream("", "0 g 0 0 5 5 re f q 40 0 0 30 100 50 cm /I Do Q q 1 0 0 1 0 5 cm /F Do Q");
  int page = b.add("<< /Type /Page /Parent " + std::to_string(pages) + " 0 R /MediaBox [0 0 200 100] /Contents " +
                   std::to_string(content) + " 0 R /Resources << /XObject << /I " + std::to_string(img) +
                   " 0 R /F " + std::to_string(form) + " 0 R >> >> >>");
  b.set(pages, "<< /Type /Pages /Kids [" + std::to_string(page) + " 0 R] /Count 1 >>");
  int root = b.add("<< /Type /Catalog /Pages " + std::to_string(pages) + " 0 R >>");
  Opened o(b.finish(root));
  FPDF_PAGE p = FPDF_LoadPage(o.doc, 0);
  // The walk the night renderer makes: images of the page and of its forms,
  // each form's matrix applied from the inside out.
  std::vector<std::vector<float>> images;
  std::vector<int> types;
  // A lambda cannot call itself by name, so it is handed to itself as `self`. `outer` holds the
  // matrices of the forms around the current list, the nearest first; a null form means the page
  // itself.
  auto walk = [&](auto&& self, FPDF_PAGEOBJECT form, std::vector<FS_MATRIX> outer) -> void {
    int n = form ? FPDFFormObj_CountObjects(form) : FPDFPage_CountObjects(p);
    for (int i = 0; i < n; ++i) {
      FPDF_PAGEOBJECT obj = form ? FPDFFormObj_GetObject(form, i) : FPDFPage_GetObject(p, i);
      int type = FPDFPageObj_GetType(obj);
      types.push_back(type);
      if (type == FPDF_PAGEOBJ_FORM) {
        FS_MATRIX m;
        ASSERT_TRUE(FPDFPageObj_GetMatrix(obj, &m));
        auto inner = outer;
        // Put in front, so that the innermost form's matrix is applied first and the outermost
        // last. The order matters as soon as a matrix does more than shift.
        inner.insert(inner.begin(), m);
        self(self, obj, inner);
      } else if (type == FPDF_PAGEOBJ_IMAGE) {
        FS_QUADPOINTSF q;
        ASSERT_TRUE(FPDFPageObj_GetRotatedBounds(obj, &q));
        std::vector<std::pair<float, float>> pts = {{q.x1, q.y1}, {q.x2, q.y2}, {q.x3, q.y3}, {q.x4, q.y4}};
        for (const FS_MATRIX& m : outer)
          for (auto& [x, y] : pts) {
            // Both new values are worked out before either is stored, since each needs the old x
            // and y.
            float nx = m.a * x + m.c * y + m.e, ny = m.b * x + m.d * y + m.f;
            x = nx;
            y = ny;
          }
        float l = 1e9, bt = 1e9, r = -1e9, t = -1e9;
        for (auto [x, y] : pts) {
          l = std::min(l, x), r = std::max(r, x), bt = std::min(bt, y), t = std::max(t, y);
        }
        // Rounded so that small float errors in the matrices do not upset the exact comparison
        // below.
        images.push_back({std::round(l), std::round(bt), std::round(r), std::round(t)});
      }
    }
  };
  walk(walk, nullptr, {});
  EXPECT_EQ(images, (std::vector<std::vector<float>>{{100, 50, 140, 80}, {10, 5, 30, 15}}));
  // A form is recorded before its contents, so the second image comes last.
  EXPECT_EQ(types, (std::vector<int>{FPDF_PAGEOBJ_PATH, FPDF_PAGEOBJ_IMAGE, FPDF_PAGEOBJ_FORM, FPDF_PAGEOBJ_IMAGE}));
  FPDF_ClosePage(p);
}

// A scan drawn once (the recognizer's page images) must not stay in the
// library's cache for the rest of the session: its data and decoded pixels
// go when its document's cache is emptied, and only that document's.
// Documents in work contexts of their own, on threads at once, read and
// draw as in the shared context; a context handed to another thread goes
// with its document, and pages imported between two documents of one
// context come across.
TEST_F(Pdfium, WorkContextsReadAsTheSharedContext) {
  std::vector<PageSpec> pages;
  for (int i = 0; i < 6; ++i)
    pages.push_back({"BT /F1 " + std::to_string(8 + i * 3) + " Tf 10 40 Td (page " + std::to_string(i) +
                         " of the quick brown fox) Tj ET 0 0 1 rg 20 10 30 20 re f",
                     ""});
  const std::string bytes = make_doc(pages);
  struct Reading {
    std::string text;
    std::vector<uint8_t> pixels;
    bool operator==(const Reading&) const = default;
  };
  auto read = [](FPDF_DOCUMENT doc, int index) {
    Reading r;
    // A page that does not load gives an empty reading, which differs from the reference and so
    // counts as a failure.
    FPDF_PAGE page = FPDF_LoadPage(doc, index);
    if (!page) return r;
    FPDF_TEXTPAGE text = FPDFText_LoadPage(page);
    if (text) r.text = page_text(text);
    FPDFText_ClosePage(text);
    r.pixels = render(page, 120, 60, 0, 0, 120, 60, 0, 0);
    FPDF_ClosePage(page);
    return r;
  };
  std::vector<Reading> shared;
  {
    Opened o(bytes);
    for (int i = 0; i < 6; ++i) shared.push_back(read(o.doc, i));
  }
  // Makes sure the reference holds real text; otherwise empty readings on both sides would agree.
  ASSERT_NE(shared[3].text.find("page 3"), std::string::npos);

  // Both workers add to it, so it is atomic, and it is checked after both have been joined.
  std::atomic<int> differing{0};
  auto worker = [&] {
    void* context = FPDF_NewWorkContext();
    ASSERT_NE(context, nullptr);
    // Sets the context for the calling thread, so the opening and reading below happen in it.
    FPDF_UseWorkContext(context);
    {
      // The scope closes the document before its context is dropped.
      Opened o(bytes);
      // Twenty rounds over six pages read each page at least three times, so later rounds also
      // meet what earlier ones left in the context.
      for (int round = 0; round < 20; ++round)
        if (!(read(o.doc, round % 6) == shared[round % 6])) ++differing;
    }
    FPDF_DropWorkContext(context);
  };
  std::thread a(worker), b(worker);
  a.join();
  b.join();
  EXPECT_EQ(differing.load(), 0);

  void* context = FPDF_NewWorkContext();
  FPDF_UseWorkContext(context);
  // Created with `new` because the other thread has to close it, and not the end of a scope on
  // this one.
  auto* opened = new Opened(bytes);
  FPDF_DOCUMENT merged = FPDF_CreateNewDocument();
  // No list and a count of 0 mean every page, as the page count of 6 below confirms.
  ASSERT_TRUE(FPDF_ImportPagesByIndex(merged, opened->doc, nullptr, 0, 0));
  // This thread lets go of the context before the other one takes it up; the two do not use it at
  // the same time.
  FPDF_UseWorkContext(nullptr);
  std::thread([&] {
    FPDF_UseWorkContext(context);
    EXPECT_EQ(FPDF_GetPageCount(merged), 6);
    EXPECT_TRUE(read(merged, 4) == shared[4]);
    EXPECT_TRUE(read(opened->doc, 5) == shared[5]);
    // Both documents are closed while their context is in use on this thread, and the context is
    // dropped after them.
    FPDF_CloseDocument(merged);
    delete opened;
    FPDF_DropWorkContext(context);
  }).join();
}

// Measures the heap after drawing two scans, after emptying the first document's cache and after
// emptying the second's. Each step must give back about one scan's worth, which shows that memory
// is released and that it belonged to the document named.
TEST_F(Pdfium, EmptyingADocumentsCacheLetsGoOfItsScansOnly) {
  constexpr int side = 1000;  // 1 MB of grey, read once and decoded once
  auto scan = [&](char shade) {
    std::string pixels(static_cast<size_t>(side) * side, shade);
    // Each tenth row is black, so the picture is not a single flat shade; row 5, sampled at the
    // end, keeps the shade passed in.
    for (int y = 0; y < side; y += 10) std::fill_n(pixels.begin() + static_cast<long>(y) * side, side, '\0');
    PdfBuilder b;
    int img = b.add_stream("/Type /XObject /Subtype /Image /Width 1000 /Height 1000 /ColorSpace /DeviceGray "
                           "/BitsPerComponent 8",
                           pixels);
    int pages = b.add("");
    int content = b.add_stream("", "q 1000 0 0 1000 0 0 cm /I Do Q");
    int page = b.add("<< /Type /Page /Parent " + std::to_string(pages) + " 0 R /MediaBox [0 0 1000 1000] /Contents " +
                     std::to_string(content) + " 0 R /Resources << /XObject << /I " + std::to_string(img) + " 0 R >> >> >>");
    b.set(pages, "<< /Type /Pages /Kids [" + std::to_string(page) + " 0 R] /Count 1 >>");
    return b.finish(b.add("<< /Type /Catalog /Pages " + std::to_string(pages) + " 0 R >>"));
  };
  Opened a(scan('\x80')), b(scan('\xC0'));
  ASSERT_NE(a.doc, nullptr);
  ASSERT_NE(b.doc, nullptr);
  FPDF_PAGE pa = FPDF_LoadPage(a.doc, 0), pb = FPDF_LoadPage(b.doc, 0);
  ASSERT_NE(pa, nullptr);
  ASSERT_NE(pb, nullptr);
  // The library allocates on this thread; everything it holds is counted here.
  auto in_use = [] {
    struct mallinfo2 m = mallinfo2();
    // Large blocks are mapped apart from the ordinary heap and counted separately by glibc, so
    // both figures are needed to see a megabyte come and go.
    return static_cast<double>(m.uordblks + m.hblkhd);
  };
  // Both output buffers exist before the first measurement, so they are in every figure and cancel
  // out in the differences.
  std::vector<uint8_t> first = render(pa, side, side, 0, 0, side, side, 0, 0);
  std::vector<uint8_t> other = render(pb, side, side, 0, 0, side, side, 0, 0);
  const double both = in_use();
  FPDF_EmptyDocumentCache(a.doc);
  const double without_a = in_use();
  FPDF_EmptyDocumentCache(b.doc);
  const double without_b = in_use();
  // The stored data is 1,000,000 bytes and so is the decoded grey. Releasing just one of them
  // would give about 1.0e6, so the limit of 1.5e6 asks for both.
  EXPECT_GT(both - without_a, 1.5e6);       // a's data and decoded pixels
  EXPECT_GT(without_a - without_b, 1.5e6);  // b's were still there
  FPDF_EmptyDocumentCache(b.doc);           // nothing left: no change, no fault
  // Null is accepted and does nothing that the following renders could notice.
  FPDF_EmptyDocumentCache(nullptr);
  // The page was open throughout, so emptying the cache must leave it usable and merely cost
  // another read.
  EXPECT_EQ(render(pa, side, side, 0, 0, side, side, 0, 0), first);  // read again
  EXPECT_EQ(first[4 * (5 * side + 5)], 0x80);
  EXPECT_EQ(other[4 * (5 * side + 5)], 0xC0);
  FPDF_ClosePage(pa);
  FPDF_ClosePage(pb);
}

TEST_F(Pdfium, SelfNestedFormsEnd) {
  // A form that draws itself: listed once inside itself, never entered again.
  PdfBuilder b;
  // The form names itself in its resources, so its number is needed before its text; `set` then
  // writes dictionary and stream by hand. /Length 5 is the length of "/F Do".
  int form = b.add("");
  b.set(form, "<< /Type /XObject /Subtype /Form /BBox [0 0 10 10] /Resources << /XObject << /F " +
                  std::to_string(form) + " 0 R >> >> /Length 5 >>\nstream\n/F Do\nendstream");
  int pages = b.add("");
  int content = b.add_stream("", "/F Do 0 0 5 5 re f");
  int page = b.add("<< /Type /Page /Parent " + std::to_string(pages) + " 0 R /MediaBox [0 0 20 20] /Contents " +
                   std::to_string(content) + " 0 R /Resources << /XObject << /F " + std::to_string(form) + " 0 R >> >> >>");
  b.set(pages, "<< /Type /Pages /Kids [" + std::to_string(page) + " 0 R] /Count 1 >>");
  int root = b.add("<< /Type /Catalog /Pages " + std::to_string(pages) + " 0 R >>");
  Opened doc(b.finish(root));
  FPDF_PAGE p = FPDF_LoadPage(doc.doc, 0);
  ASSERT_EQ(FPDFPage_CountObjects(p), 2);
  FPDF_PAGEOBJECT outer = FPDFPage_GetObject(p, 0);
  ASSERT_EQ(FPDFPageObj_GetType(outer), FPDF_PAGEOBJ_FORM);
  // The count goes 2 on the page, 1 in the form and 0 in the form inside it. That zero is what
  // ends a caller's recursive walk.
  ASSERT_EQ(FPDFFormObj_CountObjects(outer), 1);
  FPDF_PAGEOBJECT inner = FPDFFormObj_GetObject(outer, 0);
  EXPECT_EQ(FPDFPageObj_GetType(inner), FPDF_PAGEOBJ_FORM);
  EXPECT_EQ(FPDFFormObj_CountObjects(inner), 0);
  EXPECT_EQ(FPDFPageObj_GetType(FPDFPage_GetObject(p, 1)), FPDF_PAGEOBJ_PATH);
  // Drawing takes its own way through the form and has to end as well.
  render(p, 20, 20, 0, 0, 20, 20, 0, 0);
  FPDF_ClosePage(p);
}

// Import, delete, move and turn are applied one after another to one document, each using the page
// numbers the step before it left. The saved file then has to satisfy qpdf, pdftotext and the
// library itself.
TEST_F(Pdfium, AssemblyAndSavedCopiesPassQpdf) {
  auto page_with = [](const std::string& word) {
    return PageSpec{"BT /F1 12 Tf 20 50 Td (" + word + ") Tj ET", ""};
  };
  Opened base(make_doc({page_with("alpha"), page_with("bravo"), page_with("charlie")}));
  Opened other(make_doc({page_with("delta"), page_with("echo")}));
  ASSERT_NE(base.doc, nullptr);
  // The list gives the order of the copies as well as the choice: page 1, echo, comes before page
  // 0, delta. Position 3 is the end of the three-page document.
  int from_other[] = {1, 0};
  ASSERT_TRUE(FPDF_ImportPagesByIndex(base.doc, other.doc, from_other, 2, 3));
  ASSERT_EQ(FPDF_GetPageCount(base.doc), 5);  // alpha bravo charlie echo delta
  FPDFPage_Delete(base.doc, 1);                // alpha charlie echo delta
  // Numbers refer to the order before the move, where 3 is delta and 0 is alpha; they arrive at
  // the front in the order listed.
  int order[] = {3, 0};
  ASSERT_TRUE(FPDF_MovePages(base.doc, order, 2, 0));  // delta alpha charlie echo
  // A page named twice is refused, and so is index 4 in a document of four pages. The saved order
  // checked below also shows that the refused calls moved nothing.
  int bad[] = {0, 0};
  EXPECT_FALSE(FPDF_MovePages(base.doc, bad, 2, 0));
  int out_of_range[] = {4};
  EXPECT_FALSE(FPDF_MovePages(base.doc, out_of_range, 1, 0));
  FPDF_PAGE page = FPDF_LoadPage(base.doc, 2);
  // Turns charlie, now page 2, by three quarters; the value is in quarter turns and must still be
  // there after saving and opening again.
  FPDFPage_SetRotation(page, 3);
  EXPECT_EQ(FPDFPage_GetRotation(page), 3);
  FPDF_ClosePage(page);

  bool ok = false;
  std::string saved = saved_copy(base.doc, FPDF_REMOVE_SECURITY, &ok);
  ASSERT_TRUE(ok);
  std::string path = temp_path("assembled.pdf");
  write_file(path, saved);
  // qpdf ends with 0 when it has neither errors nor warnings to report, so this also excludes
  // files it would merely repair.
  EXPECT_EQ(run("qpdf --check " + path), 0);
  EXPECT_EQ(words(run_output("pdftotext " + path + " -")),
            (std::vector<std::string>{"delta", "alpha", "charlie", "echo"}));
  Opened again(saved);
  ASSERT_NE(again.doc, nullptr);
  FPDF_PAGE turned = FPDF_LoadPage(again.doc, 2);
  EXPECT_EQ(FPDFPage_GetRotation(turned), 3);
  FPDF_ClosePage(turned);
  // Imported pages keep the media box they inherited from their old tree.
  FS_SIZEF size{};
  // Page 0 is delta, which came from the other document, where the box stood on the page tree and
  // not on the page.
  ASSERT_TRUE(FPDF_GetPageSizeByIndexF(again.doc, 0, &size));
  EXPECT_FLOAT_EQ(size.width, 200);
  EXPECT_FLOAT_EQ(size.height, 100);
}

// Imported pages stand where they were asked for, in the order given, in a
// flat page tree and in a nested one.
TEST_F(Pdfium, ImportedPagesStandWhereAsked) {
  // Writes a three-page document whose page tree is given by two lists of kids with placeholders:
  // P0, P1 and P2 stand for alpha, bravo and charlie.
  auto tree = [](const std::string& kids_of_root, const std::string& kids_of_node) {
    PdfBuilder b;
    const int font = b.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    // The order of these calls fixes the numbers: the font is 1, the root 2 and the node 3, which
    // the cases rely on when they name the node as "3 0 R".
    const int root = b.add(""), node = b.add("");
    std::vector<int> pages;
    for (const char* word : {"alpha", "bravo", "charlie"}) {
      const int content = b.add_stream("", std::string("BT /F1 12 Tf 20 50 Td (") + word + ") Tj ET");
      pages.push_back(b.add("<< /Type /Page /Parent " + std::to_string(root) + " 0 R /MediaBox [0 0 200 100] "
                            "/Resources << /Font << /F1 " + std::to_string(font) + " 0 R >> >> /Contents " +
                            std::to_string(content) + " 0 R >>"));
    }
    auto fill = [&](std::string text) {
      for (int i = 0; i < 3; ++i) {
        const std::string key = "P" + std::to_string(i);
        // Replaces until the key is gone. The text put in is a number and "0 R", which contains no
        // P, so the search ends.
        for (std::size_t at; (at = text.find(key)) != std::string::npos;)
          text.replace(at, key.size(), std::to_string(pages[i]) + " 0 R");
      }
      return text;
    };
    b.set(root, "<< /Type /Pages /Kids [" + fill(kids_of_root) + "] /Count 3 >>");
    b.set(node, "<< /Type /Pages /Parent " + std::to_string(root) + " 0 R /Kids [" + fill(kids_of_node) +
                    "] /Count 2 >>");
    const int catalog = b.add("<< /Type /Catalog /Pages " + std::to_string(root) + " 0 R >>");
    return b.finish(catalog);
  };
  struct Case {
    std::string kids_of_root, kids_of_node;
    // The position counts pages in reading order, not entries of the root's list. In the nested
    // tree, 1 falls inside the node after alpha, and 2 falls on the border between the node and
    // charlie.
    int at;
    std::vector<std::string> expected;
  };
  const std::string node_ref = "3 0 R";  // the builder numbers the node third
  const Case cases[] = {
      {"P0 P1 P2", "", 0, {"echo", "delta", "alpha", "bravo", "charlie"}},
      {"P0 P1 P2", "", 1, {"alpha", "echo", "delta", "bravo", "charlie"}},
      {"P0 P1 P2", "", 3, {"alpha", "bravo", "charlie", "echo", "delta"}},
      {node_ref + " P2", "P0 P1", 1, {"alpha", "echo", "delta", "bravo", "charlie"}},
      {node_ref + " P2", "P0 P1", 2, {"alpha", "bravo", "echo", "delta", "charlie"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kids_of_root + " at " + std::to_string(c.at));
    Opened base(tree(c.kids_of_root, c.kids_of_node));
    Opened other(make_doc({{"BT /F1 12 Tf 20 50 Td (delta) Tj ET", ""}, {"BT /F1 12 Tf 20 50 Td (echo) Tj ET", ""}}));
    ASSERT_NE(base.doc, nullptr);
    ASSERT_EQ(FPDF_GetPageCount(base.doc), 3);
    const int from_other[] = {1, 0};
    ASSERT_TRUE(FPDF_ImportPagesByIndex(base.doc, other.doc, from_other, 2, c.at));
    // Counted before saving, so a wrong count in the open document is told apart from a fault in
    // the saved tree.
    EXPECT_EQ(FPDF_GetPageCount(base.doc), 5);
    bool ok = false;
    const std::string saved = saved_copy(base.doc, FPDF_NO_INCREMENTAL, &ok);
    ASSERT_TRUE(ok);
    const std::string path = temp_path("imported.pdf");
    write_file(path, saved);
    EXPECT_EQ(run("qpdf --check " + path), 0);
    EXPECT_EQ(words(run_output("pdftotext " + path + " -")), c.expected);
  }
}

// For each kind of encryption the document is opened as owner and saved twice: once keeping its
// protection and once without it. The second save comes from the same open document, so the first
// must leave it fit for use.
TEST_F(Pdfium, SaveKeepsOrRemovesEncryption) {
  for (const char* how : {"40 --print=n", "128 --use-aes=n --print=none", "128 --use-aes=y --print=none",
                          "256 --print=none"}) {
    std::string locked = encrypted(make_doc({{kTwoLines, ""}}), how, "save");
    Opened owner(locked, "owner");
    ASSERT_NE(owner.doc, nullptr) << how;
    int revision = FPDF_GetSecurityHandlerRevision(owner.doc);
    bool ok = false;
    std::string kept = saved_copy(owner.doc, FPDF_NO_INCREMENTAL, &ok);
    ASSERT_TRUE(ok) << how;
    std::string kept_path = temp_path("kept.pdf");
    write_file(kept_path, kept);
    EXPECT_EQ(run("qpdf --check --password=user " + kept_path), 0) << how;
    // The file must still ask for a password; opening with an empty one has to fail with the
    // password error and not with a format error.
    Opened kept_open(kept, "");
    EXPECT_EQ(kept_open.error, static_cast<unsigned long>(FPDF_ERR_PASSWORD)) << how;
    Opened kept_user(kept, "user");
    ASSERT_NE(kept_user.doc, nullptr) << how;
    EXPECT_EQ(FPDF_GetSecurityHandlerRevision(kept_user.doc), revision) << how;
    // The owner had full rights when saving, but the copy must carry the restrictions of the
    // original for its users.
    EXPECT_EQ(FPDF_GetDocPermissions(kept_user.doc) & 4, 0u) << how;
    EXPECT_NE(run_output("pdftotext -upw user " + kept_path + " -").find("Vellora"), std::string::npos) << how;

    std::string plain = saved_copy(owner.doc, FPDF_REMOVE_SECURITY, &ok);
    ASSERT_TRUE(ok) << how;
    std::string plain_path = temp_path("plain.pdf");
    write_file(plain_path, plain);
    EXPECT_EQ(run("qpdf --check " + plain_path), 0) << how;
    // Opens without a password, reports no handler, and below still contains the text, so the
    // content was decrypted and not just stripped of its /Encrypt entry.
    Opened plain_open(plain, "");
    ASSERT_NE(plain_open.doc, nullptr) << how;
    EXPECT_EQ(FPDF_GetSecurityHandlerRevision(plain_open.doc), -1) << how;
    EXPECT_NE(run_output("pdftotext " + plain_path + " -").find("Vellora"), std::string::npos) << how;
  }
}

// Starts from a document without pages and fills it with the source's two pages in reverse, then
// checks that rotation and order survive the save.
TEST_F(Pdfium, NewDocumentFromImportedPages) {
  Opened source(make_doc({{kTwoLines, ""}, {"BT /F1 12 Tf 20 50 Td (second) Tj ET", "/Rotate 90"}}));
  FPDF_DOCUMENT doc = FPDF_CreateNewDocument();
  ASSERT_NE(doc, nullptr);
  int pages[] = {1, 0};
  ASSERT_TRUE(FPDF_ImportPagesByIndex(doc, source.doc, pages, 2, 0));
  EXPECT_EQ(FPDF_GetPageCount(doc), 2);
  bool ok = false;
  std::string bytes = saved_copy(doc, FPDF_NO_INCREMENTAL, &ok);
  // Closed before the assertion, which would otherwise return from the test with the document
  // still open.
  FPDF_CloseDocument(doc);
  ASSERT_TRUE(ok);
  std::string path = temp_path("new.pdf");
  write_file(path, bytes);
  EXPECT_EQ(run("qpdf --check " + path), 0);
  Opened again(bytes);
  FPDF_PAGE first = FPDF_LoadPage(again.doc, 0);
  // The first page is the source's second, so its /Rotate 90 has to have come along.
  EXPECT_EQ(FPDFPage_GetRotation(first), 1);
  FPDF_ClosePage(first);
  EXPECT_EQ(words(run_output("pdftotext " + path + " -")).front(), "second");
}

// No answer is compared; a round passes when each call returns. The base file has one of each kind
// of thing so that a changed byte can hit many different parsers.
TEST_F(Pdfium, MutatedFilesNeverCrash) {
  // A file with text, links, an outline, an image and a form field, cut
  // short and with bytes changed at many places: every call answers.
  PdfBuilder b;
  int img = b.add_stream("/Type /XObject /Subtype /Image /Width 2 /Height 2 /ColorSpace /DeviceRGB /BitsPerComponent 8",
                         std::string(12, '\x7f'));
  int pages = b.add("");
  int content = b.add_stream("", std::string(kTwoLines) + " q 50 0 0 50 10 10 cm /I Do Q 0 0 1 rg 150 10 30 30 re f");
  int page = b.add("");
  int outline = b.add("");
  int item = b.add("<< /Title (Item) /Parent " + std::to_string(outline) + " 0 R /Dest [" + std::to_string(page) +
                   " 0 R /XYZ 0 100 0] >>");
  b.set(outline, "<< /First " + std::to_string(item) + " 0 R /Last " + std::to_string(item) + " 0 R /Count 1 >>");
  b.set(page, "<< /Type /Page /Parent " + std::to_string(pages) + " 0 R /MediaBox [0 0 200 100] /Contents " +
                  std::to_string(content) + " 0 R /Resources << /XObject << /I " + std::to_string(img) +
                  " 0 R >> /Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >> >> /Annots ["
                  "<< /Subtype /Link /Rect [0 0 50 50] /A << /S /URI /URI (http://a.b) >> >> "
                  "<< /Subtype /Widget /FT /Tx /Rect [60 60 90 90] /T (f) >>] >>");
  b.set(pages, "<< /Type /Pages /Kids [" + std::to_string(page) + " 0 R] /Count 1 >>");
  int root = b.add("<< /Type /Catalog /Pages " + std::to_string(pages) + " 0 R /Outlines " + std::to_string(outline) +
                   " 0 R >>");
  const std::string original = b.finish(root);
  // A fixed seed makes the same 400 files in each run, so a failure can be repeated.
  uint32_t seed = 12345;
  // A linear congruential generator; unsigned arithmetic wraps, which is its modulus of 2 to the
  // 32nd. It steps the seed and returns the new value.
  auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
  std::u16string query = utf16("line");
  for (int round = 0; round < 400; ++round) {
    std::string bytes = original;
    // Each fourth round cuts the file to a random shorter length, possibly to nothing. The others
    // keep the length and overwrite bytes: round 1 changes 2 places and round 7 changes 8.
    if (round % 4 == 0) {
      bytes.resize(next() % bytes.size());
    } else {
      // The new byte is taken from the top bits, because the low bits of such a generator repeat
      // after few steps.
      for (int k = 0; k < 1 + round % 8; ++k) bytes[next() % bytes.size()] = static_cast<char>(next() >> 24);
    }
    FPDF_DOCUMENT doc = FPDF_LoadMemDocument64(bytes.data(), bytes.size(), "");
    // A refused file is a proper answer, so the round just ends.
    if (!doc) continue;
    // At most three pages are tried, since a damaged count may claim a great many.
    for (int i = 0; i < std::min(FPDF_GetPageCount(doc), 3); ++i) {
      FS_SIZEF size;
      FPDF_GetPageSizeByIndexF(doc, i, &size);
      FPDF_PAGE p = FPDF_LoadPage(doc, i);
      if (!p) continue;
      render(p, 40, 20, 0, 0, 40, 20, round & 3, FPDF_ANNOT);
      for (int o = 0; o < FPDFPage_CountObjects(p); ++o) FPDFPageObj_GetType(FPDFPage_GetObject(p, o));
      FPDF_TEXTPAGE t = FPDFText_LoadPage(p);
      if (t) {
        FPDF_SCHHANDLE h = FPDFText_FindStart(t, reinterpret_cast<FPDF_WIDESTRING>(query.c_str()), 0, 0);
        while (FPDFText_FindNext(h)) FPDFText_CountRects(t, FPDFText_GetSchResultIndex(h), FPDFText_GetSchCount(h));
        FPDFText_FindClose(h);
        FPDFText_ClosePage(t);
      }
      int pos = 0;
      FPDF_LINK link;
      while (FPDFLink_Enumerate(p, &pos, &link)) FPDFDest_GetDestPageIndex(doc, FPDFLink_GetDest(doc, link));
      FPDF_ClosePage(p);
    }
    // The siblings are followed without a limit of the test's own, so the library has to end the
    // chain even where damage makes it point back.
    for (FPDF_BOOKMARK bm = FPDFBookmark_GetFirstChild(doc, nullptr); bm; bm = FPDFBookmark_GetNextSibling(doc, bm))
      FPDFDest_GetDestPageIndex(doc, FPDFBookmark_GetDest(doc, bm));
    // Set by the save and not looked at: a damaged document may fail to save as long as the call
    // returns.
    bool ok;
    saved_copy(doc, FPDF_REMOVE_SECURITY, &ok);
    FPDF_CloseDocument(doc);
  }
}

TEST_F(Pdfium, ASecondThreadTakesUpTheLibraryWhileTheFirstIsDrawing) {
  // The thread that started the library (this one) takes MuPDF's locks
  // without atomic operations until another thread comes; the newcomer must
  // wait until the first holds none, and both then share the caches (fonts,
  // glyphs) under real locks. Each side checks every page it draws.
  const std::string doc = make_doc({{std::string(kTwoLines) + " 0 0 0 rg 50 25 100 50 re f", ""}});
  // One full cycle from loading to closing. It is good when the centre pixel, (100, 50), is black
  // and the text holds the known word, so both the drawing and the text side are checked.
  auto draw_once = [&] {
    FPDF_DOCUMENT d = FPDF_LoadMemDocument64(doc.data(), doc.size(), "");
    FPDF_PAGE p = FPDF_LoadPage(d, 0);
    auto px = render(p, 200, 100, 0, 0, 200, 100, 0, 0);
    FPDF_TEXTPAGE text = FPDFText_LoadPage(p);
    const bool good = px[(50 * 200 + 100) * 4] == 0 && page_text(text).find("Vellora") != std::string::npos;
    FPDFText_ClosePage(text);
    FPDF_ClosePage(p);
    FPDF_CloseDocument(d);
    return good;
  };
  // The two atomics order the threads: the newcomer waits until the first has finished three
  // cycles, and the first goes on drawing until the newcomer is done.
  std::atomic<int> first_done{0};
  std::atomic<bool> second_done{false};
  // A plain integer is enough: the second thread alone writes it, and it is read after the join.
  int second_good = 0;
  std::thread second([&] {
    while (first_done.load() < 3) std::this_thread::yield();
    for (int i = 0; i < 25; ++i) second_good += draw_once() ? 1 : 0;
    second_done = true;
  });
  int first_runs = 0, first_good = 0;
  // Ends when the second thread has finished and at least ten cycles were made here, so the first
  // thread keeps working for the whole of the other's stay.
  while (!second_done.load() || first_runs < 10) {
    first_good += draw_once() ? 1 : 0;
    first_done = ++first_runs;
  }
  second.join();
  EXPECT_EQ(first_good, first_runs);
  EXPECT_EQ(second_good, 25);
}

TEST_F(Pdfium, SeparateDocumentsOnSeparateThreads) {
  // Each engine owns its documents; several engines in one process work at
  // the same time.
  const std::string doc = make_doc({{std::string(kTwoLines) + " 0 0 0 rg 50 25 100 50 re f", ""}});
  // One counter for each thread. Neighbouring integers can be written from different threads
  // without a lock, which the packed bits of a vector of bool would not allow.
  std::vector<int> good(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        FPDF_DOCUMENT d = FPDF_LoadMemDocument64(doc.data(), doc.size(), "");
        FPDF_PAGE p = FPDF_LoadPage(d, 0);
        auto px = render(p, 200, 100, 0, 0, 200, 100, 0, 0);
        FPDF_TEXTPAGE text = FPDFText_LoadPage(p);
        if (px[(50 * 200 + 100) * 4] == 0 && page_text(text).find("Vellora") != std::string::npos) ++good[t];
        FPDFText_ClosePage(text);
        FPDF_ClosePage(p);
        FPDF_CloseDocument(d);
      }
    });
  for (auto& th : threads) th.join();
  // Each thread must succeed in all 25 cycles; separate counters show which thread did not.
  EXPECT_EQ(good, std::vector<int>(4, 25));
}
