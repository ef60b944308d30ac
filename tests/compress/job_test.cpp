// compress_pdf end to end over the real page library: the output is judged
// by qpdf, pdftotext, pdfimages and mutool; cancellation, protection and the
// prepared slot follow the job's rules.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/commands/commands.hpp"
#include "app/dispatch/in_process.hpp"
#include "app/startup/engine_startup.hpp"
#include "core/compress/compress.hpp"
#include "tests/engine/engine_fixture.hpp"
#include "tests/support/compress_cancel.hpp"
#include "tests/support/large_pdf.hpp"
#include "tests/support/prepared_file.hpp"

namespace vl::test {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::uint8_t> photo(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  std::vector<std::uint8_t> px(std::size_t{w} * h * 3);
  std::uint32_t noise = seed;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      for (int k = 0; k < 3; ++k) {
        noise = noise * 1103515245 + 12345;
        const double v = 120 + 70 * std::sin((x + seed) * 0.006 * (k + 1)) + 50 * std::cos(y * 0.009) +
                         ((noise >> 16) % 16);
        px[(std::size_t{y} * w + x) * 3 + k] = static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0));
      }
  return px;
}

// Pages with a line of text and a camera-like JPEG drawn 2 x 1.5 inches
// (800 pixels per inch for the default size).
fs::path photo_pdf(const std::string& name, int pages, std::uint32_t w = 1600, std::uint32_t h = 1200) {
  SimpleDoc d;
  for (int i = 0; i < pages; ++i) {
    auto px = photo(w, h, static_cast<std::uint32_t>(i + 1));
    auto jpeg = compress::encode_jpeg_pixels(px.data(), w, h, 3, 92);
    const int image = d.writer().add_stream(
        "/Type /XObject /Subtype /Image /Width " + std::to_string(w) + " /Height " + std::to_string(h) +
            " /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /DCTDecode",
        std::string(jpeg->begin(), jpeg->end()));
    d.add_page(text_line(72, 740, "Holiday picture number " + std::to_string(i + 1)) +
                   "\nq 144 0 0 108 72 400 cm /Im Do Q",
               "", "[0 0 612 792]", "/XObject << /Im " + std::to_string(image) + " 0 R >>");
  }
  return write_file(name, d.bytes());
}

struct App {
  StartedApp app;
  CommandTable table = all_commands();
  std::unique_ptr<InProcessCaller> caller;
  App() {
    const std::vector<std::string> args{"vellora"};
    app = start_before_window(args, std::chrono::steady_clock::now(),
                              std::vector<fs::path>{fs::path(VL_BINARY_DIR)});
    caller = std::make_unique<InProcessCaller>(*app.state, table);
    caller->timeout = std::chrono::seconds(300);
  }
  Reply compress(std::uint64_t task, const fs::path& path, const char* level, const Json& password = nullptr) {
    Json args = {{"task", task}, {"path", path.string()}, {"password", password}, {"level", level}};
    return caller->call("compress_pdf", args);
  }
  fs::path prepared(std::uint64_t task, const std::string& name) {
    auto shared = app.state->prepared->share(task);
    EXPECT_TRUE(shared.has_value());
    if (!shared) return {};
    const std::vector<std::uint8_t> bytes = testing::bytes_of(**shared);
    std::ofstream out(temp_dir() / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return temp_dir() / name;
  }
};

class CompressJob : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!real_library()) GTEST_SKIP() << "libpdfium.so is not built";
  }
};

// Renders at 72 dpi and gives each page's RGB bytes.
std::vector<std::string> render_pages(const fs::path& pdf, const std::string& tag) {
  const fs::path dir = temp_dir() / ("render-" + tag);
  fs::create_directories(dir);
  run_command("mutool draw -q -r 72 -c rgb -o " + shell_quote((dir / "p%d.ppm").string()) + " " +
              shell_quote(pdf.string()));
  std::vector<std::string> pages;
  for (int i = 1; fs::exists(dir / ("p" + std::to_string(i) + ".ppm")); ++i) {
    std::istringstream in(read_text(dir / ("p" + std::to_string(i) + ".ppm")));
    std::string magic;
    int w, h, max;
    in >> magic >> w >> h >> max;
    in.get();
    pages.push_back(std::string(std::istreambuf_iterator<char>(in), {}));
  }
  return pages;
}

