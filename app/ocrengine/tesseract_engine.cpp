// Tesseract behind the recognizer interface. Initialising a recognizer
// loads its language data (a tenth of a second and more for English), so
// idle recognizers are kept per language and reused by the next page.
#include <malloc.h>
#include <omp.h>
#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>
#include <tesseract/resultiterator.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "app/ocrengine/ocrengine.hpp"
#include "core/runtime/executor.hpp"
#include "core/runtime/task.hpp"

namespace vl::ocrengine {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t idle_recognizers_per_language = 4;

// Data files that are no language.
bool is_language_data(std::string_view name) { return name != "osd" && name != "equ"; }

struct KnownLanguage {
  const char* data;
  const char* short_code;  // the locale's language (ISO 639-1), or ""
  const char* name;
};

constexpr KnownLanguage known_languages[] = {
    {"eng", "en", "English"},     {"deu", "de", "German"},       {"fra", "fr", "French"},
    {"spa", "es", "Spanish"},     {"ita", "it", "Italian"},      {"por", "pt", "Portuguese"},
    {"nld", "nl", "Dutch"},       {"dan", "da", "Danish"},       {"swe", "sv", "Swedish"},
    {"nor", "nb", "Norwegian"},   {"fin", "fi", "Finnish"},      {"pol", "pl", "Polish"},
    {"ces", "cs", "Czech"},       {"slk", "sk", "Slovak"},       {"hun", "hu", "Hungarian"},
    {"ron", "ro", "Romanian"},    {"rus", "ru", "Russian"},      {"ukr", "uk", "Ukrainian"},
    {"bul", "bg", "Bulgarian"},   {"ell", "el", "Greek"},        {"tur", "tr", "Turkish"},
    {"ara", "ar", "Arabic"},      {"heb", "he", "Hebrew"},       {"hin", "hi", "Hindi"},
    {"jpn", "ja", "Japanese"},    {"kor", "ko", "Korean"},       {"chi-sim", "zh", "Chinese (Simplified)"},
    {"chi-tra", "", "Chinese (Traditional)"}, {"vie", "vi", "Vietnamese"}, {"tha", "th", "Thai"},
    {"ind", "id", "Indonesian"},  {"cat", "ca", "Catalan"},      {"hrv", "hr", "Croatian"},
    {"srp", "sr", "Serbian"},     {"slv", "sl", "Slovenian"},    {"est", "et", "Estonian"},
    {"lav", "lv", "Latvian"},     {"lit", "lt", "Lithuanian"},   {"lat", "la", "Latin"},
};

std::string display_name(const std::string& tag) {
  for (const KnownLanguage& k : known_languages)
    if (tag == k.data) return k.name;
  return tag;
}

// The user's language from the locale settings, as a tag.
std::string profile_tag() {
  for (const char* var : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(var);
    if (!value || !*value) continue;
    std::string code(value);
    code = code.substr(0, code.find_first_of("_.:@"));
    for (const KnownLanguage& k : known_languages)
      if (*k.short_code && code == k.short_code) return k.data;
    return {};
  }
  return {};
}

CommandError unusable(std::string_view tag) {
  constexpr std::string_view text = "this language cannot be recognized on this computer";
  // A package is named only for a tag that could be one; the page sends the
  // tag of a listed language, so anything else is the request's fault.
  if (tag.empty()) return {ErrorCode::invalid_request, std::string(text) + "; no language was given"};
  if (!ocr::usable_language_tag(tag))
    return {ErrorCode::invalid_request,
            std::string(text) + "; a language tag is 1 to 64 letters, digits and hyphens"};
  return {ErrorCode::invalid_request, std::string(text) + "; install the " + install_hint(tag) + " package"};
}

CommandError engine_error(std::string_view what) { return {ErrorCode::internal, "Tesseract: " + std::string(what)}; }

class RecognizerPool {
 public:
  std::unique_ptr<tesseract::TessBaseAPI> take(const std::string& data) {
    std::lock_guard lock(mutex_);
    auto& idle = idle_[data];
    if (idle.empty()) return nullptr;
    auto api = std::move(idle.back());
    idle.pop_back();
    return api;
  }
  void clear() {
    std::map<std::string, std::vector<std::unique_ptr<tesseract::TessBaseAPI>>> idle;
    {
      std::lock_guard lock(mutex_);
      idle.swap(idle_);
    }
  }
  void give_back(const std::string& data, std::unique_ptr<tesseract::TessBaseAPI> api) {
    api->Clear();
    std::lock_guard lock(mutex_);
    auto& idle = idle_[data];
    if (idle.size() < idle_recognizers_per_language) idle.push_back(std::move(api));
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::vector<std::unique_ptr<tesseract::TessBaseAPI>>> idle_;
};

RecognizerPool& pool() {
  static RecognizerPool* p = new RecognizerPool;  // lives until the process ends
  return *p;
}

// One recognition, shared between the thread that runs it and the caller
// that waits for it. The caller may give up first (the task was cancelled)
// and leave; the recognition then stops at its next check and the last
// holder frees the page image.
struct Recognition {
  OcrPageImage image;  // owns the pixels until they are made grey
  std::string data;
  std::string dir;
  std::atomic<bool> cancel{false};

