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

PdfResult<ContentRead> read_content_ops(ByteView content, const ContentReadOptions& options,
                                        const ContentVisitor& visit) {
  const bool more = options.more_follows;
  // What more content could still change: a failure or an operation that
  // reaches the end of what is here (a token cut short lexes as another).
  // A failure this close to the end is taken as one.
  constexpr std::size_t mendable = 1024;
  ContentOp op;
  std::size_t count = 0;
  std::size_t op_start = 0;
  Lexer lexer(content);
  auto wait_or_fail = [&](std::size_t at, std::string text) -> PdfResult<ContentRead> {
    if (more && at + mendable >= content.size()) return ContentRead{op_start, false};
    return pdf_fail(std::move(text));
  };
  auto hand_over = [&]() -> std::optional<ContentRead> {
    const bool go_on = visit(op, count);
    op = ContentOp{};
    count = 0;
    op_start = lexer.pos();
    if (!go_on) return ContentRead{op_start, true};
    return std::nullopt;
  };
  for (;;) {
    Token t = lexer.next();
    switch (t.kind) {
      case Tok::eof:
        if (more) return ContentRead{op_start, false};
        if (count > 0) return pdf_fail("operands without an operator at the end");
        return ContentRead{content.size(), false};
      case Tok::error: return wait_or_fail(lexer.pos(), t.text);
      case Tok::array_close:
      case Tok::dict_close: return wait_or_fail(lexer.pos(), "unbalanced ']' or '>>'");
      case Tok::keyword:
        if (t.text == "true" || t.text == "false" || t.text == "null") break;
        if (more && lexer.pos() >= content.size()) return ContentRead{op_start, false};
        if (t.text == "BI") {
          op.op = "BI";
          for (;;) {
            Token k = lexer.next();
            if (k.kind == Tok::keyword && k.text == "ID") break;
            if (k.kind != Tok::name) return wait_or_fail(lexer.pos(), "bad inline image dictionary");
            auto value = lexer.read_value(32);
            if (!value) return wait_or_fail(lexer.pos(), value.error().detail);
            op.image_dict.set(std::move(k.text), std::move(*value));
          }
          std::size_t start = lexer.pos();
          if (start < content.size() && detail::is_space(content[start])) ++start;
          std::optional<std::size_t> end;
          const auto size = inline_image_size(op.image_dict);
          // The data and what follows it must be here before the size can be
          // trusted or refused, as it would be with the whole content.
          if (more && size && *size + 3 > content.size() - std::min(start, content.size()))
            return ContentRead{op_start, false};
          if (size && *size <= content.size() - start) {
            std::size_t p = start + *size;
            while (p < content.size() && detail::is_space(content[p])) ++p;
            if (more && p + 3 > content.size()) return ContentRead{op_start, false};
            if (ends_inline_image(content, p)) {
              end = start + *size;
              lexer.seek(p + 2);
            }
          }
          if (!end) {
            for (std::size_t p = start; p + 2 <= content.size(); ++p) {
              if ((p == start || detail::is_space(content[p - 1])) && ends_inline_image(content, p)) {
                if (more && p + 3 > content.size()) return ContentRead{op_start, false};
                std::size_t e = p;
                if (e > start && detail::is_space(content[e - 1])) --e;
                end = e;
                lexer.seek(p + 2);
                break;
              }
            }
          }
          if (!end) {
            if (more) return ContentRead{op_start, false};
            return pdf_fail("inline image without EI");
          }
          if (options.keep_inline_data)
            op.image_data.assign(content.begin() + static_cast<std::ptrdiff_t>(start),
                                 content.begin() + static_cast<std::ptrdiff_t>(*end));
          if (auto stop = hand_over()) return *stop;
          continue;
        }
        op.op = std::move(t.text);
        if (auto stop = hand_over()) return *stop;
        continue;
      default: break;
    }
    if (count < options.kept_operands) {
      auto value = lexer.read_value_from(std::move(t), 64);
      if (!value) return wait_or_fail(lexer.pos(), value.error().detail);
      op.operands.push_back(std::move(*value));
    } else if (auto skipped = lexer.skip_value_from(std::move(t), 64); !skipped) {
      return wait_or_fail(lexer.pos(), skipped.error().detail);
    }
    ++count;
  }
}

PdfResult<std::vector<ContentOp>> parse_content(ByteView content) {
  std::vector<ContentOp> ops;
  VL_TRY(read_content_ops(content, {}, [&](ContentOp& op, std::size_t) {
    ops.push_back(std::move(op));
    return true;
  }));
  return ops;
}

}  // namespace vl::pdf