double mean_difference(const std::string& a, const std::string& b) {
  if (a.size() != b.size() || a.empty()) return 1e9;
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    sum += std::abs(int(static_cast<unsigned char>(a[i])) - int(static_cast<unsigned char>(b[i])));
  return sum / static_cast<double>(a.size());
}

// x-ppi of every image that pdfimages lists.
std::vector<int> image_ppi(const fs::path& pdf) {
  std::istringstream lines(run_command("pdfimages -list " + shell_quote(pdf.string())));
  std::string line;
  std::vector<int> out;
  int n = 0;
  while (std::getline(lines, line))
    if (++n > 2) {
      std::istringstream fields(line);
      std::vector<std::string> f;
      for (std::string s; fields >> s;) f.push_back(s);
      if (f.size() > 12) out.push_back(std::stoi(f[12]));
    }
  return out;
}

// The dictionary of every object stream and cross-reference stream of a
// file: the text from its object's header to its "stream" keyword.
std::vector<std::string> structure_dictionaries(const std::string& file) {
  std::vector<std::string> out;
  for (const char* type : {"/ObjStm", "/XRef"})
    for (auto at = file.find(type); at != std::string::npos; at = file.find(type, at + 1)) {
      const auto head = file.rfind(" obj", at);
      const auto body = file.find("stream", at);
      if (head != std::string::npos && body != std::string::npos) out.push_back(file.substr(head, body - head));
    }
  return out;
}

TEST_F(CompressJob, PhotoDocumentAtEachLevel) {
  const fs::path input = photo_pdf("photos.pdf", 3);
  const std::string before_text = run_command("pdftotext " + shell_quote(input.string()) + " -");
  const auto before_pages = render_pages(input, "in");
  ASSERT_EQ(before_pages.size(), 3u);
  App a;
  struct Level { const char* name; int ppi; };
  std::uint64_t task = 1;
  for (const Level& level : {Level{"small", 100}, Level{"balanced", 150}, Level{"high", 300}}) {
    Reply reply = a.compress(task, input, level.name);
    ASSERT_EQ(reply.kind(), Reply::Kind::json) << level.name << ": " << (reply.kind() == Reply::Kind::error ? reply.error().detail : "");
    const Json& r = reply.json();
    EXPECT_EQ(r["before"].get<std::uint64_t>(), fs::file_size(input));
    EXPECT_TRUE(r["smaller"].get<bool>()) << r.dump();
    EXPECT_EQ(r["stats"]["images"], 3);
    EXPECT_EQ(r["stats"]["images_reduced"], 3);
    EXPECT_FALSE(r["signed"].get<bool>());
    EXPECT_FALSE(r["protected"].get<bool>());
    const fs::path out = a.prepared(task, std::string("photos-") + level.name + ".pdf");
    EXPECT_EQ(r["after"].get<std::uint64_t>(), fs::file_size(out));
    int status = 0;
    run_command("qpdf --check " + shell_quote(out.string()) + " >/dev/null", &status);
    EXPECT_EQ(status, 0) << level.name;
    EXPECT_EQ(run_command("pdftotext " + shell_quote(out.string()) + " -"), before_text);
    // The compact layout: object streams and the cross-reference stream as
    // plain bytes, with no filter.
    const auto structure = structure_dictionaries(read_text(out));
    EXPECT_GE(structure.size(), 2u) << level.name;
    for (const std::string& dict : structure) EXPECT_EQ(dict.find("/Filter"), std::string::npos) << dict;
    for (int ppi : image_ppi(out)) EXPECT_NEAR(ppi, level.ppi, 2) << level.name;
    // A 72 dpi view of each page stays close to the original's (mean
    // difference per channel, out of 255).
    const auto after_pages = render_pages(out, level.name);
    ASSERT_EQ(after_pages.size(), before_pages.size());
    for (std::size_t i = 0; i < after_pages.size(); ++i)
      EXPECT_LT(mean_difference(before_pages[i], after_pages[i]), 4.0) << level.name << " page " << i;
    ++task;
  }
  EXPECT_EQ(fs::file_size(input), read_text(input).size());  // the source is untouched
}

