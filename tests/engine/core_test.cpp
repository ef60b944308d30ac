// The engine's pure parts: queue order, render cache, size checks, night
// colours, the link gate, permissions, display text, page-text slots, the
// own matcher and the JSON forms.
#include <malloc.h>

#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/engine/engine.hpp"
#include "core/engine/pixels.hpp"
#include "core/engine/render_cache.hpp"
#include "core/engine/text_slots.hpp"

namespace vl {
namespace {

EngineRequest close_request(std::uint32_t doc) { return request::Close{doc}; }

// Tickets count up from 1 in push order. Both requests of priority 0 leave first, ticket 2 before
// 4, then priority 1 with ticket 3, then priority 2 with ticket 1.
TEST(EngineQueue, ServesSmallestPriorityThenOldestTicket) {
  EngineShared shared(std::chrono::steady_clock::now());
  EXPECT_EQ(push_request(shared, 2, close_request(1)), 1u);
  EXPECT_EQ(push_request(shared, 0, close_request(2)), 2u);
  EXPECT_EQ(push_request(shared, 1, close_request(3)), 3u);
  EXPECT_EQ(push_request(shared, 0, close_request(4)), 4u);
  std::vector<std::uint64_t> order;
  for (int i = 0; i < 4; ++i) order.push_back(take_request(shared).ticket);
  EXPECT_EQ(order, (std::vector<std::uint64_t>{2, 4, 3, 1}));
}

TEST(EngineQueue, PushWakesASleepingTaker) {
  EngineShared shared(std::chrono::steady_clock::now());
  std::atomic<std::uint64_t> got{0};
  // Tickets start at 1, so 0 in got means that the taker has not returned. The sleep below gives
  // it time to block on the empty queue.
  std::thread taker([&] { got = take_request(shared).ticket; });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(got.load(), 0u);
  push_request(shared, 1, close_request(9));
  taker.join();
  EXPECT_EQ(got.load(), 1u);
}

// Two workers take requests as the engine's do; each holds what it took
// until the test lets it go, so that which worker waits is a state the test
// sets. A document's request goes to the worker that served the document
// last while that one waits, even when another worker comes asking first;
// one of a document nobody served goes to the lowest-numbered waiting one.
TEST(EngineQueue, ADocumentGoesBackToTheWorkerThatServedItLast) {
  EngineShared shared(std::chrono::steady_clock::now());
  std::mutex lock;
  std::vector<std::pair<std::size_t, std::int64_t>> served;  // (worker, document)
  std::atomic<std::size_t> released{0};
  auto serve = [&](std::size_t worker) {
    for (;;) {
      QueuedRequest next = take_request(shared, worker);
      const std::int64_t doc = request_document(next.request);
      // A request that belongs to no document, such as Open, ends the worker; the test uses that
      // to shut both down.
      if (doc < 0) return;
      std::size_t mine = 0;
      {
        std::lock_guard guard(lock);
        served.emplace_back(worker, doc);
        mine = served.size();
      }
      // Holds the worker until released reaches its own number. released.wait(seen) blocks only
      // while the value is still seen, so a release that comes between the load and the wait isn't
      // lost.
      for (std::size_t seen = released.load(); seen < mine; seen = released.load()) released.wait(seen);
    }
  };
  // Polls shared.idle under the queue lock until n workers wait in take_request. Without this step
  // a push could overtake a returning worker, and the choice of worker would depend on timing.
  auto waiting = [&](std::size_t n) {
    for (;;) {
      {
        std::lock_guard guard(shared.queue_lock);
        if (shared.idle == n) return;
      }
      std::this_thread::yield();
    }
  };
  // The pair the n-th request served went to, once served.
  auto nth = [&](std::size_t n) {
    for (;;) {
      {
        std::lock_guard guard(lock);
        // Returns a copy made under the lock: a later emplace_back may move the elements.
        if (served.size() >= n) return served[n - 1];
      }
      std::this_thread::yield();
    }
  };
  auto release = [&](std::size_t n) {
    released = n;
    released.notify_all();
  };
  auto text = [&](std::uint32_t doc) {
    auto slot = make_reply_slot<vl::PageText>();
    push_request(shared, 1, request::PageText{doc, 0, std::move(slot.first)});
  };
  using Served = std::pair<std::size_t, std::int64_t>;
  std::thread first(serve, 0), second(serve, 1);
  waiting(2);
  text(9);
  EXPECT_EQ(nth(1), Served(0, 9));
  text(7);  // worker 0 holds its request: worker 1 serves document 7
  EXPECT_EQ(nth(2), Served(1, 7));
  release(2);
  waiting(2);
  text(7);
  EXPECT_EQ(nth(3), Served(1, 7));
  release(3);
  waiting(2);
  text(9);
  EXPECT_EQ(nth(4), Served(0, 9));
  release(4);
  waiting(2);
  text(5);
  EXPECT_EQ(nth(5), Served(0, 5));
  // Worker 0 asks again while document 7's request waits for worker 1.
  text(7);
  release(5);
  EXPECT_EQ(nth(6), Served(1, 7));
  release(6);
  // One Open per worker: a worker returns after the first it takes, so with a single one a join()
  // below would wait for ever.
  for (int i = 0; i < 2; ++i) {
    auto slot = make_reply_slot<DocInfo>();
    push_request(shared, 1, request::Open{"", std::nullopt, std::move(slot.first)});
  }
  first.join();
  second.join();
}

TEST(EngineQueue, WithdrawnRequestReadsCancelledAndOthersKeepOrder) {
  EngineShared shared(std::chrono::steady_clock::now());
  auto slot = make_reply_slot<DocPermissions>();
  push_request(shared, 0, close_request(1));
  const auto ticket = push_request(shared, 0, request::Permissions{5, std::move(slot.first)});
  push_request(shared, 0, close_request(3));
  { auto withdrawn = withdraw_request(shared, ticket); EXPECT_TRUE(withdrawn.has_value()); }
  EXPECT_FALSE(withdraw_request(shared, ticket).has_value());
  // The withdrawn request was destroyed at the end of its block, and its reply slot with it,
  // unanswered. The reader gets the cancelled error and doesn't wait for ever.
  EXPECT_EQ(slot.second.wait().error(), cancelled_error());
  EXPECT_EQ(take_request(shared).ticket, 1u);
  EXPECT_EQ(take_request(shared).ticket, 3u);
}

// Every worker busy: requests of other documents start workers up to eight;
// a page on screen starts them past that, up to the pool's end.
TEST(EngineQueue, APageOnScreenStartsAWorkerWhenEightAreBusy) {
  EngineShared shared(std::chrono::steady_clock::now());
  std::vector<std::size_t> started;
  // Stands in for starting a thread: it notes the worker number and reports success. Nothing here
  // takes from the queue, so idle stays 0 and each push finds everyone busy.
  shared.add_worker = [&](std::size_t n) {
    started.push_back(n);
    return true;
  };
  shared.workers = 1;  // the first, busy
  auto text = [](std::uint32_t doc) {
    auto slot = make_reply_slot<vl::PageText>();
    return request::PageText{doc, 0, std::move(slot.first)};
  };
  std::uint32_t doc = 0;
  // A new document for each request, so none is tied to a busy worker. One worker counts from the
  // start, so seven are added and the remaining requests just queue.
  for (int i = 0; i < 10; ++i) push_request(shared, 1, text(++doc));
  EXPECT_EQ(started.size(), max_engine_workers - 1);
  // The same with priority 0, a page on screen. Numbers start at 0, so the last one started is the
  // limit minus one.
  for (std::size_t i = 0; i < max_engine_workers_visible; ++i) push_request(shared, 0, text(++doc));
  EXPECT_EQ(started.size(), max_engine_workers_visible - 1);
  EXPECT_EQ(started.back(), max_engine_workers_visible - 1);
  EXPECT_EQ(shared.workers, max_engine_workers_visible);
}

TEST(EngineQueue, TimingMarksAreMillisecondsSinceStart) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(mark_ms(start, start - std::chrono::seconds(1)), 0.0);
  EXPECT_DOUBLE_EQ(mark_ms(start, start + std::chrono::microseconds(2'500'250)), 2500.25);
  EngineShared shared(start);
  timing_mark(shared, "a");
  timing_mark(shared, "b");
  auto marks = timing_marks(shared);
  ASSERT_EQ(marks.size(), 2u);
  EXPECT_EQ(marks[0].name, "a");
  EXPECT_LE(marks[0].ms, marks[1].ms);
}

RenderBitmap bytes_of(std::size_t size) {
  return std::make_shared<const std::vector<std::uint8_t>>(size);
}
RenderRequest key(std::uint32_t doc, std::uint32_t page) {
  RenderRequest r;
  r.doc = doc;
  r.page = page;
  r.page_width = r.page_height = 10;
  return r;
}

TEST(RenderCache, EvictsLeastRecentlyUsedWithinBudget) {
  constexpr std::uint64_t mib = 1024 * 1024;
  {
    RenderCache cache(64 * mib);
    const RenderBitmap second = bytes_of(30 * mib), third = bytes_of(10 * mib);
    // 30 + 30 + 10 MiB would be 70, over the budget of 64, so the oldest image goes. The total is
    // compared through held_bytes(), the cache's own measure of an image.
    cache.insert(key(1, 0), bytes_of(30 * mib));
    cache.insert(key(1, 1), second);
    cache.insert(key(1, 2), third);
    EXPECT_FALSE(cache.contains(key(1, 0)));
    EXPECT_EQ(cache.total(), RenderCache::held_bytes(second) + RenderCache::held_bytes(third));
  }
  {
    RenderCache cache(64 * mib);
    cache.insert(key(1, 0), bytes_of(30 * mib));
    cache.insert(key(1, 1), bytes_of(30 * mib));
    // lookup() counts as a use: page 0 becomes newer than page 1, so the next insert evicts page 1
    // where it would have evicted page 0.
    EXPECT_TRUE(cache.lookup(key(1, 0)));
    cache.insert(key(1, 2), bytes_of(10 * mib));
    EXPECT_TRUE(cache.contains(key(1, 0)));
    EXPECT_FALSE(cache.contains(key(1, 1)));
  }
}

TEST(RenderCache, OversizedImageIsNotKeptAndReplacementKeepsTotal) {
  RenderCache cache(67'108'864);
  // 16 bytes over the budget of 64 MiB. Such an image could not fit even in an empty cache, so it
  // is turned away and nothing is stored.
  cache.insert(key(1, 0), bytes_of(67'108'880));
  EXPECT_EQ(cache.size(), 0u);
  cache.insert(key(1, 0), bytes_of(100));
  const RenderBitmap replacement = bytes_of(300);
  // Same key again: the size of the 100-byte image has to come off the total as the new one is
  // added, or the total would creep up with each replacement.
  cache.insert(key(1, 0), replacement);
  EXPECT_EQ(cache.total(), RenderCache::held_bytes(replacement));
  EXPECT_EQ(cache.size(), 1u);
}

TEST(RenderCache, KeysDifferByEveryMemberAndPurgeDropsOneDocument) {
  RenderCache cache(1 << 20);
  RenderRequest base = key(1, 0);
  // Each copy differs from base in one member. Were that member left out of the key comparison, a
  // page could come back in the wrong colours, rotation or cut.
  RenderRequest night = base, print = base, turned = base, tiled = base;
  night.night = true;
  print.print = true;
  turned.rotation = 1;
  tiled.tile = Tile{0, 0, 5, 5};
  for (const auto& r : {base, night, print, turned, tiled}) cache.insert(r, bytes_of(10));
  const RenderBitmap other = bytes_of(7);
  cache.insert(key(2, 0), other);
  EXPECT_EQ(cache.size(), 6u);
  cache.purge_document(1);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.total(), RenderCache::held_bytes(other));
}

