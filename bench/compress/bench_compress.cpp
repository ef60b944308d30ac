// Compression against its peers, each as a process of its own in the same
// run, on documents made here:
//   - 50 pages, each a camera-sized photograph (3264 x 2448 JPEG) drawn on
//     a letter page;
//   - 50 A4 pages, each a photograph shaped like a phone camera's (3024 x
//     4032, ~3 MB JPEG with a camera's grain and texture);
//   - 20 scanned A4 pages (2480 x 3508, grey Flate and colour JPEG) drawn
//     over the page;
//   - 2,016 pages of text (56 copies of a 36-page manual, joined by qpdf);
//   - a 100 KB page whose content inflates to 50 MB of path operators;
//   - 5,000, 10,000 and 20,000 form XObjects drawn from one page that holds
//     them all in its resources.
// For the first three: our job at every level, `gs -sDEVICE=pdfwrite
// -dPDFSETTINGS=/ebook` and `qpdf --recompress-flate
// --object-streams=generate`; wall time, output size and peak resident
// memory of the process. For the content bomb and the 20,000 forms: the
// same three side by side through bench/interleave.py (medians of
// interleaved runs, ratios ours/peer), and our CPU per thousand forms at
// each count (linear when it stays put).
//
//   bench_compress                      (all documents)
//   bench_compress --hostile            (the content bomb and the forms only)
//   bench_compress --run in out level   (the measured work itself)
//   bench_compress --make dir           (the photo and scan documents only)
//   bench_compress --photos [runs]      (both photo sets side by side)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/compress/compress.hpp"
#include "core/engine/engine.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace vl;

namespace {

std::string quote(const fs::path& p) { return "'" + p.string() + "'"; }

int run_job(const char* in, const char* out, const char* level_text) {
  auto level = compress::parse_level(level_text);
  if (!level) return 2;
  auto engine = std::make_shared<EngineShared>(Clock::now());
  EngineConfig config;
  config.library_dirs = {fs::path(VL_BINARY_DIR)};
  if (!start_engine_thread(engine, config)) return 1;
  auto tasks = std::make_shared<TaskRegistry>();
  PreparedSlot slot;
  auto result = compress::compress_job(*engine, tasks, slot, 1, in, std::nullopt, *level);
  if (!result) {
    std::fprintf(stderr, "compress: %s\n", result.error().detail.c_str());
    return 1;
  }
  std::ofstream file(out, std::ios::binary);
  if (auto prepared = slot.share(1)) {
    std::vector<std::uint8_t> piece(1u << 20);
    for (std::uint64_t at = 0; at < (*prepared)->size(); at += piece.size()) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), (*prepared)->size() - at));
      if (!(*prepared)->read(at, std::span(piece.data(), n))) return 1;
      file.write(reinterpret_cast<const char*>(piece.data()), static_cast<std::streamsize>(n));
    }
  } else {
    // Not smaller: the job offers nothing; record the input size as the result.
    std::ifstream src(in, std::ios::binary);
    file << src.rdbuf();
  }
  file.close();  // _Exit below flushes no C++ stream
  std::_Exit(file.good() ? 0 : 1);  // the engine thread never ends
}

struct Measured {
  double seconds = 0;
  double cpu = 0;  // user + system of the process and what it waited for
  long peak_kb = 0;
  std::uintmax_t size = 0;
  bool ok = false;
};

Measured measure(const std::string& command, const fs::path& out) {
  const auto t0 = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/sh", "sh", "-c", (command + " >/dev/null 2>&1").c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  Measured m;
  m.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  // The shell exec's the command, so the child's peak is the tool's.
  m.peak_kb = usage.ru_maxrss;
  m.cpu = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  m.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && fs::exists(out);
  m.size = m.ok ? fs::file_size(out) : 0;
  return m;
}