TEST_F(CompressJob, ProtectedFilesComeBackWithTheGivenPassword) {
  const fs::path input = photo_pdf("secret-src.pdf", 1);
  const fs::path locked = temp_dir() / "secret.pdf";
  run_command("qpdf --encrypt user owner 256 -- " + shell_quote(input.string()) + " " + shell_quote(locked.string()));
  const fs::path restricted = temp_dir() / "restricted.pdf";
  run_command("qpdf --encrypt user owner 256 --modify=none -- " + shell_quote(input.string()) + " " +
              shell_quote(restricted.string()));
  App a;
  Reply reply = a.compress(7, locked, "small", "user");
  ASSERT_EQ(reply.kind(), Reply::Kind::json) << (reply.kind() == Reply::Kind::error ? reply.error().detail : "");
  EXPECT_TRUE(reply.json()["protected"].get<bool>());
  const fs::path out = a.prepared(7, "secret-out.pdf");
  int status = 0;
  const std::string shown = run_command("qpdf --password=user --show-encryption " + shell_quote(out.string()), &status);
  EXPECT_NE(shown.find("R = 6"), std::string::npos) << shown;
  run_command("qpdf --password=user --check " + shell_quote(out.string()) + " >/dev/null", &status);
  EXPECT_EQ(status, 0);
  // The same password opens it as owner: every permission is granted.
  EXPECT_NE(run_command("qpdf --password=user --show-encryption " + shell_quote(out.string())).find("modify anything: allowed"),
            std::string::npos);

  Reply refused = a.compress(8, restricted, "small", "user");
  ASSERT_EQ(refused.kind(), Reply::Kind::error);
  EXPECT_EQ(refused.error().code, ErrorCode::not_allowed);
  Reply missing = a.compress(9, locked, "small");
  ASSERT_EQ(missing.kind(), Reply::Kind::error);
  EXPECT_EQ(missing.error().code, ErrorCode::password_required);
}

// A page whose font key is 157 bytes long and a Type 3 font whose only
// glyph is keyed by the empty name "/", with a padded content stream so
// that compression has something to gain.
fs::path names_pdf(const std::string& name) {
  const std::string long_key = "F" + std::string(156, 'x');
  SimpleDoc doc;
  PdfWriter& w = doc.writer();
  const int helvetica = w.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  const int glyph = w.add_stream("", "1000 0 0 0 750 750 d1 0 0 750 750 re f");
  const int type3 = w.add("<< /Type /Font /Subtype /Type3 /FontBBox [0 0 750 750] /FontMatrix [0.01 0 0 0.01 0 0] "
                          "/CharProcs << / " + std::to_string(glyph) + " 0 R >> /Encoding << /Type /Encoding "
                          "/Differences [65 /] >> /FirstChar 65 /LastChar 65 /Widths [1000] /Resources << >> >>");
  doc.extra_fonts = "/" + long_key + " " + std::to_string(helvetica) + " 0 R /T3 " + std::to_string(type3) + " 0 R";
  std::string padding;
  for (int i = 0; i < 400; ++i) padding += "% padding line\n";
  doc.add_page("BT /" + long_key + " 12 Tf 72 700 Td (Kept under a long key) Tj ET\n"
               "BT /T3 1 Tf 72 600 Td (A) Tj ET\n" + padding);
  return write_file(name, doc.bytes());
}