TEST(RenderCache, WhatItHoldsStaysWithinTheBudget) {
  // Page images of one and a bit MiB are mapped on their own and take whole
  // pages of memory; tiles come from the heap. Either way the memory the
  // cached images take never passes the budget.
  constexpr std::uint64_t budget = 64ull << 20;
  RenderCache cache(budget);
  // Holding a reference keeps the bytes alive after eviction, so that data() stays valid for the
  // measurement; the sum takes in just the images still in the cache.
  std::vector<RenderBitmap> kept;
  for (std::uint32_t i = 0; i < 200; ++i) {
    const std::size_t size = i % 2 ? 16 + 1700 * 1100 * 4 / 3 : 16 + 256 * 256 * 4;
    RenderBitmap image = bytes_of(size);
    kept.push_back(image);
    cache.insert(key(1, i), image);
    std::uint64_t held = 0;
    for (std::uint32_t k = 0; k <= i; ++k)
      if (cache.contains(key(1, k)))
        held += malloc_usable_size(const_cast<std::uint8_t*>(kept[k]->data()));
    ASSERT_LE(held, budget) << "after " << i + 1 << " images";
    ASSERT_LE(cache.total(), budget);
  }
}

TEST(RenderChecks, SizesAreRefusedInOrder) {
  // 8192 x 2048 and 4096 x 4096 have the same 16,777,216 pixels and pass, one row more fails; 8193
  // x 1 fails by its width alone. A tile may end exactly at the page edge, 50 + 50 = 100. At
  // 0xFFFFFFFF a 32-bit sum with 2 would wrap to 1 and seem to fit.
  struct Case {
    std::uint32_t w, h;
    std::optional<Tile> tile;
    ErrorCode code;
    const char* detail;  // null: accepted
  } cases[] = {
      {0, 10, {}, ErrorCode::invalid_request, "page size must be at least 1x1"},
      {200'001, 10, Tile{0, 0, 1, 1}, ErrorCode::too_large, "page image too large"},
      {200'000, 200'000, Tile{0, 0, 1024, 1024}, ErrorCode::internal, nullptr},
      {100, 100, Tile{0, 0, 0, 5}, ErrorCode::invalid_request, "tile must be at least 1x1"},
      {100, 100, Tile{50, 0, 50, 10}, ErrorCode::internal, nullptr},
      {100, 100, Tile{51, 0, 50, 10}, ErrorCode::invalid_request, "tile lies outside the page"},
      {100, 100, Tile{0xFFFFFFFFu, 0, 2, 10}, ErrorCode::invalid_request,
       "tile lies outside the page"},
      {8192, 2048, {}, ErrorCode::internal, nullptr},
      {8192, 2049, {}, ErrorCode::too_large, "bitmap too large; use tiles"},
      {8193, 1, {}, ErrorCode::too_large, "bitmap too large; use tiles"},
      {4096, 4096, {}, ErrorCode::internal, nullptr},
  };
  for (const auto& c : cases) {
    RenderRequest r;
    r.page_width = c.w;
    r.page_height = c.h;
    r.tile = c.tile;
    auto result = check_render_request(r);
    if (!c.detail) {
      EXPECT_TRUE(result.has_value()) << c.w << "x" << c.h;
    } else {
      ASSERT_FALSE(result.has_value()) << c.detail;
      EXPECT_EQ(result.error(), (CommandError{c.code, c.detail}));
    }
  }
}

TEST(NightTransform, InvertsLightnessIntoTheDarkRangeAndKeepsAlpha) {
  // White turns into 38 and black into 222, the two ends of the range. Pure red has middle
  // lightness, so it stays red, its channels drawn in from 255 and 0 to 222 and 38.
  std::vector<std::uint8_t> px = {255, 255, 255, 255, 0, 0, 0, 255, 255, 0, 0, 255};
  night_transform(px.data(), 3, 1, {});
  EXPECT_EQ(px, (std::vector<std::uint8_t>{38, 38, 38, 255, 222, 222, 222, 255, 222, 38, 38, 255}));
}

TEST(NightTransform, ImageRectangleKeepsItsPixelsAndABorder) {
  const std::uint32_t w = 30, h = 3;
  std::vector<std::uint8_t> px(w * h * 4, 255);
  night_transform(px.data(), w, h, {PixelRect{10, 1, 20, 1}});
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      // The rectangle's right and bottom are exclusive, so it covers x 10 to 19 and no row at all.
      // One pixel of border widens that to x 9 to 20 and rows 0 and 1.
      const bool kept = y <= 1 && x >= 9 && x <= 20;
      EXPECT_EQ(px[(y * w + x) * 4], kept ? 255 : 38) << x << "," << y;
    }
}

