#include "app/shell/first_frame.hpp"

#include <gdk/gdk.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>

namespace vl::shell {

namespace {

struct Colour {
  double r, g, b, a = 1;
};
constexpr Colour rgb(int hex, double alpha = 1) {
  return {((hex >> 16) & 255) / 255.0, ((hex >> 8) & 255) / 255.0, (hex & 255) / 255.0, alpha};
}

struct Scheme {
  Colour background, toolbar, toolbar_border, tabbar, accent, thumb;
  // The page's two sharp shadows: a one-pixel ring, and the same ring moved down.
  Colour ring, drop;
  double drop_offset;
  // The dialog's colours (theme.css: --card, --text, --muted, --field,
  // --field-border, --accent-text).
  Colour card, text, muted, field, field_border, accent_text;
};
constexpr Scheme light{rgb(0xe8eaed), rgb(0xf8f9fa), rgb(0xd5d8dc), rgb(0xeef0f2), rgb(0x175cd3),
                       rgb(0x000000, .28),   rgb(0x000000, .08), rgb(0x000000, .12), 1,
                       rgb(0xffffff),        rgb(0x1f2328),      rgb(0x5f6670),      rgb(0xffffff),
                       rgb(0xc4c8cd),        rgb(0xffffff)};
constexpr Scheme dark_scheme{rgb(0x202124), rgb(0x2b2d31), rgb(0x3c3f44), rgb(0x26282b), rgb(0x5b9bf8),
                             rgb(0xffffff, .28),   rgb(0x000000, .6),   rgb(0x000000, .3),   2,
                             rgb(0x2b2d31),        rgb(0xe8eaed),       rgb(0xa7adb5),       rgb(0x1d1e21),
                             rgb(0x4a4e55),        rgb(0x0b1220)};

// The bars above the page view (toolbar.css, tabs.css), each with a
// one-pixel border at its foot.
constexpr int toolbar_height = 44;
constexpr int tabbar_height = 34;
constexpr int view_top = toolbar_height + tabbar_height;
// The view's scroll bar (view.css): 12 wide, its thumb inset by 3 with round ends.
constexpr int scroll_bar = 12;
constexpr int thumb_inset = 3;
// WebKit's shortest thumb (measured on a 2,000-page document).
constexpr double min_thumb = 20;
// The focused view's inset ring.
constexpr int focus_ring = 2;

void fill(cairo_t* cr, const Colour& c, double x, double y, double w, double h) {
  cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a);
  cairo_rectangle(cr, x, y, w, h);
  cairo_fill(cr);
}

void rounded(cairo_t* cr, const Colour& c, double x, double y, double w, double h, double radius) {
  radius = std::min({radius, w / 2, h / 2});
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - radius, y + radius, radius, -M_PI / 2, 0);
  cairo_arc(cr, x + w - radius, y + h - radius, radius, 0, M_PI / 2);
  cairo_arc(cr, x + radius, y + h - radius, radius, M_PI / 2, M_PI);
  cairo_arc(cr, x + radius, y + radius, radius, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
  cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a);
  cairo_fill(cr);
}

void outline(cairo_t* cr, const Colour& c, double x, double y, double w, double h, double radius, double line) {
  radius = std::min({radius, w / 2, h / 2});
  const double i = line / 2;
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - radius, y + radius, radius - i, -M_PI / 2, 0);
  cairo_arc(cr, x + w - radius, y + h - radius, radius - i, 0, M_PI / 2);
  cairo_arc(cr, x + radius, y + h - radius, radius - i, M_PI / 2, M_PI);
  cairo_arc(cr, x + radius, y + radius, radius - i, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
  cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a);
  cairo_set_line_width(cr, line);
  cairo_stroke(cr);
}

// Text in the page's font (base.css: 13 px, line height 1.4) at `px` pixels,
// wrapped to `wrap` pixels when given; the layout is the caller's.
PangoLayout* text_layout(cairo_t* cr, const std::string& text, double px, bool bold, double wrap = 0) {
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* font = pango_font_description_from_string("system-ui, sans-serif");
  pango_font_description_set_absolute_size(font, px * PANGO_SCALE);
  if (bold) pango_font_description_set_weight(font, PANGO_WEIGHT_SEMIBOLD);
  pango_layout_set_font_description(layout, font);
  pango_font_description_free(font);
  if (wrap > 0) {
    pango_layout_set_width(layout, int(wrap * PANGO_SCALE));
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
  }
  pango_layout_set_text(layout, text.c_str(), -1);
  return layout;
}

