/*
 * Builds small PDF files as strings, opens them through the library's C calls and returns pixels,
 * text or saved bytes as plain values a test can compare. A document starts as numbered object
 * bodies, which finish lays out with byte offsets that must match the text exactly. Opened then
 * serves those bytes to the library by callback for as long as the document lives. The file and
 * shell helpers let command-line tools read the same bytes, in one directory per process that is
 * removed at exit.
 */
#include "tests/pdfium/fixtures.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace pdft {

int PdfBuilder::add(const std::string& body) {
  objs_.push_back(body);
  return static_cast<int>(objs_.size());
}

// /Length counts only the data: the newline before endstream is left out, so "0 0 m" gives 5.
int PdfBuilder::add_stream(const std::string& dict_entries, const std::string& data) {
  return add("<< " + dict_entries + " /Length " + std::to_string(data.size()) + " >>\nstream\n" +
             data + "\nendstream");
}

// Fills an object reserved earlier with add(""), so others can refer to it before its body is
// known. The number must be one that add returned, counted from 1.
void PdfBuilder::set(int num, const std::string& body) { objs_[num - 1] = body; }

std::string PdfBuilder::finish(int root, const std::string& trailer_extra) const {
  std::string out = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objs_.size(); ++i) {
    // Taken before the object is appended, so it points at the "N" of "N 0 obj".
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objs_[i] + "\nendobj\n";
  }
  size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objs_.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    char line[32];
    // Each entry must be exactly 20 bytes (10 + 1 + 5 + 1 + 1 + space + newline), since readers
    // find entry N by multiplying.
    snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(objs_.size() + 1) + " /Root " +
         std::to_string(root) + " 0 R " + trailer_extra + " >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

// Numbers are fixed by the order of the add calls: catalog 1, tree 2, font 3, then content and
// page in pairs, so the first page is object 5 and the second 7.
std::string make_doc(const std::vector<PageSpec>& pages, const std::string& catalog_extra) {
  PdfBuilder b;
  int catalog = b.add("");
  int tree = b.add("");
  int font = b.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
  std::string kids;
  for (const auto& p : pages) {
    int content = b.add_stream("", p.content);
    int page = b.add("<< /Type /Page /Parent " + std::to_string(tree) +
                     " 0 R /Resources << /Font << /F1 " + std::to_string(font) +
                     " 0 R >> >> /Contents " + std::to_string(content) + " 0 R " + p.extra + " >>");
    kids += std::to_string(page) + " 0 R ";
  }
  b.set(catalog, "<< /Type /Catalog /Pages " + std::to_string(tree) + " 0 R " + catalog_extra + " >>");
  // Pages inherit this 200 x 100 box unless their extra entries give their own.
  b.set(tree, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) +
                  " /MediaBox [0 0 200 100] >>");
  return b.finish(catalog);
}

namespace {
std::string g_temp_dir;
void remove_temp_dir() {
  std::error_code ec;
  if (!g_temp_dir.empty()) std::filesystem::remove_all(g_temp_dir, ec);
}
}  // namespace

std::string temp_path(const std::string& name) {
  if (g_temp_dir.empty()) {
    std::string t = (std::filesystem::temp_directory_path() / "vl_pdfium_test_XXXXXX").string();
    // mkdtemp writes the final name over the X's in place, so it needs a writable string.
    if (mkdtemp(t.data())) {
      g_temp_dir = t;
      std::atexit(remove_temp_dir);
    }
  }
  return g_temp_dir + "/" + name;
}

void write_file(const std::string& path, const std::string& bytes) {
  // The temporary stream closes at the end of the statement, so a command run next sees the whole
  // file.
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int run(const std::string& command) {
  int status = std::system((command + " >/dev/null 2>&1").c_str());
  // -1 means the shell did not exit normally, for example when killed by a signal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string run_output(const std::string& command) {
  std::string out;
  FILE* f = popen(command.c_str(), "r");
  if (!f) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), f)) > 0) out.append(buf.data(), n);
  pclose(f);
  return out;
}

namespace {
int get_block(void* param, unsigned long pos, unsigned char* buf, unsigned long size) {
  auto* o = static_cast<Opened*>(param);
  // A request past the end fails whole: with 10 bytes, position 8 and size 4 is refused, 6 and 4
  // is served.
  if (pos + size > o->bytes.size()) return 0;
  memcpy(buf, o->bytes.data() + pos, size);
  return 1;
}
int failing_block(void*, unsigned long, unsigned char*, unsigned long) { return 0; }
}  // namespace

Opened::Opened(std::string data, const char* password, bool failing_reader) : bytes(std::move(data)) {
  access.m_FileLen = static_cast<unsigned long>(bytes.size());
  access.m_GetBlock = failing_reader ? failing_block : get_block;
  // The library keeps this address for later reads, so the object must stay where it is; copying
  // is deleted for that reason.
  access.m_Param = this;
  doc = FPDF_LoadCustomDocument(&access, password);
  error = doc ? 0 : FPDF_GetLastError();
}

Opened::~Opened() {
  if (doc) FPDF_CloseDocument(doc);
}

std::vector<uint8_t> render(FPDF_PAGE page, int width, int height, int start_x, int start_y,
                            int size_x, int size_y, int rotate, int flags, FPDF_FORMHANDLE form) {
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4);
  FPDF_BITMAP bmp = FPDFBitmap_CreateEx(width, height, FPDFBitmap_BGRA, pixels.data(), width * 4);
  // The buffer starts as zeros, which is transparent black; pages are drawn on opaque white.
  FPDFBitmap_FillRect(bmp, 0, 0, width, height, 0xFFFFFFFF);
  FPDF_RenderPageBitmap(bmp, page, start_x, start_y, size_x, size_y, rotate, flags);
  if (form) FPDF_FFLDraw(form, bmp, page, start_x, start_y, size_x, size_y, rotate, flags);
  FPDFBitmap_Destroy(bmp);
  return pixels;
}

std::u16string utf16(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// Encodes by range: U+00E9 takes two bytes, C3 A9, and U+20AC takes three, E2 82 AC.
std::string page_text(FPDF_TEXTPAGE text) {
  std::string out;
  int n = FPDFText_CountChars(text);
  for (int i = 0; i < n; ++i) {
    unsigned int c = FPDFText_GetUnicode(text, i);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

namespace {
struct Sink {
  // Must stay the first member: write_block casts the library's pointer to it back to the whole
  // Sink.
  FPDF_FILEWRITE base;
  std::string bytes;
};
int write_block(FPDF_FILEWRITE* self, const void* data, unsigned long size) {
  reinterpret_cast<Sink*>(self)->bytes.append(static_cast<const char*>(data), size);
  return 1;
}
}  // namespace

std::string page_text_of(FPDF_DOCUMENT doc, int index) {
  FPDF_PAGE page = FPDF_LoadPage(doc, index);
  if (!page) return "<no page>";
  FPDF_TEXTPAGE text = FPDFText_LoadPage(page);
  std::string out = text ? page_text(text) : "<no text>";
  if (text) FPDFText_ClosePage(text);
  FPDF_ClosePage(page);
  return out;
}

// Bytes written before a failure are returned too, so check *ok before using the result.
std::string saved_copy(FPDF_DOCUMENT doc, FPDF_DWORD flags, bool* ok) {
  Sink sink{{1, write_block}, {}};
  *ok = FPDF_SaveAsCopy(doc, &sink.base, flags) != 0;
  return sink.bytes;
}

}  // namespace pdft