TEST(RenderBitmapFormat, HeaderThenRgbaRows) {
  auto image = wrap_render_bitmap(1, 1, {1, 2, 3, 255});
  // Sixteen bytes of header: four characters, the two sizes as 32-bit little-endian numbers, four
  // zero bytes. Pixels start at offset 16.
  EXPECT_EQ(*image, (std::vector<std::uint8_t>{'V', 'L', 'R', '1', 1, 0, 0, 0, 1, 0, 0, 0, 0, 0,
                                               0, 0, 1, 2, 3, 255}));
}

TEST(FilterLinkUri, Table) {
  const std::string long_host(4096 - 11, 'a');
  // out is empty where the link is refused. Otherwise it can differ from in: outer blanks are cut,
  // the mailto scheme is put in lower case, and mail fields such as attach are dropped. A mailto
  // left with neither address nor field is refused.
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"  https://example.com/a?b#c \n", "https://example.com/a?b#c"},
      {"HTTP://Example.COM", "HTTP://Example.COM"},
      {"https://user@example.com/", std::nullopt},
      {"http:///path", std::nullopt},
      {"https://exa mple.com", std::nullopt},
      {"https://exa\tmple.com", std::nullopt},
      {"https://exa\u200Bmple.com", std::nullopt},
      {"https://example.com\\@evil", "https://example.com\\@evil"},
      {"javascript:alert(1)", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"ftp://example.com", std::nullopt},
      {"http://" + long_host + ".com", "http://" + long_host + ".com"},
      {"http://" + long_host + "x.com", std::nullopt},
      {"mailto:a@b.org?subject=Hi&attach=/etc/passwd&CC=c@d.org",
       "mailto:a@b.org?subject=Hi&CC=c@d.org"},
      {"mailto:", std::nullopt},
      {"mailto:?attach=x", std::nullopt},
      {"mailto:?body=hello", "mailto:?body=hello"},
      {"MAILTO:x@y.z", "mailto:x@y.z"},
      {"mailto:x@y.z?=a&bcc", "mailto:x@y.z?bcc"},
      {"http:/", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(filter_link_uri(c.in), c.out) << c.in;
}