TEST_F(CompressJob, EmptyAndLongNamesSurviveEveryLevel) {
  const fs::path plain = names_pdf("names.pdf");
  // The same document as other writers lay it out: in object streams, and
  // protected.
  const fs::path packed = temp_dir() / "names-packed.pdf";
  run_command("qpdf --object-streams=generate --compress-streams=n " + shell_quote(plain.string()) + " " + shell_quote(packed.string()));
  const fs::path locked = temp_dir() / "names-locked.pdf";
  run_command("qpdf --compress-streams=n --encrypt user owner 256 -- " + shell_quote(plain.string()) + " " + shell_quote(locked.string()));
  App a;
  std::uint64_t task = 40;
  for (const auto& [input, password] : {std::pair{plain, std::string()}, std::pair{packed, std::string()},
                                        std::pair{locked, std::string("user")}})
    for (const char* level : {"small", "high"}) {
      const std::string label = input.filename().string() + " " + level;
      Reply reply = password.empty() ? a.compress(task, input, level) : a.compress(task, input, level, password);
      ASSERT_EQ(reply.kind(), Reply::Kind::json) << label << ": " << (reply.kind() == Reply::Kind::error ? reply.error().detail : "");
      ASSERT_TRUE(reply.json()["smaller"].get<bool>()) << label;
      const fs::path out = a.prepared(task++, "names-out.pdf");
      const std::string pw = password.empty() ? "" : " --password=" + password;
      const std::string qdf = run_command("qpdf --qdf --object-streams=disable" + pw + " " + shell_quote(out.string()) + " -");
      EXPECT_NE(qdf.find("/CharProcs <<\n    / "), std::string::npos) << label;
      EXPECT_NE(qdf.find("/F" + std::string(156, 'x') + " "), std::string::npos) << label;
      int status = 0;
      const std::string text = run_command("pdftotext" + std::string(password.empty() ? "" : " -upw " + password) + " " +
                                               shell_quote(out.string()) + " - 2>&1", &status);
      EXPECT_NE(text.find("Kept under a long key"), std::string::npos) << label << ": " << text;
      EXPECT_EQ(text.find("Unknown font tag"), std::string::npos) << label << ": " << text;
    }
}

TEST_F(CompressJob, ArgumentsAndFilesRefusedBeforeAnyWork) {
  App a;
  Reply medium = a.compress(1, text_pdf(), "medium");
  ASSERT_EQ(medium.kind(), Reply::Kind::refusal);
  EXPECT_NE(medium.refusal_text().find("high"), std::string::npos) << medium.refusal_text();
  EXPECT_FALSE(a.app.state->tasks->read_progress(1));

  const fs::path huge = temp_dir() / "huge.pdf";
  { std::ofstream(huge) << "%PDF-1.7\n"; }
  fs::resize_file(huge, compress::largest_input_file + 1);
  Reply too_large = a.compress(2, huge, "small");
  ASSERT_EQ(too_large.kind(), Reply::Kind::error);
  EXPECT_EQ(too_large.error(), (CommandError{ErrorCode::too_large, "file larger than 1 GB"}));
  fs::remove(huge);

  Reply missing = a.compress(3, temp_dir() / "nope.pdf", "small");
  ASSERT_EQ(missing.kind(), Reply::Kind::error);
  EXPECT_EQ(missing.error().code, ErrorCode::file_unreadable);
}

TEST_F(CompressJob, CancelledJobsStoreNothingAndIdsAreExclusive) {
  const fs::path input = photo_pdf("many.pdf", 24, 1200, 900);
  App a;
  AppState& state = *a.app.state;
  for (TaskStage cancel_at : {TaskStage::starting, TaskStage::images}) {
    const std::uint64_t id = 40 + static_cast<std::uint64_t>(cancel_at);
    Result<compress::CompressResult> result;
    std::atomic<bool> ended{false};
    std::thread job([&] {
      result = compress::compress_job(*a.app.engine, state.tasks, *state.prepared, id, input.string(),
                                      std::nullopt, compress::CompressLevel::small);
      ended = true;
    });
    // The job at its stage or past it: on a loaded machine the wait may not
    // look while a short stage lasts, and waiting for that stage alone
    // waited for good.
    for (;;) {
      auto progress = state.tasks->read_progress(id);
      if ((progress && progress->stage >= cancel_at) || ended) break;
      std::this_thread::yield();
    }
    if (ended) {  // done before it could be cancelled: nothing to judge
      job.join();
      continue;
    }
    // A second job under a running id is refused and leaves the first alone.
    auto second = compress::compress_job(*a.app.engine, state.tasks, *state.prepared, id, input.string(),
                                         std::nullopt, compress::CompressLevel::small);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), (CommandError{ErrorCode::invalid_request, "a job with this id is running"}));
    EXPECT_TRUE(state.tasks->cancel_registered_task(id));
    job.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), cancelled_error());
    EXPECT_FALSE(state.prepared->held_task());
    EXPECT_FALSE(state.tasks->read_progress(id));
  }
}

