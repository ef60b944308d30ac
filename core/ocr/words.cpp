// From recognised words to placed words: the bitmap handed to the
// recognizer, the words worth keeping and their place on the page.
#include <cmath>
#include <limits>

#include "core/compress/compress.hpp"
#include "core/ocr/ocr.hpp"

namespace vl::ocr {

namespace {

// Decodes UTF-8; a broken or over-long sequence reads as U+FFFD.
std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The number of continuation bytes the lead byte announces; -1 for a byte that cannot start a
    // sequence.
    const int extra = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
    // The shifted mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for one, two or three
    // further bytes.
    char32_t cp = extra == 0 ? c : extra > 0 ? (c & (0x3F >> extra)) : 0;
    bool ok = extra >= 0 && i + static_cast<std::size_t>(extra) < text.size();
    for (int k = 1; ok && k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
      if ((next & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (next & 0x3F);
    }
    static constexpr char32_t lowest[4] = {0, 0x80, 0x800, 0x10000};
    // `!ok` must be tested first: it covers extra == -1, which would otherwise index before
    // `lowest`. C0 80 decodes to 0, below 0x80, and so counts as over-long.
    if (!ok || cp < lowest[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out.push_back(0xFFFD);
      // Moves on by one byte only, so a good character right after a broken lead byte is still
      // read.
      ++i;
      continue;
    }
    out.push_back(cp);
    i += static_cast<std::size_t>(extra) + 1;
  }
  return out;
}

// Only the spaces beyond ASCII and the control codes; ocr_words drops those by range.
bool is_white_space(char32_t c) {
  return c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

Vec2 map_point(const OcrPageImage& m, double x, double y) {
  return {m.a * x + m.c * y + m.e, m.b * x + m.d * y + m.f};
}

}  // namespace

OcrBitmap prepare_ocr_bitmap(const OcrPageImage& image, std::uint32_t max_side) {
  OcrBitmap out;
  const std::uint32_t longer = std::max(image.width, image.height);
  // At least 1, so a limit of zero cannot lead to a division by zero below.
  const std::uint32_t limit = std::max<std::uint32_t>(max_side, 1);
  if (longer <= limit) {
    // Borrowed, not copied: the image has to outlive the bitmap on this path.
    out.pixels = image.pixels.data();
    out.width = image.width;
    out.height = image.height;
    return out;
  }
  // Both sides shrink by the same factor: 6000 x 4000 with a limit of 3000 gives g = 2 and 3000 x
  // 2000.
  const double g = static_cast<double>(longer) / limit;
  auto side = [&](std::uint32_t s) {
    double v = std::floor(s / g);
    v = std::min(std::max(v, 0.0), 4294967295.0);
    auto r = static_cast<std::uint32_t>(v);
    // A very thin image would round down to nothing: 10000 x 1 at limit 2000 gives 0.2, then 0,
    // and is raised to 1.
    return std::min(std::max<std::uint32_t>(r, 1), limit);
  };
  out.width = side(image.width);
  out.height = side(image.height);
  out.reduced = compress::resample_image(image.pixels.data(), image.width, image.height, 4, out.width, out.height);
  out.pixels = out.reduced.data();
  // Taken from the rounded width, so it is the factor really applied across.
  out.scale = static_cast<double>(image.width) / out.width;
  return out;
}

std::vector<std::uint8_t> grey_pixels(const std::uint8_t* rgba, std::size_t count) {
  // Alpha is ignored. The 128 added before the shift rounds to nearest, and white gives (65280 +
  // 128) >> 8 = 255, so the byte cannot overflow.
  std::vector<std::uint8_t> grey(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* p = rgba + i * 4;
    // 77 + 128 + 51 = 256: a grey pixel keeps its value exactly.
    grey[i] = static_cast<std::uint8_t>((77u * p[0] + 128u * p[1] + 51u * p[2] + 128u) >> 8);
  }
  return grey;
}

std::vector<KeptWord> ocr_words(const OcrLine& line) {
  std::vector<KeptWord> out;
  for (const OcrWord& word : line) {
    // Drops boxes with NaN or infinite values and those less than one unit wide or high.
    if (!(std::isfinite(word.x) && std::isfinite(word.y) && std::isfinite(word.width) &&
          std::isfinite(word.height) && word.width >= 1 && word.height >= 1))
      continue;
    // Points into `line`, which must stay alive and unchanged while the result is used.
    KeptWord kept{&word, {}};
    for (char32_t c : code_points(word.text)) {
      if (kept.codes.size() == max_codes_per_word) break;
      // A code is a single 16-bit unit, so characters above U+FFFF are left out. White space and
      // controls go too; the gap between words is written separately through `space_after`.
      if (c < 0x21 || c > 0xFFFF || (c >= 0x7F && c <= 0x9F) || is_white_space(c)) continue;
      kept.codes.push_back(static_cast<std::uint16_t>(c));
    }
    if (!kept.codes.empty()) out.push_back(std::move(kept));
  }
  return out;
}

bool usable_language_tag(std::string_view tag) {
  // Accepts 1 to 64 ASCII letters, digits and hyphens; the order of subtags is not checked.
  if (tag.empty() || tag.size() > 64) return false;
  for (char c : tag)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

std::vector<PlacedWord> place_words(const std::vector<OcrLine>& lines, const OcrPageImage& image) {
  std::vector<PlacedWord> out;
  for (const OcrLine& line : lines) {
    std::vector<KeptWord> kept = ocr_words(line);
    for (std::size_t k = 0; k < kept.size(); ++k) {
      // The limit counts across all lines of the page; words beyond it are dropped.
      if (out.size() >= max_words_per_page) return out;
      const OcrWord& w = *kept[k].word;
      // The origin is the box corner at y + height, and the other two corners give the writing and
      // up directions, so rotation and skew carry over. With a = 0.5, d = -0.5, f = 800 and the
      // rest 0, a box at (100, 200) of 80 x 20 gets origin (50, 690), advance (40, 0) and up (0,
      // 10).
      const Vec2 origin = map_point(image, w.x, w.y + w.height);
      const Vec2 right = map_point(image, w.x + w.width, w.y + w.height);
      const Vec2 top = map_point(image, w.x, w.y);
      // A space follows unless this is the last kept word of its line; dropped words do not count,
      // so no line ends in a space because of them.
      out.push_back(PlacedWord{std::move(kept[k].codes), origin, {right.x - origin.x, right.y - origin.y},
                               {top.x - origin.x, top.y - origin.y}, k + 1 < kept.size()});
    }
  }
  return out;
}

}  // namespace vl::ocr
