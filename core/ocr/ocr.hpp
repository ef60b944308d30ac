// Text recognition of scanned pages: which words a recognizer found, placed
// in page space and written into the editable copy as an invisible text
// layer (a glyph-less composite font in text render mode 3), and the job
// that drives it. The recognizer itself is handed in (app/ocrengine), so
// this module knows no recognition library.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "core/engine/engine.hpp"
#include "core/pdf/pdf.hpp"
#include "core/runtime/jobs.hpp"

namespace vl::ocr {

// One recognised word, its box in page-image pixels ((x, y) top-left, y down).
struct OcrWord {
  std::string text;  // UTF-8
  double x = 0, y = 0, width = 0, height = 0;
};
using OcrLine = std::vector<OcrWord>;

// The image handed to the recognizer: the page image itself, or a reduced
// copy when a side is larger than the recognizer accepts.
struct OcrBitmap {
  const std::uint8_t* pixels = nullptr;  // RGBA rows, no gap
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double scale = 1;                    // page-image pixels per bitmap pixel
  std::vector<std::uint8_t> reduced;  // owns the pixels when reduced
};
OcrBitmap prepare_ocr_bitmap(const OcrPageImage& image, std::uint32_t max_side);
// One grey byte per RGBA pixel, weighted as the recognizer weighs colour
// itself (0.3 red, 0.5 green, 0.2 blue): a quarter of the bytes to hand over
// and the same page to read.
std::vector<std::uint8_t> grey_pixels(const std::uint8_t* rgba, std::size_t count);

inline constexpr std::size_t max_codes_per_word = 200;
// The usable words of a line with their 16-bit codes, in order.
struct KeptWord {
  const OcrWord* word = nullptr;
  std::vector<std::uint16_t> codes;
};
std::vector<KeptWord> ocr_words(const OcrLine& line);

// The recognizer's language tags are letters, digits and hyphens, 1 to 64 bytes.
bool usable_language_tag(std::string_view tag);

struct Vec2 {
  double x = 0, y = 0;
};

struct PlacedWord {
  std::vector<std::uint16_t> codes;
  Vec2 origin;   // lower-left corner of the word box
  Vec2 advance;  // along the lower edge, left to right
  Vec2 up;       // along the left edge, bottom to top
  bool space_after = false;
};

struct PageWords {
  std::uint32_t page = 0;
  std::vector<PlacedWord> words;
};

inline constexpr std::size_t max_words_per_page = 50'000;
// The words of a page's lines placed through the image's pixel-to-page map;
// at most 50,000.
std::vector<PlacedWord> place_words(const std::vector<OcrLine>& lines, const OcrPageImage& image);

// The invisible text layer; returns the number of words handed in.
Result<std::uint32_t> add_text_layer(pdf::ObjectStore& document, const std::vector<PageWords>& pages);
// The pieces of the glyph-less font, for tests.
std::vector<std::uint8_t> glyphless_font();
std::string to_unicode_cmap();

// The recognizer: lines of words of one page image, or an error
// ("cancelled" when the job's cancel flag is seen).
using Recognizer =
    std::function<Result<std::vector<OcrLine>>(OcrPageImage& image, const std::string& tag, TaskProgress& progress)>;

struct OcrJobInput {
  std::uint64_t task = 0;
  std::uint32_t doc = 0;
  std::uint32_t page_count = 0;
  std::string path;
  std::optional<std::string> password;
  std::string lang;
};

struct OcrResult {
  std::uint32_t pages = 0;
  std::uint32_t scanned_pages = 0;
  std::uint32_t pages_with_new_text = 0;
  std::uint32_t words = 0;
  bool is_signed = false;
  bool is_protected = false;
};
Json to_json(const OcrResult& result);

// `recognition_over`, when given, is called once the last page is
// recognised, before the text layer is written and the file saved: the
// recognizer's memory (its language model, tens of MiB) need not be held
// through the save.
Result<OcrResult> ocr_job(EngineShared& engine, const std::shared_ptr<TaskRegistry>& tasks, PreparedSlot& prepared,
                          const OcrJobInput& input, const Recognizer& recognize,
                          const std::function<void()>& recognition_over = {});

}  // namespace vl::ocr