// A 100 KB page whose content inflates to 50 MB of path operators: the job
// walks it a piece at a time and declines without writing a new file (the
// content stream is nearly all of the file); while the copy is loaded and
// its page walked, the progress counts nothing, and a cancel then ends the
// job "cancelled".
TEST_F(CompressJob, AContentBombIsDeclinedAndACancelDuringItsWalkEndsTheJob) {
  std::string content;
  while (content.size() < (50u << 20)) content += "0 0 m 100 100 l 5 5 m 1 1 l S\n";
  const auto deflated = pdf::flate_compress(pdf::as_bytes(content), 9);
  content = {};
  ASSERT_TRUE(deflated);
  PdfWriter w;
  const int catalog = w.reserve(), pages = w.reserve();
  const int page = w.add("<< /Type /Page /Parent " + std::to_string(pages) + " 0 R /MediaBox [0 0 612 792] /Contents " +
                         std::to_string(w.add_stream("/Filter /FlateDecode", std::string(deflated->begin(), deflated->end()))) +
                         " 0 R >>");
  w.set(pages, "<< /Type /Pages /Kids [" + std::to_string(page) + " 0 R] /Count 1 >>");
  w.set(catalog, "<< /Type /Catalog /Pages " + std::to_string(pages) + " 0 R >>");
  const std::string file = w.finish(catalog);
  const fs::path bomb = write_file("bomb.pdf", file);
  ASSERT_EQ(run_command("qpdf --show-npages " + shell_quote(bomb.string())), "1\n");

  App a;
  Reply reply = a.compress(7, bomb, "balanced");
  ASSERT_EQ(reply.kind(), Reply::Kind::json) << (reply.kind() == Reply::Kind::error ? reply.error().detail : "");
  const Json& r = reply.json();
  EXPECT_FALSE(r["smaller"].get<bool>()) << r.dump();
  EXPECT_GE(r["after"].get<std::uint64_t>(), deflated->size());
  EXPECT_LE(r["after"].get<std::uint64_t>(), fs::file_size(bomb));
  EXPECT_FALSE(a.app.state->prepared->held_task());

  AppState& state = *a.app.state;
  Result<compress::CompressResult> result;
  std::thread job([&] {
    result = compress::compress_job(*a.app.engine, state.tasks, *state.prepared, 8, bomb.string(), std::nullopt,
                                    compress::CompressLevel::balanced);
  });
  for (;;) {  // loading the copy and walking its page: nothing is counted yet
    auto progress = state.tasks->read_progress(8);
    if (progress) {
      EXPECT_EQ(progress->stage, TaskStage::starting);
      EXPECT_EQ(progress->done, 0u);
      EXPECT_EQ(progress->total, 0u);
      break;
    }
    std::this_thread::yield();
  }
  EXPECT_TRUE(state.tasks->cancel_registered_task(8));
  job.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), cancelled_error());
}

