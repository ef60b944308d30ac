// The engine under a user's churn: several documents of font-heavy pages
// whose renders, page text and searches are cancelled, withdrawn and closed
// at random while they run, with another document's page asked every second.
// Stopped work must never leave a worker waiting on the library's locks: the
// probe answers every time, and so does every request.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/engine/engine.hpp"
#include "core/engine/shared.hpp"
#include "tests/engine/engine_fixture.hpp"
#include "tests/support/engine_served.hpp"

namespace vl::test {
namespace {

using Clock = std::chrono::steady_clock;
using testing::answered_by;

// Forty pages, each drawing lines of text in twenty-four fonts of its own
// (each page's font objects are distinct, so every page loads its fonts
// anew) at sizes that differ from page to page, so glyphs are drawn rather
// than found in the cache: the library spends its time loading fonts and
// drawing glyphs, the work it does under its font lock.
std::string font_heavy_pdf() {
  static const char* const names[] = {
      "Helvetica", "Helvetica-Bold", "Helvetica-Oblique", "Helvetica-BoldOblique",
      "Times-Roman", "Times-Bold", "Times-Italic", "Times-BoldItalic",
      "Courier", "Courier-Bold", "Courier-Oblique", "Courier-BoldOblique",
      "Symbol", "ZapfDingbats"};
  constexpr int fonts_per_page = 24;
  SimpleDoc d;
  for (int p = 0; p < 40; ++p) {
    std::string fonts;
    for (int f = 0; f < fonts_per_page; ++f) {
      const int id = d.writer().add(std::string("<< /Type /Font /Subtype /Type1 /BaseFont /") +
                                    names[(f + p) % std::size(names)] +
                                    (f % 2 ? " /Encoding /WinAnsiEncoding" : "") + " >>");
      fonts += " /G" + std::to_string(f) + " " + std::to_string(id) + " 0 R";
    }
    std::string content = "BT\n";
    for (int line = 0; line < 70; ++line) {
      const double size = 4 + (p * 7 + line * 3) % 37 + p * 0.01;
      content += "/G" + std::to_string(line % fonts_per_page) + " " + std::to_string(size) + " Tf 1 0 0 1 20 " +
                 std::to_string(780 - line * 11) +
                 " Tm (The quick brown fox jumps over the lazy dog 0123456789 AVWAY fi fl) Tj\n";
    }
    content += "ET\n";
    d.add_page(content, "", "[0 0 612 792]", "/Font <<" + fonts + " >>");
  }
  return d.bytes();
}

// A request of the churn, waiting for its answer.
struct Pending {
  std::uint64_t ticket = 0;
  std::optional<ReplyReceiver<RenderBitmap>> render;
  std::optional<ReplyReceiver<PageText>> text;
  std::optional<ReplyReceiver<SearchResult>> search;
  bool ready() const {
    return (render && render->ready()) || (text && text->ready()) || (search && search->ready());
  }
};

TEST(EngineStress, StoppedWorkNeverHoldsTheEngine) {
  if (!real_library()) GTEST_SKIP() << "libpdfium.so is not built";
  int seconds = 30;
  if (const char* s = std::getenv("VL_STRESS_SECONDS")) seconds = std::max(1, std::atoi(s));
  unsigned seed = static_cast<unsigned>(Clock::now().time_since_epoch().count());
  if (const char* s = std::getenv("VL_STRESS_SEED")) seed = static_cast<unsigned>(std::strtoul(s, nullptr, 10));
  std::printf("seed %u, %d s\n", seed, seconds);
  std::mt19937 random(seed);

  auto shared = std::make_shared<EngineShared>(Clock::now());
  EngineConfig config;
  config.library_dirs = {std::filesystem::path(VL_BINARY_DIR)};
  ASSERT_TRUE(start_engine_thread(shared, config).has_value());

  // Generous: only a worker that waits for good misses it.
  constexpr auto patience = std::chrono::seconds(20);
  auto open = [&](const std::filesystem::path& path) -> std::uint32_t {
    auto slot = make_reply_slot<DocInfo>();
    push_request(*shared, 0, request::Open{path.string(), std::nullopt, std::move(slot.first)});
    if (!answered_by(slot.second, Clock::now() + patience)) return 0;
    auto info = slot.second.wait();
    return info ? info->doc_id : 0;
  };

  const std::string heavy = font_heavy_pdf();
  std::vector<std::filesystem::path> paths;
  std::vector<std::uint32_t> docs;
  for (int i = 0; i < 4; ++i) {
    paths.push_back(write_file("font-heavy-" + std::to_string(i) + ".pdf", heavy));
    docs.push_back(open(paths.back()));
    ASSERT_NE(docs.back(), 0u);
  }
  const std::uint32_t probe_doc = open(text_pdf());
  ASSERT_NE(probe_doc, 0u);

  // The probe: another document's visible page every second, at a size not
  // drawn before (never from the cache).
  std::atomic<bool> stop{false};
  std::atomic<int> probes{0}, unanswered{0}, failed{0};
  std::atomic<long> worst_ms{0}, over_two_s{0};
  std::thread probe([&] {
    std::uint32_t size = 200;
    while (!stop.load()) {
      RenderRequest r;
      r.doc = probe_doc;
      r.page = 0;
      r.page_width = r.page_height = ++size;
      auto slot = make_reply_slot<RenderBitmap>();
      const auto asked = Clock::now();
      push_request(*shared, 0, request::Render{r, std::move(slot.first)});
      if (!answered_by(slot.second, asked + patience)) {
        ++unanswered;
        stop.store(true);
        return;
      }
      const long ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count();
      worst_ms.store(std::max(worst_ms.load(), ms));
      if (ms > 2000) ++over_two_s;
      if (!slot.second.wait()) ++failed;
      ++probes;
      std::this_thread::sleep_until(asked + std::chrono::seconds(1));
    }
  });

  // The churn, as the view makes it: requests on the heavy documents, each
  // cancelled or left to run, and now and then a document closed under its
  // requests and opened again.
  std::vector<Pending> pending;
  int sent = 0, closes = 0;
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < end && !stop.load()) {
    const std::size_t which = random() % docs.size();
    const std::uint32_t doc = docs[which];
    const std::uint32_t page = random() % 40;
    Pending p;
    switch (random() % 4) {
      case 0:
      case 1: {
        RenderRequest r;
        r.doc = doc;
        r.page = page;
        r.page_width = 600 + random() % 900;
        r.page_height = r.page_width * 792 / 612;
        auto slot = make_reply_slot<RenderBitmap>();
        p.ticket = push_request(*shared, random() % 3, request::Render{r, std::move(slot.first)});
        p.render.emplace(std::move(slot.second));
        break;
      }
      case 2: {
        auto slot = make_reply_slot<PageText>();
        p.ticket = push_request(*shared, 1, request::PageText{doc, page, std::move(slot.first)});
        p.text.emplace(std::move(slot.second));
        break;
      }
      default: {
        SearchQuery q;
        q.text = random() % 2 ? "lazy dog" : "zebra";
        q.from = page;
        q.to = std::min<std::uint32_t>(40, page + 1 + random() % 8);
        auto slot = make_reply_slot<SearchResult>();
        p.ticket = push_request(*shared, 1, request::Search{doc, q, std::move(slot.first)});
        p.search.emplace(std::move(slot.second));
        break;
      }
    }
    ++sent;
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 40000));
    const unsigned fate = random() % 10;
    if (fate < 6) {
      auto withdrawn = cancel_request(*shared, p.ticket);
    } else if (fate == 6) {
      push_request(*shared, 0, request::Close{doc});
      ++closes;
      docs[which] = open(paths[which]);
      if (docs[which] == 0) {
        ADD_FAILURE() << "a document did not open again";
        break;
      }
    }
    pending.push_back(std::move(p));
    std::erase_if(pending, [](const Pending& q) { return q.ready(); });
    // As many in flight as a busy view has.
    while (pending.size() > 12 && !stop.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      std::erase_if(pending, [](const Pending& q) { return q.ready(); });
      if (pending.size() > 12 && Clock::now() > end + patience) break;
    }
  }
  stop.store(true);
  probe.join();

  const auto deadline = Clock::now() + patience;
  for (Pending& p : pending) {
    while (!p.ready() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_TRUE(p.ready()) << "a request was never answered";
  }
  std::printf("%d requests, %d closes; %d probes, worst %ld ms, %ld over 2 s\n", sent, closes, probes.load(),
              worst_ms.load(), over_two_s.load());
  EXPECT_EQ(unanswered.load(), 0) << "the probe went unanswered: the engine waits for good";
  EXPECT_EQ(failed.load(), 0);
  EXPECT_GE(probes.load(), seconds / 2);
}

}  // namespace
}  // namespace vl::test
