// Content-stream parsing into operations, with inline images.
#include <cstring>

#include "core/pdf/lexer.hpp"
#include "core/pdf/pdf.hpp"

namespace vl::pdf {

using detail::Lexer;
using detail::Tok;
using detail::Token;

namespace {

const PdfValue* inline_entry(const PdfDict& d, std::string_view abbreviated, std::string_view full) {
  auto v = d.get(abbreviated);
  return v ? v : d.get(full);
}

// The data size of an unfiltered inline image, when the dictionary says it.
std::optional<std::size_t> inline_image_size(const PdfDict& d) {
  if (inline_entry(d, "F", "Filter")) return std::nullopt;
  auto w = inline_entry(d, "W", "Width");
  auto h = inline_entry(d, "H", "Height");
  if (!w || !h || !w->as_int() || !h->as_int()) return std::nullopt;
  std::int64_t width = *w->as_int(), height = *h->as_int();
  std::int64_t bpc = 8, colors = 1;
  auto mask = inline_entry(d, "IM", "ImageMask");
  if (mask && mask->as_bool() && *mask->as_bool()) {
    bpc = 1;
  } else {
    auto b = inline_entry(d, "BPC", "BitsPerComponent");
    if (!b || !b->as_int()) return std::nullopt;
    bpc = *b->as_int();
    auto cs = inline_entry(d, "CS", "ColorSpace");
    if (!cs) return std::nullopt;
    if (auto n = cs->as_name()) {
      if (n->bytes == "G" || n->bytes == "DeviceGray") colors = 1;
      else if (n->bytes == "RGB" || n->bytes == "DeviceRGB") colors = 3;
      else if (n->bytes == "CMYK" || n->bytes == "DeviceCMYK") colors = 4;
      else return std::nullopt;
    } else if (auto a = cs->as_array(); a && !a->empty() && ((*a)[0].is_name("I") || (*a)[0].is_name("Indexed"))) {
      colors = 1;
    } else {
      return std::nullopt;
    }
  }
  if (width <= 0 || height <= 0 || bpc <= 0 || bpc > 16 || width > (1 << 24) || height > (1 << 24))
    return std::nullopt;
  std::uint64_t row = (static_cast<std::uint64_t>(width) * colors * bpc + 7) / 8;
  return static_cast<std::size_t>(row * static_cast<std::uint64_t>(height));
}

bool ends_inline_image(ByteView d, std::size_t p) {
  // "EI" followed by white space, a delimiter or the end.
  if (p + 2 > d.size() || d[p] != 'E' || d[p + 1] != 'I') return false;
  return p + 2 == d.size() || !detail::is_regular(d[p + 2]);
}

}  // namespace

PdfResult<std::vector<ContentOp>> parse_content(ByteView content) {
  std::vector<ContentOp> ops;
  std::vector<PdfValue> operands;
  Lexer lexer(content);
  for (;;) {
    Token t = lexer.next();
    switch (t.kind) {
      case Tok::eof:
        if (!operands.empty()) return pdf_fail("operands without an operator at the end");
        return ops;
      case Tok::error: return pdf_fail(t.text);
      case Tok::array_close:
      case Tok::dict_close: return pdf_fail("unbalanced ']' or '>>'");
      case Tok::keyword:
        if (t.text == "true" || t.text == "false" || t.text == "null") break;
        if (t.text == "BI") {
          ContentOp op;
          op.op = "BI";
          op.operands = std::move(operands);
          operands.clear();
          for (;;) {
            Token k = lexer.next();
            if (k.kind == Tok::keyword && k.text == "ID") break;
            if (k.kind != Tok::name) return pdf_fail("bad inline image dictionary");
            op.image_dict.set(std::move(k.text), VL_TRY(lexer.read_value(32)));
          }
          std::size_t start = lexer.pos();
          if (start < content.size() && detail::is_space(content[start])) ++start;
          std::optional<std::size_t> end;
          if (auto size = inline_image_size(op.image_dict); size && *size <= content.size() - start) {
            std::size_t p = start + *size;
            while (p < content.size() && detail::is_space(content[p])) ++p;
            if (ends_inline_image(content, p)) {
              end = start + *size;
              lexer.seek(p + 2);
            }
          }
          if (!end) {
            for (std::size_t p = start; p + 2 <= content.size(); ++p) {
              if ((p == start || detail::is_space(content[p - 1])) && ends_inline_image(content, p)) {
                std::size_t e = p;
                if (e > start && detail::is_space(content[e - 1])) --e;
                end = e;
                lexer.seek(p + 2);
                break;
              }
            }
          }
          if (!end) return pdf_fail("inline image without EI");
          op.image_data.assign(content.begin() + static_cast<std::ptrdiff_t>(start),
                               content.begin() + static_cast<std::ptrdiff_t>(*end));
          ops.push_back(std::move(op));
          continue;
        }
        ops.push_back({std::move(t.text), std::move(operands), {}, {}});
        operands.clear();
        continue;
      default: break;
    }
    operands.push_back(VL_TRY(lexer.read_value_from(std::move(t), 64)));
  }
}

}  // namespace vl::pdf
