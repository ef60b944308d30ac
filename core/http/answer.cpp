// Judging an HTTP/1.1 answer once the whole of it has been read: head and
// headers, chunked coding, Content-Length, redirects and status.
#include <algorithm>

#include "core/base/text.hpp"
#include "core/http/http.hpp"
#include "core/http/internal.hpp"

namespace vl {

namespace http_detail {

// The bound is tested before the multiplication, so value cannot wrap or pass max. With max 65535,
// "65535" reaches 6553 and then digit 5, where (65535 - 5) / 10 is 6553 and passes; "65536" fails
// because (65535 - 6) / 10 is 6552. max must be at least 9, or max - digit could wrap. An empty
// text or a lone "+" gives nothing.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::vector<std::string_view> split_unicode_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t pos = 0, start = 0;
  bool in_piece = false;
  while (pos < text.size()) {
    // The start of the code point is kept because next_code_point moves pos past it, and a piece
    // has to end before the white space. The pieces are views, so text must outlive them.
    const std::size_t at = pos;
    char32_t c;
    next_code_point(text, pos, c);
    if (is_unicode_space(c)) {
      if (in_piece) pieces.push_back(text.substr(start, at - start));
      in_piece = false;
    } else if (!in_piece) {
      in_piece = true;
      start = at;
    }
  }
  if (in_piece) pieces.push_back(text.substr(start));
  return pieces;
}

}  // namespace http_detail

namespace {

using http_detail::parse_unsigned;

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Lower-casing as far as it can matter for finding "chunked": ASCII letters,
// and the Kelvin sign, the one non-ASCII letter whose lower case is ASCII.
std::string lower_for_coding(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  char32_t c;
  while (next_code_point(text, pos, c)) {
    if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
    if (c == 0x212A) c = 'k';
    append_utf8(out, c);
  }
  return out;
}

HttpAnswer error(std::string text) {
  HttpAnswer answer;
  answer.kind = HttpAnswer::Kind::Error;
  answer.error = std::move(text);
  return answer;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> decode_chunked(std::span<const std::uint8_t> body) {
  std::vector<std::uint8_t> out;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t left = body.size() - pos;
    // Running out of bytes before a zero-size chunk counts as damage, not as an end. The
    // subtraction above cannot wrap, since the size check below leaves room for all that is
    // stepped over.
    if (left < 2) return std::nullopt;
    std::size_t eol = pos;
    while (eol + 1 < body.size() && !(body[eol] == '\r' && body[eol + 1] == '\n')) ++eol;
    if (eol + 1 >= body.size()) return std::nullopt;
    const std::string_view raw(reinterpret_cast<const char*>(body.data() + pos), eol - pos);
    if (valid_utf8(raw) != raw) return std::nullopt;
    // Anything after a ";" is a chunk extension and is dropped; without one, find gives npos and
    // the whole line stays.
    std::string_view line = raw.substr(0, raw.find(';'));
    line = trim_unicode_space(line);
    if (!line.empty() && line.front() == '+') line.remove_prefix(1);
    if (line.empty()) return std::nullopt;
    std::uint64_t size = 0;
    for (char c : line) {
      const int d = hex_digit(c);
      // Shifting a size above UINT64_MAX >> 4 would lose its top bits: sixteen "f" digits still
      // fit, a seventeenth is refused.
      if (d < 0 || size > (UINT64_MAX >> 4)) return std::nullopt;
      size = (size << 4) | static_cast<std::uint64_t>(d);
    }
    pos = eol + 2;
    if (size == 0) return out;
    const std::size_t rest = body.size() - pos;
    // rest < 2 is tested first so that rest - 2 cannot wrap; the 2 is the line end after the data.
    // For "5\r\nhello\r\n0\r\n\r\n", pos is 3 and rest 12, so size 5 fits within 10 and pos moves
    // on to 10, where the "0" line ends the loop. out never exceeds kHttpMaxBody, so the last
    // subtraction holds too.
    if (rest < 2 || size > rest - 2 || size > kHttpMaxBody - out.size()) return std::nullopt;
    out.insert(out.end(), body.begin() + static_cast<std::ptrdiff_t>(pos),
               body.begin() + static_cast<std::ptrdiff_t>(pos + size));
    pos += static_cast<std::size_t>(size) + 2;
  }
}

HttpAnswer parse_http_answer(std::span<const std::uint8_t> answer) {
  static constexpr std::uint8_t kEnd[] = {'\r', '\n', '\r', '\n'};
  const auto end = std::search(answer.begin(), answer.end(), std::begin(kEnd), std::end(kEnd));
  if (end == answer.end()) return error("not an HTTP answer");
  const std::size_t head_len = static_cast<std::size_t>(end - answer.begin());
  // Owns the text that lines, status_line and pieces point into, so it must stay alive and
  // unchanged while they are used.
  const std::string head =
      valid_utf8(std::string_view(reinterpret_cast<const char*>(answer.data()), head_len));
  const std::span<const std::uint8_t> body = answer.subspan(head_len + 4);

  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    const std::size_t stop = head.find("\r\n", start);
    if (stop == std::string::npos) {
      lines.push_back(std::string_view(head).substr(start));
      break;
    }
    lines.push_back(std::string_view(head).substr(start, stop - start));
    start = stop + 2;
  }

  const std::string_view status_line = lines[0];
  // Stays 0 when the status is missing or is no number up to 65535, which leads to the error for
  // anything but 200.
  std::uint16_t status = 0;
  const auto pieces = http_detail::split_unicode_space(status_line);
  if (pieces.size() >= 2) {
    if (auto v = parse_unsigned(pieces[1], 65535)) status = static_cast<std::uint16_t>(*v);
  }

  std::optional<std::uint64_t> length;
  bool chunked = false;
  std::optional<std::string> location;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name = ascii_lower(trim_unicode_space(line.substr(0, colon)));
    if (name.empty()) continue;
    const std::string_view value = trim_unicode_space(line.substr(colon + 1));
    if (name == "content-length") {
      // A later header of the same name replaces an earlier one, and a length that does not parse
      // counts as none given.
      length = parse_unsigned(value, UINT64_MAX);
    } else if (name == "transfer-encoding") {
      chunked = lower_for_coding(value).find("chunked") != std::string::npos;
    } else if (name == "location") {
      location = std::string(value);
    }
  }

  // Decided before the body is looked at, so a redirect with a damaged or short body is still
  // followed.
  if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
    if (!location) return error("redirect without an address");
    HttpAnswer redirect;
    redirect.kind = HttpAnswer::Kind::Redirect;
    redirect.status = status;
    redirect.location = std::move(*location);
    return redirect;
  }
  if (status != 200) {
    return error("the server answered " + std::string(trim_unicode_space(status_line)));
  }

  HttpAnswer result;
  result.kind = HttpAnswer::Kind::Body;
  // Chunked coding wins over Content-Length when both are present.
  if (chunked) {
    auto decoded = decode_chunked(body);
    if (!decoded) return error("damaged answer");
    result.body = std::move(*decoded);
  } else if (length) {
    // Bytes beyond the stated length are dropped. This check also keeps the iterator arithmetic
    // below inside body.
    if (body.size() < *length) return error("the answer was cut off");
    result.body.assign(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(*length));
  } else {
    result.body.assign(body.begin(), body.end());
  }
  // Matters for the two uncoded cases; decode_chunked keeps to the same limit while it decodes.
  if (result.body.size() > kHttpMaxBody) return error("the answer is too big");
  return result;
}

}  // namespace vl
