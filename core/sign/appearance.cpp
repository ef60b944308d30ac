// The visible signature: a white box with a thin blue border and the
// signer's name, "Digitally signed", the date, and the reason and location,
// in the standard fonts Helvetica and Helvetica-Bold (nothing embedded).
#include <algorithm>
#include <cmath>

#include "core/base/text.hpp"
#include "core/sign/sign.hpp"

namespace vl {

namespace {

#include "core/sign/helvetica_widths.inc"

using pdf::format_real;
using pdf::PdfArray;
using pdf::PdfDict;
using pdf::PdfValue;

// Bytes outside 32..126 have no entry in the tables.
constexpr std::uint16_t kOtherWidth = 556;
constexpr std::uint16_t kOtherBoldWidth = 611;
// The name line is set at 1.35 times the body size, and both the fitting and the drawing multiply
// by it, so the two stay in step.
constexpr double kBoldScale = 1.35;
constexpr double kLinePitch = 1.2;
// These limits apply to the body size, so the name can reach 72 * 1.35 = 97.2. At the lower limit
// the text stops shrinking and may run past the box, where the form's BBox clips it.
constexpr double kMinFontSize = 0.5;
constexpr double kMaxFontSize = 72;

struct Line {
  std::string bytes;  // WinAnsi
  bool bold = false;
};

struct WinAnsiExtra {
  char32_t code_point;
  std::uint8_t byte;
};
constexpr WinAnsiExtra kWinAnsiExtras[] = {
    {0x20AC, 0x80}, {0x2026, 0x85}, {0x2018, 0x91}, {0x2019, 0x92}, {0x201C, 0x93},
    {0x201D, 0x94}, {0x2022, 0x95}, {0x2013, 0x96}, {0x2014, 0x97},
};

// Text that is absent or only white space gives nothing, so no label is printed without content.
// The view points into the caller's string and is valid only as long as that string.
std::optional<std::string_view> given(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = trim_unicode_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::string escaped(std::string_view bytes) {
  std::string out;
  for (char ch : bytes) {
    const auto b = static_cast<std::uint8_t>(ch);
    if (ch == '(' || ch == ')' || ch == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (b < 32 || b > 126) {
      // Other bytes become a backslash and exactly three octal digits, so a digit that follows in
      // the text is not read as part of the escape. 0xE9 gives 3, 5 and 1, written \351.
      out.push_back('\\');
      out.push_back(static_cast<char>('0' + (b >> 6)));
      out.push_back(static_cast<char>('0' + ((b >> 3) & 7)));
      out.push_back(static_cast<char>('0' + (b & 7)));
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

PdfArray reals(std::initializer_list<double> values) {
  PdfArray out;
  for (double v : values) out.push_back(PdfValue::real(v));
  return out;
}

}  // namespace

std::uint16_t helvetica_width(std::uint8_t byte, bool bold) {
  // The tables begin at byte 32, hence the offset below: "A" (65) is entry 33. This check keeps
  // the index inside them.
  if (byte < 32 || byte > 126) return bold ? kOtherBoldWidth : kOtherWidth;
  return bold ? kHelveticaBoldWidths[byte - 32] : kHelveticaWidths[byte - 32];
}

std::string win_ansi_text(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  char32_t c;
  while (next_code_point(text, pos, c)) {
    std::uint8_t byte = '?';
    if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) byte = static_cast<std::uint8_t>(c);
    // Runs after the range test and overrides its result: U+20AC lies in neither range, so it is
    // still "?" here and becomes 0x80.
    for (const WinAnsiExtra& e : kWinAnsiExtras) {
      if (e.code_point == c) byte = e.byte;
    }
    out.push_back(static_cast<char>(byte));
  }
  return out;
}

PdfDict appearance_fonts(std::string_view base_font) {
  PdfDict font;
  font.set("Type", PdfValue::name("Font"));
  font.set("Subtype", PdfValue::name("Type1"));
  font.set("BaseFont", PdfValue::name(std::string(base_font)));
  font.set("Encoding", PdfValue::name("WinAnsiEncoding"));
  return font;
}

pdf::PdfStream build_appearance(std::string_view display_name, std::string_view date, const SignOptions& options,
                                const SignPlacement& placement) {
  const double w = placement.rect[2] - placement.rect[0];
  const double h = placement.rect[3] - placement.rect[1];
  // Text is laid out upright in a W by H space and turned later by the form's matrix. A box 200
  // wide and 50 high with rotation 90 is laid out as 50 by 200.
  const bool turned = placement.rotation == 90 || placement.rotation == 270;
  const double W = turned ? h : w;
  const double H = turned ? w : h;

  std::vector<Line> lines{{win_ansi_text(display_name), true},
                          {win_ansi_text("Digitally signed"), false},
                          {win_ansi_text("Date: " + std::string(date)), false}};
  if (auto reason = given(options.reason)) lines.push_back({win_ansi_text("Reason: " + std::string(*reason)), false});
  if (auto location = given(options.location))
    lines.push_back({win_ansi_text("Location: " + std::string(*location)), false});

  const double m = std::clamp(0.06 * std::min(w, h), 1.0, 6.0);
  double t = 0;
  for (const Line& line : lines) t += line.bold ? kBoldScale : 1.0;
  // The largest body size at which all lines fit the height. With H = 50, a margin of 3 and the
  // three fixed lines, t is 3.35 and s is 44 / (1.2 * 3.35), about 10.9.
  double s = (H - 2 * m) / (kLinePitch * t);
  for (const Line& line : lines) {
    double units = 0;
    for (char ch : line.bytes) units += helvetica_width(static_cast<std::uint8_t>(ch), line.bold);
    const double width = units / 1000 * (line.bold ? kBoldScale : 1.0);
    // Here width is the line's length at body size 1, so the quotient is the largest size at which
    // it fits. A regular line of 8000 units has width 8 and allows 194 / 8 = 24.25 in a space 200
    // wide with margin 3. An empty line sets no limit and must not divide by zero.
    if (width > 0) s = std::min(s, (W - 2 * m) / width);
  }
  // NaN (a degenerate box) falls to the smallest size too.
  s = std::isnan(s) ? kMinFontSize : std::clamp(s, kMinFontSize, kMaxFontSize);

  std::string content = "q 1 1 1 rg 0 0 " + format_real(W) + " " + format_real(H) + " re f Q\n";
  // A stroke is centred on its path, so a 0.6 wide line inset by 0.3 keeps the whole border inside
  // the box.
  content += "q 0.2 0.35 0.6 RG 0.6 w 0.3 0.3 " + format_real(W - 0.6) + " " + format_real(H - 0.6) + " re S Q\n";
  content += "BT 0.1 0.15 0.3 rg\n";
  double top = H - m;
  for (const Line& line : lines) {
    const double z = line.bold ? kBoldScale * s : s;
    // The baseline lies one font size below the line's top edge. With H = 50, m = 3 and s = 10.9,
    // the name starts at 47 and its baseline is near 32.2.
    const double y = top - z;
    content += std::string(line.bold ? "/F2 " : "/F1 ") + format_real(z) + " Tf 1 0 0 1 " + format_real(m) + " " +
               format_real(y) + " Tm (" + escaped(line.bytes) + ") Tj\n";
    top -= kLinePitch * z;
  }
  content += "ET\n";

  PdfDict fonts;
  // These keys must match the /F1 and /F2 written into the content above.
  fonts.set("F1", appearance_fonts("Helvetica"));
  fonts.set("F2", appearance_fonts("Helvetica-Bold"));
  PdfDict resources;
  resources.set("Font", std::move(fonts));

  PdfDict dict;
  dict.set("Type", PdfValue::name("XObject"));
  dict.set("Subtype", PdfValue::name("Form"));
  dict.set("BBox", PdfArray{PdfValue::integer(0), PdfValue::integer(0), PdfValue::real(W), PdfValue::real(H)});
  dict.set("Resources", std::move(resources));
  // Each turn would move the box off the origin, so the last two numbers shift it back. For 90,
  // (x, y) goes to (H - y, x), which fills 0 to H across and 0 to W up, the shape of the original
  // rectangle.
  switch (placement.rotation) {
    case 0:
      break;
    case 90:
      dict.set("Matrix", reals({0, 1, -1, 0, H, 0}));
      break;
    case 180:
      dict.set("Matrix", reals({-1, 0, 0, -1, W, H}));
      break;
    case 270:
      dict.set("Matrix", reals({0, -1, 1, 0, 0, W}));
      break;
    default:
      dict.set("Matrix", reals({1, 0, 0, 1, 0, 0}));
  }
  return pdf::make_stream(std::move(dict), pdf::Bytes(content.begin(), content.end()));
}

}  // namespace vl
