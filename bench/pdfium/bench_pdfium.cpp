// Renders one page at 150 dpi through libpdfium.so and through `mutool draw`,
// each as a fresh process (start, open, render, exit), alternately, and
// prints the ratio of the medians of their CPU times (user + system; the
// machine's load average is printed first). Cases: the first page of a 2,000-page
// file assembled from the PDF manuals on this machine, and one heavy page of
// vector art and text made here. Also prints, in process, the time to open
// the 2,000-page file next to a 1-page file.
//
// Then the engine's own jobs next to mutool doing the same work:
// - opening an 816 KB file whose first page holds a number MuPDF cannot
//   read (every page size against `mutool pages`; that page drawn against
//   `mutool draw`);
// - opening a file whose first page holds that number and whose 50,000
//   other objects stand in one object stream, and drawing page 1, against
//   `mutool draw`;
// - opening two hostile files (a 794-byte page tree claiming 9,999,999,999
//   pages; 28 levels of form fields that list the same kid twice) against
//   `mutool info`;
// - the first page of a 20,000-page file as the viewer opens it (every page
//   size, then page 1 at 150 dpi) against `mutool draw` of page 1. At load
//   4-6 on 8 cores: CPU 1.78 x mutool, peak 36 MiB against 25 (11 pairs);
//   reading every page dictionary whole for the list and sizes was 2.56 x
//   and 62 MiB in the same hour, 0.60 x of whose CPU is left (11 pairs);
//   the instructions are about the same (callgrind: 0.90 billion against
//   0.94), what went is the allocation and fresh memory of 20,000 page
//   dictionaries built whole; most of what is left is lexing each page
//   dictionary once at open. Skipping the values no glance keeps straight
//   from the bytes, and reading plain object headers the same way, took
//   0.90 x of that CPU (21 pairs against the build before; 0.92 x on the
//   2,000-page file), still 1.57 x the build before the lazily read model.
//   Keeping where each glance found the page keys in one array (a slot
//   each, not a map node), trying an object's slot at its number and the
//   end of an object at the bound after the last, took 0.90 x of that CPU
//   (41 pairs against the build before; 0.97 x on the 2,000-page file),
//   peak 35.3 MiB against 36.0: 1.14 x the build before the lazily read
//   model (peak 24.2 MiB; 1.09 x on the 2,000-page file) and 1.39 x mutool
//   (peak 25 MiB), at load 2-3. Tried and not kept, as no gain showed in
//   41-61 pairs: the first pass's window left unzeroed, and asking the
//   kernel to map in each piece of the image before it is read in (a fifth
//   fewer page faults, the same CPU). White space skipped inline, arrays
//   of numbers and plainly written keys read straight from the bytes, the
//   page sizes read a value a key with no dictionary made, and huge pages
//   for the image took 0.87 x of that CPU (21 pairs against the build
//   before): 0.98 x the build before the lazily read model (1.01 x on the
//   2,000-page file) and 1.12 x mutool, at load 3; the peak is unchanged
//   (35.2 MiB). Tried and not kept, as no gain showed in 21 pairs: the
//   kids' glances held by slot rather than in a map, references read from
//   the bytes like numbers, and cross-reference entries read from the
//   bytes;
// - the page text of 100 pages with every character's box mapped to the
//   page view, against `mutool draw -F txt`;
// - a search of the 2,000- and 20,000-page files for a word, page by page
//   with the rectangles of every hit, against `mutool draw -F txt` of every
//   page (the least a search must do), with the time per page of each size.
//
// Opening a file whose bulk is stream data (`bench_pdfium --sizes FILE`,
// open + every page size, a 100 MB file of one image): the model's image of
// the file read and searched all 100 MB, 0.065 s CPU. Skipping the data of
// each stream of 64 KiB or more by its verified /Length took 0.124 x that
// (0.008 s; 15 pairs pinned to 2 cores, medians), 1.28 x the build before
// the lazily read model; `--first` on it (drawing the image too) 0.79 x,
// a 100 MB file of 400 images of 256 KiB 0.73 x, and the first page of the
// 20,000-page file 1.01 x (unchanged). Searching for keywords only as far
// as the bytes asked about, not through the window of image data after
// the dictionary, brought `--sizes` to 1.17 x the build before the lazily
// read model (1.32 x before; most of both is the process's start).
//
//   bench_pdfium [runs]        (default 15; the long cases run a third)
//   bench_pdfium --work [runs] (default 9; the whole-file cases run a third)
//
// `--work`: work the content bound and the fonts govern, beside a peer
// (3 pairs each, medians, load 30-60 on 8 cores):
// - a scatter plot of 600,000 marker forms (5 MB) drawn at 72 dpi, against
//   `mutool draw`: refused as damaged while a run counted 128 tokens; at
//   32, 0.43-0.46 x mutool's CPU (bench/pdfium/scatter.py, with the peaks:
//   0.43 x the CPU, 12 MiB against 416, 5 interleaved pairs at load 15);
// - a search of 50,000 pages each naming a Helvetica of its own, and of
//   50,000 sharing one, against `pdftotext`: 3.30 x and 0.82 x its CPU.
//   With glyph advances and names kept by the font's bytes it was 5.25 x;
//   before, the same search of 2,000 pages took 7.2 x (1.36 s against
//   0.19). What was left was the font library making a face of each page's
//   font (44 % of the instructions: callgrind, 300 pages). With the face
//   kept by the work context for every font of its bytes (and the font
//   library kept between fonts), glyph names read as characters kept, and
//   the search run in a work context as the engine runs it: 1.38 x and
//   1.46 x its CPU (medians of 5 and 7 interleaved pairs, load 15-27), the
//   one shared font 0.91 x; in instructions 1.91 x pdftotext's on 3,000
//   pages (2.06 billion against 1.08; 5.64 before), 1.03 x with one font.
//   What is left is MuPDF loading each font object itself (its widths
//   sorted, its encoding and its characters read: 250,000 instructions a
//   font);
// - the wall-clock time from a stop to the answer of a render of eight
//   shadings sharing a function of a million operations, beside the CPU
//   mutool takes to draw the page whole: 7.4-10.7 ms (median of 9)
//   against 18-21 s.
//
// The first line times bare process start, which differs between the two
// programs (a C++ program with a shared library against a static C one) and
// which the viewer pays once, not per page.
#include "core/pdfium_api/fpdf_api.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <zlib.h>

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

