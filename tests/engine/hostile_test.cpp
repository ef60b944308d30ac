// The engine on hostile and changing files: page counts from the pages that
// exist, a file changed or cut short on disk after it was opened, a long
// render stopped by the Close of its document, and pages built to exhaust
// time or memory: their requests answer once cancelled, their memory stays
// bounded, and another document's pages answer meanwhile.
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

#include "core/engine/engine.hpp"
#include "core/engine/shared.hpp"
#include "tests/engine/engine_fixture.hpp"
#include "tests/support/drawn_pages.hpp"
#include "tests/support/large_pdf.hpp"

namespace vl::test {
namespace {

using Hostile = EngineTest;

RenderRequest whole_page(std::uint32_t doc, std::uint32_t page, std::uint32_t size = 100) {
  RenderRequest r;
  r.doc = doc;
  r.page = page;
  r.page_width = r.page_height = size;
  return r;
}

bool any_dark(const RenderBitmap& image) {
  for (std::size_t i = 16; i < image->size(); i += 4)
    if ((*image)[i] < 128) return true;
  return false;
}

TEST_F(Hostile, PageCountIsThePagesThatExist) {
  PdfWriter w;
  const int catalog = w.reserve();
  const int tree = w.reserve();
  const int page = w.add("<< /Type /Page /Parent " + std::to_string(tree) + " 0 R /MediaBox [0 0 300 200] >>");
  w.set(tree, "<< /Type /Pages /Kids [" + std::to_string(page) + " 0 R] /Count 1000000 >>");
  w.set(catalog, "<< /Type /Catalog /Pages " + std::to_string(tree) + " 0 R >>");
  const DocInfo info = open_ok(write_file("million.pdf", w.finish(catalog)));
  EXPECT_EQ(info.page_count, 1u);
  ASSERT_EQ(info.page_sizes.size(), 1u);
  EXPECT_EQ(info.page_sizes[0], (std::pair<float, float>{300, 200}));
}

TEST_F(Hostile, AFileChangedOnDiskGivesThePageErrorNotABlankPage) {
  const std::string bytes = long_doc();
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> change;
  } cases[] = {
      {"cut short", [&](const std::filesystem::path& p) { ASSERT_EQ(::truncate(p.c_str(), 20000), 0); }},
      {"rewritten in place",
       [&](const std::filesystem::path& p) {
         std::string other = bytes;
         for (std::size_t i = 20000; i < other.size(); i += 7) other[i] = ' ';
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         f.write(other.data(), static_cast<std::streamsize>(other.size()));
       }},
      // Same size, same last bytes: only the time tells.
      {"64 KiB of zeros written in the middle",
       [&](const std::filesystem::path& p) {
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(20000);
         f.write(std::string(65536, '\0').data(), 65536);
       }},
  };
  for (const auto& c : cases) {
    const auto path = write_file(std::string("changing-") + c.what + ".pdf", bytes);
    // Written a minute ago, as a file a user opens was: a change made within
    // the clock tick of the file's last write leaves the time as it was.
    std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) - std::chrono::minutes(1));
    const DocInfo info = open_ok(path);
    ASSERT_EQ(info.page_count, 5u);
    auto first = serve_render(*state, whole_page(info.doc_id, 0));
    ASSERT_TRUE(first) << first.error().detail;
    EXPECT_TRUE(any_dark(*first));
    c.change(path);
    auto last = serve_render(*state, whole_page(info.doc_id, 4));
    ASSERT_FALSE(last) << c.what << ": the page was drawn from another file";
    EXPECT_EQ(last.error().code, ErrorCode::page_damaged) << c.what;
    EXPECT_EQ(last.error().detail,
              "the file changed on disk after it was opened; open it again to see it")
        << c.what;
    auto text = serve_page_text(*state, info.doc_id, 3);
    ASSERT_FALSE(text) << c.what;
    EXPECT_EQ(text.error().code, ErrorCode::page_damaged) << c.what;
    // What was drawn before the change is not served from the cache as if
    // the file were still there.
    auto cached = serve_render(*state, whole_page(info.doc_id, 0));
    ASSERT_FALSE(cached) << c.what;
    EXPECT_EQ(cached.error().code, ErrorCode::page_damaged) << c.what;
  }
}

TEST_F(Hostile, AnAppendedFileReadsOn) {
  // Another program's incremental update leaves the opened bytes as they were.
  const std::string bytes = long_doc();
  const auto path = write_file("appended.pdf", bytes);
  const DocInfo info = open_ok(path);
  {
    std::ofstream f(path, std::ios::app | std::ios::binary);
    f << "\n% an update appended by another program\n" << std::string(100000, ' ') << "\n";
  }
  auto last = serve_render(*state, whole_page(info.doc_id, 4));
  ASSERT_TRUE(last) << last.error().detail;
  EXPECT_TRUE(any_dark(*last));
  EXPECT_TRUE(serve_page_text(*state, info.doc_id, 3));
}

TEST_F(Hostile, ALongRenderStopsWhenItsDocumentIsClosed) {
  // One form of 2,000 lines drawn 2,000 times: seconds of drawing.
  std::string form;
  for (int i = 0; i < 2000; ++i) form += "0 " + std::to_string(i % 600) + " m 600 0 l S\n";
  std::string content;
  for (int i = 0; i < 2000; ++i) content += "/X Do\n";
  SimpleDoc d;
  const int x = d.writer().add_stream("/Type /XObject /Subtype /Form /BBox [0 0 612 792]", form);
  d.add_page(content, "", "[0 0 612 792]", "/XObject << /X " + std::to_string(x) + " 0 R >>");
  d.add_page(text_line(50, 700, "a light page"));
  const DocInfo info = open_ok(write_file("heavy.pdf", d.bytes()));

  EngineShared shared(std::chrono::steady_clock::now());
  state->shared = &shared;
  push_request(shared, 0, request::Close{info.doc_id});
  EXPECT_TRUE(document_closing(shared, info.doc_id));
  auto stopped = serve_render(*state, whole_page(info.doc_id, 0, 1000));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().code, ErrorCode::cancelled);
  EXPECT_FALSE(state->cache.contains(whole_page(info.doc_id, 0, 1000)));
  // Another document is not held up by the queued Close.
  const DocInfo other = open_ok(text_pdf());
  EXPECT_TRUE(serve_render(*state, whole_page(other.doc_id, 0)));
  document_closed(shared, info.doc_id);
  EXPECT_FALSE(document_closing(shared, info.doc_id));
  EXPECT_TRUE(serve_render(*state, whole_page(info.doc_id, 1)));
  state->shared = nullptr;
}