// Numbers the page library's parser does not keep (a 100,000-digit /Pi,
// beyond 32 bits) come out of every level as the file wrote them.
TEST_F(CompressJob, NumbersComeBackAsWritten) {
  const std::vector<std::string> numbers = {"3." + std::string(100000, '1'), "3000000000",
                                            "0.1234567890123456789012345678901234567"};
  SimpleDoc d;
  const int values = d.writer().add("<< /Pi " + numbers[0] + " /More [" + numbers[1] + " " + numbers[2] + "] >>");
  // Content with room to shrink, so that each level stores its output.
  std::string padding;
  for (int i = 0; i < 5000; ++i) padding += "q Q\n";
  d.add_page(text_line(72, 740, "Numbers stay") + padding, "", "[0 0 612 792]",
             "/Properties << /X " + std::to_string(values) + " 0 R >>");
  const fs::path input = write_file("numbers-src.pdf", d.bytes());
  App a;
  std::uint64_t task = 1;
  for (const char* level : {"small", "high"}) {
    Reply reply = a.compress(task, input, level);
    ASSERT_EQ(reply.kind(), Reply::Kind::json) << level << ": " << (reply.kind() == Reply::Kind::error ? reply.error().detail : "");
    ASSERT_TRUE(reply.json()["smaller"].get<bool>()) << reply.json().dump();
    const fs::path out = a.prepared(task++, std::string("numbers-") + level + ".pdf");
    int status = 0;
    run_command("qpdf --check " + shell_quote(out.string()) + " >/dev/null", &status);
    EXPECT_EQ(status, 0) << level;
    EXPECT_NE(run_command("pdftotext " + shell_quote(out.string()) + " -").find("Numbers stay"), std::string::npos);
    // A reader that cannot take the long number loses that object only.
    EXPECT_NE(run_command("mutool info " + shell_quote(out.string()) + " 2>/dev/null").find("Pages: 1"), std::string::npos);
    const std::string expanded = run_command("qpdf --qdf --object-streams=disable " + shell_quote(out.string()) + " -");
    EXPECT_NE(expanded.find("/Pi " + numbers[0] + "\n"), std::string::npos) << level;
    for (const std::string& n : numbers) EXPECT_NE(expanded.find(n + "\n"), std::string::npos) << level << " " << n.substr(0, 20);
  }
}

TEST_F(CompressJob, OutputThatIsNotSmallerLeavesTheSlotAlone) {
  // Images already at the target resolution and compressed streams: little
  // to gain.
  const fs::path plain = photo_pdf("lean-src.pdf", 2, 300, 225);
  const fs::path lean = temp_dir() / "lean.pdf";
  run_command("qpdf --object-streams=generate --compress-streams=y " + shell_quote(plain.string()) + " " +
              shell_quote(lean.string()));
  App a;
  store_prepared(*a.app.state->prepared, 99, testing::prepared_file({1, 2, 3}));
  Reply reply = a.compress(5, lean, "high");
  ASSERT_EQ(reply.kind(), Reply::Kind::json) << (reply.kind() == Reply::Kind::error ? reply.error().detail : "");
  EXPECT_FALSE(reply.json()["smaller"].get<bool>()) << reply.json().dump();
  EXPECT_EQ(a.app.state->prepared->held_task(), 99u);
}


// Two pages drawing photographs at 96 ppi (nothing is reduced): the second
// image the first one's bytes, or the same length with one byte changed.
fs::path twin_photos_pdf(const std::string& name, bool changed) {
  auto px = photo(1600, 1200, 7);
  auto jpeg = compress::encode_jpeg_pixels(px.data(), 1600, 1200, 3, 92);
  std::string first(jpeg->begin(), jpeg->end()), second = first;
  if (changed) second[second.size() / 2] = static_cast<char>(second[second.size() / 2] ^ 0x01);
  SimpleDoc d;
  for (const std::string* data : {&first, &second}) {
    const int image = d.writer().add_stream(
        "/Type /XObject /Subtype /Image /Width 1600 /Height 1200 /ColorSpace /DeviceRGB /BitsPerComponent 8 "
        "/Filter /DCTDecode",
        *data);
    d.add_page("q 1200 0 0 900 0 0 cm /Im Do Q", "", "[0 0 1200 900]",
               "/XObject << /Im " + std::to_string(image) + " 0 R >>");
  }
  return write_file(name, d.bytes());
}