// The engine's view frame: 16 device pixels per point, two corners a box.
void map_box(FPDF_PAGE page, int w, int h, double l, double b, double r, double t, double* sum) {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  if (FPDF_PageToDevice(page, 0, 0, w, h, 0, l, b, &x0, &y0) &&
      FPDF_PageToDevice(page, 0, 0, w, h, 0, r, t, &x1, &y1))
    *sum += x1 - x0 + y1 - y0;
}

// Opens as the engine does: the document, then the size of every page.
bool open_with_sizes(const char* path, Loaded& l, std::vector<FS_SIZEF>& sizes) {
  if (!load(path, l)) return false;
  int n = FPDF_GetPageCount(l.doc);
  sizes.resize(n > 0 ? n : 0);
  for (int i = 0; i < n; ++i) FPDF_GetPageSizeByIndexF(l.doc, i, &sizes[i]);
  return n > 0;
}

// The viewer's first page: open with every size, render page 1 at 150 dpi.
int child_first(const char* path) {
  FPDF_InitLibrary();
  Loaded l;
  std::vector<FS_SIZEF> sizes;
  if (!open_with_sizes(path, l, sizes)) return 2;
  FPDF_PAGE page = FPDF_LoadPage(l.doc, 0);
  if (!page) return 3;
  int w = static_cast<int>(std::lround(sizes[0].width * 150 / 72.0));
  int h = static_cast<int>(std::lround(sizes[0].height * 150 / 72.0));
  FPDF_BITMAP bmp = FPDFBitmap_CreateEx(w, h, FPDFBitmap_BGRA, nullptr, 0);
  FPDFBitmap_FillRect(bmp, 0, 0, w, h, 0xFFFFFFFF);
  int status = FPDF_RenderPageBitmap_Start(bmp, page, 0, 0, w, h, 0,
                                           FPDF_ANNOT | FPDF_REVERSE_BYTE_ORDER, nullptr);
  FPDF_RenderPage_Close(page);
  FPDFBitmap_Destroy(bmp);
  FPDF_ClosePage(page);
  FPDF_CloseDocument(l.doc);
  return status == FPDF_RENDER_DONE ? 0 : 4;
}