// ---------------------------------------------------------------- hostile pages

std::string deflate_fast(const std::string& raw) {
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string out(size, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                      reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()), 1),
            Z_OK);
  out.resize(size);
  return out;
}

// One page whose content is `raw`, deflated, listed `repeats` times.
std::string one_page_pdf(const std::string& raw, int repeats = 1) {
  PdfWriter w;
  const int font = w.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  const int stream = w.add_stream("/Filter /FlateDecode", deflate_fast(raw));
  std::string contents;
  for (int i = 0; i < repeats; ++i) contents += std::to_string(stream) + " 0 R ";
  const int pages = w.reserve();
  const int page = w.add("<< /Type /Page /Parent " + std::to_string(pages) +
                         " 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 " +
                         std::to_string(font) + " 0 R >> >> /Contents [" + contents + "] >>");
  w.set(pages, "<< /Type /Pages /Kids [" + std::to_string(page) + " 0 R] /Count 1 >>");
  return w.finish(w.add("<< /Type /Catalog /Pages " + std::to_string(pages) + " 0 R >>"));
}

std::string repeated(const std::string& unit, std::size_t bytes) {
  std::string out;
  out.reserve(bytes + unit.size());
  while (out.size() < bytes) out += unit;
  return out;
}

// The hostile shapes, each made at the size a test asks for.
// Lines across the page, 32 MiB of them listed `listed` times.
std::string content_bomb(int listed) { return one_page_pdf(repeated("0 0 m 612 792 l S\n", 32u << 20), listed); }
// Lines a pixel long, 32 MiB of them listed `listed` times: cheap to paint,
// so a render reaches the content bound in seconds.
std::string lines_bomb(int listed) { return one_page_pdf(repeated("1 1 m 2 2 l S\n", 32u << 20), listed); }
// One operation of `bytes`: an array of millions of values, a string, an
// inline image `side` pixels square.
std::string tj_array(std::size_t bytes) {
  return one_page_pdf("BT /F1 12 Tf 10 10 Td [" + repeated("(a) -1 ", bytes) + "] TJ ET");
}
std::string long_string(std::size_t bytes) {
  return one_page_pdf("BT /F1 12 Tf 10 10 Td (" + std::string(bytes, 'a') + ") Tj ET");
}
std::string inline_image(std::size_t side) {
  return one_page_pdf("q 612 0 0 792 0 0 cm BI /W " + std::to_string(side) + " /H " + std::to_string(side) +
                      " /CS /RGB /BPC 8 ID\n" + std::string(side * side * 3, '\x40') + "\nEI Q");
}

// Eight shadings sharing one PostScript function of 262,000 operations, in
// 3 KB: MuPDF evaluates it 256 times for each as it loads them, a minute
// of work outside any content run.
std::string function_shadings() {
  PdfWriter w;
  std::string code = "{ ";
  for (int i = 0; i < (1 << 17); ++i) code += "dup pop ";
  const int fn = w.add_stream("/FunctionType 4 /Domain [0 1] /Range [0 1 0 1 0 1] /Filter /FlateDecode",
                              deflate_fast(code + "dup dup }"));
  std::string shadings, content;
  for (int i = 0; i < 8; ++i) {
    const int sh = w.add("<< /ShadingType 2 /ColorSpace /DeviceRGB /Coords [0 0 612 792] /Function " +
                         std::to_string(fn) + " 0 R >>");
    shadings += "/Sh" + std::to_string(i) + " " + std::to_string(sh) + " 0 R ";
    content += "/Sh" + std::to_string(i) + " sh\n";
  }
  const int stream = w.add_stream("", content);
  const int pages = w.reserve();
  const int page = w.add("<< /Type /Page /Parent " + std::to_string(pages) +
                         " 0 R /MediaBox [0 0 612 792] /Resources << /Shading << " + shadings +
                         ">> >> /Contents " + std::to_string(stream) + " 0 R >>");
  w.set(pages, "<< /Type /Pages /Kids [" + std::to_string(page) + " 0 R] /Count 1 >>");
  return w.finish(w.add("<< /Type /Catalog /Pages " + std::to_string(pages) + " 0 R >>"));
}

constexpr std::size_t operation_bytes = std::size_t{32} << 20;
// A 5 KB page whose form draws the next eight times, twelve levels deep
// (below).
std::string forms_drawing_forms();

struct Shape {
  const char* name;
  std::string (*make)();
  bool endless;   // its render takes hours uncancelled (its text gives up)
  bool in_budget = false;  // the library shows it within a page's memory
  bool render_gives_up = false;  // its render, left running, ends by itself as damaged
  // Among the requests left running at once. A shape that holds nothing
  // there only adds workers, each with a heap and a store of its own: with
  // the function page's three requests that crowd's peak grew 573-613 MiB
  // (426-589 without), each of them alone 3-6 MiB.
  bool in_crowd = true;
};

