// Keys pressed before the page can take them scroll the window's own drawing
// by what the page view's scrollByKey will scroll: both must end at the same
// scroll top, or the page jumps when it takes over.

#include <gdk/gdk.h>
#include <gtest/gtest.h>

#include "app/shell/first_frame.hpp"

namespace vl::shell {
namespace {

TEST(KeyScroll, MovesAsThePageViewDoes) {
  // A view 782 high (the default window) over a content 10,000 high.
  constexpr double view = 782, content = 10'000, last = content - view;
  struct Case {
    const char* name;
    unsigned key, modifiers;
    double from;
    std::optional<double> to;
  };
  const Case cases[] = {
      {"Page Down: 0.9 of the view", GDK_KEY_Page_Down, 0, 0, 703.8},
      {"from a press not yet on whole pixels", GDK_KEY_Page_Down, 0, 703.8, 1407.6},
      {"the keypad's Page Down", GDK_KEY_KP_Page_Down, 0, 100, 803.8},
      {"Shift does not change Page Down", GDK_KEY_Page_Down, GDK_SHIFT_MASK, 0, 703.8},
      {"Page Up stops at the top", GDK_KEY_Page_Up, 0, 500, 0},
      {"space goes down", GDK_KEY_space, 0, 0, 703.8},
      {"Shift+space goes up", GDK_KEY_space, GDK_SHIFT_MASK, 1000, 1000 - 703.8},
      {"arrow down: 40 px", GDK_KEY_Down, 0, 10, 50},
      {"arrow up: 40 px", GDK_KEY_Up, 0, 10, 0},
      {"Home", GDK_KEY_Home, 0, 5000, 0},
      {"End: the content's foot", GDK_KEY_End, 0, 0, last},
      {"Page Down stops at the foot", GDK_KEY_Page_Down, 0, last - 10, last},
      {"Ctrl+Page Down switches tabs, no scroll", GDK_KEY_Page_Down, GDK_CONTROL_MASK, 0, std::nullopt},
      {"Alt+Down is not a scroll", GDK_KEY_Down, GDK_MOD1_MASK, 0, std::nullopt},
      {"a letter is not a scroll", GDK_KEY_a, 0, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = key_scroll(c.key, c.modifiers, c.from, view, content);
    ASSERT_EQ(got.has_value(), c.to.has_value());
    if (got) {
      EXPECT_NEAR(*got, *c.to, 1e-9);
    }
  }
  // A content shorter than the view does not scroll.
  EXPECT_EQ(key_scroll(GDK_KEY_Page_Down, 0, 0, view, 500), 0);
  EXPECT_EQ(first_frame_view_height(860), 782);
}

// The window holds and hands over the page's scroll keys by these names;
// they must be the ones the page's key map scrolls by.
TEST(KeyScroll, NamesThePageKeys) {
  struct Case {
    unsigned key, modifiers;
    std::optional<std::string_view> name;
  };
  const Case cases[] = {
      {GDK_KEY_Page_Down, 0, "PageDown"},   {GDK_KEY_KP_Page_Up, 0, "PageUp"},
      {GDK_KEY_space, GDK_SHIFT_MASK, " "}, {GDK_KEY_KP_Space, 0, " "},
      {GDK_KEY_KP_Down, 0, "ArrowDown"},    {GDK_KEY_Up, 0, "ArrowUp"},
      {GDK_KEY_KP_Home, 0, "Home"},         {GDK_KEY_End, GDK_SHIFT_MASK, "End"},
      {GDK_KEY_Page_Down, GDK_CONTROL_MASK, std::nullopt}, {GDK_KEY_End, GDK_SUPER_MASK, std::nullopt},
      {GDK_KEY_Left, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(scroll_key_name(c.key, c.modifiers), c.name);
  }
}

// The window's drawing of a protected start-up document's prompt shows one
// dot per character the page's field will hold once it takes the keys.
TEST(PromptTyped, CountsWhatThePageFieldTakes) {
  struct Case {
    const char* name;
    unsigned key, modifiers;
    int from, to;
  };
  const Case cases[] = {
      {"a letter", GDK_KEY_a, 0, 0, 1},
      {"a capital", GDK_KEY_A, GDK_SHIFT_MASK, 1, 2},
      {"a space", GDK_KEY_space, 0, 2, 3},
      {"a letter beyond Latin", GDK_KEY_Greek_alpha, 0, 3, 4},
      {"Backspace takes one", GDK_KEY_BackSpace, 0, 4, 3},
      {"Backspace on an empty field", GDK_KEY_BackSpace, 0, 0, 0},
      {"Return types nothing", GDK_KEY_Return, 0, 3, 3},
      {"Tab types nothing", GDK_KEY_Tab, 0, 3, 3},
      {"Escape types nothing", GDK_KEY_Escape, 0, 3, 3},
      {"Shift alone types nothing", GDK_KEY_Shift_L, GDK_SHIFT_MASK, 3, 3},
      {"Ctrl+V is not a character", GDK_KEY_v, GDK_CONTROL_MASK, 3, 3},
      {"Alt+a is not a character", GDK_KEY_a, GDK_MOD1_MASK, 3, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(prompt_typed(c.key, c.modifiers, c.from), c.to);
  }
}

}  // namespace
}  // namespace vl::shell