// The page text of the first `count` pages as the engine's text job reads
// it: every character's box on the view frame in one call, then each
// character. It asked for each box and mapped its two corners with
// FPDF_PageToDevice before, a path the engine no longer takes: 76 million
// instructions of 870 million for 100 pages where the one call takes 40
// (callgrind).
int child_text(const char* path, int count) {
  FPDF_InitLibrary();
  Loaded l;
  std::vector<FS_SIZEF> sizes;
  if (!open_with_sizes(path, l, sizes)) return 2;
  double sum = 0;
  long chars = 0;
  std::vector<int> corners;
  for (int p = 0; p < count && p < static_cast<int>(sizes.size()); ++p) {
    FPDF_PAGE page = FPDF_LoadPage(l.doc, p);
    if (!page) continue;
    int w = static_cast<int>(std::lround(sizes[p].width * 16)), h = static_cast<int>(std::lround(sizes[p].height * 16));
    FPDF_TEXTPAGE text = FPDFText_LoadPage(page);
    int n = text ? FPDFText_CountChars(text) : 0;
    corners.resize(static_cast<size_t>(std::max(n, 0)) * 4);
    if (n > 0 && FPDFText_GetLooseCharDeviceBoxes(text, page, 0, n, 0, 0, w, h, 0, corners.data()) != n) return 5;
    for (int i = 0; i < n; ++i) {
      sum += FPDFText_GetUnicode(text, i);
      const int* c = corners.data() + 4 * static_cast<size_t>(i);
      if (c[0] != INT_MIN) sum += c[2] - c[0] + c[1] - c[3];
    }
    chars += n;
    if (text) FPDFText_ClosePage(text);
    FPDF_ClosePage(page);
  }
  FPDF_CloseDocument(l.doc);
  return chars > 0 && sum != 0 ? 0 : 4;
}

// A search of every page for `word`, with the rectangles of every hit.
int child_search(const char* path, const char* word) {
  FPDF_InitLibrary();
  // In a work context of its own, as the engine serves each document.
  void* work = FPDF_NewWorkContext();
  FPDF_UseWorkContext(work);
  Loaded l;
  std::vector<FS_SIZEF> sizes;
  if (!open_with_sizes(path, l, sizes)) return 2;
  std::vector<unsigned short> query;
  for (const char* c = word; *c; ++c) query.push_back(static_cast<unsigned char>(*c));
  query.push_back(0);
  long hits = 0;
  double sum = 0;
  for (int p = 0; p < static_cast<int>(sizes.size()); ++p) {
    FPDF_PAGE page = FPDF_LoadPage(l.doc, p);
    if (!page) continue;
    int w = static_cast<int>(std::lround(sizes[p].width * 16)), h = static_cast<int>(std::lround(sizes[p].height * 16));
    FPDF_TEXTPAGE text = FPDFText_LoadPage(page);
    if (text) {
      FPDF_SCHHANDLE find = FPDFText_FindStart(text, query.data(), 0, 0);
      while (find && FPDFText_FindNext(find)) {
        int start = FPDFText_GetSchResultIndex(find), n = FPDFText_GetSchCount(find);
        int rects = FPDFText_CountRects(text, start, n);
        for (int k = 0; k < rects; ++k) {
          double left = 0, top = 0, right = 0, bottom = 0;
          if (FPDFText_GetRect(text, k, &left, &top, &right, &bottom))
            map_box(page, w, h, left, bottom, right, top, &sum);
        }
        ++hits;
      }
      if (find) FPDFText_FindClose(find);
      FPDFText_ClosePage(text);
    }
    FPDF_ClosePage(page);
    // As the engine's search lets go after each window of 50 pages.
    if (p % 50 == 49) FPDF_DropUnheldObjects(l.doc);
  }
  FPDF_CloseDocument(l.doc);
  FPDF_UseWorkContext(nullptr);
  FPDF_DropWorkContext(work);
  return hits > 0 ? 0 : 4;
}

// Open and the facts the viewer shows: pages, their sizes, signatures.
int child_facts(const char* path) {
  FPDF_InitLibrary();
  Loaded l;
  std::vector<FS_SIZEF> sizes;
  if (!open_with_sizes(path, l, sizes)) return 2;
  int version = 0;
  FPDF_GetFileVersion(l.doc, &version);
  int signatures = FPDF_GetSignatureCount(l.doc);
  FPDF_CloseDocument(l.doc);
  return signatures >= 0 ? 0 : 4;
}