  std::mutex mutex;
  std::condition_variable finished_cv;
  bool finished = false;
  Result<std::vector<ocr::OcrLine>> result;
};

bool cancel_requested(void* recognition, int) {
  return static_cast<Recognition*>(recognition)->cancel.load(std::memory_order_relaxed);
}

// How often the waiting caller looks at the task's cancel flag. The
// recognizer itself checks only between words, and not at all while it
// finds the page's layout: under load a cancelled page went on for 4 to 6 s,
// so the caller answers at once and lets the recognition wind down alone.
constexpr auto cancel_poll = std::chrono::milliseconds(20);

// Recognitions still running after their caller left. The process waits for
// them at exit (they were told to stop), so that none is inside the
// recognizer while its static data is torn down.
struct Stragglers {
  std::mutex mutex;
  std::condition_variable none_left;
  int running = 0;
};

Stragglers& stragglers() {
  static Stragglers* s = new Stragglers;  // outlives the exit handler below
  return *s;
}

// Recognitions run on threads that stay between pages. The recognizer's
// parallel loops ask OpenMP for a team of threads, and OpenMP keeps a team
// per thread that asks: a fresh thread per page made (and tore down) a fresh
// team per page. A pool of their own, not the blocking pool, because the
// recognition waits on them from a blocking-pool thread; a thread is added
// when every thread is busy, as when a cancelled recognition is still
// winding down.
BlockingPool& recognition_threads() {
  static BlockingPool* pool = new BlockingPool(32, "vl-recognition");  // never destroyed, as the run time's
  return *pool;
}

void wait_for_stragglers() {
  Stragglers& s = stragglers();
  std::unique_lock lock(s.mutex);
  s.none_left.wait_for(lock, std::chrono::seconds(30), [&] { return s.running == 0; });
}

}  // namespace

std::string tag_from_data_name(std::string_view data) {
  std::string tag(data);
  for (char& c : tag)
    if (c == '_') c = '-';
  return tag;
}

std::string data_name_from_tag(std::string_view tag) {
  std::string data(tag);
  for (char& c : data)
    if (c == '-') c = '_';
  return data;
}

std::string install_hint(std::string_view tag) {
  std::string package = "tesseract-ocr-";
  for (char c : tag) package += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c == '_' ? '-' : c;
  return package;
}

void put_first(std::vector<OcrLanguage>& list, std::string_view preferred) {
  for (std::size_t i = 0; i < list.size(); ++i)
    if (list[i].tag == preferred) {
      OcrLanguage chosen = std::move(list[i]);
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
      list.insert(list.begin(), std::move(chosen));
      return;
    }
}

std::string tessdata_dir() {
  if (const char* prefix = std::getenv("TESSDATA_PREFIX"); prefix && *prefix) return prefix;
  for (const char* dir : {"/usr/share/tesseract-ocr/5/tessdata", "/usr/share/tesseract-ocr/4.00/tessdata",
                          "/usr/share/tessdata"}) {
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return dir;
  }
  return "/usr/share/tesseract-ocr/5/tessdata";
}

Result<std::vector<OcrLanguage>> ocr_list_languages() {
  std::vector<OcrLanguage> out;
  std::error_code ec;
  const std::string dir = tessdata_dir();
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(engine_error("cannot read " + dir + ": " + ec.message()));
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(engine_error("cannot read " + dir + ": " + ec.message()));
    const fs::path& p = it->path();
    if (p.extension() != ".traineddata") continue;
    const std::string data = p.stem().string();
    // A data name that does not map back to itself cannot be asked for.
    if (!is_language_data(data) || data_name_from_tag(tag_from_data_name(data)) != data ||
        !ocr::usable_language_tag(tag_from_data_name(data)))
      continue;
    names.push_back(data);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& data : names) {
    const std::string tag = tag_from_data_name(data);
    out.push_back({tag, display_name(tag)});
  }
  if (const std::string preferred = profile_tag(); !preferred.empty()) put_first(out, preferred);
  return out;
}

