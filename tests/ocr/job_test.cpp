// ocr_pdf end to end: a page of text rendered to an image and wrapped back
// into a PDF is recognised by Tesseract; pdftotext judges the text layer.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include <zlib.h>

#include "app/commands/commands.hpp"
#include "app/dispatch/in_process.hpp"
#include "app/ocrengine/ocrengine.hpp"
#include "app/startup/engine_startup.hpp"
#include "core/compress/compress.hpp"
#include "core/ocr/ocr.hpp"
#include "core/pdf/pdf.hpp"
#include "tests/engine/engine_fixture.hpp"
#include "tests/pdf/shapes.hpp"
#include "tests/support/drawn_pages.hpp"
#include "tests/support/prepared_file.hpp"

namespace vl::test {
namespace {

namespace fs = std::filesystem;

const char* const lines_of_text[] = {
    "Quarterly report of the northern region",
    "Revenue grew by twelve percent over the last year",
    "The warehouse in Bergen opened in March",
    "Customers praised the faster delivery times",
    "Next steps include hiring and new products",
};

fs::path text_source() {
  SimpleDoc d;
  std::string content;
  double y = 700;
  for (const char* line : lines_of_text) {
    content += text_line(72, y, line, 16);
    y -= 40;
  }
  d.add_page(content);
  d.add_page(text_line(72, 700, "This page already has plenty of real text on it", 14));
  return write_file("ocr-source.pdf", d.bytes());
}

// Page 1 of the source drawn at 200 dpi and wrapped full-page as a grey
// image; page 2 stays a text page.
fs::path scanned_pdf(int scanned_copies = 1) {
  const fs::path source = text_source();
  const fs::path pgm = temp_dir() / "scan.pgm";
  run_command("mutool draw -q -r 200 -c gray -o " + shell_quote(pgm.string()) + " " + shell_quote(source.string()) + " 1");
  std::ifstream in(pgm, std::ios::binary);
  std::string magic;
  int w = 0, h = 0, max = 0;
  in >> magic >> w >> h >> max;
  in.get();
  std::vector<std::uint8_t> pixels(std::istreambuf_iterator<char>(in), {});
  auto z = pdf::flate_compress(pixels, 6);
  SimpleDoc d;
  for (int i = 0; i < scanned_copies; ++i) {
    const int image = d.writer().add_stream("/Type /XObject /Subtype /Image /Width " + std::to_string(w) + " /Height " +
                                                std::to_string(h) + " /ColorSpace /DeviceGray /BitsPerComponent 8 /Filter /FlateDecode",
                                            std::string(z->begin(), z->end()));
    d.add_page("q 612 0 0 792 0 0 cm /Scan Do Q", "", "[0 0 612 792]",
               "/XObject << /Scan " + std::to_string(image) + " 0 R >>");
  }
  d.add_page(text_line(72, 700, "This page already has plenty of real text on it", 14));
  return write_file("scanned-" + std::to_string(scanned_copies) + ".pdf", d.bytes());
}

struct App {
  StartedApp app;
  CommandTable table = all_commands();
  std::unique_ptr<InProcessCaller> caller;
  App() {
    const std::vector<std::string> args{"vellora"};
    app = start_before_window(args, std::chrono::steady_clock::now(), std::vector<fs::path>{fs::path(VL_BINARY_DIR)});
    caller = std::make_unique<InProcessCaller>(*app.state, table);
    caller->timeout = std::chrono::seconds(300);
  }
  Json open(const fs::path& path) {
    Reply r = caller->call("open_document", Json{{"path", path.string()}});
    EXPECT_EQ(r.kind(), Reply::Kind::json);
    return r.kind() == Reply::Kind::json ? r.json() : Json();
  }
  Reply ocr(std::uint64_t task, const Json& info, const fs::path& path, const std::string& lang,
            std::optional<std::uint32_t> pages = std::nullopt) {
    return caller->call("ocr_pdf", Json{{"task", task},
                                        {"doc", info["doc_id"]},
                                        {"pageCount", pages ? Json(*pages) : info["page_count"]},
                                        {"path", path.string()},
                                        {"password", nullptr},
                                        {"lang", lang}});
  }
};

class OcrJob : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!real_library()) GTEST_SKIP() << "libpdfium.so is not built";
  }
};

