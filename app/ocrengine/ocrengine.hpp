// Text recognition on Tesseract: the installed recognizer languages and the
// recognition of one page image into lines of words with their boxes.
// Language tags are the data names with "-" for "_" ("chi-sim" for the data
// "chi_sim"); a language is added by installing its tesseract-ocr-<lang>
// package.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/base/error.hpp"
#include "core/ocr/ocr.hpp"

namespace vl::ocrengine {

struct OcrLanguage {
  std::string tag;
  std::string name;
};

// The languages whose data is installed, the user's own language first.
Result<std::vector<OcrLanguage>> ocr_list_languages();

// Recognises one page image, taking its pixels (its geometry stays). Answers
// "cancelled" within a few hundredths of a second once the job's cancel flag
// is set; the recognition itself then winds down in the background.
Result<std::vector<ocr::OcrLine>> ocr_recognize(OcrPageImage& image, const std::string& tag,
                                                TaskProgress& progress);

// Ends the recognizers kept idle between pages and gives their memory back
// to the system; the next page starts a new one.
void release_idle_recognizers();

// The largest side handed to the recognizer; larger page images are reduced.
inline constexpr std::uint32_t max_image_side = 32767;

// Pure helpers, for tests.
std::string tag_from_data_name(std::string_view data);  // "chi_sim" -> "chi-sim"
std::string data_name_from_tag(std::string_view tag);   // "chi-sim" -> "chi_sim"
std::string install_hint(std::string_view tag);         // the package to install
// Moves the entry whose tag is `preferred` to the front; the rest keep order.
void put_first(std::vector<OcrLanguage>& list, std::string_view preferred);
// The folder of the language data: $TESSDATA_PREFIX, else the system's.
std::string tessdata_dir();

}  // namespace vl::ocrengine