namespace {

Result<std::vector<ocr::OcrLine>> recognize_now(Recognition& run) {
  // The recognizer asks OpenMP for a fixed team of threads that spin while
  // they wait; on a busy machine (load 50 on 8 cores) one page took 118 s
  // that way against 4 s on one thread. With dynamic teams the run time
  // sizes each team by the processors that are actually free. It asks the
  // system for the load and the processor mask at every parallel loop, some
  // thousands a page: 15-20 % of the CPU of recognising ten pages on one
  // thread. Where the team can only be one thread (OMP_THREAD_LIMIT=1, or a
  // single processor) that asks for nothing, so it is not turned on.
  if (omp_get_thread_limit() > 1 && omp_get_max_threads() > 1) omp_set_dynamic(1);
  auto api = pool().take(run.data);
  if (!api) {
    api = std::make_unique<tesseract::TessBaseAPI>();
    if (api->Init(run.dir.c_str(), run.data.c_str(), tesseract::OEM_DEFAULT) != 0)
      return std::unexpected(unusable(tag_from_data_name(run.data)));
  }
  api->SetPageSegMode(tesseract::PSM_AUTO);

  if (run.image.pixels.size() / 4 < std::size_t{run.image.width} * run.image.height)
    return std::unexpected(engine_error("page image smaller than its size"));
  ocr::OcrBitmap bitmap = ocr::prepare_ocr_bitmap(run.image, max_image_side);
  if (bitmap.width > 0x7FFFFFFF / 4) return std::unexpected(engine_error("page image too wide"));
  // An 8-bit grey image: given RGBA, the recognizer copies all four bytes of
  // every pixel and makes the grey image itself. The page's RGBA pixels are
  // given back before it starts.
  std::vector<std::uint8_t> grey = ocr::grey_pixels(bitmap.pixels, std::size_t{bitmap.width} * bitmap.height);
  std::vector<std::uint8_t>().swap(bitmap.reduced);
  std::vector<std::uint8_t>().swap(run.image.pixels);
  api->SetImage(grey.data(), static_cast<int>(bitmap.width), static_cast<int>(bitmap.height), 1,
                static_cast<int>(bitmap.width));
  // The recognizer made its own copy of the image (8.4 MB for a letter
  // page at 300 dpi): ours goes before the page is read.
  std::vector<std::uint8_t>().swap(grey);
  const double dpi = run.image.dpi > 0 ? run.image.dpi / bitmap.scale : 300;
  api->SetSourceResolution(static_cast<int>(std::lround(std::clamp(dpi, 1.0, 2400.0))));

  tesseract::ETEXT_DESC monitor;
  monitor.cancel = cancel_requested;
  monitor.cancel_this = &run;
  const int status = api->Recognize(&monitor);
  if (run.cancel.load(std::memory_order_relaxed)) {
    pool().give_back(run.data, std::move(api));
    return std::unexpected(cancelled_error());
  }
  if (status != 0) return std::unexpected(engine_error("recognition failed"));

  std::vector<ocr::OcrLine> lines;
  std::unique_ptr<tesseract::ResultIterator> it(api->GetIterator());
  if (it) {
    it->Begin();
    ocr::OcrLine line;
    do {
      if (it->Empty(tesseract::RIL_WORD)) continue;
      if (it->IsAtBeginningOf(tesseract::RIL_TEXTLINE) && !line.empty()) {
        lines.push_back(std::move(line));
        line.clear();
      }
      int left = 0, top = 0, right = 0, bottom = 0;
      if (!it->BoundingBox(tesseract::RIL_WORD, &left, &top, &right, &bottom)) continue;
      std::unique_ptr<char[]> text(it->GetUTF8Text(tesseract::RIL_WORD));
      const double s = bitmap.scale;
      line.push_back(ocr::OcrWord{text ? std::string(text.get()) : std::string(), left * s, top * s,
                                  (right - left) * s, (bottom - top) * s});
    } while (it->Next(tesseract::RIL_WORD));
    if (!line.empty()) lines.push_back(std::move(line));
  }
  it.reset();
  pool().give_back(run.data, std::move(api));
  return lines;
}

}  // namespace

