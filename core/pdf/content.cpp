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

// Content is read one operation at a time, and no operation is built past a
// sane size: one `TJ` array of 200 MB in a 306 KB page (it inflates) was
// built whole, 4.9 GB and rising, and a 210 MB inline image was held
// whole. An operation longer than this (its operands, or an inline image
// with its data) declines the content; so does an array or dictionary
// operand longer than `max_built_operand_bytes` that would be built (a
// value takes some 50 bytes: 1 MiB of "0 " is 25 MB of values).
constexpr std::size_t max_operation_bytes = std::size_t{16} << 20;
constexpr std::size_t max_built_operand_bytes = std::size_t{1} << 20;

std::string too_long(std::size_t at, const char* what) {
  return std::string(what) + " at byte " + std::to_string(at) + " is too long to read";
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
  // The lexer sees one byte more than the longest operation from where the
  // operation starts: nothing it builds can be larger, and reaching the
  // end of what it sees while more content follows means the operation
  // is too long.
  auto view_from = [&](std::size_t start) {
    return content.first(std::min(content.size(), start + max_operation_bytes + 1));
  };
  ByteView view = view_from(0);
  Lexer lexer(view);
  const auto cut = [&] { return view.size() < content.size(); };
  auto wait_or_fail = [&](std::size_t at, std::string text) -> PdfResult<ContentRead> {
    if (cut() && at + mendable >= view.size()) return pdf_fail(too_long(op_start, "an operation"));
    if (more && at + mendable >= content.size()) return ContentRead{op_start, false};
    return pdf_fail(std::move(text));
  };
  auto hand_over = [&]() -> std::optional<ContentRead> {
    const bool go_on = visit(op, count);
    op = ContentOp{};
    count = 0;
    op_start = lexer.pos();
    view = view_from(op_start);
    lexer = Lexer(view, op_start);
    if (!go_on) return ContentRead{op_start, true};
    return std::nullopt;
  };
  for (;;) {
    Token t = lexer.next();
    switch (t.kind) {
      case Tok::eof:
        if (cut()) return pdf_fail(too_long(op_start, "an operation"));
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
          auto dict = lexer.read_inline_image_dict(32);
          if (!dict) return wait_or_fail(lexer.pos(), dict.error().detail);
          op.image_dict = std::move(*dict);
          // The image's data lies within the operation's bytes too.
          std::size_t start = lexer.pos();
          if (start < view.size() && detail::is_space(view[start])) ++start;
          std::optional<std::size_t> end;
          const auto size = inline_image_size(op.image_dict);
          if (size && *size + 3 > view.size() - std::min(start, view.size())) {
            if (cut()) return pdf_fail(too_long(op_start, "an inline image"));
            // The data and what follows it must be here before the size can
            // be trusted or refused, as it would be with the whole content.
            if (more) return ContentRead{op_start, false};
          }
          if (size && *size <= view.size() - start) {
            std::size_t p = start + *size;
            while (p < view.size() && detail::is_space(view[p])) ++p;
            if (more && p + 3 > content.size()) return ContentRead{op_start, false};
            if (ends_inline_image(view, p)) {
              end = start + *size;
              lexer.seek(p + 2);
            }
          }
          if (!end) {
            for (std::size_t p = start; p + 2 <= view.size(); ++p) {
              if ((p == start || detail::is_space(view[p - 1])) && ends_inline_image(view, p)) {
                if (more && p + 3 > content.size()) return ContentRead{op_start, false};
                std::size_t e = p;
                if (e > start && detail::is_space(view[e - 1])) --e;
                end = e;
                lexer.seek(p + 2);
                break;
              }
            }
          }
          if (!end) {
            if (cut()) return pdf_fail(too_long(op_start, "an inline image"));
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
      if (t.kind == Tok::array_open || t.kind == Tok::dict_open) {
        // Built from a lexer that sees no further than the largest operand
        // built; the one that sees the operation goes on after it.
        const std::size_t at = t.start;
        const ByteView bounded = view.first(std::min(view.size(), at + max_built_operand_bytes + 1));
        Lexer part(bounded, at);
        auto value = part.read_value(64);
        if (!value) {
          if (bounded.size() < view.size() && part.pos() + mendable >= bounded.size())
            return pdf_fail(too_long(at, "an operand"));
          return wait_or_fail(part.pos(), value.error().detail);
        }
        if (part.pos() >= bounded.size() && bounded.size() < view.size())
          return pdf_fail(too_long(at, "an operand"));
        lexer.seek(part.pos());
        op.operands.push_back(std::move(*value));
      } else {
        auto value = lexer.read_value_from(std::move(t), 64);
        if (!value) return wait_or_fail(lexer.pos(), value.error().detail);
        op.operands.push_back(std::move(*value));
      }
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
