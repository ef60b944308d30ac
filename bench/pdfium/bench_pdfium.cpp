// Renders one page at 150 dpi through libpdfium.so and through `mutool draw`,
// each as a fresh process (start, open, render, exit), alternately, and
// prints the ratio of the medians. Cases: the first page of a 2,000-page
// file assembled from the PDF manuals on this machine, and one heavy page of
// vector art and text made here. Also prints, in process, the time to open
// the 2,000-page file next to a 1-page file.
//
//   bench_pdfium [runs]        (default 15)
//
// The first line times bare process start, which differs between the two
// programs (a C++ program with a shared library against a static C one) and
// which the viewer pays once, not per page.
#include "pdfium/fpdf_api.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

int read_block(void* param, unsigned long pos, unsigned char* buf, unsigned long size) {
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(param));
  return pread(fd, buf, size, static_cast<off_t>(pos)) == static_cast<ssize_t>(size);
}

struct Loaded {
  int fd = -1;
  FPDF_FILEACCESS access{};
  FPDF_DOCUMENT doc = nullptr;
};

bool load(const char* path, Loaded& l) {
  l.fd = open(path, O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (l.fd < 0 || fstat(l.fd, &st) != 0) return false;
  l.access.m_FileLen = static_cast<unsigned long>(st.st_size);
  l.access.m_GetBlock = read_block;
  l.access.m_Param = reinterpret_cast<void*>(static_cast<intptr_t>(l.fd));
  l.doc = FPDF_LoadCustomDocument(&l.access, "");
  return l.doc != nullptr;
}

// The child's whole job: open, render one page at `dpi`, exit.
int child(const char* path, int page_number, int dpi) {
  auto t0 = Clock::now();
  bool trace = getenv("VL_BENCH_TRACE") != nullptr;
  FPDF_InitLibrary();
  if (trace) fprintf(stderr, "init %.2f ms\n", ms_since(t0));
  Loaded l;
  if (!load(path, l)) return 2;
  if (trace) fprintf(stderr, "open %.2f ms\n", ms_since(t0));
  FPDF_PAGE page = FPDF_LoadPage(l.doc, page_number - 1);
  if (!page) return 3;
  int w = static_cast<int>(std::lround(FPDF_GetPageWidthF(page) * dpi / 72.0));
  int h = static_cast<int>(std::lround(FPDF_GetPageHeightF(page) * dpi / 72.0));
  FPDF_BITMAP bmp = FPDFBitmap_CreateEx(w, h, FPDFBitmap_BGRA, nullptr, 0);
  FPDFBitmap_FillRect(bmp, 0, 0, w, h, 0xFFFFFFFF);
  FPDF_RenderPageBitmap(bmp, page, 0, 0, w, h, 0, FPDF_ANNOT | FPDF_REVERSE_BYTE_ORDER);
  if (trace) fprintf(stderr, "render %.2f ms\n", ms_since(t0));
  FPDFBitmap_Destroy(bmp);
  FPDF_ClosePage(page);
  FPDF_CloseDocument(l.doc);
  close(l.fd);
  return 0;
}

// The engine's open: the document and the size of every page.
int child_sizes(const char* path) {
  FPDF_InitLibrary();
  Loaded l;
  if (!load(path, l)) return 2;
  int n = FPDF_GetPageCount(l.doc);
  double area = 0;
  for (int i = 0; i < n; ++i) {
    FS_SIZEF size{};
    if (FPDF_GetPageSizeByIndexF(l.doc, i, &size)) area += size.width * size.height;
  }
  FPDF_CloseDocument(l.doc);
  close(l.fd);
  return area > 0 ? 0 : 4;
}

double run_process(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  auto t0 = Clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  double ms = ms_since(t0);
  posix_spawn_file_actions_destroy(&fa);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ms : -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

std::string heavy_page(const std::string& dir) {
  // 6,000 stroked and filled curves under 300 lines of text.
  std::string content;
  char buf[256];
  for (int i = 0; i < 6000; ++i) {
    double x = (i * 37) % 560 + 20, y = (i * 53) % 760 + 20;
    snprintf(buf, sizeof buf, "%.2f %.2f %.2f RG %.2f %.2f %.2f rg %.1f %.1f m %.1f %.1f %.1f %.1f %.1f %.1f c %s\n",
             (i % 7) / 7.0, (i % 11) / 11.0, (i % 13) / 13.0, (i % 5) / 5.0, (i % 3) / 3.0, 0.5, x, y,
             x + 40, y + 90, x - 60, y + 30, x + 25, y - 20, i % 2 ? "S" : "f");
    content += buf;
  }
  content += "0 g BT /F1 8 Tf 20 780 Td 10 TL\n";
  for (int i = 0; i < 300; ++i)
    content += "(The quick brown fox jumps over the lazy dog, line " + std::to_string(i) + ") '\n";
  content += "ET\n";
  std::string body[5] = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 5 0 R >> >> /Contents 4 0 R >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
  std::string out = "%PDF-1.7\n";
  std::vector<size_t> offs;
  for (int i = 0; i < 5; ++i) {
    offs.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + body[i] + "\nendobj\n";
  }
  size_t xref = out.size();
  out += "xref\n0 6\n0000000000 65535 f \n";
  for (size_t o : offs) {
    snprintf(buf, sizeof buf, "%010zu 00000 n \n", o);
    out += buf;
  }
  out += "trailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  std::string path = dir + "/heavy.pdf";
  std::ofstream(path, std::ios::binary) << out;
  return path;
}

std::string big_file(const std::string& dir) {
  std::vector<std::string> sources;
  for (const char* root : {"/usr/share/doc", "/usr/share"}) {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(
             root, std::filesystem::directory_options::skip_permission_denied, ec);
         it != std::filesystem::recursive_directory_iterator() && sources.size() < 20; it.increment(ec)) {
      if (ec) break;
      if (it->path().extension() == ".pdf" && it->is_regular_file(ec)) sources.push_back(it->path().string());
    }
    if (!sources.empty()) break;
  }
  if (sources.empty()) return "";
  std::string list;
  for (int i = 0; i < 400; ++i) list += " '" + sources[i % sources.size()] + "'";
  std::string joined = dir + "/joined.pdf", big = dir + "/big.pdf";
  if (!sh("qpdf --empty --pages" + list + " -- " + joined) ||
      !sh("qpdf --empty --pages " + joined + " 1-2000 -- " + big))
    return "";
  return big;
}

void compare(const std::string& label, const std::vector<std::string>& ours_cmd,
             const std::vector<std::string>& their_cmd, int runs) {
  std::vector<double> ours, theirs;
  for (int i = 0; i < runs; ++i) {
    double a = run_process(ours_cmd);
    double b = run_process(their_cmd);
    if (a < 0 || b < 0) {
      printf("%s: a run failed (ours %.1f, mutool %.1f)\n", label.c_str(), a, b);
      return;
    }
    ours.push_back(a);
    theirs.push_back(b);
  }
  double mo = median(ours), mt = median(theirs);
  printf("%-40s libpdfium %7.1f ms   mutool %7.1f ms   ratio %.2f\n", label.c_str(), mo, mt, mo / mt);
}

double open_ms(const std::string& path, int* pages) {
  auto t0 = Clock::now();
  Loaded l;
  if (!load(path.c_str(), l)) return -1;
  *pages = FPDF_GetPageCount(l.doc);
  double ms = ms_since(t0);
  FPDF_CloseDocument(l.doc);
  close(l.fd);
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && strcmp(argv[1], "--child") == 0) return child(argv[2], atoi(argv[3]), atoi(argv[4]));
  if (argc == 3 && strcmp(argv[1], "--sizes") == 0) return child_sizes(argv[2]);
  if (argc == 2 && strcmp(argv[1], "--start") == 0) {
    FPDF_InitLibrary();
    return 0;
  }
  int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 15;
  std::string dir = (std::filesystem::temp_directory_path() / "vl_bench_pdfium_XXXXXX").string();
  if (!mkdtemp(dir.data())) return 1;
  std::string heavy = heavy_page(dir);
  std::string big = big_file(dir);
  std::string self = argv[0];
  printf("whole process each (start, open, work, exit), median of %d runs\n", runs);
  compare("process start only (mutool -v)", {self, "--start"}, {"mutool", "-v"}, runs);
  if (!big.empty()) {
    compare("render page 1 of 2,000 at 150 dpi (draw)", {self, "--child", big, "1", "150"},
            {"mutool", "draw", "-q", "-r", "150", big, "1"}, runs);
    compare("open + every page size (pages)", {self, "--sizes", big}, {"mutool", "pages", big}, runs);
  } else {
    printf("no PDF files found on this machine for the 2,000-page file\n");
  }
  compare("render heavy page at 150 dpi (draw)", {self, "--child", heavy, "1", "150"},
          {"mutool", "draw", "-q", "-r", "150", heavy, "1"}, runs);

  FPDF_InitLibrary();
  if (!big.empty()) {
    std::string one = dir + "/one.pdf";
    sh("qpdf --empty --pages " + big + " 1 -- " + one);
    int pages_big = 0, pages_one = 0;
    std::vector<double> tb, to;
    for (int i = 0; i < runs; ++i) {
      tb.push_back(open_ms(big, &pages_big));
      to.push_back(open_ms(one, &pages_one));
    }
    printf("open in process: %d pages %.2f ms, %d page %.2f ms\n", pages_big, median(tb), pages_one,
           median(to));
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
