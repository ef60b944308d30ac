// The signature box check of the engine over the real page library.
#include <cmath>
#include <limits>
#include <optional>

#include "tests/engine/engine_fixture.hpp"

namespace vl::test {
namespace {

class SignatureBox : public EngineTest {};

TEST_F(SignatureBox, MapsTheViewBoxToUserSpace) {
  const DocInfo info = open_ok(text_pdf());
  auto placed = serve_check_signature_box(*state, info.doc_id, 0, {72, 92, 272, 142});
  ASSERT_TRUE(placed) << placed.error().detail;
  EXPECT_EQ(placed->rect, (std::array<double, 4>{72, 650, 272, 700}));
  EXPECT_EQ(placed->page, 0u);
  EXPECT_EQ(placed->rotation, 0u);
  EXPECT_EQ(placed->page_count, 1u);

  // A page turned by /Rotate 90 with an offset crop box: the view frame is
  // the page as the engine measures it (500 x 300 points), and the whole of
  // it maps onto the crop box.
  const DocInfo turned = open_ok(rotated_pdf());
  EXPECT_EQ(doc(turned.doc_id).page_sizes[0], (std::pair<float, float>{500, 300}));
  auto whole = serve_check_signature_box(*state, turned.doc_id, 0, {-0.5f, -0.5f, 500.5f, 300.5f});
  ASSERT_TRUE(whole) << whole.error().detail;
  EXPECT_EQ(whole->rotation, 90u);
  EXPECT_EQ(whole->rect, (std::array<double, 4>{99.5, 199.5, 400.5, 700.5}));  // with the half point of slack
  // Clockwise quarter turn: the displayed top-left corner is the crop box's
  // lower-left one, and displayed x runs up the page.
  auto corner = serve_check_signature_box(*state, turned.doc_id, 0, {0, 0, 50, 20});
  ASSERT_TRUE(corner);
  EXPECT_EQ(corner->rect, (std::array<double, 4>{100, 200, 120, 250}));
}

TEST_F(SignatureBox, Refusals) {
  const DocInfo info = open_ok(text_pdf());
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const ViewRect outside[] = {
      {-0.6f, 0, 10, 10}, {0, -0.6f, 10, 10}, {10, 0, 10, 10}, {0, 10, 10, 10},
      {0, 0, 612.6f, 10}, {0, 0, 10, 792.6f}, {nan, 0, 10, 10}, {0, 0, 10, INFINITY},
  };
  for (const ViewRect& r : outside) {
    EXPECT_EQ(serve_check_signature_box(*state, info.doc_id, 0, r).error(),
              (CommandError{ErrorCode::invalid_request, "signature box outside the page"}))
        << r[0] << " " << r[1] << " " << r[2] << " " << r[3];
  }
  EXPECT_EQ(serve_check_signature_box(*state, info.doc_id, 1, {0, 0, 10, 10}).error(),
            (CommandError{ErrorCode::page_out_of_range, "page 1 of 1"}));
  EXPECT_EQ(serve_check_signature_box(*state, info.doc_id + 7, 0, {0, 0, 10, 10}).error().code,
            ErrorCode::document_not_open);
}

// The way back: a rectangle in user space into the view frame, as the
// signature report places a signature's box.
TEST_F(SignatureBox, ViewRectsMapsUserSpaceIntoTheViewFrame) {
  const DocInfo info = open_ok(text_pdf());
  const DocInfo turned = open_ok(rotated_pdf());
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    std::uint32_t doc;
    std::array<double, 4> rect;
    std::optional<ViewRect> view;
  } cases[] = {
      {"upright page", info.doc_id, {72, 650, 272, 700}, ViewRect{72, 92, 272, 142}},
      {"corners given the other way round", info.doc_id, {272, 700, 72, 650}, ViewRect{72, 92, 272, 142}},
      // The inverse of the box placed on the turned page above.
      {"turned page", turned.doc_id, {100, 200, 120, 250}, ViewRect{0, 0, 50, 20}},
      {"a number that is not finite", info.doc_id, {0, 0, inf, 10}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto view = serve_view_rects(*state, c.doc, 0, c.rect);
    ASSERT_TRUE(view) << c.name << ": " << view.error().detail;
    EXPECT_EQ(*view, c.view) << c.name;
  }
  EXPECT_EQ(serve_view_rects(*state, info.doc_id, 1, {0, 0, 10, 10}).error(),
            (CommandError{ErrorCode::page_out_of_range, "page 1 of 1"}));
  EXPECT_EQ(serve_view_rects(*state, info.doc_id + 7, 0, {0, 0, 10, 10}).error().code,
            ErrorCode::document_not_open);
}

}  // namespace
}  // namespace vl::test
