// The start-up document's first page is rendered before the page script asks
// for it; the request must be the very one the page view makes, or the image
// in the cache is never used. The expected sizes come from the page view's
// own functions (layoutPages, fitWidthZoom, maxZoomFor, baseImageSize).

#include <gtest/gtest.h>

#include "app/startup/engine_startup.hpp"

namespace vl {
namespace {

DocInfo doc_of(std::vector<std::pair<float, float>> sizes) {
  DocInfo info;
  info.doc_id = 7;
  info.page_count = std::uint32_t(sizes.size());
  info.page_sizes = std::move(sizes);
  return info;
}

TEST(FirstPageRequest, MatchesThePageViewsFirstBaseImage) {
  struct Case {
    const char* name;
    std::vector<std::pair<float, float>> sizes;
    int view_width;
    double dpr;
    std::uint32_t w, h;
  };
  const std::pair<float, float> letter{612, 792};
  const std::vector<Case> cases = {
      {"letter in the default window", {letter}, 1100, 1, 1056, 1367},
      {"twice the pixels: reduced to 4,000,000", {letter}, 1100, 2, 1758, 2275},
      {"A4 with fractional points", {{595.28f, 841.89f}}, 800, 1, 756, 1069},
      {"a wide strip", {{20000, 100}}, 1100, 1, 2667, 13},
      {"so many pages the content height caps the zoom", std::vector(25000, letter), 1100, 1, 918, 1188},
      {"a view narrower than the margins: the least zoom", {letter}, 13, 1, 82, 106},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = first_page_request(doc_of(c.sizes), c.view_width, c.dpr, true);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->doc, 7u);
    EXPECT_EQ(request->page, 0u);
    EXPECT_EQ(request->rotation, 0);
    EXPECT_EQ(request->page_width, c.w);
    EXPECT_EQ(request->page_height, c.h);
    EXPECT_FALSE(request->tile);
    EXPECT_FALSE(request->print);
    EXPECT_TRUE(request->night);
  }
}

// Where the window draws the page before the page view has: the view's own
// layout (the first page at the view's left margin, or centred in a content
// as wide as the widest page) and the content height for the scroll bar.
TEST(FirstPagePlan, PlacesThePageAsThePageViewDoes) {
  struct Case {
    const char* name;
    std::vector<std::pair<float, float>> sizes;
    int view_width;
    double dpr;
    double x, width, height, content_height;
  };
  const std::pair<float, float> letter{612, 792}, wide{1224, 792};
  const std::vector<Case> cases = {
      {"one letter page", {letter}, 1100, 1, 16, 1056, 1367, 1391},
      {"half device pixels kept in CSS pixels", {letter}, 1100, 2, 16, 1056, 1366.5, 1390.5},
      {"three pages: margins and gaps", {letter, letter, letter}, 1100, 1, 16, 1056, 1367, 4149},
      {"a wider later page centres the first", {letter, wide}, 1100, 1, 544, 1056, 1367, 2770},
      {"centred on a half pixel: rounded up", {letter, wide}, 1101, 1, 545, 1057, 1368, 2772},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = first_page_plan(doc_of(c.sizes), c.view_width, c.dpr, false);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->x, c.x);
    EXPECT_EQ(plan->y, 12);
    EXPECT_EQ(plan->width, c.width);
    EXPECT_EQ(plan->height, c.height);
    EXPECT_EQ(plan->content_height, c.content_height);
    EXPECT_EQ(plan->request, *first_page_request(doc_of(c.sizes), c.view_width, c.dpr, false));
  }
}

// The pages after the first, placed as the view places them, for the window's
// drawing scrolled by early keys; only as far down as such keys reach.
TEST(FirstPagePlan, PlacesTheLaterPages) {
  const std::pair<float, float> letter{612, 792}, wide{1224, 792};
  auto plan = first_page_plan(doc_of({letter, wide, letter}), 1100, 1, false);
  ASSERT_TRUE(plan);
  const std::vector<PagePlace> later = {{16, 1391, 2112, 1367}, {544, 2770, 1056, 1367}};
  EXPECT_EQ(plan->later_pages, later);

  auto many = first_page_plan(doc_of(std::vector(2000, letter)), 1100, 1, false);
  ASSERT_TRUE(many);
  ASSERT_FALSE(many->later_pages.empty());
  EXPECT_LT(many->later_pages.back().y, later_pages_reach);
  EXPECT_GE(many->later_pages.back().y + many->later_pages.back().height + 12, later_pages_reach);
  EXPECT_TRUE(first_page_plan(doc_of({letter}), 1100, 1, false)->later_pages.empty());
}

TEST(FirstPageRequest, NothingToPrepare) {
  EXPECT_FALSE(first_page_request(doc_of({}), 1100, 1, false));
  EXPECT_FALSE(first_page_request(doc_of({{612, 792}}), 12, 1, false));  // only the scroll bar
  EXPECT_FALSE(first_page_request(doc_of({{0, 792}}), 1100, 1, false));
  EXPECT_FALSE(first_page_request(doc_of({{612, 792}}), 1100, 0, false));
}

}  // namespace
}  // namespace vl