TEST(Permissions, Table) {
  // Revision -1 grants everything whatever p says. Elsewhere the same bits give different rights
  // by revision: 1024 adds the third right in revision 3 but not in 2, and 60 grants all four in
  // revision 2 but withholds the last in 4.
  struct Case {
    int revision;
    std::uint32_t p;
    DocPermissions expected;
  } cases[] = {
      {-1, 0, {true, true, true, true}},
      {3, 0xFFFFFFFFu, {true, true, true, true}},
      {3, 0xFFFFFFFFu & ~3900u, {false, false, false, false}},
      {2, 4 | 16 | 1024, {true, true, false, false}},
      {3, 4 | 16 | 1024, {true, true, true, false}},
      {2, 60, {true, true, true, true}},
      {4, 60, {true, true, true, false}},
      {6, 3900, {true, true, true, true}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(permissions_from(c.revision, c.p), c.expected) << c.revision << " " << c.p;
}

TEST(DisplayText, CleansTrimsCutsAndNamesTheEmpty) {
  EXPECT_EQ(clean_display_text(std::nullopt), "(untitled)");
  EXPECT_EQ(clean_display_text(std::string(" \t\x01 ")), "(untitled)");
  // The literal is split because the c would otherwise be read as part of the hex escape. U+0085
  // is a control character and becomes a space like the tab.
  EXPECT_EQ(clean_display_text(std::string("a\tb\xC2\x85" "c ")), "a b c");
  std::string long_title = "x\t" + std::string(398, 'y');
  auto cleaned = clean_display_text(long_title);
  EXPECT_EQ(cleaned.size(), 300u);
  EXPECT_EQ(cleaned.substr(0, 3), "x y");
}

ViewRect box(float x0) { return {x0, 10, x0 + 5, 20}; }

TEST(PageTextSlots, SurrogatePairsJoinAndStraySurrogatesBecomeReplacement) {
  PageTextBuilder b;
  b.append('A', box(0));
  // 0xD835 and 0xDC00 make 0x10000 + (0x35 << 10) + 0 = 0x1D400. The low half's slot stays as code
  // 0, so eight appends give eight slots and slot numbers keep matching the source's character
  // indexes.
  b.append(0xD835, box(5));   // high
  b.append(0xDC00, box(10));  // low: joined into the slot before
  b.append(0xDC01, box(15));  // stray low
  b.append(0xD800, box(20));  // high followed by a non-low
  b.append(' ', std::nullopt);
  b.append(0x110000, box(25));
  b.append(0xDBFF, box(30));  // high standing last
  PageText t = b.finish();
  EXPECT_EQ(t.codes, (std::vector<std::uint32_t>{'A', 0x1D400, 0, 0xFFFD, 0xFFFD, ' ', 0xFFFD,
                                                 0xFFFD}));
  ASSERT_EQ(t.boxes.size(), 32u);
  // The joined slot's box spans both halves, x 5 to 15, and the emptied slot 2 has a zero box.
  EXPECT_EQ((std::vector<float>(t.boxes.begin() + 4, t.boxes.begin() + 12)),
            (std::vector<float>{5, 10, 15, 20, 0, 0, 0, 0}));
  EXPECT_EQ((std::vector<float>(t.boxes.begin() + 20, t.boxes.begin() + 24)),
            (std::vector<float>{0, 0, 0, 0}));
}

PageText text_of(const std::u32string& chars) {
  PageTextBuilder b;
  float x = 0;
  float y = 0;
  for (char32_t c : chars) {
    if (c == U'\n') {  // a new line without a character between
      y += 20;
      x = 0;
      continue;
    }
    b.append(c, ViewRect{x, y, x + 5, y + 10});
    x += 5;
  }
  return b.finish();
}

TEST(OwnMatcher, FoldsCaseBeyondAsciiAndHonoursWholeWord) {
  const char32_t math_a = 0x1D400;
  std::vector<SearchHit> hits;
  PageText page = text_of(std::u32string(U"x\U0001D400\u00C9t\u00E9 \U0001D400\u00E9t\u00C9"));
  // The page holds 𝐀Été after an x and 𝐀étÉ after a space. Ignoring case both match; with case
  // this spelling fits neither.
  match_page_text(page, std::u32string{math_a, U'\u00E9', U't', U'\u00E9'}, false, false, 3, hits);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].page, 3u);
  hits.clear();
  match_page_text(page, std::u32string{math_a, U'\u00E9', U't', U'\u00E9'}, true, false, 3, hits);
  EXPECT_EQ(hits.size(), 0u);
  hits.clear();
  match_page_text(page, std::u32string{math_a, U'\u00C9', U't', U'\u00E9'}, true, true, 3, hits);
  EXPECT_EQ(hits.size(), 0u);  // preceded by "x"
  hits.clear();
  match_page_text(page, std::u32string{math_a, U'\u00E9', U't', U'\u00C9'}, true, true, 3, hits);
  EXPECT_EQ(hits.size(), 1u);
  // A digit, a Cyrillic letter and an underscore all continue a word, so the rule reaches beyond
  // ASCII letters.
  for (const char32_t follower : {U'7', U'\u0436', U'_'}) {
    hits.clear();
    PageText next = text_of(std::u32string{math_a, U'b', follower});
    match_page_text(next, std::u32string{math_a, U'b'}, false, true, 0, hits);
    EXPECT_EQ(hits.size(), 0u) << static_cast<std::uint32_t>(follower);
  }
}