TEST_F(CompressJob, ImagesLeftInTheFileAreComparedAndReadWhenWritten) {
  // Large images stay in the file while the job works: two with equal bytes
  // are merged, two of equal length that differ are not, and what is
  // written shows the pages the input shows.
  struct Case {
    const char* name;
    bool changed;
    std::uint32_t merged;
  };
  // The two pages' equal content streams are merged as well.
  for (const Case& c : {Case{"twins.pdf", false, 2}, Case{"near-twins.pdf", true, 1}}) {
    const fs::path input = twin_photos_pdf(c.name, c.changed);
    auto copy = compress::read_file_copy(input.string());
    ASSERT_TRUE(copy && *copy) << c.name;
    ASSERT_TRUE((**copy).bodies) << c.name;
    EXPECT_EQ((**copy).bodies->size(), 2u) << c.name;
    App a;
    Reply reply = a.compress(3, input, "small");
    ASSERT_EQ(reply.kind(), Reply::Kind::json) << (reply.kind() == Reply::Kind::error ? reply.error().detail : "");
    EXPECT_EQ(reply.json()["stats"]["duplicates_removed"].get<std::uint32_t>(), c.merged) << c.name;
    EXPECT_EQ(reply.json()["stats"]["images_reduced"].get<std::uint32_t>(), 0u) << c.name;
    if (c.merged < 2) {
      EXPECT_FALSE(reply.json()["smaller"].get<bool>()) << c.name;
      continue;
    }
    ASSERT_TRUE(reply.json()["smaller"].get<bool>()) << reply.json().dump();
    const fs::path out = a.prepared(3, std::string("out-") + c.name);
    EXPECT_NE(run_command("qpdf --check " + shell_quote(out.string()) + " 2>&1").find("No syntax or stream encoding errors"),
              std::string::npos);
    const auto before = render_pages(input, std::string("in-") + c.name);
    const auto after = render_pages(out, std::string("out-") + c.name);
    ASSERT_EQ(before.size(), 2u);
    ASSERT_EQ(after.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) EXPECT_LT(mean_difference(before[i], after[i]), 0.5) << c.name << " " << i;
  }
}

TEST_F(CompressJob, AFileChangedUnderImagesLeftInItIsAnErrorNotAFault) {
  // Cut short or overwritten at the same size after it was read: the
  // bodies' reads refuse it with the changed-file text, whether they are
  // read back into the store or by the writer as it saves.
  App a;
  for (const char* change : {"cut", "same size"})
    for (const bool saved : {false, true}) {
      SCOPED_TRACE(std::string(change) + (saved ? ", saved" : ", filled"));
      const fs::path input = twin_photos_pdf(std::string("changed-") + change + ".pdf", true);
      auto copy = compress::read_file_copy(input.string());
      ASSERT_TRUE(copy && *copy);
      const auto size = fs::file_size(input);
      if (std::string(change) == "cut") {
        fs::resize_file(input, size / 3);
      } else {
        const auto stamp = fs::last_write_time(input);
        std::ofstream(input, std::ios::binary) << std::string(size, '\0');
        fs::last_write_time(input, stamp + std::chrono::seconds(1));  // whatever the clock's grain
      }
      Result<void> read;
      if (saved) {
        TaskProgress progress;
        auto written = compress::save_editable_copy(*a.app.engine, std::move(**copy), std::nullopt, progress);
        if (!written) read = std::unexpected(written.error());
      } else {
        read = (**copy).bodies->fill((**copy).document);
      }
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().code, ErrorCode::file_unreadable);
      EXPECT_EQ(read.error().detail, file_changed_text);
    }
}

TEST_F(CompressJob, FilesNotReadDirectlyGoThroughTheEnginesCopy) {
  // Protected, or damaged cross-reference data: the job uses the engine's
  // copy and still compresses.
  const fs::path plain = photo_pdf("direct-src.pdf", 1);
  const fs::path locked = temp_dir() / "direct-locked.pdf";
  run_command("qpdf --encrypt u o 256 -- " + shell_quote(plain.string()) + " " + shell_quote(locked.string()));
  std::string bytes = read_text(plain);
  const auto xref = bytes.rfind("\nxref");
  ASSERT_NE(xref, std::string::npos);
  bytes.replace(xref + 1, 4, "xrfe");
  const fs::path damaged = write_file("direct-damaged.pdf", bytes);
  for (const fs::path& path : {locked, damaged}) {
    auto copy = compress::read_file_copy(path.string());
    ASSERT_TRUE(copy) << path;
    EXPECT_FALSE(copy->has_value()) << path;
  }
  App a;
  Reply reply = a.compress(4, damaged, "small");
  ASSERT_EQ(reply.kind(), Reply::Kind::json) << (reply.kind() == Reply::Kind::error ? reply.error().detail : "");
  EXPECT_TRUE(reply.json()["smaller"].get<bool>());
}


