// PDF syntax of values, indirect object bodies, and the new-file writer.
#include <charconv>
#include <cmath>
#include <cstring>

#include "core/pdf/pdf.hpp"
#include "core/pdf/write_util.hpp"

namespace vl::pdf {

namespace {

// Both tables are indexed by a four-bit value. The hex case a caller asks for reaches only strings
// written in hex form; escapes in names use the upper-case table whatever was asked.
constexpr char hex_upper[] = "0123456789ABCDEF";
constexpr char hex_lower[] = "0123456789abcdef";

// Bytes outside this set get escaped in names. That covers blanks, delimiters such as '/' and '(',
// bytes above 127, and '#' itself, which would otherwise read back as the start of an escape.
bool name_char_plain(std::uint8_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '*' || c == '+';
}

// Takes the name's raw bytes without the leading slash. "A B" comes out as /A#20B, since the blank
// is 0x20: c >> 4 gives 2 and c & 15 gives 0.
void write_name(std::string_view name, Bytes& out) {
  out.push_back('/');
  for (unsigned char c : name) {
    if (name_char_plain(c)) {
      out.push_back(c);
    } else {
      out.push_back('#');
      out.push_back(static_cast<std::uint8_t>(hex_upper[c >> 4]));
      out.push_back(static_cast<std::uint8_t>(hex_upper[c & 15]));
    }
  }
}

// A string in the literal form it was read in (or made in): every byte as
// it is but for the three that delimit or escape, and the ends of lines,
// which a reader would otherwise take as one LF. Writing every string as hex
// doubled a file's text: an 816 KB file's one-page extract came to 101.7 MB
// with its object streams left uncompressed.
void write_literal(std::string_view s, Bytes& out) {
  out.push_back('(');
  for (unsigned char c : s) {
    switch (c) {
      case '(':
      case ')':
      case '\\':
        // Parentheses are escaped even when they balance, so no nesting count is needed to know
        // where the string ends.
        out.push_back('\\');
        out.push_back(c);
        break;
      case '\r': append(out, "\\r"); break;
      case '\n': append(out, "\\n"); break;
      default: out.push_back(c);
    }
  }
  out.push_back(')');
}

// Declared ahead because dictionaries and values write each other recursively.
void write_value(const PdfValue& value, Bytes& out, const char* hex);

void write_dict(const PdfDict& dict, Bytes& out, const char* hex) {
  append(out, "<<");
  for (const auto& [key, value] : dict) {
    write_name(key, out);
    out.push_back(' ');
    write_value(value, out, hex);
    out.push_back(' ');
  }
  append(out, ">>");
}

void write_value(const PdfValue& value, Bytes& out, const char* hex) {
  switch (value.kind()) {
    case PdfKind::null: append(out, "null"); break;
    case PdfKind::boolean: append(out, *value.as_bool() ? "true" : "false"); break;
    case PdfKind::integer: append_int(out, *value.as_int()); break;
    case PdfKind::real:
      // A parsed number goes back as the file wrote it.
      if (auto t = value.real_text()) append(out, *t);
      else append(out, format_real(*value.as_real()));
      break;
    case PdfKind::name: write_name(value.as_name()->bytes, out); break;
    case PdfKind::string: {
      const std::string& s = value.as_string()->bytes;
      if (!value.as_string()->hex) {
        write_literal(s, out);
        break;
      }
      // Grows the buffer once and fills it through a pointer: two digits a byte plus the angle
      // brackets, so 3 bytes take 8. The pointer must be taken after the resize, which may move
      // the buffer.
      std::size_t at = out.size();
      out.resize(at + 2 * s.size() + 2);
      std::uint8_t* p = out.data() + at;
      *p++ = '<';
      for (unsigned char c : s) {
        *p++ = static_cast<std::uint8_t>(hex[c >> 4]);
        *p++ = static_cast<std::uint8_t>(hex[c & 15]);
      }
      *p = '>';
      break;
    }
    case PdfKind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : *value.as_array()) {
        // The separator keeps neighbours apart: without it the integers 1 and 2 would read back as
        // 12.
        if (!first) out.push_back(' ');
        first = false;
        write_value(e, out, hex);
      }
      out.push_back(']');
      break;
    }
    case PdfKind::dictionary: write_dict(*value.as_dict(), out, hex); break;
    // A stream is only valid as an indirect object's body.
    case PdfKind::stream: append(out, "null"); break;
    // A reference is written as its two numbers and never followed, so objects that refer to each
    // other in a circle cannot make this recursion endless.
    case PdfKind::reference: {
      const ObjectRef& r = *value.as_ref();
      append_int(out, r.num);
      out.push_back(' ');
      append_int(out, r.gen);
      append(out, " R");
      break;
    }
  }
}