// What a finished command took: wall-clock and CPU (user + system)
// milliseconds, both -1 when it could not run or, unless `any_status`,
// exited with a failure. CPU time is what the comparison goes by: the
// machines this runs on are shared, and waiting for a processor says
// nothing about either program.
struct Took {
  double wall = -1;
  double cpu = -1;
};

Took run_process(const std::vector<std::string>& args, bool any_status = false) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  auto t0 = Clock::now();
  pid_t pid;
  Took took;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) return took;
  int status = 0;
  struct rusage ru {};
  wait4(pid, &status, 0, &ru);
  double wall = ms_since(t0);
  posix_spawn_file_actions_destroy(&fa);
  if (!WIFEXITED(status) || (!any_status && WEXITSTATUS(status) != 0)) return took;
  auto ms = [](const timeval& tv) { return tv.tv_sec * 1000.0 + tv.tv_usec / 1000.0; };
  took.wall = wall;
  took.cpu = ms(ru.ru_utime) + ms(ru.ru_stime);
  return took;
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

// Runs the two commands in turn and prints the medians of their CPU times
// (and of the wall-clock times, for reference); returns the median CPU time
// of ours (0 when a run failed). `peer_may_fail`: mutool reports some damaged
// files with a failing exit status after doing the same work.
double compare(const std::string& label, const std::vector<std::string>& ours_cmd,
               const std::vector<std::string>& their_cmd, int runs, bool peer_may_fail = false,
               const char* peer = "mutool") {
  std::vector<double> ours, theirs, ours_wall, theirs_wall;
  for (int i = 0; i < runs; ++i) {
    Took a = run_process(ours_cmd);
    Took b = run_process(their_cmd, peer_may_fail);
    if (a.cpu < 0 || b.cpu < 0) {
      printf("%s: a run failed (ours %.1f, %s %.1f)\n", label.c_str(), a.wall, peer, b.wall);
      return 0;
    }
    ours.push_back(a.cpu);
    theirs.push_back(b.cpu);
    ours_wall.push_back(a.wall);
    theirs_wall.push_back(b.wall);
  }
  double mo = median(ours), mt = median(theirs);
  printf("%-40s cpu: libpdfium %7.1f ms  %s %7.1f ms  ratio %.2f   (wall %.1f / %.1f ms)\n",
         label.c_str(), mo, peer, mt, mt > 0 ? mo / mt : 0.0, median(ours_wall), median(theirs_wall));
  return mo;
}