const Shape shapes[] = {
    // 128 GiB of lines: 32 MiB listed 4,096 times. Text and search read
    // lines fast (2 GiB of them in 3 s): listed 64 times, a page's text
    // ended before the other document's answers on a loaded machine. Lines
    // across an 800-pixel page draw 7,700 content tokens a second: the
    // render reaches the content bound after hours.
    {"content bomb", [] { return content_bomb(4096); }, true},
    // 2 GiB of lines a pixel long: nothing held, so no memory budget stops
    // the render; the content bound does.
    {"lines bomb", [] { return lines_bomb(64); }, false, false, true},
    // 8^11 forms: the bound counts each run of each form.
    {"forms drawing forms", forms_drawing_forms, false, false, true},
    // One operation of 32 MiB each: an array of 9 million values, a string,
    // an inline image.
    {"TJ array", [] { return tj_array(operation_bytes); }, false},
    {"string", [] { return long_string(operation_bytes); }, false},
    {"inline image", [] { return inline_image(3344); }, false, true},
    // Function evaluations count against the same bound.
    {"functions", function_shadings, false, false, true, false},
};

enum class Command { render, text, search };
const Command commands[] = {Command::render, Command::text, Command::search};
const char* command_name(Command c) {
  return c == Command::render ? "render" : c == Command::text ? "page text" : "search";
}

const std::filesystem::path& shape_file(const Shape& shape) {
  static std::map<std::string, std::filesystem::path> made;
  auto& path = made[shape.name];
  if (path.empty()) {
    std::string name = shape.name;
    std::replace(name.begin(), name.end(), ' ', '-');
    path = write_file("hostile-" + name + ".pdf", shape.make());
  }
  return path;
}