// Draws `layout` with its lines `line_height` apart from (x, y), each line
// centred in its height as the page's line boxes do.
void draw_text(cairo_t* cr, PangoLayout* layout, const Colour& c, double x, double y, double line_height) {
  cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a);
  PangoLayoutIter* it = pango_layout_get_iter(layout);
  int index = 0;
  do {
    PangoLayoutLine* line = pango_layout_iter_get_line_readonly(it);
    PangoRectangle logical;
    pango_layout_iter_get_line_extents(it, nullptr, &logical);
    const double height = logical.height / double(PANGO_SCALE);
    const int baseline = pango_layout_iter_get_baseline(it) - logical.y;
    cairo_move_to(cr, x + logical.x / double(PANGO_SCALE),
                  y + index * line_height + (line_height - height) / 2 + baseline / double(PANGO_SCALE));
    pango_cairo_show_layout_line(cr, line);
    ++index;
  } while (pango_layout_iter_next_line(it));
  pango_layout_iter_free(it);
}

double text_width(PangoLayout* layout) {
  int w = 0, h = 0;
  pango_layout_get_pixel_size(layout, &w, &h);
  return w;
}

// The page's password prompt at start-up (tabs.ts askPassword, in the
// dialog layer of dialogs.css), its field holding `typed` characters.
void paint_prompt(cairo_t* cr, int width, int height, const Scheme& s, const std::string& name, int typed) {
  // The layer darkens the whole window.
  fill(cr, rgb(0x000000, .35), 0, 0, width, height);
  const double card_w = std::min(520.0, width - 48.0);
  const double inner = card_w - 80;
  if (inner <= 0) return;
  PangoLayout* title = text_layout(cr, "Password required", 18, true);
  PangoLayout* text = text_layout(cr, "\u201c" + name + "\u201d is protected. Enter its password to open it.", 13,
                                  false, inner);
  const double text_h = pango_layout_get_line_count(text) * 13 * 1.4;
  // Padding 32, title 18 px (line 1.4) and 8 below, the text and 12 below
  // (the field's 6 above within it), the field 34 high, 6 (the error line's
  // 4 within it), the error line 20, the buttons' row 16 + 12 above them, 34
  // high, 24 below.
  const double card_h = 32 + 18 * 1.4 + 8 + text_h + 12 + 34 + 6 + 20 + 16 + 12 + 34 + 24;
  const double x = std::floor((width - card_w) / 2), y = std::floor(std::max(24.0, (height - card_h) / 2));
  rounded(cr, s.card, x, y, card_w, card_h, 12);
  const double left = x + 40;
  double at = y + 32;
  draw_text(cr, title, s.text, left, at, 18 * 1.4);
  at += 18 * 1.4 + 8;
  draw_text(cr, text, s.muted, left, at, 13 * 1.4);
  at += text_h + 12;
  g_object_unref(title);
  g_object_unref(text);

  // The field, focused: its border under the accent's 2 px ring drawn inside.
  rounded(cr, s.field, left, at, inner, 34, 5);
  outline(cr, s.accent, left, at, inner, 34, 5, 2);
  const bool empty = typed <= 0;
  std::string shown;
  if (empty) {
    shown = "Password";
  } else {
    for (int i = 0; i < std::min(typed, 200); ++i) shown += "\u2022";
  }
  PangoLayout* field = text_layout(cr, shown, 13, false);
  cairo_save(cr);
  cairo_rectangle(cr, left + 2, at, inner - 4, 34);
  cairo_clip(cr);
  draw_text(cr, field, empty ? s.muted : s.text, left + 7, at + 8, 18);
  cairo_restore(cr);
  g_object_unref(field);
  at += 34 + 6 + 20 + 16 + 12;

  // Cancel, then Open (the primary), at the right.
  PangoLayout* open = text_layout(cr, "Open", 13, true);
  PangoLayout* cancel = text_layout(cr, "Cancel", 13, false);
  const double open_w = text_width(open) + 36, cancel_w = text_width(cancel) + 32;
  const double open_x = left + inner - open_w, cancel_x = open_x - 8 - cancel_w;
  rounded(cr, s.accent, open_x, at, open_w, 34, 6);
  draw_text(cr, open, s.accent_text, open_x + 18, at + 8, 18);
  outline(cr, s.field_border, cancel_x, at, cancel_w, 34, 6, 1);
  draw_text(cr, cancel, s.text, cancel_x + 16, at + 8, 18);
  g_object_unref(open);
  g_object_unref(cancel);
}

}  // namespace

