// How long a page past the content bound holds a worker before it ends as
// damaged: a flat page of lines a pixel long (5 x 32 MiB, 72 million
// tokens), the yardstick, beside a 5 KB page whose form draws the next
// eight times, twelve levels deep (8^11 forms, far past 2^26 tokens
// expanded). Each is rendered (800 pixels a side, the progressive call the
// engine makes: it must answer failed) and its text read (it must give
// none), in turn, in process; prints the medians of CPU time (user +
// system) of each and the ratio nested / flat. No reference tool finishes
// the nested page, so the flat page the bound already stopped is the
// measure: the nested page must stop within its time.
//
//   bench_content_bound [runs]   (default 5)
//
// At load 28 on 8 cores (3 runs each, interleaved, medians), a run
// counted as 128 tokens: render flat 17.9 s, nested 2.1 s (0.12 x); text
// flat 4.1 s, nested 1.4 s (0.33 x). At 32 (load 34, one run): render
// flat 18.0 s, nested 7.7 s (0.43 x); text 4.8 s and 4.9 s (1.03 x).
// With forms counted by their tokens alone (load 28): render 13.1 s against
// 25.2 s (1.93 x), text 3.1 s against 15.7 s (5.04 x); hence the count a
// run starts with (kContentRunTokens). Before the count followed forms,
// the nested page did not end. At 32 again, with each page work counted at
// its peak and a text page's characters counted (load 8, 3 runs): render
// flat 9.9 s, nested 4.4 s (0.44 x); text 2.6 s and 2.8 s (1.08 x); each
// held under 1 MiB as the budget counts it.
//
//   The tests' forms drawing forms, whose innermost form writes a word and
//   fills a square, hold more: their text ends at the page budget (384 MiB
//   counted, the process grew 385) in 11 s of CPU at load 27, and their
//   render at 800 pixels, painting the square at each run, ends at the
//   bound after 51 s there, content dear to paint that is left to its
//   cancel as a flat page of it is.
#include "core/pdfium_api/fpdf_api.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <zlib.h>

namespace {

std::string deflated(const std::string& raw) {
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
            static_cast<uLong>(raw.size()), 1);
  out.resize(size);
  return out;
}

// A classic file of the given object bodies (object i + 1 is bodies[i]),
// catalog 1, page tree 2.
std::string file_of(const std::vector<std::string>& bodies) {
  std::string out = "%PDF-1.7\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < bodies.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + bodies[i] + "\nendobj\n";
  }
  const size_t xref = out.size();
  out += "xref\n0 " + std::to_string(bodies.size() + 1) + "\n0000000000 65535 f \n";
  char line[32];
  for (size_t o : offsets) {
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(bodies.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

std::string stream(const std::string& dict, const std::string& data) {
  return "<< " + dict + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream";
}

std::string flat_page() {
  std::string lines;
  while (lines.size() < (32u << 20)) lines += "1 1 m 2 2 l S\n";
  return file_of({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                  "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents [4 0 R 4 0 R 4 0 R 4 0 R 4 0 R] >>",
                  stream("/Filter /FlateDecode", deflated(lines))});
}

std::string nested_page() {
  std::vector<std::string> bodies = {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                     "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] "
                                     "/Resources << /XObject << /X 5 0 R >> >> /Contents 4 0 R >>",
                                     stream("", "/X Do")};
  for (int level = 1; level <= 12; ++level) {
    const std::string dict = "/Type /XObject /Subtype /Form /BBox [0 0 612 792]";
    if (level == 12) {
      bodies.push_back(stream(dict, "1 1 m 2 2 l S"));
      break;
    }
    std::string draws;
    for (int i = 0; i < 8; ++i) draws += "/X Do ";
    bodies.push_back(stream(dict + " /Resources << /XObject << /X " + std::to_string(bodies.size() + 2) + " 0 R >> >>",
                            draws));
  }
  return file_of(bodies);
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Case {
  const char* name;
  std::string bytes;
  std::vector<double> render, text;
  size_t render_peak = 0, text_peak = 0;  // the most either held, as the page budget counts it
};

// Renders page 1 and reads its text; false where either did not decline
// the page as the bound should.
bool run_once(Case& c) {
  FPDF_DOCUMENT doc = FPDF_LoadMemDocument64(c.bytes.data(), c.bytes.size(), "");
  if (!doc) return false;
  FPDF_PAGE page = FPDF_LoadPage(doc, 0);
  FPDF_BITMAP bitmap = FPDFBitmap_CreateEx(800, 800, FPDFBitmap_BGRA, nullptr, 0);
  double at = cpu_seconds();
  const int status = FPDF_RenderPageBitmap_Start(bitmap, page, 0, 0, 800, 800, 0, 0, nullptr);
  FPDF_RenderPage_Close(page);
  c.render.push_back(cpu_seconds() - at);
  c.render_peak = std::max(c.render_peak, FPDF_GetLastPagePeakBytes());
  at = cpu_seconds();
  FPDF_TEXTPAGE text = FPDFText_LoadPage(page);
  c.text.push_back(cpu_seconds() - at);
  c.text_peak = std::max(c.text_peak, FPDF_GetLastPagePeakBytes());
  const bool declined = status == FPDF_RENDER_FAILED && !text;
  if (text) FPDFText_ClosePage(text);
  FPDFBitmap_Destroy(bitmap);
  FPDF_ClosePage(page);
  FPDF_CloseDocument(doc);
  return declined;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  double load[1] = {};
  if (getloadavg(load, 1) == 1) std::printf("load %.1f\n", load[0]);
  FPDF_InitLibrary();
  Case flat{"flat lines", flat_page(), {}, {}}, nested{"forms 12 deep x 8", nested_page(), {}, {}};
  std::printf("nested page: %zu bytes\n", nested.bytes.size());
  for (int i = 0; i < runs; ++i)
    for (Case* c : {&flat, &nested})
      if (!run_once(*c)) std::printf("%s: not declined as damaged\n", c->name);
  for (const Case* c : {&flat, &nested})
    std::printf("%-18s render %6.2f s  text %6.2f s  (at most %zu and %zu MiB held)\n", c->name, median(c->render),
                median(c->text), c->render_peak >> 20, c->text_peak >> 20);
  std::printf("nested / flat: render %.2f x, text %.2f x\n", median(nested.render) / median(flat.render),
              median(nested.text) / median(flat.text));
  return 0;
}