std::string write_pdf(const std::string& path, const std::vector<std::string>& bodies) {
  std::string out = "%PDF-1.7\n";
  std::vector<size_t> offs;
  for (size_t i = 0; i < bodies.size(); ++i) {
    offs.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + bodies[i] + "\nendobj\n";
  }
  size_t xref = out.size();
  char buf[32];
  out += "xref\n0 " + std::to_string(bodies.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t o : offs) {
    snprintf(buf, sizeof buf, "%010zu 00000 n \n", o);
    out += buf;
  }
  out += "trailer\n<< /Size " + std::to_string(bodies.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  std::ofstream(path, std::ios::binary) << out;
  return path;
}

// 28 levels of form fields, each listing the next level twice.
std::string shared_fields_file(const std::string& dir) {
  std::vector<std::string> b = {"<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [4 0 R] >> >>",
                                "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>"};
  for (int level = 0; level < 28; ++level) {
    std::string next = std::to_string(5 + level);
    b.push_back(level < 27 ? "<< /T (f" + std::to_string(level) + ") /Kids [" + next + " 0 R " + next + " 0 R] >>"
                           : "<< /T (leaf) /FT /Tx >>");
  }
  return write_pdf(dir + "/fields.pdf", b);
}

std::string count_bomb_file(const std::string& dir) {
  return write_pdf(dir + "/count.pdf",
                   {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 9999999999 >>",
                    "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>"});
}

// An 816 KB file of 150 pages of text whose first page holds a 65,537-digit
// number: MuPDF's lexer cannot read that page, so the library gives MuPDF
// the object model's table. It once rewrote the whole file for MuPDF
// instead (20 s and 280 MiB for such a file).
std::string long_number_file(const std::string& dir) {
  std::vector<std::string> b = {"<< /Type /Catalog /Pages 2 0 R >>", "", "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
  std::string kids;
  for (int page = 0; page < 150; ++page) {
    std::string content = "BT /F1 9 Tf 20 780 Td 10 TL\n";
    for (int line = 0; content.size() < 4900; ++line)
      content += "(Page " + std::to_string(page + 1) + ", line " + std::to_string(line) + ": the quick brown fox) '\n";
    content += "ET";
    const int page_num = static_cast<int>(b.size()) + 1;
    kids += std::to_string(page_num) + " 0 R ";
    b.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
                "/Contents " + std::to_string(page_num + 1) + " 0 R" +
                (page == 0 ? " /Big " + std::string(65537, '7') : std::string()) + " >>");
    b.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
  }
  b[1] = "<< /Type /Pages /Kids [" + kids + "] /Count 150 >>";
  return write_pdf(dir + "/long-number.pdf", b);
}

// The file above's first page in a 779 KB-sized file whose other objects
// are 50,000 small dictionaries in one object stream: every object is the
// model's, and building them all as MuPDF's objects at open took 1.2-9.7 s
// and 200 MiB where mutool took 0.1-0.4 s.
std::string long_number_objstm_file(const std::string& dir) {
  std::string out = "%PDF-1.7\n";
  std::vector<size_t> offs;
  auto add = [&](const std::string& body) {
    offs.push_back(out.size());
    out += std::to_string(offs.size()) + " 0 obj\n" + body + "\nendobj\n";
  };
  std::string content = "BT /F1 24 Tf 20 700 Td (Page 1 of a long number) Tj ET";
  add("<< /Type /Catalog /Pages 2 0 R >>");
  add("<< /Type /Pages /Kids [4 0 R] /Count 1 >>");
  add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  add("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> /Contents 5 0 R "
      "/Big " + std::string(65537, '7') + " >>");
  add("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
  constexpr int kMembers = 50000;
  const int first_member = 6, holder = first_member + kMembers, xref_num = holder + 1;
  std::string head, members;
  for (int i = 0; i < kMembers; ++i) {
    head += std::to_string(first_member + i) + " " + std::to_string(members.size()) + " ";
    members += "<< /N " + std::to_string(i) + " >> ";
  }
  offs.resize(static_cast<size_t>(holder - 1), 0);  // members have no offset
  offs.push_back(out.size());
  out += std::to_string(holder) + " 0 obj\n<< /Type /ObjStm /N " + std::to_string(kMembers) + " /First " +
         std::to_string(head.size()) + " /Length " + std::to_string(head.size() + members.size()) +
         " >>\nstream\n" + head + members + "\nendstream\nendobj\n";
  const size_t xref_at = out.size();
  std::string rows;
  auto row = [&](int type, size_t f2, int f3) {
    rows += static_cast<char>(type);
    for (int shift = 24; shift >= 0; shift -= 8) rows += static_cast<char>((f2 >> shift) & 0xFF);
    rows += static_cast<char>((f3 >> 8) & 0xFF);
    rows += static_cast<char>(f3 & 0xFF);
  };
  row(0, 0, 0xFFFF);
  for (int n = 1; n < xref_num; ++n) {
    if (n >= first_member && n < holder)
      row(2, static_cast<size_t>(holder), n - first_member);
    else
      row(1, offs[static_cast<size_t>(n - 1)], 0);
  }
  row(1, xref_at, 0);
  out += std::to_string(xref_num) + " 0 obj\n<< /Type /XRef /Size " + std::to_string(xref_num + 1) +
         " /W [1 4 2] /Root 1 0 R /Length " + std::to_string(rows.size()) + " >>\nstream\n" + rows +
         "\nendstream\nendobj\nstartxref\n" + std::to_string(xref_at) + "\n%%EOF\n";
  const std::string path = dir + "/long-number-objstm.pdf";
  std::ofstream(path, std::ios::binary) << out;
  return path;
}

// ------------------------------------------------ work beside the bound

std::string deflated(const std::string& raw) {
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
            static_cast<uLong>(raw.size()), 6);
  out.resize(size);
  return out;
}

std::string stream_body(const std::string& dict, const std::string& data) {
  return "<< " + dict + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream";
}

// A scatter plot as plotting libraries write one: 600,000 markers, each a
// translation and a `Do` of one form (a circle of eight curves, filled and
// stroked), 5 MB deflated.
std::string scatter_file(const std::string& dir) {
  const std::string circle =
      "0 -3 m 0.795609 -3 1.55874 -2.683901 2.12132 -2.12132 c 2.683901 -1.55874 3 -0.795609 3 0 c "
      "3 0.795609 2.683901 1.55874 2.12132 2.12132 c 1.55874 2.683901 0.795609 3 0 3 c "
      "-0.795609 3 -1.55874 2.683901 -2.12132 2.12132 c -2.683901 1.55874 -3 0.795609 -3 0 c "
      "-3 -0.795609 -2.683901 -1.55874 -2.12132 -2.12132 c -1.55874 -2.683901 -0.795609 -3 0 -3 c h B";
  std::string content = "q 0.12 0.47 0.71 rg 0.12 0.47 0.71 RG 1 w\n";
  unsigned seed = 1;
  auto uniform = [&seed](double lo, double hi) {
    seed = seed * 1103515245u + 12345u;
    return lo + (hi - lo) * ((seed >> 8) & 0xFFFF) / 65535.0;
  };
  double last_x = 0, last_y = 0;
  char line[96];
  for (int i = 0; i < 600000; ++i) {
    const double x = uniform(50, 550), y = uniform(50, 750);
    snprintf(line, sizeof line, "1 0 0 1 %.3f %.3f cm /M0 Do\n", x - last_x, y - last_y);
    content += line;
    last_x = x;
    last_y = y;
  }
  content += "Q\n";
  return write_pdf(dir + "/scatter.pdf",
                   {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                    "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /XObject << /M0 5 0 R >> >> "
                    "/Contents 4 0 R >>",
                    stream_body("/Filter /FlateDecode", deflated(content)),
                    stream_body("/Type /XObject /Subtype /Form /BBox [-3.5 -3.5 3.5 3.5] /Filter /FlateDecode",
                                deflated(circle))});
}

// 50,000 pages of two lines, each page naming a Helvetica object of its
// own, or all of them one.
std::string font_pages_file(const std::string& dir, bool shared) {
  constexpr int kPages = 50000;
  std::vector<std::string> b = {"<< /Type /Catalog /Pages 2 0 R >>", ""};
  std::string kids;
  if (shared) b.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
  for (int i = 0; i < kPages; ++i) {
    const size_t page = b.size() + 1;
    const size_t font = shared ? 3 : page + 2;
    b.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 " +
                std::to_string(font) + " 0 R >> >> /Contents " + std::to_string(page + 1) + " 0 R >>");
    b.push_back(stream_body("", "BT /F1 12 Tf 72 700 Td (Page " + std::to_string(i + 1) +
                                    " of the report: results and notes) Tj 0 -14 Td (The quick brown fox jumps "
                                    "over the lazy dog) Tj ET"));
    if (!shared) b.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
    kids += std::to_string(page) + " 0 R ";
  }
  b[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(kPages) + " >>";
  return write_pdf(dir + (shared ? "/one-font.pdf" : "/font-per-page.pdf"), b);
}

// Eight shadings sharing one PostScript function of a million operations
// (the most one evaluation may cost), 10 KB: minutes of evaluations.
std::string function_shadings_file(const std::string& dir) {
  std::string code = "{ ";
  for (int i = 0; i < (1 << 19) - 32; ++i) code += "dup pop ";
  std::vector<std::string> b = {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>", "",
                                stream_body("/FunctionType 4 /Domain [0 1] /Range [0 1 0 1 0 1] /Filter /FlateDecode",
                                            deflated(code + "dup dup }"))};
  std::string shadings, content;
  for (int i = 0; i < 8; ++i) {
    b.push_back("<< /ShadingType 2 /ColorSpace /DeviceRGB /Coords [0 0 612 792] /Function 4 0 R >>");
    shadings += "/Sh" + std::to_string(i) + " " + std::to_string(b.size()) + " 0 R ";
    content += "/Sh" + std::to_string(i) + " sh\n";
  }
  b.push_back(stream_body("", content));
  b[2] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Shading << " + shadings +
         ">> >> /Contents " + std::to_string(b.size()) + " 0 R >>";
  return write_pdf(dir + "/function-shadings.pdf", b);
}

// The page drawn at `dpi` the way the viewer draws it; fails unless the
// whole page was drawn (not declined as damaged).
int child_drawn(const char* path, int dpi) {
  FPDF_InitLibrary();
  Loaded l;
  if (!load(path, l)) return 2;
  FPDF_PAGE page = FPDF_LoadPage(l.doc, 0);
  if (!page) return 3;
  const int w = static_cast<int>(std::lround(FPDF_GetPageWidthF(page) * dpi / 72.0));
  const int h = static_cast<int>(std::lround(FPDF_GetPageHeightF(page) * dpi / 72.0));
  FPDF_BITMAP bmp = FPDFBitmap_CreateEx(w, h, FPDFBitmap_BGRA, nullptr, 0);
  FPDFBitmap_FillRect(bmp, 0, 0, w, h, 0xFFFFFFFF);
  const int status = FPDF_RenderPageBitmap_Start(bmp, page, 0, 0, w, h, 0, FPDF_ANNOT, nullptr);
  FPDF_RenderPage_Close(page);
  FPDFBitmap_Destroy(bmp);
  FPDF_ClosePage(page);
  FPDF_CloseDocument(l.doc);
  return status == FPDF_RENDER_DONE ? 0 : 4;
}

struct Stop : IFSDK_PAUSE {
  std::atomic<bool> now{false};
  Stop() {
    version = 1;
    user = nullptr;
    NeedToPauseNow = [](IFSDK_PAUSE* self) -> FPDF_BOOL { return static_cast<Stop*>(self)->now.load() ? 1 : 0; };
  }
};

// How long after its stop a render of the function page answers, in
// process: the stop comes 200 ms into the render (the page's first
// evaluations under way); wall-clock milliseconds from the stop to the
// answer, median of `runs`.
double function_stop_ms(const std::string& path, int runs) {
  FPDF_InitLibrary();
  std::vector<double> waits;
  for (int i = 0; i < runs; ++i) {
    Loaded l;
    if (!load(path.c_str(), l)) return -1;
    FPDF_PAGE page = FPDF_LoadPage(l.doc, 0);
    FPDF_BITMAP bmp = FPDFBitmap_CreateEx(800, 800, FPDFBitmap_BGRA, nullptr, 0);
    Stop stop;
    Clock::time_point stopped;
    std::thread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      stopped = Clock::now();
      stop.now = true;
    });
    const int status = FPDF_RenderPageBitmap_Start(bmp, page, 0, 0, 800, 800, 0, 0, &stop);
    const Clock::time_point answered = Clock::now();
    stopper.join();
    FPDF_RenderPage_Close(page);
    if (status == FPDF_RENDER_TOBECONTINUED) waits.push_back(std::chrono::duration<double, std::milli>(answered - stopped).count());
    FPDFBitmap_Destroy(bmp);
    FPDF_ClosePage(page);
    FPDF_CloseDocument(l.doc);
    close(l.fd);
  }
  return waits.empty() ? -1 : median(waits);
}