struct BoxWord {
  std::string text;
  double x0, y0, x1, y1;
};

std::vector<BoxWord> bbox_words(const fs::path& pdf, int page) {
  const std::string html = run_command("pdftotext -bbox -f " + std::to_string(page) + " -l " + std::to_string(page) +
                                       " " + shell_quote(pdf.string()) + " -");
  std::vector<BoxWord> out;
  std::size_t at = 0;
  while ((at = html.find("<word xMin=\"", at)) != std::string::npos) {
    BoxWord w{};
    std::sscanf(html.c_str() + at, "<word xMin=\"%lf\" yMin=\"%lf\" xMax=\"%lf\" yMax=\"%lf\">", &w.x0, &w.y0, &w.x1, &w.y1);
    const std::size_t start = html.find('>', at) + 1;
    const std::size_t end = html.find("</word>", start);
    w.text = html.substr(start, end - start);
    out.push_back(w);
    at = end;
  }
  return out;
}

TEST_F(OcrJob, ScannedPageGetsATextLayerWhereTheWordsWere) {
  const fs::path scanned = scanned_pdf();
  App a;
  const Json info = a.open(scanned);
  Reply reply = a.ocr(1, info, scanned, "eng");
  ASSERT_EQ(reply.kind(), Reply::Kind::json) << (reply.kind() == Reply::Kind::error ? reply.error().detail : "");
  const Json& r = reply.json();
  EXPECT_EQ(r["pages"], 2);
  EXPECT_EQ(r["scanned_pages"], 1);
  EXPECT_EQ(r["pages_with_new_text"], 1);
  EXPECT_GE(r["words"].get<int>(), 30);
  auto shared = a.app.state->prepared->share(1);
  ASSERT_TRUE(shared);
  const fs::path out = temp_dir() / "ocr-out.pdf";
  const std::vector<std::uint8_t> bytes = testing::bytes_of(**shared);
  std::ofstream(out, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                             static_cast<std::streamsize>(bytes.size()));
  int status = 0;
  run_command("qpdf --check " + shell_quote(out.string()) + " >/dev/null", &status);
  EXPECT_EQ(status, 0);

  // At least 95 % of the words come back, each within a few points of where
  // the original text had it.
  const auto original = bbox_words(text_source(), 1);
  const auto found = bbox_words(out, 1);
  std::multimap<std::string, const BoxWord*> by_text;
  for (const BoxWord& w : found) by_text.emplace(w.text, &w);
  int matched = 0;
  for (const BoxWord& w : original) {
    auto [lo, hi] = by_text.equal_range(w.text);
    for (auto it = lo; it != hi; ++it) {
      const BoxWord& f = *it->second;
      if (std::abs((f.x0 + f.x1) / 2 - (w.x0 + w.x1) / 2) < 4 && std::abs((f.y0 + f.y1) / 2 - (w.y0 + w.y1) / 2) < 5) {
        ++matched;
        break;
      }
    }
  }
  EXPECT_GE(matched * 100, static_cast<int>(original.size()) * 95) << matched << " of " << original.size();
  // The text page is left as it was: no second font, no new content.
  EXPECT_EQ(run_command("pdftotext -f 2 -l 2 " + shell_quote(out.string()) + " -"),
            run_command("pdftotext -f 2 -l 2 " + shell_quote(scanned.string()) + " -"));
}