const char* digits(HexCase hex) { return hex == HexCase::lower ? hex_lower : hex_upper; }

}  // namespace

void write_object(const PdfValue& value, Bytes& out, HexCase hex) { write_value(value, out, digits(hex)); }

// Rounds to four decimals and drops what trails: 1.5 goes through "1.5000" to "1.5", and 2 through
// "2.0000" to "2". Infinities and NaN, which PDF cannot express, become 0.
std::string format_real(double value) {
  if (!std::isfinite(value)) return "0";
  char buffer[400];
  // Fixed notation is required because PDF numbers have no exponent form. The largest double has
  // 309 digits before the point, so sign, point and decimals still fit the buffer.
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 4);
  if (result.ec != std::errc()) return "0";
  std::string text(buffer, result.ptr);
  if (text.find('.') != std::string::npos) {
    while (!text.empty() && text.back() == '0') text.pop_back();
    while (!text.empty() && text.back() == '.') text.pop_back();
  }
  // A tiny negative such as -0.00001 rounds to "-0.0000" and is stripped to "-0", which is written
  // as plain 0.
  if (text == "-0" || text.empty()) return "0";
  return text;
}

void write_stream_head(const PdfStream& stream, Bytes& out, HexCase hex) {
  write_stream_head(stream, stream.data_size(), out, hex);
}

void write_stream_head(const PdfStream& stream, std::uint64_t data_length, Bytes& out, HexCase hex) {
  // The dictionary as it stands with the true Length in its place (last
  // when it has none), written without copying the dictionary.
  const PdfValue length = PdfValue::integer(static_cast<std::int64_t>(data_length));
  append(out, "<<");
  bool length_written = false;
  for (const auto& [key, value] : stream.dict) {
    const bool is_length = key == "Length";
    // The first Length entry takes the true value in its place, even if it was a reference;
    // repeats are dropped so that the dictionary ends up with exactly one.
    if (is_length && length_written) continue;
    write_name(key, out);
    out.push_back(' ');
    write_value(is_length ? length : value, out, digits(hex));
    out.push_back(' ');
    length_written = length_written || is_length;
  }
  if (!length_written) {
    write_name("Length", out);
    out.push_back(' ');
    write_value(length, out, digits(hex));
    out.push_back(' ');
  }
  append(out, ">>");
  append(out, "\nstream\n");
}

// Gives the body alone, without the "obj" and "endobj" lines around it. Throws StreamDataNotHeld
// when a stream's data cannot be had, in which case the partly filled local buffer is discarded.
Bytes write_indirect_object(const PdfValue& value, HexCase hex) {
  Bytes out;
  if (auto s = value.as_stream()) {
    write_stream_head(*s, out, hex);
    if (s->held()) {
      out.insert(out.end(), s->bytes().begin(), s->bytes().end());
    } else {
      // Data left in the file, read now; a file that no longer reads is the
      // caller's fault to see, never bytes written short. Data still to be
      // encrypted is written by the document writer only.
      if (s->encrypt_on_write) throw StreamDataNotHeld();
      auto data = s->read_data();
      if (!data) throw StreamDataNotHeld();
      out.insert(out.end(), data->begin(), data->end());
    }
    // The line break before the keyword is not part of the data and is not counted in Length.
    append(out, "\nendstream");
  } else {
    write_value(value, out, digits(hex));
  }
  return out;
}