// A minimal file around numbered objects 1..n (object i is objects[i - 1]).
fs::path write_objects(const fs::path& path, const std::vector<std::string>& objects) {
  std::string out = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = out.size();
  char line[32];
  out += "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t o : offsets) {
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(offsets.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  std::ofstream(path, std::ios::binary) << out;
  return path;
}

std::string stream_object(const std::string& dict, const std::string& data) {
  return "<< " + dict + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream";
}

// Objects 1 and 2: the catalog and a page tree of `pages` pages numbered
// 3, 6, 9, ... (each page followed by its content and its image).
void add_catalog_and_pages(std::vector<std::string>& objects, int pages) {
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  for (int i = 0; i < pages; ++i) kids += std::to_string(3 + i * 3) + " 0 R ";
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
}

fs::path photo_document(const fs::path& dir) {
  const std::uint32_t w = 3264, h = 2448;
  std::vector<std::string> objects;
  auto add = [&](const std::string& text) { objects.push_back(text); };
  const int pages = 50;
  add("<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  for (int i = 0; i < pages; ++i) kids += std::to_string(4 + i * 3) + " 0 R ";
  add("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
  add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  std::vector<std::uint8_t> px(std::size_t{w} * h * 3);
  for (int i = 0; i < pages; ++i) {
    std::uint32_t noise = 77 + i;
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x)
        for (int k = 0; k < 3; ++k) {
          noise = noise * 1103515245 + 12345;
          const double v = 120 + 60 * std::sin((x + 40 * i) * 0.004 * (k + 1)) + 45 * std::cos(y * 0.006 + i) +
                           25 * std::sin((x + y) * 0.05) + ((noise >> 16) % 12);
          px[(std::size_t{y} * w + x) * 3 + k] = static_cast<std::uint8_t>(std::min(255.0, std::max(0.0, v)));
        }
    auto jpeg = compress::encode_jpeg_pixels(px.data(), w, h, 3, 90);
    const int page = 4 + i * 3;
    const std::string content = "BT /F1 14 Tf 72 740 Td (Photograph " + std::to_string(i + 1) +
                                ") Tj ET q 468 0 0 351 72 340 cm /Im Do Q";
    add("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> /XObject << /Im " +
        std::to_string(page + 2) + " 0 R >> >> /Contents " + std::to_string(page + 1) + " 0 R >>");
    add("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
    add("<< /Type /XObject /Subtype /Image /Width " + std::to_string(w) + " /Height " + std::to_string(h) +
        " /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /DCTDecode /Length " + std::to_string(jpeg->size()) +
        " >>\nstream\n" + std::string(jpeg->begin(), jpeg->end()) + "\nendstream");
  }
  return write_objects(dir / "photos.pdf", objects);
}

// `pages` A4 pages, each a photograph as a phone camera writes one: 4032 x
// 3024 turned upright (3024 x 4032), quality 92, about 3 MB, drawn over the
// page (0.75 of an A4 width at 365 ppi). What makes a camera's JPEG large is
// in the pixels: sensor noise on every pixel and channel (luminance
// grain and some colour), fine texture at several scales (foliage, fabric,
// brick), hard edges between regions, and shading; the synthetic set above
// is smooth gradients with little noise, 1.65 MB for 8 megapixels, which
// our decoder and resampler get through faster than real photos.
// With `ppi` set, each photograph is drawn on a page of its own size at that
// resolution instead (at 96 ppi no level reduces it: the job declines).
fs::path camera_document(const fs::path& dir, double noise_scale, const std::string& name, int pages = 50,
                         double ppi = 0) {
  const std::uint32_t w = 3024, h = 4032;
  std::vector<std::string> objects;
  auto add = [&](const std::string& text) { objects.push_back(text); };
  add_catalog_and_pages(objects, pages);
  std::vector<std::uint8_t> px(std::size_t{w} * h * 3);
  // Value noise on a 16-pixel and a 3-pixel lattice: texture, not grain.
  auto lattice = [](std::uint32_t x, std::uint32_t y, std::uint32_t seed) {
    std::uint32_t v = x * 374761393u + y * 668265263u + seed * 2246822519u;
    v = (v ^ (v >> 13)) * 1274126177u;
    return static_cast<double>((v ^ (v >> 16)) & 0xFF) / 255.0;
  };
  auto smooth = [&](double fx, double fy, std::uint32_t seed) {
    const auto x0 = static_cast<std::uint32_t>(fx), y0 = static_cast<std::uint32_t>(fy);
    const double tx = fx - x0, ty = fy - y0;
    const double a = lattice(x0, y0, seed), b = lattice(x0 + 1, y0, seed);
    const double c = lattice(x0, y0 + 1, seed), d = lattice(x0 + 1, y0 + 1, seed);
    return (a * (1 - tx) + b * tx) * (1 - ty) + (c * (1 - tx) + d * tx) * ty;
  };
  for (int i = 0; i < pages; ++i) {
    std::uint32_t noise = 4241 + i * 7;
    auto grain = [&] {
      noise = noise * 1103515245 + 12345;
      const double u = ((noise >> 8) & 0xFFFF) / 65535.0;
      noise = noise * 1103515245 + 12345;
      const double v = ((noise >> 8) & 0xFFFF) / 65535.0;
      return (u + v - 1) * 1.7;  // triangular, about unit spread
    };
    const double tint[3] = {1.0 + 0.1 * std::sin(i), 0.95, 0.85 + 0.1 * std::cos(i)};
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        // Regions with hard edges: a horizon and a few tilted boundaries.
        const bool sky = y < h / 3 + 200 * std::sin(x * 0.002 + i);
        const bool wall = !sky && ((x + y / 3 + i * 97) % 1400) < 500;
        const double shade = 0.6 + 0.4 * (1.0 - double(y) / h) + 0.1 * std::sin(x * 0.001 + i);
        double base = sky ? 200 : wall ? 150 : 90;
        const double coarse = smooth(x / 16.0, y / 16.0, i * 3 + 1);
        const double fine = smooth(x / 3.0, y / 3.0, i * 3 + 2);
        const double texture = sky ? 10 * coarse : wall ? 40 * coarse + 35 * fine : 55 * coarse + 50 * fine;
        const double luma_grain = noise_scale * grain();
        for (int k = 0; k < 3; ++k) {
          const double v = (base * shade + texture) * tint[k] + luma_grain + noise_scale * 0.35 * grain();
          px[(std::size_t{y} * w + x) * 3 + k] = static_cast<std::uint8_t>(std::min(255.0, std::max(0.0, v)));
        }
      }
    }
    auto jpeg = compress::encode_jpeg_pixels(px.data(), w, h, 3, 92);
    const int page = 3 + i * 3;
    std::string content = "q 446.4 0 0 595.2 74.4 123.3 cm /Im Do Q", media = "0 0 595.2 841.9";
    if (ppi > 0) {
      const std::string pw = std::to_string(w / ppi * 72), ph = std::to_string(h / ppi * 72);
      content = "q " + pw + " 0 0 " + ph + " 0 0 cm /Im Do Q";
      media = "0 0 " + pw + " " + ph;
    }
    add("<< /Type /Page /Parent 2 0 R /MediaBox [" + media + "] /Resources << /XObject << /Im " +
        std::to_string(page + 2) + " 0 R >> >> /Contents " + std::to_string(page + 1) + " 0 R >>");
    add("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
    add("<< /Type /XObject /Subtype /Image /Width " + std::to_string(w) + " /Height " + std::to_string(h) +
        " /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /DCTDecode /Length " + std::to_string(jpeg->size()) +
        " >>\nstream\n" + std::string(jpeg->begin(), jpeg->end()) + "\nendstream");
  }
  return write_objects(dir / (name + ".pdf"), objects);
}

// 20 pages as a scanner writes them: A4 at 300 dpi (paper tone, grain, dark
// strokes of "text"), grey and Flate or colour and JPEG, each drawn over its
// whole page.
fs::path scan_document(const fs::path& dir) {
  const std::uint32_t w = 2480, h = 3508;
  const int pages = 20;
  std::vector<std::string> objects;
  auto add = [&](const std::string& text) { objects.push_back(text); };
  add_catalog_and_pages(objects, pages);
  std::vector<std::uint8_t> px;
  for (int i = 0; i < pages; ++i) {
    // Even pages grey and deflated, odd pages colour JPEGs (quality 85), as
    // office scanners write them.
    const bool colour = i % 2 == 1;
    const int c = colour ? 3 : 1;
    px.assign(std::size_t{w} * h * c, 0);
    std::uint32_t noise = 991 + i;
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x) {
        noise = noise * 1103515245 + 12345;
        const bool line = (y / 40) % 2 == 0 && y > 300 && y < h - 300 && x > 250 && x < w - 250;
        const bool stroke = line && ((x * 7 + y * 3 + i) % 23 < 4);
        const int v = (stroke ? 40 : 235) + static_cast<int>((noise >> 16) % 14);
        for (int k = 0; k < c; ++k)
          px[(std::size_t{y} * w + x) * c + k] = static_cast<std::uint8_t>(std::min(255, v - (k == 2 ? 12 : 0)));
      }
    std::string data;
    if (colour) {
      auto jpeg = compress::encode_jpeg_pixels(px.data(), w, h, 3, 85);
      data.assign(jpeg->begin(), jpeg->end());
    } else {
      auto z = pdf::flate_compress(px, 6);
      data.assign(z->begin(), z->end());
    }
    const int page = 3 + i * 3;
    const std::string content = "q 595.2 0 0 841.9 0 0 cm /Im Do Q";
    add("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595.2 841.9] /Resources << /XObject << /Im " +
        std::to_string(page + 2) + " 0 R >> >> /Contents " + std::to_string(page + 1) + " 0 R >>");
    add("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
    add("<< /Type /XObject /Subtype /Image /Width " + std::to_string(w) + " /Height " + std::to_string(h) +
        (colour ? " /ColorSpace /DeviceRGB" : " /ColorSpace /DeviceGray") + " /BitsPerComponent 8 /Filter " +
        (colour ? "/DCTDecode" : "/FlateDecode") + " /Length " + std::to_string(data.size()) + " >>\nstream\n" +
        data + "\nendstream");
  }
  return write_objects(dir / "scans.pdf", objects);
}

// One page whose content inflates to 50 MB of path operators (102 KB deflated).
fs::path content_bomb(const fs::path& dir) {
  std::string content;
  content.reserve(51u << 20);
  while (content.size() < (50u << 20)) content += "0 0 m 100 100 l 5 5 m 1 1 l S\n";
  auto deflated = pdf::flate_compress(pdf::as_bytes(content), 9);
  return write_objects(dir / "bomb.pdf",
                       {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R >>",
                        stream_object("/Filter /FlateDecode", std::string(deflated->begin(), deflated->end()))});
}

// `forms` form XObjects, all in the one page's resources, each drawn once
// and each drawing a shared photograph small and a few paths.
fs::path forms_document(const fs::path& dir, int forms) {
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>",
                                      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>", "", ""};
  std::vector<std::uint8_t> px(std::size_t{400} * 300 * 3);
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>((i * 7919) >> 5);
  auto jpeg = compress::encode_jpeg_pixels(px.data(), 400, 300, 3, 85);
  objects.push_back(stream_object("/Type /XObject /Subtype /Image /Width 400 /Height 300 /ColorSpace /DeviceRGB "
                                  "/BitsPerComponent 8 /Filter /DCTDecode",
                                  std::string(jpeg->begin(), jpeg->end())));  // object 5
  std::string entries = "/Im 5 0 R ", content;
  for (int i = 0; i < forms; ++i) {
    const int number = 6 + i;
    entries += "/F" + std::to_string(i) + " " + std::to_string(number) + " 0 R ";
    content += "q 1 0 0 1 " + std::to_string(i % 500) + " " + std::to_string(i / 500 % 700) + " cm /F" +
               std::to_string(i) + " Do Q\n";
    objects.push_back(stream_object("/Type /XObject /Subtype /Form /BBox [0 0 20 20]",
                                    "q 20 0 0 15 0 0 cm /Im Do Q 0 0 m 20 20 l S 0 20 m 20 0 l S"));
  }
  objects[2] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /XObject << " + entries +
               ">> >> /Contents 4 0 R >>";
  objects[3] = stream_object("", content);
  return write_objects(dir / ("forms-" + std::to_string(forms) + ".pdf"), objects);
}

fs::path text_document(const fs::path& dir) {
  const char* source = "/usr/share/doc/libtasn1-doc/libtasn1.pdf";
  if (!fs::exists(source)) return {};
  std::string parts;
  for (int i = 0; i < 56; ++i) {
    auto copy = dir / ("part" + std::to_string(i) + ".pdf");
    fs::copy_file(source, copy, fs::copy_options::overwrite_existing);
    parts += " " + quote(copy);
  }
  const fs::path path = dir / "text-2016.pdf";
  std::system(("qpdf --empty --pages" + parts + " -- " + quote(path)).c_str());
  return path;
}

void report(const char* name, const Measured& m, std::uintmax_t input) {
  if (!m.ok) {
    std::printf("  %-34s failed\n", name);
    return;
  }
  std::printf("  %-34s %8.2f s  cpu %8.2f s  %11ju bytes (%5.1f %%)  peak %7.1f MB\n", name, m.seconds, m.cpu, m.size,
              100.0 * double(m.size) / double(input), m.peak_kb / 1024.0);
}

void bench(const fs::path& input, const fs::path& dir, const std::string& self) {
  const auto input_size = fs::file_size(input);
  std::printf("%s: %ju bytes\n", input.filename().c_str(), input_size);
  const fs::path gs_out = dir / "gs.pdf", qpdf_out = dir / "qpdf.pdf";
  const Measured gs = measure("gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=pdfwrite -dPDFSETTINGS=/ebook -sOutputFile=" +
                                  quote(gs_out) + " " + quote(input), gs_out);
  const Measured qpdf = measure("qpdf --recompress-flate --object-streams=generate " + quote(input) + " " +
                                    quote(qpdf_out), qpdf_out);
  report("gs /ebook", gs, input_size);
  report("qpdf --recompress-flate", qpdf, input_size);
  for (const char* level : {"small", "balanced", "high"}) {
    const fs::path out = dir / (std::string("ours-") + level + ".pdf");
    const Measured ours = measure(quote(self) + " --run " + quote(input) + " " + quote(out) + " " + level, out);
    report((std::string("ours ") + level).c_str(), ours, input_size);
    if (ours.ok && gs.ok && qpdf.ok)
      std::printf("  %-34s time/gs %.2f, cpu/gs %.2f, size/qpdf %.2f, size/gs %.2f\n", "", ours.seconds / gs.seconds,
                  ours.cpu / gs.cpu,
                  double(ours.size) / double(qpdf.size), double(ours.size) / double(gs.size));
  }
}

// Ours, Ghostscript and qpdf in turn through bench/interleave.py: medians
// of interleaved runs and our ratios to each.
void side_by_side(const fs::path& input, const fs::path& dir, const std::string& self, int runs) {
  std::printf("%s: %ju bytes\n", input.filename().c_str(), static_cast<std::uintmax_t>(fs::file_size(input)));
  std::fflush(stdout);
  const std::string command =
      "python3 " + quote(fs::path(VL_SOURCE_DIR) / "bench" / "interleave.py") + " --runs " + std::to_string(runs) +
      " --label " + quote(input.filename()) + " " +
      quote("ours=" + self + " --run " + input.string() + " " + (dir / "ours.pdf").string() + " balanced") + " " +
      quote("gs=gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=pdfwrite -dPDFSETTINGS=/ebook -sOutputFile=" +
            (dir / "gs.pdf").string() + " " + input.string()) +
      " " +
      quote("qpdf=qpdf --recompress-flate --object-streams=generate " + input.string() + " " +
            (dir / "qpdf.pdf").string());
  if (std::system(command.c_str()) != 0) std::printf("  (a run failed)\n");
}

void hostile(const fs::path& dir, const std::string& self) {
  side_by_side(content_bomb(dir), dir, self, 3);
  // Ours alone at three counts: CPU per thousand forms stays put when the
  // work is linear (while every form walked recorded its resources' names
  // again, 2,500, 5,000 and 10,000 forms took 0.61, 2.74 and 10.4 s).
  std::printf("forms, ours (balanced), median of 3:\n");
  fs::path largest;
  for (int forms : {5000, 10000, 20000}) {
    largest = forms_document(dir, forms);
    std::vector<double> cpu;
    std::vector<long> peak;
    for (int run = 0; run < 3; ++run) {
      const fs::path out = dir / "ours.pdf";
      Measured m = measure(quote(self) + " --run " + quote(largest) + " " + quote(out) + " balanced", out);
      cpu.push_back(m.cpu);
      peak.push_back(m.peak_kb);
    }
    std::sort(cpu.begin(), cpu.end());
    std::sort(peak.begin(), peak.end());
    std::printf("  %6d forms  cpu %6.2f s  (%.3f s per thousand)  peak %7.1f MB\n", forms, cpu[1],
                cpu[1] / forms * 1000, peak[1] / 1024.0);
  }
  side_by_side(largest, dir, self, 3);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--run") return run_job(argv[2], argv[3], argv[4]);
  if (argc == 3 && std::string(argv[1]) == "--make") {
    // The image-heavy documents alone, for timing side by side elsewhere.
    photo_document(argv[2]);
    camera_document(argv[2], 4, "camera");
    camera_document(argv[2], 4, "camera-96ppi", 50, 96);
    scan_document(argv[2]);
    return 0;
  }
  if ((argc == 2 || argc == 3) && std::string(argv[1]) == "--photos") {
    // The two photo sets side by side with their peers (medians of
    // interleaved runs): where the two differ, it is the pixels.
    const fs::path dir = fs::temp_directory_path() / ("vl-bench-compress-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::string self = fs::canonical("/proc/self/exe").string();
    const int runs = argc == 3 ? std::atoi(argv[2]) : 3;
    side_by_side(photo_document(dir), dir, self, runs);
    const fs::path camera = camera_document(dir, 4, "camera");
    side_by_side(camera, dir, self, runs);
    // The same photographs at 96 ppi: nothing to gain, the job declines.
    fs::remove(camera);
    side_by_side(camera_document(dir, 4, "camera-96ppi", 50, 96), dir, self, runs);
    fs::remove_all(dir);
    return 0;
  }
  const fs::path dir = fs::temp_directory_path() / ("vl-bench-compress-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string self = fs::canonical("/proc/self/exe").string();
  if (argc == 2 && std::string(argv[1]) == "--hostile") {
    hostile(dir, self);
    fs::remove_all(dir);
    return 0;
  }
  std::printf("making the documents...\n");
  const fs::path photos = photo_document(dir);
  bench(photos, dir, self);
  bench(camera_document(dir, 4, "camera"), dir, self);
  bench(scan_document(dir), dir, self);
  if (const fs::path text = text_document(dir); !text.empty()) bench(text, dir, self);
  hostile(dir, self);
  fs::remove_all(dir);
  return 0;
}