// Appends a revision whose cross-reference data is a stream (/W [1 4 2],
// object `xref_num` at its end, one subsection a number): `bodies` at top
// level, and each number of `members` as the first member of the object
// stream it maps to.
void append_revision(std::string& file, const std::vector<std::pair<int, std::string>>& bodies,
                     const std::map<int, int>& members, int xref_num, const std::string& trailer) {
  const std::string prev = file.substr(file.rfind("startxref") + 10, file.rfind("%%EOF") - file.rfind("startxref") - 11);
  std::map<int, std::pair<int, std::size_t>> rows;  // number: type, offset or object stream
  for (const auto& [num, body] : bodies) {
    rows[num] = {1, file.size()};
    file += std::to_string(num) + " 0 obj\n" + body + "\nendobj\n";
  }
  for (const auto& [num, stream] : members) rows[num] = {2, static_cast<std::size_t>(stream)};
  const std::size_t xref = file.size();
  rows[xref_num] = {1, xref};
  std::string index, data;
  for (const auto& [num, row] : rows) {
    index += std::to_string(num) + " 1 ";
    data.push_back(static_cast<char>(row.first));
    for (int k = 3; k >= 0; --k) data.push_back(static_cast<char>((row.second >> (8 * k)) & 0xFF));
    data += std::string(2, '\0');
  }
  file += std::to_string(xref_num) + " 0 obj\n<< /Type /XRef /Size " + std::to_string(xref_num + 1) +
          " /W [1 4 2] /Index [" + index + "] /Prev " + prev + " " + trailer + " /Length " +
          std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream\nendobj\nstartxref\n" +
          std::to_string(xref) + "\n%%EOF\n";
}