template <class T>
Result<T> await_reply(ReplyReceiver<T>& receiver) {
  // Generous: only ends a failure; the states asserted come much sooner.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
  while (!receiver.ready() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  if (!receiver.ready()) return fail(ErrorCode::internal, "no answer");
  return receiver.wait();
}

// An engine on a thread of its own over this build's library; null when it
// does not start.
std::shared_ptr<EngineShared> running_engine() {
  auto shared = std::make_shared<EngineShared>(std::chrono::steady_clock::now());
  EngineConfig config;
  config.library_dirs = {std::filesystem::path(VL_BINARY_DIR)};
  if (!start_engine_thread(shared, config)) return nullptr;
  return shared;
}

// The document opened through the engine's queue; 0 when it does not open.
std::uint32_t open_through(EngineShared& shared, const std::filesystem::path& path) {
  auto slot = make_reply_slot<DocInfo>();
  push_request(shared, 0, request::Open{path.string(), std::nullopt, std::move(slot.first)});
  auto info = await_reply(slot.second);
  EXPECT_TRUE(info.has_value()) << path;
  return info ? info->doc_id : 0;
}

// A hostile request in flight: its ticket and whichever reply it has.
struct InFlight {
  std::uint64_t ticket = 0;
  std::optional<ReplyReceiver<RenderBitmap>> render;
  std::optional<ReplyReceiver<PageText>> text;
  std::optional<ReplyReceiver<SearchResult>> search;

  bool answered() const {
    return (render && render->ready()) || (text && text->ready()) || (search && search->ready());
  }
};

// Until a worker has taken the request: it is being served, or already
// answered (a request that ends at once can be over before a look at the
// workers finds it; on a loaded machine the look came too late one time in
// four, and the wait then never ended).
bool until_taken(EngineShared& shared, const InFlight& f) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
  while (std::chrono::steady_clock::now() < deadline) {
    if (being_served(shared, f.ticket) || f.answered()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

InFlight send(EngineShared& shared, Command command, std::uint32_t doc) {
  InFlight f;
  switch (command) {
    case Command::render: {
      auto slot = make_reply_slot<RenderBitmap>();
      f.ticket = push_request(shared, 0, request::Render{whole_page(doc, 0, 800), std::move(slot.first)});
      f.render.emplace(std::move(slot.second));
      break;
    }
    case Command::text: {
      auto slot = make_reply_slot<PageText>();
      f.ticket = push_request(shared, 1, request::PageText{doc, 0, std::move(slot.first)});
      f.text.emplace(std::move(slot.second));
      break;
    }
    case Command::search: {
      auto slot = make_reply_slot<SearchResult>();
      SearchQuery q;
      q.text = "zebra";
      q.to = 1;
      f.ticket = push_request(shared, 1, request::Search{doc, q, std::move(slot.first)});
      f.search.emplace(std::move(slot.second));
      break;
    }
  }
  return f;
}

// The answer as a code: "ok", "unsearched" (a search that says its page
// could not be searched) or the error's code.
std::string outcome(InFlight& f) {
  auto code = [](const CommandError& e) { return std::string(error_code_text(e.code)); };
  if (f.render) {
    auto r = await_reply(*f.render);
    return r ? "ok" : code(r.error());
  }
  if (f.text) {
    auto r = await_reply(*f.text);
    return r ? "ok" : code(r.error());
  }
  auto r = await_reply(*f.search);
  if (!r) return code(r.error());
  if (r->unsearched == std::vector<std::uint32_t>{0}) return r->hits.empty() ? "unsearched" : "unsearched with hits";
  return "ok";
}

// Each hostile request runs on one worker while another document's pages
// are served on another; once cancelled it answers "cancelled" (or, when it
// ended first, declines its page: never a page built from a part of it). A
// render that reaches the content bound is left running: it ends by itself
// as a damaged page while the other document's page keeps drawing.
TEST(HostilePages, AnotherDocumentAnswersAndEveryRequestStops) {
  if (!real_library()) GTEST_SKIP() << "libpdfium.so is not built";
  const auto shared = running_engine();
  ASSERT_TRUE(shared);
  const std::uint32_t other = open_through(*shared, text_pdf());
  std::uint32_t size = 100;
  // Another document's page (a size not in the cache) and its text.
  auto probe = [&] {
    auto slot = make_reply_slot<RenderBitmap>();
    push_request(*shared, 0, request::Render{whole_page(other, 0, ++size), std::move(slot.first)});
    auto drawn = await_reply(slot.second);
    EXPECT_TRUE(drawn.has_value()) << drawn.error().detail;
    auto text_slot = make_reply_slot<PageText>();
    push_request(*shared, 1, request::PageText{other, 0, std::move(text_slot.first)});
    EXPECT_TRUE(await_reply(text_slot.second).has_value());
  };
  for (const Shape& shape : shapes) {
    const std::uint32_t hostile = open_through(*shared, shape_file(shape));
    for (Command command : commands) {
      SCOPED_TRACE(std::string(shape.name) + ", " + command_name(command));
      const bool endless = shape.endless && command == Command::render;
      InFlight f = send(*shared, command, hostile);
      ASSERT_TRUE(until_taken(*shared, f));
      probe();
      if (shape.render_gives_up && command == Command::render) {
        // A probe every 0.25 s (each at a new size); the deadline only ends
        // a failure.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(600);
        while (!f.answered()) {
          ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the render never gave up";
          const auto asked = std::chrono::steady_clock::now();
          probe();
          std::this_thread::sleep_until(asked + std::chrono::milliseconds(250));
        }
        EXPECT_EQ(outcome(f), "page_damaged");
        continue;
      }
      if (endless) {
        EXPECT_TRUE(being_served(*shared, f.ticket)) << "the hostile request ended";
      }
      { auto withdrawn = cancel_request(*shared, f.ticket); }
      const std::string answer = outcome(f);
      if (endless) {
        EXPECT_EQ(answer, "cancelled");
      } else {
        EXPECT_TRUE(answer == "cancelled" || answer == "page_damaged" || answer == "unsearched" ||
                    (shape.in_budget && answer == "ok"))
            << answer;
      }
    }
    push_request(*shared, 0, request::Close{hostile});
  }
}

// Run as a child process by PeakMemoryOfEachCommandIsBounded: one command on
// one hostile file, uncancelled, with the growth of the peak resident size
// and the most the page work held as the page budget counts it.

TEST_F(Hostile, ChildOneCommand) {
  const char* file = std::getenv("VL_HOSTILE_FILE");
  const char* which = std::getenv("VL_HOSTILE_COMMAND");
  if (!file || !which) GTEST_SKIP() << "run by PeakMemoryOfEachCommandIsBounded";
  const DocInfo info = open_ok(file);
  const long before = testing::status_kib("VmHWM:");
  std::string answer;
  const std::string command = which;
  if (command == "render") {
    auto r = serve_render(*state, whole_page(info.doc_id, 0, 800));
    answer = r ? "ok" : std::string(error_code_text(r.error().code));
  } else if (command == "page text") {
    auto r = serve_page_text(*state, info.doc_id, 0);
    answer = r ? "ok" : std::string(error_code_text(r.error().code));
  } else {
    SearchQuery q;
    q.text = "zebra";
    q.to = 1;
    auto r = serve_search(*state, info.doc_id, q);
    answer = !r ? std::string(error_code_text(r.error().code)) : r->unsearched.empty() ? "ok" : "unsearched";
  }
  const long growth = testing::status_kib("VmHWM:") - before;
  const PdfiumApi* api = real_library();
  std::printf("growth %ld KiB counted %zu KiB answer %s\n", growth, api ? api->FPDF_GetLastPagePeakBytes() / 1024 : 0,
              answer.c_str());
}

// Each hostile command, left to end by itself, grows the process within
// 512 MB, and by little more than the page budget counted: what the page
// work holds outside MuPDF's blocks is counted too (a text page's
// characters grew the process 176 MiB past the count). Forms drawing forms
// end at the budget for their text and search, at the content bound for
// their render.
TEST(HostilePages, PeakMemoryOfEachCommandIsBounded) {
  if (!real_library()) GTEST_SKIP() << "libpdfium.so is not built";
  for (const Shape& shape : shapes) {
    // Cancelled above; bounded by time, not memory. (The lines bomb holds
    // nothing and takes seconds to give up.)
    if (shape.endless || std::string(shape.name) == "lines bomb") continue;
    for (Command command : commands) {
      SCOPED_TRACE(std::string(shape.name) + ", " + command_name(command));
      const std::string out = run_command(
          "VL_HOSTILE_FILE=" + shell_quote(shape_file(shape).string()) + " VL_HOSTILE_COMMAND=" +
          shell_quote(command_name(command)) + " /proc/" + std::to_string(::getpid()) + "/exe --gtest_filter=Hostile.ChildOneCommand");
      const auto at = out.find("growth ");
      ASSERT_NE(at, std::string::npos) << out;
      unsigned long long kib = 0, counted = 0;
      char answer[64] = {};
      ASSERT_EQ(std::sscanf(out.c_str() + at, "growth %llu KiB counted %llu KiB answer %63s", &kib, &counted, answer),
                3)
          << out;
      std::printf("%s, %s: peak grew %llu MiB, %llu MiB counted, answered %s\n", shape.name, command_name(command),
                  kib / 1024, counted / 1024, answer);
      // Within 512 MB of what the process held, whatever the page holds.
      EXPECT_LT(kib, 512ull * 1024) << answer;
      EXPECT_LT(kib, counted + 48 * 1024) << answer;
      // A page built past its budget is declined, never shown in part.
      EXPECT_TRUE(std::string(answer) == "ok" || std::string(answer) == "page_damaged" ||
                  std::string(answer) == "unsearched")
          << answer;
    }
  }
}

// Run as a child process by ManyLeftRunningStayWithinOneBound: every shape
// with every command at once, each on a document of its own, left running,
// while another document's page is asked again and again.
TEST(HostilePages, ChildManyAtOnce) {
  if (!std::getenv("VL_HOSTILE_MANY")) GTEST_SKIP() << "run by ManyLeftRunningStayWithinOneBound";
  if (!real_library()) GTEST_SKIP() << "libpdfium.so is not built";
  const auto shared = running_engine();
  ASSERT_TRUE(shared);
  const std::uint32_t other = open_through(*shared, text_pdf());
  std::vector<std::uint32_t> docs;
  for (const Shape& shape : shapes)
    for (std::size_t i = 0; i < std::size(commands); ++i) docs.push_back(open_through(*shared, shape_file(shape)));
  auto probe = [&, size = std::uint32_t{100}]() mutable {
    auto slot = make_reply_slot<RenderBitmap>();
    const auto asked = std::chrono::steady_clock::now();
    push_request(*shared, 0, request::Render{whole_page(other, 0, ++size), std::move(slot.first)});
    auto drawn = await_reply(slot.second);
    EXPECT_TRUE(drawn.has_value()) << drawn.error().detail;
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count();
  };
  probe();  // the other document's first page, drawn before the baseline
  const long before = testing::status_kib("VmHWM:");

  // Text and searches first, so that the renders find every ordinary worker
  // busy.
  std::vector<InFlight> flights;
  std::vector<bool> endless;
  for (Command command : {Command::text, Command::search, Command::render}) {
    for (std::size_t s = 0; s < std::size(shapes); ++s) {
      if (!shapes[s].in_crowd) continue;
      flights.push_back(send(*shared, command, docs[s * std::size(commands) + static_cast<std::size_t>(command)]));
      endless.push_back(shapes[s].endless && command == Command::render);
    }
  }
  // Until every request that ends by itself has ended, and at least ten
  // probes beside them.
  long worst = 0;
  int probes = 0;
  for (;;) {
    worst = std::max(worst, static_cast<long>(probe()));
    ++probes;
    bool running = false;
    for (std::size_t i = 0; i < flights.size(); ++i) running |= !endless[i] && !flights[i].answered();
    if (!running && probes >= 10) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const long growth = testing::status_kib("VmHWM:") - before;
  std::size_t still = 0;
  for (std::size_t i = 0; i < flights.size(); ++i) still += !flights[i].answered();
  for (InFlight& f : flights) { auto withdrawn = cancel_request(*shared, f.ticket); }
  std::string answers;
  for (InFlight& f : flights) answers += outcome(f) + ",";
  std::printf("requests %zu growth %ld KiB probes %d worst %ld ms running %zu answers %s\n", flights.size(), growth,
              probes, worst, still, answers.c_str());
}

// Twelve hostile requests (the shapes above, each with every command) left
// running together hold one page budget between them: the process stays
// within 512 MB of what it held, and another document's page answers
// throughout.
TEST(HostilePages, ManyLeftRunningStayWithinOneBound) {
  if (!real_library()) GTEST_SKIP() << "libpdfium.so is not built";
  int status = -1;
  const std::string out = run_command("VL_HOSTILE_MANY=1 /proc/" + std::to_string(::getpid()) +
                                          "/exe --gtest_filter=HostilePages.ChildManyAtOnce",
                                      &status);
  EXPECT_EQ(status, 0) << out;
  const auto at = out.find("requests ");
  ASSERT_NE(at, std::string::npos) << out;
  std::size_t requests = 0, running = 0;
  long kib = 0, worst = 0;
  int probes = 0;
  char answers[512] = {};
  ASSERT_EQ(std::sscanf(out.c_str() + at, "requests %zu growth %ld KiB probes %d worst %ld ms running %zu answers %511s",
                        &requests, &kib, &probes, &worst, &running, answers),
            6)
      << out;
  std::printf("%zu hostile requests at once: peak grew %ld MiB; another document's page answered %d times, "
              "at worst in %ld ms; %zu still running; answers %s\n",
              requests, kib / 1024, probes, worst, running, answers);
  EXPECT_GE(requests, 8u);
  EXPECT_LT(kib, 512l * 1024);
  EXPECT_GE(probes, 10);
}

// Eight hostile documents (each shape at full size, two copies each) have
// their page text asked again and again, never cancelled, while a plain
// document's visible page is asked every 0.25 s: every probe draws, whatever
// the hostile work holds, and the content bomb's text gives up by itself.
TEST(HostilePages, AVisiblePageDrawsBesideHostileTextLeftRunning) {
  if (!real_library()) GTEST_SKIP() << "libpdfium.so is not built";
  constexpr std::size_t big = std::size_t{200} << 20;
  const std::pair<const char*, std::string (*)()> full_size[] = {
      {"content bomb", [] { return content_bomb(64); }},
      {"TJ array", [] { return tj_array(big); }},
      {"string", [] { return long_string(big); }},
      {"inline image", [] { return inline_image(8366); }},
  };
  const auto shared = running_engine();
  ASSERT_TRUE(shared);
  const std::uint32_t visible = open_through(*shared, five_pages_pdf());
  struct Hostile {
    std::string shape;
    std::uint32_t doc = 0;
    std::optional<ReplyReceiver<PageText>> text;
    std::map<std::string, int> answers;
  };
  std::vector<Hostile> hostile;
  for (const auto& [name, make] : full_size) {
    std::string file_name = std::string("full-") + name + ".pdf";
    std::replace(file_name.begin(), file_name.end(), ' ', '-');
    const std::filesystem::path path = write_file(file_name, make());
    for (int copy = 0; copy < 2; ++copy) hostile.push_back(Hostile{name, open_through(*shared, path), std::nullopt, {}});
  }
  auto ask_text = [&](Hostile& h) {
    auto slot = make_reply_slot<PageText>();
    push_request(*shared, 1, request::PageText{h.doc, 0, std::move(slot.first)});
    h.text.emplace(std::move(slot.second));
  };
  for (Hostile& h : hostile) ask_text(h);

  auto bomb_gave_up = [&] {
    for (const Hostile& h : hostile)
      if (h.shape == "content bomb" && h.answers.count("page_damaged") == 0) return false;
    return true;
  };
  // At least a hundred probes, and until each content bomb's text has given
  // up at least once; the deadline only ends a failure.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(600);
  int probes = 0, drawn = 0;
  std::uint32_t size = 600;  // a size not drawn before: never from the cache
  std::string refusals;
  while (probes < 100 || !bomb_gave_up()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the content bomb's text never gave up";
    const auto asked = std::chrono::steady_clock::now();
    auto slot = make_reply_slot<RenderBitmap>();
    push_request(*shared, 0, request::Render{whole_page(visible, probes % 5, ++size), std::move(slot.first)});
    auto image = await_reply(slot.second);
    ++probes;
    if (image && any_dark(*image)) ++drawn;
    else if (!image) refusals += std::string(error_code_text(image.error().code)) + ": " + image.error().detail + "\n";
    for (Hostile& h : hostile) {
      if (!h.text->ready()) continue;
      auto answer = h.text->wait();
      ++h.answers[answer ? "ok" : std::string(error_code_text(answer.error().code))];
      ask_text(h);
    }
    std::this_thread::sleep_until(asked + std::chrono::milliseconds(250));
  }
  EXPECT_EQ(drawn, probes) << refusals;
  for (const Hostile& h : hostile) {
    std::string answers;
    for (const auto& [answer, times] : h.answers) answers += answer + " x" + std::to_string(times) + " ";
    std::printf("%s: %s\n", h.shape.c_str(), answers.c_str());
  }
  for (Hostile& h : hostile) push_request(*shared, 0, request::Close{h.doc});
}

// ---------------------------------------------------------------- forms drawing forms

// Where the page's content enters the forms: its own content, a tiling
// pattern it fills with, a Type 3 glyph it shows, an annotation's
// appearance.
enum class Entry { page, pattern, glyph, annotation };

// A page that draws form 1, which draws form 2 `width` times, and so on to
// form `depth`, which writes "zebra" and paints a blue square; and `pad`
// operators that paint nothing ("n"). `tokens` is what the page runs
// expanded, entered from its own content: the operands and operators of
// every stream each time it runs, with the end of each run, which the
// content's reader reads as a token too, and what the library counts for
// starting each run.
constexpr double kRunTokens = 32;
struct NestedForms {
  std::string bytes;
  double tokens = 0;
};

NestedForms nested_forms(int depth, int width, long pad = 0, Entry entry = Entry::page) {
  PdfWriter w;
  const std::string font = std::to_string(w.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"));
  auto form = [&](const std::string& resources, const std::string& content) {
    return w.add_stream("/Type /XObject /Subtype /Form /BBox [0 0 612 792] /Resources << " + resources + " >>",
                        content);
  };
  int next = form("/Font << /F1 " + font + " 0 R >>",
                  "BT /F1 24 Tf 100 600 Td (zebra) Tj ET 0 0 1 rg 100 100 200 200 re f");
  NestedForms out;
  out.tokens = std::pow(width, depth - 1) * (21 + kRunTokens);
  for (int level = depth - 1; level >= 1; --level) {
    std::string draws;
    for (int i = 0; i < width; ++i) draws += "/X Do ";
    next = form("/XObject << /X " + std::to_string(next) + " 0 R >>", draws);
    out.tokens += std::pow(width, level - 1) * (2 * width + 1 + kRunTokens);
  }
  const std::string first = std::to_string(next) + " 0 R";
  std::string content, resources = "/XObject << /X " + first + " >>", extra;
  switch (entry) {
    case Entry::page:
      content = "/X Do\n";
      out.tokens += 3 + kRunTokens;
      break;
    case Entry::pattern: {
      const int pattern = w.add_stream("/Type /Pattern /PatternType 1 /PaintType 1 /TilingType 1 "
                                       "/BBox [0 0 612 792] /XStep 612 /YStep 792 /Resources << " +
                                           resources + " >>",
                                       "/X Do");
      content = "/Pattern cs /P scn 0 0 612 792 re f\n";
      resources = "/Pattern << /P " + std::to_string(pattern) + " 0 R >>";
      break;
    }
    case Entry::glyph: {
      const int proc = w.add_stream("", "1000 0 d0 /X Do");
      const int type3 = w.add("<< /Type /Font /Subtype /Type3 /FontBBox [0 0 1000 1000] /FontMatrix [0.001 0 0 0.001 0 0] "
                              "/FirstChar 97 /LastChar 97 /Widths [1000] /Encoding << /Differences [97 /a] >> "
                              "/CharProcs << /a " + std::to_string(proc) + " 0 R >> /Resources << " + resources + " >> >>");
      content = "BT /T3 1 Tf 0 0 Td (a) Tj ET\n";
      resources = "/Font << /T3 " + std::to_string(type3) + " 0 R >>";
      break;
    }
    case Entry::annotation:
      extra = "/Annots [<< /Type /Annot /Subtype /Stamp /Rect [0 0 612 792] /AP << /N " + first + " >> >>]";
      break;
  }
  for (long i = 0; i < pad; ++i) content += "n\n";
  out.tokens += static_cast<double>(pad);
  const int stream = w.add_stream("", content);
  const int pages = w.reserve();
  const int page = w.add("<< /Type /Page /Parent " + std::to_string(pages) + " 0 R /MediaBox [0 0 612 792] " +
                         "/Resources << " + resources + " >> /Contents " + std::to_string(stream) + " 0 R " +
                         extra + " >>");
  w.set(pages, "<< /Type /Pages /Kids [" + std::to_string(page) + " 0 R] /Count 1 >>");
  out.bytes = w.finish(w.add("<< /Type /Catalog /Pages " + std::to_string(pages) + " 0 R >>"));
  return out;
}

std::string forms_drawing_forms() { return nested_forms(12, 8).bytes; }

// What render, page text and search answer for the first page of `path`:
// "drawn" where the page was drawn with the leaf form's blue square, its
// text and the search holding "zebra"; "damaged" where each declined the
// page as damaged (search: could not search it).
struct Answers {
  std::string render, text, search;
  RenderBitmap image;
};

Answers answers_of(EngineState& state, const std::filesystem::path& path, bool with_text = true) {
  Answers a;
  auto info = serve_open(state, path.string(), std::nullopt);
  if (!info) return {"not opened", "not opened", "not opened", nullptr};
  RenderRequest r;
  r.doc = info->doc_id;
  r.page_width = 306;  // 36 dpi, as the pictures mutool draws
  r.page_height = 396;
  auto image = serve_render(state, r);
  if (image) {
    a.image = *image;
    const std::size_t at = 16 + 4 * (306 * (396 - 100) + 100);  // inside the square
    const auto& px = **image;
    a.render = px[at] < 64 && px[at + 1] < 64 && px[at + 2] > 192 ? "drawn" : "drawn without the square";
  } else {
    a.render = image.error().code == ErrorCode::page_damaged ? "damaged" : image.error().detail;
  }
  if (with_text) {
    auto text = serve_page_text(state, info->doc_id, 0);
    if (!text)
      a.text = text.error().code == ErrorCode::page_damaged ? "damaged" : text.error().detail;
    else
      a.text = std::count(text->codes.begin(), text->codes.end(), 'z') > 0 ? "drawn" : "drawn without text";
    SearchQuery q;
    q.text = "zebra";
    q.to = 1;
    auto found = serve_search(state, info->doc_id, q);
    if (!found)
      a.search = found.error().detail;
    else if (found->unsearched == std::vector<std::uint32_t>{0})
      a.search = found->hits.empty() ? "damaged" : "unsearched with hits";
    else
      a.search = found->hits.empty() ? "drawn without a hit" : "drawn";
  }
  serve_close(state, info->doc_id);
  return a;
}

// The pixels of our 36 dpi picture of the page that differ from mutool's
// (the same rasteriser: a channel off by more than a step of antialiasing
// is a difference); all of them where there is no picture.
long pixels_not_as_mutool_draws(const RenderBitmap& ours, const std::filesystem::path& path) {
  constexpr long all = 306 * 396;
  const Drawing theirs = draw_pages(path, {.colour = true});
  if (!ours || theirs.pages.size() != 1) return all;
  const Picture& p = theirs.pages[0];
  if (p.width != 306 || p.height != 396) return all;
  long differing = 0;
  for (long i = 0; i < all; ++i)
    for (long ch = 0; ch < 3; ++ch)
      if (std::abs(int((*ours)[16 + 4 * i + ch]) - int(static_cast<unsigned char>(p.pixels[3 * i + ch]))) > 32) {
        ++differing;
        break;
      }
  return differing;
}

// The content bound lowered for the tables below: the code past it runs as
// with the product's 2^26, in a thousandth of the time.
constexpr long kLoweredBound = 1 << 15;

struct LoweredBound : EngineTest {
  void SetUp() override {
    setenv("VL_PDFIUM_CONTENT_TOKENS", std::to_string(kLoweredBound).c_str(), 1);
    EngineTest::SetUp();
  }
  void TearDown() override { unsetenv("VL_PDFIUM_CONTENT_TOKENS"); }
};

// Forms drawing forms, 1 to 20 levels deep, each drawing the next 1 to 10
// times: a page whose expanded content passes the bound is damaged to
// render, page text and search alike, however little of it is written;
// one within it is drawn, as mutool draws it. Each cell's work stops at
// the bound, so the whole table takes what its 200 pages of at most
// 2^15 tokens take.
TEST_F(LoweredBound, FormsDrawingFormsEndAsDamagedPastTheBound) {
  int drawn = 0, damaged = 0;
  for (int depth = 1; depth <= 20; ++depth)
    for (int width = 1; width <= 10; ++width) {
      const NestedForms page = nested_forms(depth, width);
      SCOPED_TRACE(std::to_string(depth) + " levels, each drawing the next " + std::to_string(width) +
                   " times: " + std::to_string(page.tokens) + " tokens");
      const auto path = write_file("nested-" + std::to_string(depth) + "x" + std::to_string(width) + ".pdf",
                                   page.bytes);
      const Answers a = answers_of(*state, path);
      const std::string expected = page.tokens > kLoweredBound ? "damaged" : "drawn";
      EXPECT_EQ(a.render, expected);
      EXPECT_EQ(a.text, expected);
      EXPECT_EQ(a.search, expected);
      if (expected == "damaged") {
        ++damaged;
        continue;
      }
      ++drawn;
      EXPECT_LT(pixels_not_as_mutool_draws(a.image, path), 306 * 396 / 200);
    }
  // Both sides of the bound are spanned (55 cells within it, 145 past).
  EXPECT_GT(drawn, 50);
  EXPECT_GT(damaged, 100);
}

// The bound is the page's count to the token: a page just within it is
// drawn, its text read and searched; one token more and all three decline
// it. Entered by the page's content, whose count is known to the token.
TEST_F(LoweredBound, APageJustWithinTheBoundIsDrawnAndOneTokenMoreIsDamaged) {
  const NestedForms shape = nested_forms(6, 2);
  const long pad = kLoweredBound - static_cast<long>(shape.tokens);
  ASSERT_GT(pad, 0);
  const Answers within = answers_of(*state, write_file("nested-within.pdf", nested_forms(6, 2, pad).bytes));
  EXPECT_EQ(within.render + within.text + within.search, "drawndrawndrawn");
  const Answers past = answers_of(*state, write_file("nested-past.pdf", nested_forms(6, 2, pad + 1).bytes));
  EXPECT_EQ(past.render + past.text + past.search, "damageddamageddamaged");
  // Drawn a second time (recorded, then replayed) it is drawn again: the
  // replay of what was counted as it was recorded is not counted anew.
  auto info = serve_open(*state, write_file("nested-twice.pdf", nested_forms(6, 2, pad).bytes).string(), std::nullopt);
  ASSERT_TRUE(info.has_value());
  for (std::uint32_t size : {300u, 400u, 500u}) {
    RenderRequest r;
    r.doc = info->doc_id;
    r.page_width = r.page_height = size;
    EXPECT_TRUE(serve_render(*state, r).has_value()) << size;
  }
}

// The same forms entered from a tiling pattern the page fills with, a Type
// 3 glyph it shows, and an annotation's appearance: within the bound the
// page draws as mutool draws it (the pattern's text is read as well), past
// it the page is damaged. An annotation is drawn with the page but holds
// none of its text: its page text stays.
TEST_F(LoweredBound, FormsEnteredFromPatternsGlyphsAndAnnotationsCountToo) {
  struct Case {
    Entry entry;
    const char* name;
    bool text_follows;  // page text runs this content too
  } entries[] = {
      {Entry::pattern, "a tiling pattern", true},
      {Entry::glyph, "a Type 3 glyph", true},
      {Entry::annotation, "an annotation's appearance", false},
  };
  for (const Case& c : entries)
    for (auto [depth, width] : {std::pair{3, 3}, std::pair{12, 8}, std::pair{20, 2}}) {
      const NestedForms page = nested_forms(depth, width, 0, c.entry);
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(depth) + " levels x " + std::to_string(width));
      const auto path = write_file("entered-" + std::to_string(static_cast<int>(c.entry)) + "-" +
                                       std::to_string(depth) + "x" + std::to_string(width) + ".pdf",
                                   page.bytes);
      const Answers a = answers_of(*state, path, c.text_follows);
      if (page.tokens < kLoweredBound / 2) {
        // A glyph one unit high holds the square too small to look for.
        if (c.entry != Entry::glyph) {
          EXPECT_EQ(a.render, "drawn");
        }
        EXPECT_LT(pixels_not_as_mutool_draws(a.image, path), 306 * 396 / 200);
        if (c.entry == Entry::pattern) {
          EXPECT_EQ(a.text + a.search, "drawndrawn");
        }
      } else {
        EXPECT_EQ(a.render, "damaged");
        if (c.text_follows) {
          EXPECT_EQ(a.text + a.search, "damageddamaged");
        }
      }
    }
}

// A scatter plot as plotting libraries write one: each marker a
// translation and a `Do` of one form (a circle of eight curves, filled and
// stroked), `markers` of them, with what the page runs expanded counted as
// nested_forms counts it.
NestedForms scatter_plot(int markers) {
  PdfWriter w;
  const std::string circle =
      "0 -3 m 0.795609 -3 1.55874 -2.683901 2.12132 -2.12132 c 2.683901 -1.55874 3 -0.795609 3 0 c "
      "3 0.795609 2.683901 1.55874 2.12132 2.12132 c 1.55874 2.683901 0.795609 3 0 3 c "
      "-0.795609 3 -1.55874 2.683901 -2.12132 2.12132 c -2.683901 1.55874 -3 0.795609 -3 0 c "
      "-3 -0.795609 -2.683901 -1.55874 -2.12132 -2.12132 c -1.55874 -2.683901 -0.795609 -3 0 -3 c h B";
  const int marker = w.add_stream("/Type /XObject /Subtype /Form /BBox [-3.5 -3.5 3.5 3.5]", circle);
  std::string content = "q 0.12 0.47 0.71 rg 0.12 0.47 0.71 RG 1 w\n";
  double last_x = 0, last_y = 0;
  for (int i = 0; i < markers; ++i) {
    // Spread over the page as a plot's points are, in the relative steps
    // plotting libraries write.
    const double x = 50 + (i * 7919 % 500), y = 50 + (i * 104729 % 700);
    content += "1 0 0 1 " + std::to_string(x - last_x) + " " + std::to_string(y - last_y) + " cm /M0 Do\n";
    last_x = x;
    last_y = y;
  }
  content += "Q\n";
  NestedForms out;
  // The page: 11 tokens, 9 a marker, Q, its end; each form: 61 tokens and
  // its end; and each run.
  out.tokens = (11 + 9.0 * markers + 1 + 1 + kRunTokens) + markers * (61 + 1 + kRunTokens);
  const int stream = w.add_stream("", content);
  const int pages = w.reserve();
  const int page = w.add("<< /Type /Page /Parent " + std::to_string(pages) + " 0 R /MediaBox [0 0 612 792] " +
                         "/Resources << /XObject << /M0 " + std::to_string(marker) + " 0 R >> >> /Contents " +
                         std::to_string(stream) + " 0 R >>");
  w.set(pages, "<< /Type /Pages /Kids [" + std::to_string(page) + " 0 R] /Count 1 >>");
  out.bytes = w.finish(w.add("<< /Type /Catalog /Pages " + std::to_string(pages) + " 0 R >>"));
  return out;
}

// A run counts what it costs to draw, not more: a scatter plot whose
// markers, each a run of a small form, stay within the bound is drawn as
// mutool draws it, its (empty) text read and searched, where a run counted
// as 128 tokens refused it; past the bound it is damaged like any page.
TEST_F(LoweredBound, AScatterPlotOfMarkerFormsIsDrawnWithinTheBound) {
  for (int markers : {1, 100, 250, 300, 330, 400, 1000}) {
    const NestedForms page = scatter_plot(markers);
    SCOPED_TRACE(std::to_string(markers) + " markers: " + std::to_string(page.tokens) + " tokens");
    const auto path = write_file("scatter-" + std::to_string(markers) + ".pdf", page.bytes);
    const Answers a = answers_of(*state, path);
    if (page.tokens > kLoweredBound) {
      EXPECT_EQ(a.render + a.text + a.search, "damageddamageddamaged");
      continue;
    }
    EXPECT_NE(a.render, "damaged");
    EXPECT_EQ(a.text + a.search, "drawn without textdrawn without a hit");
    EXPECT_LT(pixels_not_as_mutool_draws(a.image, path), 306 * 396 / 200);
  }
}

}  // namespace
}  // namespace vl::test
