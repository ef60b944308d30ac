// Recognition of 10 scanned pages, the same work in the same process model
// on both sides: our job as one process (page check, renders, Tesseract,
// text layer, save) against one `tesseract pages.txt out pdf` reading the
// same 300 dpi page images from a list. The two run in turn, RUNS times
// each (bench/interleave.py: medians of CPU, wall and peak memory, and the
// ratios), then the share of the original words found in each output
// (pdftotext) and its word error rate are printed. Both sides get the same
// environment: on a loaded machine the recognizer's OpenMP teams spin for
// processors that other work holds (the tesseract command once took 100 s
// of CPU a page at load 25), so figures taken under load are comparable
// only with OMP_THREAD_LIMIT=1 set for the run.
//
// With OMP_THREAD_LIMIT=1, pinned to four cores, load 14-19, three
// interleaved runs: CPU 1.09 x the tesseract command's (22.4 against
// 20.5 s; 1.60 x before the library let go of the scans and recognition
// stopped asking for the load at every parallel loop), peak 157 against
// 89 MiB (1.77 x; 3.12 x before). The peak comes at the start of a page:
// that page's colour image and its grey copy, the next page's colour image
// being drawn, and the recognizer at once.
//
//   bench_ocr [runs]              (makes the pages, runs both; default 3)
//   bench_ocr --run in.pdf out    (the measured work itself)
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app/ocrengine/ocrengine.hpp"
#include "core/engine/engine.hpp"
#include "core/ocr/ocr.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace vl;