int prompt_typed(unsigned keyval, unsigned modifiers, int typed) {
  if (modifiers & (GDK_CONTROL_MASK | GDK_MOD1_MASK | GDK_META_MASK | GDK_SUPER_MASK)) return typed;
  if (keyval == GDK_KEY_BackSpace) return std::max(0, typed - 1);
  const gunichar c = gdk_keyval_to_unicode(keyval);
  if (c == 0 || g_unichar_iscntrl(c)) return typed;
  return typed + 1;
}

std::optional<FirstFrameImage> first_frame_image(FirstFrame frame) {
  if (!frame.protected_name.empty()) {
    FirstFrameImage image;
    frame.pixels.reset();
    image.frame = std::move(frame);
    return image;
  }
  if (!frame.pixels || frame.pixel_width <= 0 || frame.pixel_height <= 0) return std::nullopt;
  const std::size_t count = std::size_t(frame.pixel_width) * std::size_t(frame.pixel_height);
  if (frame.pixels->size() < frame.offset || frame.pixels->size() - frame.offset < count * 4) return std::nullopt;
  FirstFrameImage image;
  image.rgb.resize(count);
  const std::uint8_t* in = frame.pixels->data() + frame.offset;
  for (std::size_t i = 0; i < count; ++i, in += 4)
    image.rgb[i] = std::uint32_t(in[0]) << 16 | std::uint32_t(in[1]) << 8 | in[2];
  image.frame = std::move(frame);
  image.frame.pixels.reset();  // the copy above is all that is drawn
  return image;
}

int first_frame_view_height(int height) { return height - view_top; }

std::optional<std::string_view> scroll_key_name(unsigned keyval, unsigned modifiers) {
  if (modifiers & (GDK_CONTROL_MASK | GDK_MOD1_MASK | GDK_META_MASK | GDK_SUPER_MASK)) return std::nullopt;
  switch (keyval) {
    case GDK_KEY_Page_Down: case GDK_KEY_KP_Page_Down: return "PageDown";
    case GDK_KEY_Page_Up: case GDK_KEY_KP_Page_Up: return "PageUp";
    case GDK_KEY_space: case GDK_KEY_KP_Space: return " ";
    case GDK_KEY_Down: case GDK_KEY_KP_Down: return "ArrowDown";
    case GDK_KEY_Up: case GDK_KEY_KP_Up: return "ArrowUp";
    case GDK_KEY_Home: case GDK_KEY_KP_Home: return "Home";
    case GDK_KEY_End: case GDK_KEY_KP_End: return "End";
    default: return std::nullopt;
  }
}

std::optional<double> key_scroll(unsigned keyval, unsigned modifiers, double scroll, double view_height,
                                 double content_height) {
  const std::optional<std::string_view> key = scroll_key_name(keyval, modifiers);
  if (!key) return std::nullopt;
  const double screen = 0.9 * view_height;
  double to = scroll;
  if (key == "PageDown") to += screen;
  else if (key == "PageUp") to -= screen;
  else if (key == " ") to += (modifiers & GDK_SHIFT_MASK) ? -screen : screen;
  else if (key == "ArrowDown") to += 40;
  else if (key == "ArrowUp") to -= 40;
  else if (key == "Home") to = 0;
  else to = content_height;  // End
  // Unrounded, as the page keeps the target of each press.
  return std::clamp(to, 0.0, std::max(0.0, content_height - view_height));
}

