// Each page of a PDF as another reader draws it at 36 dpi (mutool or
// poppler), read back from the netpbm files it writes: the pictures the
// export tests judge a save by, against what the source shows.
#pragma once

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "tests/engine/pdf_fixture.hpp"

namespace vl::test {

struct Picture {
  int width = 0, height = 0;
  std::string pixels;  // a byte a pixel in gray, three in colour
  // Pixels darker than light gray (of a gray picture).
  long ink() const {
    return std::count_if(pixels.begin(), pixels.end(), [](char c) { return static_cast<unsigned char>(c) < 200; });
  }
};

struct DrawOptions {
  bool poppler = false;  // pdftoppm, else mutool draw
  bool colour = false;   // RGB, else gray
  std::string password;
};

struct Drawing {
  std::vector<Picture> pages;
  std::string log;  // what the reader printed: a damaged file may end it with a failure after its pages
};

inline Drawing draw_pages(const std::filesystem::path& pdf, const DrawOptions& o = {}) {
  static std::atomic<int> n = 0;
  const std::filesystem::path dir = temp_dir() / ("drawn-" + std::to_string(++n));
  std::filesystem::create_directories(dir);
  const std::string ext = o.colour ? ".ppm" : ".pgm";
  const std::string pw =
      o.password.empty() ? "" : (o.poppler ? "-upw " : "-p ") + shell_quote(o.password) + " ";
  int status = 0;
  Drawing out;
  if (o.poppler)
    out.log = run_command("pdftoppm -r 36 " + std::string(o.colour ? "" : "-gray ") + pw + shell_quote(pdf.string()) +
                              " " + shell_quote((dir / "p").string()) + " 2>&1",
                          &status);
  else
    out.log = run_command("mutool draw -q -r 36 -c " + std::string(o.colour ? "rgb " : "gray ") + pw + "-o " +
                              shell_quote((dir / ("p-%d" + ext)).string()) + " " + shell_quote(pdf.string()) + " 2>&1",
                          &status);
  for (int i = 1;; ++i) {
    std::ifstream file(dir / ("p-" + std::to_string(i) + ext), std::ios::binary);
    if (!file) break;
    std::string magic;
    int max = 0;
    Picture p;
    file >> magic >> p.width >> p.height >> max;
    file.get();
    p.pixels.assign(std::istreambuf_iterator<char>(file), {});
    out.pages.push_back(std::move(p));
  }
  std::filesystem::remove_all(dir);
  return out;
}

}  // namespace vl::test