std::optional<std::size_t> find_bytes(ByteView haystack, ByteView pattern) {
  // An empty pattern matches at 0 even in an empty haystack; returning here also keeps pattern[0]
  // below valid.
  if (pattern.empty()) return 0;
  if (haystack.size() < pattern.size()) return std::nullopt;
  // One past the last start at which the pattern still fits: with 10 bytes and a pattern of 3,
  // starts 0 to 7 are tried and no comparison runs over the end.
  const std::uint8_t* end = haystack.data() + haystack.size() - pattern.size() + 1;
  for (const std::uint8_t* p = haystack.data(); p < end; ++p) {
    // Jumps straight to the next byte equal to the pattern's first; only there is the whole
    // pattern compared.
    p = static_cast<const std::uint8_t*>(std::memchr(p, pattern[0], static_cast<std::size_t>(end - p)));
    if (!p) return std::nullopt;
    if (std::memcmp(p, pattern.data(), pattern.size()) == 0)
      return static_cast<std::size_t>(p - haystack.data());
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- new file

Result<void> new_pdf_write_bytes(NewPdfWriter& writer, ByteView bytes) {
  VL_TRY(writer.sink->write(bytes));
  // Object offsets are taken from this count, so all output must pass through here. It moves on
  // only after the sink has accepted the bytes.
  writer.position += bytes.size();
  return {};
}

Result<NewPdfWriter> new_pdf_start(ByteSink& sink) {
  NewPdfWriter writer;
  // Only the address is kept, so the sink must outlive the writer.
  writer.sink = &sink;
  static constexpr std::uint8_t header[] = {'%', 'P', 'D', 'F', '-', '1', '.', '7', '\n',
                                            '%', 0xE2, 0xE3, 0xCF, 0xD3, '\n'};
  // The header's second line is a comment with four bytes above 127, the customary sign that the
  // file is binary. The two lines advance the position by 15.
  VL_TRY(new_pdf_write_bytes(writer, header));
  return writer;
}

// Numbers start at 1, one above the slot's index. The slot stays empty until the object is
// written, so objects can refer to a number before its body exists.
std::uint32_t new_pdf_reserve(NewPdfWriter& writer) {
  writer.offsets.emplace_back();
  return static_cast<std::uint32_t>(writer.offsets.size());
}

Result<void> write_new_object(NewPdfWriter& writer, std::uint32_t num, const PdfValue& value) {
  if (num == 0 || num > writer.offsets.size())
    return fail(ErrorCode::internal, "object number never reserved");
  // Taken before any byte of the object goes out, because the cross-reference entry must point at
  // the object's number.
  writer.offsets[num - 1] = writer.position;
  Bytes head;
  append_int(head, num);
  append(head, " 0 obj\n");
  if (auto s = value.as_stream()) {
    write_stream_head(*s, head);
    // The head goes out on its own so that held stream data can pass to the sink without being
    // copied behind it. An error after this point leaves the object partly written.
    VL_TRY(new_pdf_write_bytes(writer, head));
    if (s->held()) {
      VL_TRY(new_pdf_write_bytes(writer, s->bytes()));
    } else {
      if (s->encrypt_on_write) return fail(ErrorCode::internal, "stream data to encrypt");
      VL_TRY(new_pdf_write_bytes(writer, VL_TRY(s->read_data())));
    }
    return new_pdf_write_bytes(writer, as_bytes("\nendstream\nendobj\n"));
  }
  write_object(value, head);
  append(head, "\nendobj\n");
  return new_pdf_write_bytes(writer, head);
}

Result<ObjectRef> new_pdf_add_object(NewPdfWriter& writer, const PdfValue& value) {
  std::uint32_t num = new_pdf_reserve(writer);
  VL_TRY(write_new_object(writer, num, value));
  return ObjectRef{num, 0};
}

Result<void> write_xref_and_trailer(NewPdfWriter& writer, std::uint32_t root, std::uint32_t info) {
  // Checked before any output, since each reserved number needs an offset in the table.
  for (const auto& offset : writer.offsets)
    if (!offset) return fail(ErrorCode::internal, "object never written");
  // Captured before the table is written: startxref must give the position of the word "xref".
  const std::uint64_t start = writer.position;
  const std::size_t n = writer.offsets.size();
  Bytes out;
  out.reserve(64 + 20 * (n + 1) + 96);
  append(out, "xref\n0 ");
  // Object 0 counts too: three objects give "0 4" here and a Size of 4 below.
  append_int(out, n + 1);
  append(out, "\n0000000000 65535 f \n");
  for (const auto& offset : writer.offsets) {
    // Ten digits and the ten characters after them make the fixed 20-byte entry that lets readers
    // seek by object number. Offset 15 becomes "0000000015 00000 n ", and the blank before the
    // line feed is part of that length.
    append_padded(out, *offset, 10);
    append(out, " 00000 n \n");
  }
  append(out, "trailer\n<< /Size ");
  append_int(out, n + 1);
  append(out, " /Root ");
  // The root and info numbers are written as given, so they must belong to objects already written
  // with this writer.
  append_int(out, root);
  append(out, " 0 R /Info ");
  append_int(out, info);
  append(out, " 0 R >>\nstartxref\n");
  append_int(out, start);
  append(out, "\n%%EOF\n");
  return new_pdf_write_bytes(writer, out);
}

}  // namespace vl::pdf