// An unprotected file saved twice more: the first update puts the document's
// title in an object stream, the second replaces it (at top level, or in an
// object stream of its own), so no entry the file keeps names the first
// stream. The recognised file holds the new title alone, as every reader
// shows the input, whether the earlier stream says /Type /ObjStm or not.
TEST_F(OcrJob, AnEarlierRevisionsObjectStreamIsNotCarriedOver) {
  std::string scanned;
  {
    std::ifstream in(scanned_pdf(), std::ios::binary);
    scanned.assign(std::istreambuf_iterator<char>(in), {});
  }
  const std::size_t root_at = scanned.rfind("/Root ");
  ASSERT_NE(root_at, std::string::npos);
  const std::string trailer = "/Root " + std::to_string(std::stoi(scanned.substr(root_at + 6))) + " 0 R /Info ";
  const int size = std::stoi(scanned.substr(scanned.rfind("/Size ") + 6));
  const int info = size, old_stream = size + 1, new_stream = size + 3;
  struct Case {
    const char* what;
    bool typed;
    bool new_in_stream;
  };
  App a;
  std::uint64_t task = 10;
  for (const Case& c : {Case{"replaced at top level", true, false},
                        Case{"replaced in an object stream of its own", true, true},
                        Case{"an earlier stream without /Type", false, false}}) {
    SCOPED_TRACE(c.what);
    std::string bytes = scanned;
    std::string old_body = pdf::shapes::object_stream_of(info, "<< /Title (Old title) >>");
    if (!c.typed) old_body.erase(old_body.find("/Type /ObjStm "), 14);
    append_revision(bytes, {{old_stream, old_body}}, {{info, old_stream}}, size + 2,
                    trailer + std::to_string(info) + " 0 R");
    if (c.new_in_stream)
      append_revision(bytes, {{new_stream, pdf::shapes::object_stream_of(info, "<< /Title (New title) >>")}},
                      {{info, new_stream}}, size + 4, trailer + std::to_string(info) + " 0 R");
    else
      append_revision(bytes, {{info, "<< /Title (New title) >>"}}, {}, size + 4,
                      trailer + std::to_string(info) + " 0 R");
    const fs::path input = write_file("revised.pdf", bytes);
    int status = 0;
    run_command("qpdf --check " + shell_quote(input.string()) + " >/dev/null 2>&1", &status);
    ASSERT_EQ(status, 0);
    ASSERT_NE(run_command("pdfinfo " + shell_quote(input.string())).find("Title:           New title"),
              std::string::npos);

    const Json opened = a.open(input);
    Reply reply = a.ocr(++task, opened, input, "eng");
    ASSERT_EQ(reply.kind(), Reply::Kind::json) << (reply.kind() == Reply::Kind::error ? reply.error().detail : "");
    ASSERT_EQ(reply.json()["pages_with_new_text"], 1);
    auto shared = a.app.state->prepared->share(task);
    ASSERT_TRUE(shared);
    const std::vector<std::uint8_t> written = testing::bytes_of(**shared);
    const fs::path out = write_file("revised-ocr.pdf", std::string(written.begin(), written.end()));
    run_command("qpdf --check " + shell_quote(out.string()) + " >/dev/null 2>&1", &status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(run_command("pdfinfo " + shell_quote(out.string())).find("Title:           New title"),
              std::string::npos);
    // qpdf's reading holds the new title; the file's bytes (its object
    // streams are plain) hold no trace of the old one.
    const std::string objects = run_command("qpdf --qdf --object-streams=disable " + shell_quote(out.string()) + " -");
    EXPECT_NE(objects.find("New title"), std::string::npos);
    EXPECT_EQ(objects.find("Old title"), std::string::npos);
    EXPECT_EQ(std::string(written.begin(), written.end()).find("Old title"), std::string::npos);
  }
}

// The save recognition ends with prunes nothing the document reaches: a
// stream a page draws is content whatever its /Type says and whatever an
// entry names it, and each saved file draws as mutool draws its source.
TEST_F(OcrJob, TheSaveKeepsWhatThePageDrawsWhateverItsType) {
  std::vector<pdf::shapes::Shape> all = pdf::shapes::typed_stream_shapes();
  for (pdf::shapes::Shape& s : pdf::shapes::container_shapes()) all.push_back(std::move(s));
  App a;
  for (const pdf::shapes::Shape& s : all) {
    SCOPED_TRACE(s.what);
    const fs::path input = write_file("typed.pdf", s.bytes);
    const Drawing source = draw_pages(input);
    ASSERT_EQ(source.pages.size(), 1u) << source.log;
    ASSERT_GT(source.pages[0].ink(), 0);
    TaskProgress progress;
    auto copy = compress::load_editable_copy(*a.app.engine, input.string(), std::nullopt, progress);
    ASSERT_TRUE(copy) << copy.error().detail;
    auto saved = compress::save_editable_copy(*a.app.engine, std::move(*copy), std::nullopt, progress);
    ASSERT_TRUE(saved) << saved.error().detail;
    const std::vector<std::uint8_t> written = testing::bytes_of(*saved->file);
    const fs::path out = write_file("typed-saved.pdf", std::string(written.begin(), written.end()));
    int status = 0;
    const std::string check = run_command("qpdf --check " + shell_quote(out.string()) + " 2>&1", &status);
    EXPECT_EQ(status, 0) << check;
    const Drawing drawn = draw_pages(out);
    ASSERT_EQ(drawn.pages.size(), 1u) << drawn.log;
    EXPECT_NEAR(drawn.pages[0].ink(), source.pages[0].ink(), 15);
  }
}

TEST_F(OcrJob, RefusalsAndNoOutput) {
  const fs::path scanned = scanned_pdf();
  const fs::path text = text_source();
  App a;
  const Json info = a.open(scanned);
  store_prepared(*a.app.state->prepared, 99, testing::prepared_file({1}));

  // A count that differs from the copy's is answered as a changed file.
  Reply wrong_count = a.ocr(2, info, scanned, "eng", 3);
  ASSERT_EQ(wrong_count.kind(), Reply::Kind::error);
  EXPECT_EQ(wrong_count.error(),
            (CommandError{ErrorCode::invalid_request, "the file has changed since it was opened"}));
  Reply other_file = a.ocr(3, info, text, "eng");
  ASSERT_EQ(other_file.kind(), Reply::Kind::error);
  EXPECT_EQ(other_file.error().code, ErrorCode::invalid_request);
  Reply unknown = a.ocr(4, info, scanned, "xx-yy");
  ASSERT_EQ(unknown.kind(), Reply::Kind::error);
  EXPECT_EQ(unknown.error().code, ErrorCode::invalid_request);
  EXPECT_NE(unknown.error().detail.find("tesseract-ocr-xx-yy"), std::string::npos) << unknown.error().detail;
  // No package is named for what cannot be a language.
  for (const auto& [lang, detail] : {std::pair<std::string, std::string>{"", "no language was given"},
                                     {"en us", "a language tag is 1 to 64 letters, digits and hyphens"}}) {
    Reply refused = a.ocr(6, info, scanned, lang);
    ASSERT_EQ(refused.kind(), Reply::Kind::error) << lang;
    EXPECT_EQ(refused.error(), (CommandError{ErrorCode::invalid_request,
                                             "this language cannot be recognized on this computer; " + detail}));
  }

  // A document without scanned pages makes no file; the tag is never checked.
  const Json text_info = a.open(text);
  Reply none = a.ocr(5, text_info, text, "not a tag");
  ASSERT_EQ(none.kind(), Reply::Kind::json) << (none.kind() == Reply::Kind::error ? none.error().detail : "");
  EXPECT_EQ(none.json()["scanned_pages"], 0);
  EXPECT_EQ(none.json()["words"], 0);
  EXPECT_EQ(a.app.state->prepared->held_task(), 99u);

  Reply languages = a.caller->call("ocr_languages");
  ASSERT_EQ(languages.kind(), Reply::Kind::json);
  EXPECT_TRUE(languages.json()["available"].get<bool>());
  bool english = false;
  for (const Json& l : languages.json()["languages"]) {
    english = english || (l["tag"] == "eng" && l["name"] == "English");
    EXPECT_NE(l["tag"], "osd");
  }
  EXPECT_TRUE(english) << languages.json().dump();
}

TEST_F(OcrJob, AFileChangedWhileItIsRecognisedIsRefusedNotHalfDone) {
  // Five scanned pages; the change is made while the first page is being
  // recognised, so the page check and that page's image read the file as
  // opened, and what follows would read (or skip) the changed one.
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> change;
  } cases[] = {
      {"cut short to a third", [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) / 3); }},
      {"64 KiB of zeros written in the middle, same size",
       [](const fs::path& p) {
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(static_cast<std::streamoff>(fs::file_size(p) / 2));
         f.write(std::string(65536, '\0').data(), 65536);
       }},
  };
  for (const auto& c : cases) {
    const fs::path scanned = scanned_pdf(5);
    App a;
    const Json info = a.open(scanned);
    AppState& state = *a.app.state;
    ocr::OcrJobInput input{8, info["doc_id"].get<std::uint32_t>(), info["page_count"].get<std::uint32_t>(),
                           scanned.string(), std::nullopt, "eng"};
    int pages_seen = 0;
    ocr::Recognizer recognizer = [&](OcrPageImage&, const std::string&, TaskProgress&) -> Result<std::vector<ocr::OcrLine>> {
      if (pages_seen++ == 0) c.change(scanned);
      return std::vector<ocr::OcrLine>{{ocr::OcrWord{"word", 100, 100, 200, 40}}};
    };
    Result<ocr::OcrResult> result = ocr::ocr_job(*a.app.engine, state.tasks, *state.prepared, input, recognizer);
    ASSERT_FALSE(result) << c.what << ": answered " << ocr::to_json(*result).dump();
    EXPECT_EQ(result.error(),
              (CommandError{ErrorCode::file_unreadable, "the file changed on disk after it was opened; open it again"}))
        << c.what;
    EXPECT_FALSE(state.prepared->held_task()) << c.what;
    EXPECT_FALSE(state.tasks->read_progress(8)) << c.what;
  }
}