namespace {

constexpr int pages = 10;

std::string quote(const fs::path& p) { return "'" + p.string() + "'"; }

std::string output_of(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  std::size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

int run_job(const char* in, const char* out) {
  auto engine = std::make_shared<EngineShared>(Clock::now());
  EngineConfig config;
  config.library_dirs = {fs::path(VL_BINARY_DIR)};
  if (!start_engine_thread(engine, config)) return 1;
  auto [sender, receiver] = make_reply_slot<DocInfo>();
  push_request(*engine, 0, request::Open{in, std::nullopt, std::move(sender)});
  auto info = receiver.wait();
  if (!info) return 1;
  auto tasks = std::make_shared<TaskRegistry>();
  PreparedSlot slot;
  ocr::OcrJobInput input{1, info->doc_id, info->page_count, in, std::nullopt, "eng"};
  auto result = ocr::ocr_job(*engine, tasks, slot, input, ocrengine::ocr_recognize,
                             ocrengine::release_idle_recognizers);
  if (!result) {
    std::fprintf(stderr, "ocr: %s\n", result.error().detail.c_str());
    return 1;
  }
  auto prepared = slot.share(1);
  if (!prepared) return 1;
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>((*prepared)->size()));
  if (!(*prepared)->read(0, bytes)) return 1;
  std::ofstream(out, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                             static_cast<std::streamsize>(bytes.size()));
  std::fflush(nullptr);
  std::_Exit(0);  // the engine thread never ends
}

std::string raw_pdf(const std::vector<std::string>& bodies) {
  std::string out = "%PDF-1.7\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + bodies[i] + "\nendobj\n";
  }
  const std::size_t xref = out.size();
  out += "xref\n0 " + std::to_string(bodies.size() + 1) + "\n0000000000 65535 f \n";
  char line[32];
  for (std::size_t o : offsets) {
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
    out += line;
  }
  return out + "trailer\n<< /Size " + std::to_string(bodies.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
}

std::map<std::string, int> word_counts(const std::string& text) {
  std::map<std::string, int> counts;
  std::istringstream in(text);
  for (std::string w; in >> w;) ++counts[w];
  return counts;
}

double accuracy(const std::map<std::string, int>& truth, const std::string& text) {
  auto found = word_counts(text);
  int total = 0, matched = 0;
  for (const auto& [w, n] : truth) {
    total += n;
    matched += std::min(n, found.count(w) ? found.at(w) : 0);
  }
  return total ? 100.0 * matched / total : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--run") return run_job(argv[2], argv[3]);
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const fs::path dir = fs::temp_directory_path() / ("vl-bench-ocr-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string self = fs::canonical("/proc/self/exe").string();

  // Ten pages of text in Helvetica, rendered at 300 dpi.
  const char* words[] = {"report", "northern", "revenue", "grew", "twelve", "percent", "warehouse", "opened",
                         "customers", "praised", "delivery", "hiring", "products", "quarter", "market", "steady"};
  std::vector<std::string> bodies = {"<< /Type /Catalog /Pages 2 0 R >>", "", "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
  std::string kids;
  for (int p = 0; p < pages; ++p) {
    std::string content = "BT /F1 12 Tf 72 740 Td 18 TL";
    for (int line = 0; line < 36; ++line) {
      std::string text;
      for (int k = 0; k < 9; ++k) text += std::string(k ? " " : "") + words[(p * 7 + line * 5 + k * 3) % 16];
      content += " (" + text + ") '";
    }
    content += " ET";
    bodies.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
    bodies.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> /Contents " +
                     std::to_string(bodies.size()) + " 0 R >>");
    kids += std::to_string(bodies.size()) + " 0 R ";
  }
  bodies[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>";
  const fs::path text_pdf = dir / "text.pdf";
  std::ofstream(text_pdf, std::ios::binary) << raw_pdf(bodies);
  const auto truth = word_counts(output_of("pdftotext " + quote(text_pdf) + " -"));
  std::system(("mutool draw -q -r 300 -c gray -o " + quote(dir / "page%d.png") + " " + quote(text_pdf)).c_str());

  // The same images wrapped as full-page scans (the PNG data goes in as is,
  // through a grey rendering into raw pixels).
  std::system(("mutool draw -q -r 300 -c gray -o " + quote(dir / "page%d.pgm") + " " + quote(text_pdf)).c_str());
  std::vector<std::string> scan = {"<< /Type /Catalog /Pages 2 0 R >>", ""};
  std::string scan_kids;
  for (int p = 1; p <= pages; ++p) {
    std::ifstream in(dir / ("page" + std::to_string(p) + ".pgm"), std::ios::binary);
    std::string magic;
    int w, h, max;
    in >> magic >> w >> h >> max;
    in.get();
    std::string pixels((std::istreambuf_iterator<char>(in)), {});
    scan.push_back("<< /Type /XObject /Subtype /Image /Width " + std::to_string(w) + " /Height " + std::to_string(h) +
                   " /ColorSpace /DeviceGray /BitsPerComponent 8 /Length " + std::to_string(pixels.size()) +
                   " >>\nstream\n" + pixels + "\nendstream");
    const std::string content = "q 612 0 0 792 0 0 cm /Im Do Q";
    scan.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
    scan.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /XObject << /Im " +
                   std::to_string(scan.size() - 1) + " 0 R >> >> /Contents " + std::to_string(scan.size()) + " 0 R >>");
    scan_kids += std::to_string(scan.size()) + " 0 R ";
  }
  scan[1] = "<< /Type /Pages /Kids [" + scan_kids + "] /Count " + std::to_string(pages) + " >>";
  const fs::path scanned = dir / "scanned.pdf";
  std::ofstream(scanned, std::ios::binary) << raw_pdf(scan);

  std::ofstream list(dir / "pages.txt");
  for (int p = 1; p <= pages; ++p) list << (dir / ("page" + std::to_string(p) + ".png")).string() << "\n";
  list.close();
  const std::string interleave = std::string(VL_SOURCE_DIR) + "/bench/interleave.py";
  const int status = std::system((quote(interleave) + " --runs " + std::to_string(runs) + " --label '" +
                                  std::to_string(pages) + " scanned pages at 300 dpi'" + " 'vellora=" + self +
                                  " --run " + (dir / "scanned.pdf").string() + " " + (dir / "ours.pdf").string() +
                                  "' 'tesseract=tesseract " + (dir / "pages.txt").string() + " " +
                                  (dir / "peer").string() + " pdf'")
                                     .c_str());
  if (status != 0) return 1;
  const double ours = accuracy(truth, output_of("pdftotext " + quote(dir / "ours.pdf") + " -"));
  const double theirs = accuracy(truth, output_of("pdftotext " + quote(dir / "peer.pdf") + " -"));
  std::printf("  words found: vellora %.2f %% (word error %.2f %%), tesseract %.2f %% (word error %.2f %%)\n", ours,
              100 - ours, theirs, 100 - theirs);
  fs::remove_all(dir);
  return 0;
}