// The copy's waits on the engine end at the job's cancel: a request still
// queued is withdrawn, one being served is told to stop, and the wait
// answers "cancelled" without the engine's answer (a plain copy or check of
// a file of a million objects went on for tens of seconds). The engine here
// is a queue that no worker serves; the test takes the request itself where
// it is to be served. A wait that does not look at the cancel never ends.
TEST_F(CompressJob, ACancelEndsTheCopysWaitOnTheEngine) {
  const fs::path plain = photo_pdf("wait-src.pdf", 1);
  const fs::path locked = temp_dir() / "wait-locked.pdf";  // copied by the engine, never read directly
  run_command("qpdf --encrypt user owner 256 -- " + shell_quote(plain.string()) + " " + shell_quote(locked.string()));
  struct Case {
    const char* what;
    bool save;
    bool served;
  };
  for (const Case& c : {Case{"plain copy, queued", false, false}, Case{"plain copy, served", false, true},
                        Case{"check of the new file, queued", true, false},
                        Case{"check of the new file, served", true, true}}) {
    SCOPED_TRACE(c.what);
    EngineShared engine(std::chrono::steady_clock::now());
    TaskProgress progress;
    std::optional<compress::EditableCopy> copy;
    if (c.save) {
      auto direct = compress::read_file_copy(plain.string());
      ASSERT_TRUE(direct && *direct);
      copy = std::move(**direct);
    }
    std::optional<CommandError> failed;
    std::thread job([&] {
      if (c.save) {
        auto saved = compress::save_editable_copy(engine, std::move(*copy), std::nullopt, progress);
        if (!saved) failed = saved.error();
      } else {
        auto loaded = compress::load_editable_copy(engine, locked.string(), "user", progress);
        if (!loaded) failed = loaded.error();
      }
    });
    auto queued = [&] {
      std::lock_guard guard(engine.queue_lock);
      return !engine.queue.empty();
    };
    while (!queued()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::optional<QueuedRequest> taken;
    if (c.served) taken = take_request(engine, 0);
    progress.cancelled = true;
    job.join();
    EXPECT_EQ(failed, std::optional(cancelled_error()));
    std::lock_guard guard(engine.queue_lock);
    EXPECT_TRUE(engine.queue.empty()) << "not withdrawn";
    if (c.served) { EXPECT_TRUE(engine.running[0].cancelled.load()) << "not told to stop"; }
  }
}

// A file of a million small objects: cancelled while the file is read, while
// its copy is written or while the engine checks it, the job answers
// "cancelled" and keeps nothing; the time from the cancel to the answer is
// recorded (it was 6.5-12.3 s; the whole job takes far longer).
TEST_F(CompressJob, AMillionObjectsAreCancelledAtAnyPoint) {
  const fs::path input = temp_dir() / "million.pdf";
  testing::write_many_objects_pdf(input, 10000, 98);
  App a;
  AppState& state = *a.app.state;
  std::uint64_t id = 900;
  for (const int delay_ms : {0, 300, 1500}) {
    SCOPED_TRACE("cancelled " + std::to_string(delay_ms) + " ms after it started");
    ++id;
    const auto [result, cancelled, answer_ms] = testing::compress_cancelled_after(
        *a.app.engine, state.tasks, *state.prepared, id, input.string(), std::chrono::milliseconds(delay_ms));
    ::testing::Test::RecordProperty("answer_ms_" + std::to_string(delay_ms), std::to_string(answer_ms));
    if (!cancelled) {  // a machine fast enough to finish first: nothing to judge
      EXPECT_TRUE(result);
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), cancelled_error());
    EXPECT_FALSE(state.prepared->held_task());
  }
  fs::remove(input);
}

}  // namespace
}  // namespace vl::test