TEST_F(OcrJob, CancelDuringRecognitionAnswersCancelled) {
  const fs::path scanned = scanned_pdf(6);
  App a;
  const Json info = a.open(scanned);
  AppState& state = *a.app.state;
  ocr::OcrJobInput input{7, info["doc_id"].get<std::uint32_t>(), info["page_count"].get<std::uint32_t>(),
                         scanned.string(), std::nullopt, "eng"};
  std::atomic<bool> recognising{false};
  ocr::Recognizer recognizer = [&](OcrPageImage& image, const std::string& tag, TaskProgress& progress) {
    recognising = true;
    return ocrengine::ocr_recognize(image, tag, progress);
  };
  Result<ocr::OcrResult> result;
  std::thread job([&] { result = ocr::ocr_job(*a.app.engine, state.tasks, *state.prepared, input, recognizer); });
  while (!recognising) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  const auto cancelled_at = std::chrono::steady_clock::now();
  EXPECT_TRUE(state.tasks->cancel_registered_task(7));
  job.join();
  const auto waited = std::chrono::steady_clock::now() - cancelled_at;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), cancelled_error());
  EXPECT_FALSE(state.prepared->held_task());
  EXPECT_FALSE(state.tasks->read_progress(7));
  // How soon the answer came is shown, not judged (a bound failed at 2.0 s
  // on a loaded machine): the job stops waiting on the recognizer at the
  // cancel, where waiting for the recognizer to see it took 4 to 6 s under
  // load, since it looks for a cancel only between words.
  std::printf("answered %.0f ms after the cancel\n", std::chrono::duration<double, std::milli>(waited).count());
}