// Work that the content bound and the fonts govern, beside a peer doing
// the same work.
int work_cases(const std::string& self, const std::string& dir, int runs) {
  const std::string scatter = scatter_file(dir);
  printf("scatter plot: %ju bytes\n", static_cast<std::uintmax_t>(std::filesystem::file_size(scatter)));
  compare("600,000 marker forms at 72 dpi (draw)", {self, "--drawn", scatter, "72"},
          {"mutool", "draw", "-q", "-r", "72", "-o", "/dev/null", scatter, "1"}, std::max(1, runs / 3));
  const std::string per_page = font_pages_file(dir, false), one = font_pages_file(dir, true);
  compare("search 50,000 pages, a font each (pdftotext)", {self, "--search", per_page, "fox"},
          {"pdftotext", per_page, "/dev/null"}, std::max(1, runs / 3), false, "pdftotext");
  compare("search 50,000 pages, one font (pdftotext)", {self, "--search", one, "fox"},
          {"pdftotext", one, "/dev/null"}, std::max(1, runs / 3), false, "pdftotext");
  const std::string functions = function_shadings_file(dir);
  const Took full = run_process({"mutool", "draw", "-q", "-r", "96", "-o", "/dev/null", functions, "1"});
  printf("8 shadings of a 1M-operation function: stop answered after %.1f ms (median of %d); mutool draws "
         "the page in %.1f s of CPU\n",
         function_stop_ms(functions, runs), runs, full.cpu / 1000);
  return 0;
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
  if (argc == 3 && strcmp(argv[1], "--first") == 0) return child_first(argv[2]);
  if (argc == 4 && strcmp(argv[1], "--text") == 0) return child_text(argv[2], atoi(argv[3]));
  if (argc == 4 && strcmp(argv[1], "--search") == 0) return child_search(argv[2], argv[3]);
  if (argc == 3 && strcmp(argv[1], "--facts") == 0) return child_facts(argv[2]);
  if (argc == 3 && strcmp(argv[1], "--sizes") == 0) return child_sizes(argv[2]);
  if (argc == 4 && strcmp(argv[1], "--drawn") == 0) return child_drawn(argv[2], atoi(argv[3]));
  if (argc == 3 && strcmp(argv[1], "--scatter") == 0) {
    // scatter_file writes into a folder: made there, then moved to the path asked for.
    const std::filesystem::path to(argv[2]);
    const std::string made = scatter_file(to.parent_path().empty() ? "." : to.parent_path().string());
    std::error_code ec;
    std::filesystem::rename(made, to, ec);
    return ec ? 1 : 0;
  }
  if (argc == 2 && strcmp(argv[1], "--start") == 0) {
    FPDF_InitLibrary();
    return 0;
  }
  int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 15;
  std::string dir = (std::filesystem::temp_directory_path() / "vl_bench_pdfium_XXXXXX").string();
  if (!mkdtemp(dir.data())) return 1;
  if (argc >= 2 && strcmp(argv[1], "--work") == 0) {
    const int rc = work_cases(argv[0], dir, argc > 2 ? std::max(1, atoi(argv[2])) : 9);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return rc;
  }
  std::string heavy = heavy_page(dir);
  std::string big = big_file(dir);
  std::string self = argv[0];
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  printf("whole process each (start, open, work, exit), median of %d runs; load average %.1f\n", runs, load[0]);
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

  const std::string long_number = long_number_file(dir);
  printf("long-number file: %ju bytes\n", static_cast<std::uintmax_t>(std::filesystem::file_size(long_number)));
  compare("open 816 KB, a page MuPDF cannot lex (pages)", {self, "--sizes", long_number},
          {"mutool", "pages", long_number}, runs, true);
  compare("... and draw that page (draw)", {self, "--first", long_number},
          {"mutool", "draw", "-q", "-r", "150", "-o", "/dev/null", long_number, "1"}, runs, true);

  const std::string objstm = long_number_objstm_file(dir);
  printf("long-number file with 50,000 objects in an object stream: %ju bytes\n",
         static_cast<std::uintmax_t>(std::filesystem::file_size(objstm)));
  compare("open + draw page 1, 50,000 objects in a stream (draw)", {self, "--first", objstm},
          {"mutool", "draw", "-q", "-r", "150", "-o", "/dev/null", objstm, "1"}, runs, true);

  std::string bomb = count_bomb_file(dir), fields = shared_fields_file(dir);
  compare("open: /Count 9999999999, 1 page (info)", {self, "--facts", bomb}, {"mutool", "info", bomb}, runs,
          true);
  compare("open: 28 levels of shared fields (info)", {self, "--facts", fields}, {"mutool", "info", fields}, runs,
          true);
  if (!big.empty()) {
    std::string huge = dir + "/huge.pdf";
    std::string ten;
    for (int i = 0; i < 10; ++i) ten += " " + big;
    if (sh("qpdf --empty --pages" + ten + " -- " + huge)) {
      int long_runs = std::max(1, runs / 3);
      compare("first page of 20,000 (all sizes + draw)", {self, "--first", huge},
              {"mutool", "draw", "-q", "-r", "150", "-o", "/dev/null", huge, "1"}, runs);
      compare("page text of 100 pages (draw -F txt)", {self, "--text", big, "100"},
              {"mutool", "draw", "-q", "-F", "txt", "-o", "/dev/null", big, "1-100"}, runs);
      double s2 = compare("search 2,000 pages (draw -F txt)", {self, "--search", big, "the"},
                          {"mutool", "draw", "-q", "-F", "txt", "-o", "/dev/null", big}, long_runs);
      double s20 = compare("search 20,000 pages (draw -F txt)", {self, "--search", huge, "the"},
                           {"mutool", "draw", "-q", "-F", "txt", "-o", "/dev/null", huge}, long_runs);
      if (s2 > 0 && s20 > 0)
        printf("search per page: %.3f ms at 2,000 pages, %.3f ms at 20,000\n", s2 / 2000, s20 / 20000);
    }
  }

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