TEST(OwnMatcher, MatchAcrossALineBreakHasTwoRectsAndMatchesNeverOverlap) {
  std::vector<SearchHit> hits;
  match_page_text(text_of(U"ab\U0001D400\ncd"), U"\U0001D400cd", false, false, 0, hits);
  ASSERT_EQ(hits.size(), 1u);
  ASSERT_EQ(hits[0].rects.size(), 2u);
  EXPECT_EQ(hits[0].rects[0], (ViewRect{10, 0, 15, 10}));
  // Characters of one line are merged: c at 0 to 5 and d at 5 to 10 give one rectangle, on the
  // line at y 20.
  EXPECT_EQ(hits[0].rects[1], (ViewRect{0, 20, 10, 30}));
  hits.clear();
  match_page_text(text_of(U"\U0001D400\U0001D400\U0001D400"), U"\U0001D400\U0001D400", false,
                  false, 0, hits);
  // The first match uses slots 0 and 1 and the search goes on at 2, where one character is too
  // few.
  EXPECT_EQ(hits.size(), 1u);
}

TEST(OwnMatcher, AtMostTwoThousandHitsPerPage) {
  std::u32string many;
  for (int i = 0; i < 3000; ++i) many += U"\U0001D400 ";
  std::vector<SearchHit> hits;
  match_page_text(text_of(many), U"\U0001D400", false, false, 0, hits);
  EXPECT_EQ(hits.size(), 2000u);
}