// A scan whose page also draws 2 GiB of lines (32 MiB of content listed 64
// times): the page check walks it for minutes.
fs::path scan_with_content_bomb() {
  std::string lines;
  while (lines.size() < (32u << 20)) lines += "0 0 m 612 792 l S\n";
  uLongf size = compressBound(static_cast<uLong>(lines.size()));
  std::string packed(size, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(lines.data()),
                      static_cast<uLong>(lines.size()), 1),
            Z_OK);
  packed.resize(size);
  SimpleDoc d;
  const int image = d.writer().add_stream(
      "/Type /XObject /Subtype /Image /Width 2 /Height 2 /ColorSpace /DeviceGray /BitsPerComponent 8",
      std::string(4, '\x80'));
  const int scan = d.writer().add_stream("", "q 612 0 0 792 0 0 cm /Scan Do Q\n");
  const int bomb = d.writer().add_stream("/Filter /FlateDecode", packed);
  std::string contents = std::to_string(scan) + " 0 R";
  for (int i = 0; i < 64; ++i) contents += " " + std::to_string(bomb) + " 0 R";
  d.add_page("", "/Contents [" + contents + "]", "[0 0 612 792]",
             "/XObject << /Scan " + std::to_string(image) + " 0 R >>");
  return write_file("scan-bomb.pdf", d.bytes());
}

// A cancel reaches the engine request the job waits on: the job answers
// "cancelled" without waiting for the page, and other documents' pages are
// served while the job runs.
TEST_F(OcrJob, CancelStopsTheEngineRequestItWaitsOn) {
  const fs::path bomb = scan_with_content_bomb();
  App a;
  const Json info = a.open(bomb);
  const Json other = a.open(text_source());
  AppState& state = *a.app.state;
  EngineShared& engine = *a.app.engine;
  const auto doc = info["doc_id"].get<std::uint32_t>();
  ocr::OcrJobInput input{8, doc, info["page_count"].get<std::uint32_t>(), bomb.string(), std::nullopt, "eng"};
  ocr::Recognizer recognizer = [&](OcrPageImage& image, const std::string& tag, TaskProgress& progress) {
    return ocrengine::ocr_recognize(image, tag, progress);
  };
  Result<ocr::OcrResult> result;
  std::thread job([&] { result = ocr::ocr_job(engine, state.tasks, *state.prepared, input, recognizer); });
  // Until a worker serves the job's page check of the hostile page (the
  // only request of the document once the job checks pages).
  auto page_work_runs = [&] {
    std::lock_guard guard(engine.queue_lock);
    for (const RunningRequest& r : engine.running)
      if (r.ticket != 0 && r.doc == doc) return true;
    return false;
  };
  auto checking = [&] {
    auto p = state.tasks->read_progress(8);
    return p && p->stage == TaskStage::checking;
  };
  while (!(checking() && page_work_runs())) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  Reply drawn = a.caller->call("render_page", Json{{"requestId", 1},
                                                   {"request", Json{{"doc", other["doc_id"]},
                                                                    {"page", 0},
                                                                    {"rotation", 0},
                                                                    {"page_width", 120},
                                                                    {"page_height", 150}}},
                                                   {"priority", "visible"}});
  EXPECT_EQ(drawn.kind(), Reply::Kind::bytes);
  EXPECT_TRUE(page_work_runs()) << "the page check ended by itself";
  EXPECT_TRUE(state.tasks->cancel_registered_task(8));
  job.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), cancelled_error());
  EXPECT_FALSE(state.tasks->read_progress(8));
}

}  // namespace
}  // namespace vl::test