void paint_first_frame(cairo_t* cr, int width, int height, const FirstFrameImage* image, bool dark, double scroll,
                       int typed) {
  scroll = std::floor(scroll);  // on whole pixels, as the web view scrolls
  const Scheme& s = dark ? dark_scheme : light;
  // A page waiting for a password has no tabs yet: no tab bar.
  if (image && !image->frame.protected_name.empty()) {
    fill(cr, s.toolbar, 0, 0, width, toolbar_height - 1);
    fill(cr, s.toolbar_border, 0, toolbar_height - 1, width, 1);
    fill(cr, s.background, 0, toolbar_height, width, std::max(0, height - toolbar_height));
    return paint_prompt(cr, width, height, s, image->frame.protected_name, typed);
  }
  fill(cr, s.toolbar, 0, 0, width, toolbar_height - 1);
  fill(cr, s.toolbar_border, 0, toolbar_height - 1, width, 1);
  fill(cr, s.tabbar, 0, toolbar_height, width, tabbar_height - 1);
  fill(cr, s.toolbar_border, 0, view_top - 1, width, 1);
  const int view_height = height - view_top;
  if (view_height <= 0) return;
  fill(cr, s.background, 0, view_top, width, view_height);
  fill(cr, s.accent, 0, view_top, width, focus_ring);
  fill(cr, s.accent, 0, height - focus_ring, width, focus_ring);
  fill(cr, s.accent, 0, view_top, focus_ring, view_height);
  fill(cr, s.accent, width - focus_ring, view_top, focus_ring, view_height);
  if (!image) return;
  const FirstFrame& f = image->frame;

  cairo_save(cr);
  cairo_rectangle(cr, 0, view_top, width - scroll_bar, view_height);
  cairo_clip(cr);
  // Later pages, blank as the page view shows them until their images come.
  const Colour sheet = rgb(f.night ? 0x262626 : 0xffffff);
  for (const auto& [px, py, pw, ph] : f.later_pages) {
    const double top = view_top + py - scroll;
    if (top >= height) break;
    if (top + ph < view_top) continue;
    fill(cr, s.drop, px - 1, top - 1 + s.drop_offset, pw + 2, ph + 2);
    fill(cr, s.ring, px - 1, top - 1, pw + 2, ph + 2);
    fill(cr, sheet, px, top, pw, ph);
  }
  const double x = f.x, y = view_top + f.y - scroll;
  fill(cr, s.drop, x - 1, y - 1 + s.drop_offset, f.width + 2, f.height + 2);
  fill(cr, s.ring, x - 1, y - 1, f.width + 2, f.height + 2);
  cairo_surface_t* surface = cairo_image_surface_create_for_data(
      reinterpret_cast<unsigned char*>(const_cast<std::uint32_t*>(image->rgb.data())), CAIRO_FORMAT_RGB24,
      f.pixel_width, f.pixel_height, f.pixel_width * 4);
  cairo_translate(cr, x, y);
  cairo_rectangle(cr, 0, 0, f.width, f.height);
  cairo_scale(cr, f.width / f.pixel_width, f.height / f.pixel_height);
  cairo_set_source_surface(cr, surface, 0, 0);
  // Drawn one to one on the device as the page's canvas is, unless the image
  // was made smaller than the page (a page of over 4,000,000 pixels).
  double sx = 1, sy = 1;
  cairo_surface_get_device_scale(cairo_get_target(cr), &sx, &sy);
  if (std::abs(f.width * sx - f.pixel_width) < 0.5)
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
  cairo_fill(cr);
  cairo_surface_destroy(surface);
  cairo_restore(cr);

  // The scroll bar's thumb, as long as the view's share of the content.
  if (f.content_height > view_height) {
    const double track = view_height;
    const double length = std::max(track * track / f.content_height, min_thumb);
    const double travel = scroll / (f.content_height - view_height) * (track - length);
    rounded(cr, s.thumb, width - scroll_bar + thumb_inset, view_top + thumb_inset + travel,
            scroll_bar - 2 * thumb_inset, length - 2 * thumb_inset, scroll_bar / 2.0 - thumb_inset);
  }
}

}  // namespace vl::shell