TEST(EngineJson, RecordsKeepKeyOrderAndShortFloats) {
  DocInfo info;
  info.doc_id = 3;
  info.page_count = 1;
  info.page_sizes = {{612, 791.5f}};
  info.file_name = "a.pdf";
  info.file_size = 10;
  // Compares the text whole, so key order is fixed too. A title that isn't set is written as null,
  // not left out.
  EXPECT_EQ(to_json(info).dump(),
            R"({"doc_id":3,"page_count":1,"page_sizes":[[612,791.5]],"title":null,)"
            R"("file_name":"a.pdf","file_size":10,"permissions":{"print":true,"copy":true,)"
            R"("organize":true,"full":true},"signatures":0})");
  // Widened to double, 123.4f would print as 123.4000015258789; json_f32 gives the short decimal
  // that still stands for the same float.
  EXPECT_EQ(json_f32(123.4f).dump(), "123.4");
  EXPECT_EQ(json_f32(0.0625f).dump(), "0.0625");
  SearchResult result{{SearchHit{2, {ViewRect{1, 2.5f, 3, 4}}}}, 7};
  EXPECT_EQ(to_json(result).dump(), R"({"hits":[{"page":2,"rects":[[1,2.5,3,4]]}],"searched_to":7})");
  std::vector<OutlineNode> outline(1);
  outline[0].title = "T";
  outline[0].target = LinkTarget{LinkTarget::Kind::page, 4, std::nullopt, ""};
  EXPECT_EQ(to_json(outline).dump(),
            R"([{"title":"T","target":{"kind":"page","page":4,"pdf_y":null},"children":[]}])");
}

}  // namespace
}  // namespace vl