void release_idle_recognizers() {
  pool().clear();
  // The recognizer frees a page's worth of small blocks into the heap of
  // the thread it ran on, which glibc keeps unless asked.
  malloc_trim(0);
}

Result<std::vector<ocr::OcrLine>> ocr_recognize(OcrPageImage& image, const std::string& tag,
                                                TaskProgress& progress) {
  if (auto ok = check_cancelled(progress); !ok) return std::unexpected(ok.error());
  if (!ocr::usable_language_tag(tag)) return std::unexpected(unusable(tag));
  const std::string data = data_name_from_tag(tag);
  const std::string dir = tessdata_dir();
  std::error_code ec;
  if (!is_language_data(data) || !fs::is_regular_file(fs::path(dir) / (data + ".traineddata"), ec))
    return std::unexpected(unusable(tag));

  auto run = std::make_shared<Recognition>();
  run->image.width = image.width;
  run->image.height = image.height;
  run->image.dpi = image.dpi;
  run->image.pixels = std::move(image.pixels);  // the caller keeps only the geometry
  run->data = data;
  run->dir = dir;
  run->result = std::unexpected(cancelled_error());
  static std::once_flag exit_hook;
  std::call_once(exit_hook, [] { std::atexit(wait_for_stragglers); });
  {
    std::lock_guard lock(stragglers().mutex);
    ++stragglers().running;
  }
  recognition_threads().post([run] {
    Result<std::vector<ocr::OcrLine>> result = std::unexpected(engine_error("recognition failed"));
    // Nothing thrown inside the recognizer (an allocation refused under a
    // memory limit) may end the program: the page answers "internal".
    try {
      result = recognize_now(*run);
    } catch (...) {
      result = std::unexpected(engine_error("recognition failed: " + detail::exception_text(std::current_exception())));
    }
    {
      std::lock_guard lock(run->mutex);
      run->result = std::move(result);
      run->finished = true;
      run->finished_cv.notify_all();
    }
    std::lock_guard lock(stragglers().mutex);
    if (--stragglers().running == 0) stragglers().none_left.notify_all();
  });

  std::unique_lock lock(run->mutex);
  while (!run->finished_cv.wait_for(lock, cancel_poll, [&] { return run->finished; })) {
    if (progress.cancelled.load(std::memory_order_relaxed)) {
      run->cancel = true;
      return std::unexpected(cancelled_error());
    }
  }
  if (auto ok = check_cancelled(progress); !ok) return std::unexpected(ok.error());
  return std::move(run->result);
}

}  // namespace vl::ocrengine
