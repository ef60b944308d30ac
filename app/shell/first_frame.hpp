// The window's own drawing of the page view before the page has drawn: the
// bars' backgrounds, the view, and the start-up document's first page where
// the page view puts it. The colours and sizes are the page's own
// (ui/src/styles/theme.css, toolbar.css, tabs.css, view.css); the real-window
// test compares this drawing with the page's first paint pixel by pixel.
#pragma once

#include <cairo.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/shell.hpp"

namespace vl::shell {

// A first frame's pixels as cairo draws them (RGB24 rows), made off the main thread.
struct FirstFrameImage {
  FirstFrame frame;
  std::vector<std::uint32_t> rgb;
};
std::optional<FirstFrameImage> first_frame_image(FirstFrame frame);

// Draws a window `width` x `height` (logical pixels): the bars, the page view
// scrolled down by `scroll` CSS pixels and, when given, the first page (the
// later pages it knows of blank). For a protected start-up document, the
// page's password prompt instead, its field showing `typed` characters.
void paint_first_frame(cairo_t* cr, int width, int height, const FirstFrameImage* image, bool dark,
                       double scroll = 0, int typed = 0);

// How many characters a password field holds after a key press, as the
// page's field takes it: a character adds one, Backspace takes one away,
// other keys and keys with Ctrl or Alt leave it.
int prompt_typed(unsigned keyval, unsigned modifiers, int typed);

// The height of the page view in a window `height` high.
int first_frame_view_height(int height);

// The keys that scroll the page view, by the name the page's key map reads
// (KeyboardEvent.key, SCROLL_KEYS in ui/src/frame/keyboard.ts). Null for any
// other key, and for any key with Ctrl, Alt, Meta or Super (Ctrl+Page Down
// switches tabs).
std::optional<std::string_view> scroll_key_name(unsigned keyval, unsigned modifiers);

// Where a key moves the page view's scroll top, as the page's own key
// handling does (keyScrollTop in ui/src/viewer/layout.ts, each press from
// where the previous one sent the view), kept inside the content: for the
// window's drawing while the page cannot take keys yet.
// Null for a key that does not scroll the view.
std::optional<double> key_scroll(unsigned keyval, unsigned modifiers, double scroll, double view_height,
                                 double content_height);

}  // namespace vl::shell
