#include "core/pdf/lexer.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <iterator>
#include <limits>
#include <optional>
#include <vector>

namespace vl::pdf::detail {

namespace {

int hex_value(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Token error_token(std::size_t start, const char* text) {
  Token t;
  t.kind = Tok::error;
  t.start = start;
  t.text = text;
  return t;
}

// Classifies a run of regular characters as an integer, a real or neither.
bool classify_number(const char* p, std::size_t n, Token& t) {
  std::size_t i = 0;
  bool negative = false;
  if (i < n && (p[i] == '+' || p[i] == '-')) {
    negative = p[i] == '-';
    ++i;
  }
  std::size_t digits_before = 0, digits_after = 0, dots = 0;
  for (std::size_t j = i; j < n; ++j) {
    if (p[j] == '.') {
      if (++dots > 1) return false;
    } else if (p[j] >= '0' && p[j] <= '9') {
      (dots ? digits_after : digits_before)++;
    } else {
      return false;
    }
  }
  if (digits_before + digits_after == 0) return false;
  if (dots == 0) {
    std::uint64_t value = 0;
    bool overflow = false;
    // Eighteen digits cannot overflow, and the check divides at every digit
    // (read_number took 3.4-4.7 % of opening a 20,000-page file and drawing
    // its first page, 2.8-3.0 % without it).
    if (digits_before <= 18) {
      for (std::size_t j = i; j < n; ++j) value = value * 10 + static_cast<unsigned>(p[j] - '0');
    } else {
      for (std::size_t j = i; j < n; ++j) {
        unsigned d = static_cast<unsigned>(p[j] - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
          overflow = true;
          break;
        }
        value = value * 10 + d;
      }
    }
    constexpr std::uint64_t max_pos = std::numeric_limits<std::int64_t>::max();
    if (!overflow && (value <= max_pos || (negative && value == max_pos + 1))) {
      t.kind = Tok::integer;
      t.integer = negative ? static_cast<std::int64_t>(0 - value) : static_cast<std::int64_t>(value);
      return true;
    }
  }
  // A real, or an integer too large for 64 bits, which is kept as a real.
  double d = 0;
  const char* first = p + i;
  std::string buffer;
  if (digits_before == 0) {  // from_chars does not take ".5"
    buffer = "0";
    buffer.append(first, p + n);
    first = buffer.data();
  } else if (digits_after == 0 && dots) {  // nor "5."
    buffer.assign(first, p + n - 1);
    first = buffer.data();
  }
  const char* last = buffer.empty() ? p + n : buffer.data() + buffer.size();
  auto result = std::from_chars(first, last, d);
  if (result.ec == std::errc::result_out_of_range) d = std::numeric_limits<double>::infinity();
  else if (result.ec != std::errc()) d = 0;
  t.kind = Tok::real;
  t.real = negative ? -d : d;
  t.text.assign(p, n);
  return true;
}

constexpr std::size_t kNowhere = static_cast<std::size_t>(-1);

}  // namespace

std::size_t LeftOutRuns::after(std::size_t p) const {
  return static_cast<std::size_t>(
      std::upper_bound(runs.begin(), runs.end(), p, [](std::size_t at, const auto& r) { return at < r.second; }) -
      runs.begin());
}

void Lexer::cut_at(std::size_t at) const {
  cut_short_ = true;
  at = std::max(at, pos_);
  if (at < data_.size()) data_ = data_.subspan(0, at);
}

bool Lexer::runs_on_into_run(std::size_t end) const {
  if (!runs_) return false;
  const std::size_t k = runs_->after(end);
  if (k == runs_->runs.size() || runs_->runs[k].first != end || end >= data_.size()) return false;
  const RunReading* r = runs_->reading(k);
  return !r || r->first_regular;
}

bool Lexer::word_across(Token& t) {
  // A word beginning with no digit, sign or point is a word however it
  // goes on (a number glued to a word begins with one), and one longer
  // than a few bytes is no word a reader looks for: junk, whose bytes
  // are never looked at. 12 MiB of binary bytes in an array were held
  // whole to read past them.
  if (t.kind != Tok::keyword || t.text.empty() || is_digit(static_cast<std::uint8_t>(t.text[0])) ||
      t.text[0] == '+' || t.text[0] == '-' || t.text[0] == '.')
    return false;
  const auto& runs = runs_->runs;
  std::size_t p = pos_, k = runs_->after(p);
  while (k < runs.size() && p == runs[k].first) {
    const RunReading* r = runs_->reading(k);
    if (!r || !r->all_regular) return false;
    p = runs[k].second;
    ++k;
    const std::size_t stop = k < runs.size() ? std::min(data_.size(), runs[k].first) : data_.size();
    while (p < stop && is_regular(data_[p])) ++p;
  }
  if (t.text.size() > 32) t.text.resize(32);
  pos_ = p;
  return true;
}

bool Lexer::meets_run(std::size_t from, std::size_t to) const {
  if (!runs_ || from >= to) return false;
  const std::size_t k = runs_->after(from);
  return k < runs_->runs.size() && runs_->runs[k].first < to;
}

std::size_t Lexer::space_end_across(std::size_t p) const {
  const std::uint8_t* const d = data_.data();
  const std::size_t n = data_.size();
  const auto& runs = runs_->runs;
  std::size_t k = runs_->after(p);
  bool comment = false;
  while (p < n) {
    if (k < runs.size() && p >= runs[k].first) {
      const RunReading* r = p == runs[k].first ? runs_->reading(k) : nullptr;
      if (!r || (!comment && !r->space_or_comment)) {
        cut_at(p);
        return std::min(p, data_.size());
      }
      comment = comment ? r->ends_in_comment_from_in : r->ends_in_comment_from_out;
      p = runs[k].second;
      ++k;
      continue;
    }
    const std::uint8_t c = d[p];
    if (comment) {
      if (c != '\n' && c != '\r') {
        ++p;
        continue;
      }
      comment = false;
    }
    if (is_space(c)) ++p;
    else if (c == '%') comment = true, ++p;
    else break;
  }
  return p;
}

std::size_t Lexer::string_close_across(std::size_t p) const {
  const std::size_t n = data_.size();
  const auto& runs = runs_->runs;
  std::size_t k = runs_->after(p);
  std::int64_t depth = 1;
  while (p < n) {
    if (k < runs.size() && p >= runs[k].first) {
      const RunReading* r = p == runs[k].first ? runs_->reading(k) : nullptr;
      // A string closing in the run is a value of the run's bytes: read in.
      if (!r || depth + r->lowest <= 0 || r->open_escape) {
        cut_at(p);
        return kNowhere;
      }
      depth += r->balance;
      p = runs[k].second;
      ++k;
      continue;
    }
    const std::uint8_t c = data_[p++];
    if (c == '\\') {
      if (k < runs.size() && p == runs[k].first) {
        cut_at(p);
        return kNowhere;
      }
      ++p;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')' && --depth == 0) {
      return p;
    }
  }
  return kNowhere;
}

Token Lexer::next() {
  skip_space();
  if (have_ahead_ && ahead_.start == pos_) {
    have_ahead_ = false;
    pos_ = ahead_end_;
    return std::move(ahead_);
  }
  Token t;
  t.start = pos_;
  if (pos_ >= data_.size()) return t;
  std::uint8_t c = data_[pos_];
  switch (c) {
    case '[': ++pos_; t.kind = Tok::array_open; return t;
    case ']': ++pos_; t.kind = Tok::array_close; return t;
    case '{':
    case '}':
      ++pos_;
      t.kind = Tok::keyword;
      t.text.assign(1, static_cast<char>(c));
      return t;
    case '/':
      t = read_name();
      if (runs_ && runs_on_into_run(pos_)) {
        cut_at(pos_);
        t = Token{};
        t.start = pos_ = data_.size();
      }
      return t;
    case '(': return read_literal_string();
    case '<':
      if (runs_ && meets_run(pos_ + 1, pos_ + 2)) break;
      if (pos_ + 1 < data_.size() && data_[pos_ + 1] == '<') {
        pos_ += 2;
        t.kind = Tok::dict_open;
        return t;
      }
      return read_hex_string();
    case '>':
      if (runs_ && meets_run(pos_ + 1, pos_ + 2)) break;
      if (pos_ + 1 < data_.size() && data_[pos_ + 1] == '>') {
        pos_ += 2;
        t.kind = Tok::dict_close;
        return t;
      }
      ++pos_;
      return error_token(t.start, "unexpected '>'");
    case ')': ++pos_; return error_token(t.start, "unexpected ')'");
    default: break;
  }
  if (runs_ && (c == '<' || c == '>')) {
    // One of "<<" or ">>" cut by a run.
    cut_at(pos_);
    t.start = pos_ = data_.size();
    return t;
  }
  t = read_number();
  if (runs_ && runs_on_into_run(pos_) && !word_across(t)) {
    // A number running on into a run's bytes.
    cut_at(pos_);
    t = Token{};
    t.start = pos_ = data_.size();
  }
  return t;
}

Token Lexer::read_number() {
  Token t;
  t.start = pos_;
  std::size_t end = pos_;
  while (end < data_.size() && is_regular(data_[end])) ++end;
  const char* p = reinterpret_cast<const char*>(data_.data()) + pos_;
  std::size_t n = end - pos_;
  pos_ = end;
  if (classify_number(p, n, t)) return t;
  // A number glued to a word ("74191endobj": an indirect /Length whose
  // writer left out the blank) is that number and then the word, as MuPDF
  // reads it.
  std::size_t k = n > 0 && (p[0] == '+' || p[0] == '-') ? 1 : 0;
  const std::size_t sign = k;
  while (k < n && is_digit(static_cast<std::uint8_t>(p[k]))) ++k;
  const bool digits = k > sign;
  if (k < n && p[k] == '.') ++k;
  while (k < n && is_digit(static_cast<std::uint8_t>(p[k]))) ++k;
  if (k < n && (digits || k > sign + 1) && classify_number(p, k, t)) {
    pos_ = t.start + k;
    return t;
  }
  t.kind = Tok::keyword;
  t.text.assign(p, n);
  return t;
}

Token Lexer::read_name() {
  Token t;
  t.start = pos_;
  t.kind = Tok::name;
  ++pos_;  // '/'
  const std::size_t n = data_.size();
  std::size_t end = pos_;
  bool escaped = false;
  while (end < n && is_regular(data_[end])) {
    if (data_[end] == '#') escaped = true;
    ++end;
  }
  if (!escaped) {
    t.text.assign(reinterpret_cast<const char*>(data_.data()) + pos_, end - pos_);
  } else {
    t.text.reserve(end - pos_);
    for (std::size_t i = pos_; i < end; ++i) {
      if (data_[i] == '#' && i + 2 < end) {
        int hi = hex_value(data_[i + 1]);
        int lo = hex_value(data_[i + 2]);
        if (hi >= 0 && lo >= 0) {
          t.text.push_back(static_cast<char>(hi * 16 + lo));
          i += 2;
          continue;
        }
      }
      t.text.push_back(static_cast<char>(data_[i]));
    }
  }
  pos_ = end;
  return t;
}

Token Lexer::read_literal_string() {
  const std::size_t start = pos_;
  bool closed = false;
  Token t;
  const auto cut = [&] {
    pos_ = data_.size();
    return error_token(start, "unterminated string");
  };
  if (runs_) {
    // Where it closes, found without reading a run's bytes into a value.
    const std::size_t close = string_close_across(start + 1);
    if (cut_short_) return cut();
    if (close != kNowhere) {
      if (meets_run(start, close)) {
        cut_at(start);
        return cut();
      }
      return read_literal_string_to(close, closed);
    }
    pos_ = data_.size();
  } else {
    t = read_literal_string_to(data_.size(), closed);
    if (closed) return t;
  }
  if (!data_ends_object || !stray_tokens) return error_token(start, "unterminated string");
  // A string never closed ends where its object ends, as a container that
  // cannot close does: before the first structure word in it, else at the
  // end of the object's data. Read to the end, the font or annotation
  // holding it failed whole, and every save keeping its page was refused
  // while the window drew the page.
  const std::size_t end = structure_word_from(start + 1);
  if (cut_short_) return cut();
  // Its first bytes are its value; read in where a run holds some of them.
  const std::size_t kept = std::min(end, start + 1 + kKeptOfStringNeverClosed);
  if (meets_run(start, kept)) {
    runs_->wanted = std::make_pair(runs_->runs[runs_->after(start)].first, kept);
    cut_at(start);
    return cut();
  }
  pos_ = start;
  t = read_literal_string_to(kept, closed);
  pos_ = end;
  note_stray(start);
  return t;
}

std::size_t Lexer::structure_word_from(std::size_t p) const {
  const std::size_t n = data_.size();
  const std::size_t count = runs_ ? runs_->runs.size() : 0;
  std::size_t k = runs_ ? runs_->after(p) : 0;
  while (p < n) {
    if (k < count && p >= runs_->runs[k].first) {
      const RunReading* r = p == runs_->runs[k].first ? runs_->reading(k) : nullptr;
      if (!r || r->structure_word) {
        cut_at(p);
        return data_.size();
      }
      p = runs_->runs[k].second;
      ++k;
      continue;
    }
    if (!is_regular(data_[p])) {
      ++p;
      continue;
    }
    const std::size_t from = p;
    const std::size_t stop = k < count ? std::min(n, runs_->runs[k].first) : n;
    while (p < stop && is_regular(data_[p])) ++p;
    // A word a run cuts goes on in the file's bytes there, and the run's
    // reading says whether it structures the file.
    if (k < count && p == runs_->runs[k].first) {
      const RunReading* r = runs_->reading(k);
      if (!r) {
        cut_at(p);
        return data_.size();
      }
      if (r->first_regular) continue;
    }
    if (k > 0 && runs_ && from == runs_->runs[k - 1].second && runs_->reading(k - 1)->last_regular) continue;
    const std::string_view w(reinterpret_cast<const char*>(data_.data()) + from, p - from);
    if (w == "obj") {
      if (const std::size_t header = header_before(from); header != kNowhere) return header;
      return from;
    }
    if (w == "endobj" || w == "stream" || w == "endstream" || w == "xref" || w == "trailer" || w == "startxref")
      return from;
  }
  return n;
}

Token Lexer::read_literal_string_to(std::size_t n, bool& closed) {
  closed = false;
  Token t;
  t.start = pos_;
  t.kind = Tok::string;
  ++pos_;  // '('
  int depth = 1;
  while (pos_ < n) {
    // The bytes that stand for themselves, appended a run at a time: a
    // byte at a time, strings were a third of the CPU of reading 32,000
    // members of 1,000 bytes.
    std::size_t run = pos_;
    while (run < n && data_[run] != '(' && data_[run] != ')' && data_[run] != '\\' && data_[run] != '\r') ++run;
    t.text.append(reinterpret_cast<const char*>(data_.data()) + pos_, run - pos_);
    pos_ = run;
    if (pos_ >= n) break;
    std::uint8_t c = data_[pos_++];
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (--depth == 0) {
        closed = true;
        return t;
      }
    } else if (c == '\\') {
      if (pos_ >= n) break;
      std::uint8_t e = data_[pos_++];
      switch (e) {
        case 'n': t.text.push_back('\n'); break;
        case 'r': t.text.push_back('\r'); break;
        case 't': t.text.push_back('\t'); break;
        case 'b': t.text.push_back('\b'); break;
        case 'f': t.text.push_back('\f'); break;
        case '\r':  // line continuation
          if (pos_ < n && data_[pos_] == '\n') ++pos_;
          break;
        case '\n': break;
        default:
          if (e >= '0' && e <= '7') {
            int value = e - '0';
            for (int k = 0; k < 2 && pos_ < n && data_[pos_] >= '0' && data_[pos_] <= '7'; ++k)
              value = value * 8 + (data_[pos_++] - '0');
            t.text.push_back(static_cast<char>(value & 0xFF));
          } else {
            t.text.push_back(static_cast<char>(e));
          }
      }
      continue;
    } else if (c == '\r') {
      // An end of line inside a string reads as a single line feed.
      if (pos_ < n && data_[pos_] == '\n') ++pos_;
      t.text.push_back('\n');
      continue;
    }
    t.text.push_back(static_cast<char>(c));
  }
  return t;
}

Token Lexer::read_hex_string() {
  Token t;
  t.start = pos_;
  t.kind = Tok::string;
  t.hex = true;
  ++pos_;  // '<'
  const std::size_t n = data_.size();
  const std::size_t count = runs_ ? runs_->runs.size() : 0;
  std::size_t k = runs_ ? runs_->after(pos_) : 0;
  int high = -1;
  while (pos_ < n) {
    if (k < count && pos_ >= runs_->runs[k].first) {
      // White space alone is read across.
      const RunReading* r = pos_ == runs_->runs[k].first ? runs_->reading(k) : nullptr;
      if (!r || !r->space_only) {
        cut_at(pos_);
        pos_ = data_.size();
        return error_token(t.start, "unterminated hexadecimal string");
      }
      pos_ = runs_->runs[k].second;
      ++k;
      continue;
    }
    std::uint8_t c = data_[pos_++];
    if (c == '>') {
      if (high >= 0) t.text.push_back(static_cast<char>(high << 4));
      return t;
    }
    if (is_space(c)) continue;
    int v = hex_value(c);
    // A byte no digit is skipped ("<1x2>") where the string closes before
    // any other delimiter; otherwise the string ends with it, as qpdf
    // reads it: skipped, "/Outlines < 3 0 R /Pages 4 0 R" read on to the
    // next ">" and lost the pages, "/Widths [<T 667 ... ]" its widths.
    if (v < 0 && bad_hex_digits && is_regular(c) && closes_before_delimiter()) {
      bad_hex_digits->push_back(pos_ - 1);
      continue;
    }
    if (v < 0) return error_token(t.start, "bad hexadecimal string");
    if (high < 0) {
      high = v;
    } else {
      t.text.push_back(static_cast<char>(high * 16 + v));
      high = -1;
    }
  }
  return error_token(t.start, "unterminated hexadecimal string");
}

bool Lexer::closes_before_delimiter() const {
  std::size_t p = pos_;
  while (p < data_.size() && !is_delim(data_[p])) ++p;
  if (meets_run(pos_, p + 2)) {
    cut_at(pos_);
    return false;
  }
  // A ">>" closes the dictionary around the string, not the string: taken
  // as the string's close, "/ImS < 8 0 R >> >>" ended the /XObject one
  // dictionary late and put a page's /Contents and /Annots into its
  // /Resources, where qpdf ends the string at the "R" and keeps the page.
  return p < data_.size() && data_[p] == '>' && (p + 1 == data_.size() || data_[p + 1] != '>');
}

std::size_t Lexer::count_values_ahead() const {
  if (runs_) return 0;
  // A scan of the bytes, not of tokens: numbers, names, words, strings and
  // nested arrays and dictionaries count one each, "R" makes one value of
  // the two numbers before it. Only a hint for the room to reserve.
  const std::size_t n = data_.size();
  std::size_t count = 0, refs = 0;
  int depth = 0;
  std::size_t p = pos_;
  while (p < n) {
    const std::uint8_t c = data_[p];
    if (is_space(c) || c == '%') {
      p = space_end(p);
    } else if (c == '(') {
      int nest = 1;
      for (++p; p < n && nest > 0; ++p) {
        if (data_[p] == '\\') ++p;
        else if (data_[p] == '(') ++nest;
        else if (data_[p] == ')') --nest;
      }
      if (depth == 0) ++count;
    } else if (c == '[' || (c == '<' && p + 1 < n && data_[p + 1] == '<')) {
      if (depth++ == 0) ++count;
      p += c == '[' ? 1 : 2;
    } else if (c == ']' || (c == '>' && p + 1 < n && data_[p + 1] == '>')) {
      if (depth-- == 0) break;
      p += c == ']' ? 1 : 2;
    } else if (c == '<') {
      while (p < n && data_[p] != '>') ++p;
      ++p;
      if (depth == 0) ++count;
    } else {
      const std::size_t start = p;
      ++p;
      while (p < n && is_regular(data_[p])) ++p;
      if (depth == 0) {
        if (p - start == 1 && c == 'R') ++refs;
        else ++count;
      }
    }
  }
  if (p >= n) return 0;  // no end in sight: grow as usual
  return std::min(count - std::min(count, refs), kMaxReservedValues);
}

PdfResult<PdfValue> Lexer::read_value(unsigned depth_limit) {
  return read_value_from(next(), depth_limit);
}

namespace {

// Values of the arrays and dictionaries being read, innermost last: each
// takes its items off when it ends (or fails).
struct Scratch {
  std::vector<PdfValue> values;
  std::vector<PdfDict::Entry> entries;
};
thread_local Scratch scratch;

// What a stack keeps once empty again: room a hostile file made is given
// back.
constexpr std::size_t kScratchKept = 4096;

template <typename T>
struct Unwind {
  std::vector<T>& stack;
  std::size_t base;
  ~Unwind() {
    stack.erase(stack.begin() + static_cast<std::ptrdiff_t>(base), stack.end());
    if (base == 0 && stack.capacity() > kScratchKept) std::vector<T>().swap(stack);
  }
};

}  // namespace

void Lexer::note_stray(std::size_t at) {
  // An array ended at "endobj" and the dictionary holding it that skips the
  // same word note it once.
  if (stray_tokens && (stray_tokens->empty() || stray_tokens->back() != at)) stray_tokens->push_back(at);
}

Lexer::Stand Lexer::stand(const Token& t, Tok close) {
  switch (t.kind) {
    case Tok::eof: return data_ends_object ? Stand::end : Stand::failure;
    case Tok::array_close:
    case Tok::dict_close: return t.kind == close ? Stand::close : Stand::junk;
    case Tok::error:
      // A ")" or a lone ">"; a hexadecimal string up to a byte that is no
      // digit, white space or other byte skipped in it ("< /Resources",
      // read past to the "/" as qpdf reads it: failing, it lost the whole
      // object); a string never closed ran on to the end.
      if (t.start < data_.size() && (data_[t.start] == ')' || data_[t.start] == '>')) return Stand::junk;
      return t.start < data_.size() && data_[t.start] == '<' && t.text == "bad hexadecimal string" ? Stand::junk
                                                                                                   : Stand::failure;
    case Tok::keyword: {
      const std::string_view w = t.text;
      if (w == "null" || w == "true" || w == "false") return Stand::value;
      if (inline_image_) return w == "ID" ? (close == Tok::keyword ? Stand::close : Stand::end) : Stand::junk;
      // The words that structure the file are read past like any other
      // word ("/MediaBox [0 0 xref 612 792]" keeps its box and the rest of
      // the page, as qpdf, poppler and MuPDF read it); they only say where
      // the object ends when a container cannot close before them.
      if (w == "endobj" || w == "stream" || w == "obj" || w == "endstream" || w == "xref" || w == "trailer" ||
          w == "startxref")
        return Stand::structure;
      return Stand::junk;
    }
    default: return Stand::value;
  }
}

void Lexer::pass(const Token& t, Stand s) {
  if (s == Stand::end) {
    ended_ = true;
    if (t.kind == Tok::eof) {
      note_stray(t.start);
      return;
    }
    note_stray(t.start);
    seek(t.start);
    return;
  }
  if (s == Stand::structure) {
    // The next object's header: its numbers, read as values, are not this
    // object's.
    const std::size_t header = t.text == "obj" ? header_before(t.start) : kNowhere;
    first_structure_ = std::min(first_structure_, header == kNowhere ? t.start : header);
  }
  note_stray(t.start);
}

std::size_t Lexer::header_before(std::size_t at) const {
  std::size_t p = at;
  const auto back = [&](bool (*in)(std::uint8_t)) {
    const std::size_t from = p;
    while (p > 0 && in(data_[p - 1])) --p;
    return p < from;
  };
  back(is_space);
  const bool header = back(is_digit) && back(is_space) && back(is_digit) && !(p > 0 && is_regular(data_[p - 1]));
  // A header whose numbers a run would hold is read with the run read in.
  if (runs_ && meets_run(p > 0 ? p - 1 : 0, at)) cut_at(pos_);
  return header ? p : kNowhere;
}

bool Lexer::closes_stray(const Token& t, std::string* opened) {
  if (!read_through_ || !opened || opened->empty()) return false;
  if (t.kind != (opened->back() == '[' ? Tok::array_close : Tok::dict_close)) return false;
  opened->pop_back();
  note_stray(t.start);
  return true;
}

PdfResult<bool> Lexer::next_key(Token& key, unsigned depth_limit, Tok close, std::string* opened) {
  for (;;) {
    key = next();
    if (closes_stray(key, opened)) continue;
    const Stand s = stand(key, close);
    if (s == Stand::close) return false;
    if (s == Stand::failure) return pdf_fail(key.kind == Tok::eof ? "unterminated dictionary" : key.text);
    if (s == Stand::value && key.kind == Tok::name) return true;
    if (s == Stand::value) {
      // Any other value where a key belongs is read past whole.
      note_stray(key.start);
      if (key.kind != Tok::array_open && key.kind != Tok::dict_open) continue;
      if (opener_read_past_) continue;
      if (read_through_ && opened) {
        opened->push_back(key.kind == Tok::array_open ? '[' : '<');
        continue;
      }
      VL_TRY(skip_any(std::move(key), depth_limit - 1));
      continue;
    }
    pass(key, s);
    if (s == Stand::end) return false;
  }
}

PdfResult<Lexer::Stand> Lexer::next_value(Token& value, Tok close, std::string* opened) {
  value = next();
  if (closes_stray(value, opened)) return Stand::junk;
  const Stand s = stand(value, close);
  if (s == Stand::failure) return pdf_fail(value.kind == Tok::eof ? "unterminated dictionary" : value.text);
  if (s == Stand::value || s == Stand::close) return s;
  pass(value, s);
  return s == Stand::end ? Stand::close : Stand::junk;
}

PdfResult<bool> Lexer::next_item(Token& item) {
  for (;;) {
    item = next();
    const Stand s = stand(item, Tok::array_close);
    if (s == Stand::value) return true;
    if (s == Stand::close) return false;
    if (s == Stand::failure) return pdf_fail(item.kind == Tok::eof ? "unterminated array" : item.text);
    pass(item, s);
    if (s == Stand::end) return false;
  }
}

template <typename Read>
auto Lexer::whole(Token first, Read read) -> decltype(read(*this, Token{})) {
  if (in_container_ || (first.kind != Tok::array_open && first.kind != Tok::dict_open)) return read(*this, std::move(first));
  const std::size_t start = first.start;
  const std::size_t strays = stray_tokens ? stray_tokens->size() : 0;
  const std::size_t bad_hex = bad_hex_digits ? bad_hex_digits->size() : 0;
  // One reading of the container from its start, the notes of any before
  // it forgotten.
  const auto attempt = [&](bool through, std::optional<Token> token, bool opener_past = false) {
    if (stray_tokens) stray_tokens->resize(strays);
    if (bad_hex_digits) bad_hex_digits->resize(bad_hex);
    if (!token) {
      seek(start);
      have_ahead_ = false;
      token = next();
    }
    in_container_ = true;
    read_through_ = through;
    opener_read_past_ = opener_past;
    ended_ = false;
    first_structure_ = kNowhere;
    auto result = read(*this, std::move(*token));
    in_container_ = false;
    read_through_ = false;
    opener_read_past_ = false;
    return result;
  };
  auto result = attempt(false, std::move(first));
  if ((result && !ended_) || cut_short_) return result;
  // A container that cannot close is read again with every container
  // opened where a key belongs read through: the opener and its own close
  // are read past, and what stands between them is the dictionary's own.
  // "<< /Size 9 << /Encrypt 5 0 R /ID [...] >>" keeps its /Encrypt, and a
  // "[" before a page's /Resources keeps them and its /Contents.
  std::size_t structure = first_structure_;
  const bool plain_read = static_cast<bool>(result);
  result = attempt(true, std::nullopt);
  structure = std::min(structure, first_structure_);
  if ((result && !ended_) || cut_short_) return result;
  // Nor read through with its own close: the opener alone is read past,
  // and the closes that follow are the containers' around it, as poppler
  // reads it, where they close it within its object (before any structure
  // word: past one, a trailer's ">>" would close a font left open). A "<<"
  // before a page's /Font took the /Resources' close for its own and put
  // the page's /Contents and /Annots into its /Resources.
  {
    auto past = attempt(false, std::nullopt, true);
    if ((past && !ended_ && first_structure_ == kNowhere) || cut_short_) return past;
  }
  if (structure == kNowhere) return result || !plain_read ? result : attempt(false, std::nullopt);
  // Still unable to close, it ends where its object ends, at the first
  // structure word read past in it: read again up to there.
  if (stray_tokens) stray_tokens->resize(strays);
  if (bad_hex_digits) bad_hex_digits->resize(bad_hex);
  Lexer bounded(data_.subspan(0, structure), start);
  bounded.stray_tokens = stray_tokens;
  bounded.bad_hex_digits = bad_hex_digits;
  bounded.in_container_ = true;
  bounded.read_through_ = true;
  bounded.data_ends_object = true;
  bounded.runs_ = runs_;
  result = read(bounded, bounded.next());
  if (bounded.cut_short_) cut_at(pos_);
  note_stray(structure);
  seek(bounded.pos());
  have_ahead_ = false;
  return result;
}

bool Lexer::array_runs_on() const {
  // The common case, a key or the dictionary's end next, is told by a byte.
  const std::size_t at = space_end(pos_);
  if (at >= data_.size() || data_[at] == '/' || data_[at] == '>') return false;
  Lexer probe(data_, at);
  probe.data_ends_object = data_ends_object;
  probe.in_container_ = true;
  probe.runs_ = runs_;
  bool values = false;
  for (;;) {
    const Token t = probe.next();
    if (probe.cut_short_) {
      cut_at(pos_);
      return false;
    }
    if (t.kind == Tok::name || t.kind == Tok::dict_close || t.kind == Tok::array_open || t.kind == Tok::dict_open)
      return false;
    switch (probe.stand(t, Tok::array_close)) {
      case Stand::close: return values;
      case Stand::value: values = true; break;
      case Stand::junk: break;
      default: return false;
    }
  }
}

PdfResult<void> Lexer::run_on(PdfArray* out, std::size_t stray, unsigned depth_limit) {
  note_stray(stray);
  for (Token e; VL_TRY(next_item(e));) {
    if (!out) {
      VL_TRY(skip_any(std::move(e), depth_limit));
      continue;
    }
    out->push_back(VL_TRY(read_any(std::move(e), depth_limit)));
  }
  return {};
}

bool Lexer::read_numbers(std::vector<PdfValue>& out) {
  // Boxes, matrices and widths: an array of numbers alone, separated by
  // white space, read straight from its bytes onto `out`. Token by token,
  // each number looked past for a reference, each page's /MediaBox cost
  // 2.4 % of the first page of a 20,000-page file. Anything else (a
  // comment, a word, a delimiter, no end) leaves `out` and the place as
  // they were, for the reading token by token.
  if (runs_) return false;
  const std::uint8_t* const d = data_.data();
  const char* const bytes = reinterpret_cast<const char*>(d);
  const std::size_t n = data_.size(), base = out.size();
  std::size_t p = pos_;
  Token t;
  for (;;) {
    while (p < n && is_space(d[p])) ++p;
    if (p < n && d[p] == ']') break;
    const std::size_t from = p;
    while (p < n && is_regular(d[p])) ++p;
    if (p == from || !classify_number(bytes + from, p - from, t)) {
      out.erase(out.begin() + static_cast<std::ptrdiff_t>(base), out.end());
      return false;
    }
    out.push_back(t.kind == Tok::integer ? PdfValue::integer(t.integer) : PdfValue::real(t.real, std::move(t.text)));
  }
  pos_ = p + 1;
  return true;
}

PdfResult<PdfValue> Lexer::read_value_from(Token t, unsigned depth_limit) {
  return whole(std::move(t), [depth_limit](Lexer& l, Token first) { return l.read_any(std::move(first), depth_limit); });
}

PdfResult<PdfValue> Lexer::read_any(Token t, unsigned depth_limit) {
  switch (t.kind) {
    case Tok::integer: {
      // "N G R" is a reference; anything else leaves the integer alone.
      // The bytes after a number are peeked before a token is made, and a
      // number read ahead is kept for the next read: lexing both look-ahead
      // tokens and going back lexed every number of a widths array three
      // times (65,000 numbers in one font: 80 million instructions per parse,
      // 55 million now).
      // Any two integers before "R" make a reference, as qpdf reads them:
      // one no object can have (a negative number or generation, "6 -1 R")
      // is a reference to nothing, null. Read as two numbers with the "R"
      // read past, "[0 0 6 -1 R 612 792]" was saved as a 6 by -1 box.
      {
        const auto reference = [&](std::int64_t gen) {
          if (t.integer < 0 || t.integer > std::numeric_limits<std::uint32_t>::max() || gen < 0 ||
              gen > std::numeric_limits<std::uint32_t>::max())
            return PdfValue();
          return PdfValue(ObjectRef{static_cast<std::uint32_t>(t.integer), clamped_generation(gen)});
        };
        const auto r_here = [&] {
          return pos_ < data_.size() && data_[pos_] == 'R' &&
                 (pos_ + 1 == data_.size() || !is_regular(data_[pos_ + 1])) && !runs_on_into_run(pos_ + 1);
        };
        std::size_t save = pos_;
        skip_space();
        // A generation written as plain digits, the common case, is read
        // from the bytes; where no "R" follows, the number is left for the
        // next read. Making it a token and keeping that token for the next
        // read cost 1.6 % of the first page of a 20,000-page file (its kids,
        // each page's parent and boxes).
        const std::size_t from = pos_;
        std::size_t end = from;
        while (end < data_.size() && end - from <= 18 && is_digit(data_[end])) ++end;
        if (end > from && end - from <= 18 && (end == data_.size() || !is_regular(data_[end])) &&
            !runs_on_into_run(end)) {
          std::int64_t gen = 0;
          for (std::size_t i = from; i < end; ++i) gen = gen * 10 + (data_[i] - '0');
          pos_ = end;
          skip_space();
          if (r_here()) {
            ++pos_;
            return reference(gen);
          }
        } else if (pos_ < data_.size() && (is_digit(data_[pos_]) || data_[pos_] == '+' || data_[pos_] == '-')) {
          Token g = next();
          const std::size_t g_end = pos_;
          if (g.kind == Tok::integer) {
            skip_space();
            if (r_here()) {
              ++pos_;
              return reference(g.integer);
            }
          }
          ahead_ = std::move(g);
          ahead_end_ = g_end;
          have_ahead_ = true;
        }
        pos_ = save;
      }
      return PdfValue::integer(t.integer);
    }
    case Tok::real: return PdfValue::real(t.real, std::move(t.text));
    case Tok::name: return PdfValue(PdfName{std::move(t.text)});
    case Tok::string: return PdfValue(PdfString{std::move(t.text), t.hex});
    case Tok::array_open: {
      if (depth_limit == 0) return pdf_fail("nesting too deep");
      // Items wait on the thread's scratch stack, so that the array gets its
      // room once, at its size: grown step by step, small arrays and
      // dictionaries took three or four allocations each, and the
      // allocations and fresh pages were a third of reading a file.
      auto& stack = scratch.values;
      const Unwind<PdfValue> unwind{stack, stack.size()};
      if (read_numbers(stack))
        return PdfValue(PdfArray(std::make_move_iterator(stack.begin() + static_cast<std::ptrdiff_t>(unwind.base)),
                                 std::make_move_iterator(stack.end())));
      PdfArray array;
      for (Token e; VL_TRY(next_item(e));) {
        auto v = read_any(std::move(e), depth_limit - 1);
        if (!v) return v;
        if (!array.empty()) {
          array.push_back(std::move(*v));
          continue;
        }
        stack.push_back(std::move(*v));
        // A long array gets its room once, counted ahead: growing a
        // 65,000-number widths array step by step touched twice its 3 MB in
        // fresh pages, and page faults were a quarter of checking a signed
        // file.
        if (stack.size() - unwind.base == kCountArraysFrom) {
          array.reserve(kCountArraysFrom + count_values_ahead());
          array.insert(array.end(), std::make_move_iterator(stack.begin() + static_cast<std::ptrdiff_t>(unwind.base)),
                       std::make_move_iterator(stack.end()));
        }
      }
      if (array.empty())
        array.assign(std::make_move_iterator(stack.begin() + static_cast<std::ptrdiff_t>(unwind.base)),
                     std::make_move_iterator(stack.end()));
      return PdfValue(std::move(array));
    }
    case Tok::dict_open: {
      if (depth_limit == 0) return pdf_fail("nesting too deep");
      auto& stack = scratch.entries;
      const Unwind<PdfDict::Entry> unwind{stack, stack.size()};
      std::string opened;
      for (Token k, vt; VL_TRY(next_key(k, depth_limit, Tok::dict_close, &opened));) {
        const Stand s = VL_TRY(next_value(vt, Tok::dict_close, &opened));
        if (s == Stand::close) break;  // key without value
        if (s == Stand::junk) {
          stack.emplace_back(std::move(k.text), PdfValue());
          continue;
        }
        const bool array = vt.kind == Tok::array_open;
        auto v = read_any(std::move(vt), depth_limit - 1);
        if (!v) return v;
        if (array && array_runs_on()) VL_TRY(run_on(v->as_array(), pos_ - 1, depth_limit - 1));
        stack.emplace_back(std::move(k.text), std::move(*v));
      }
      PdfDict dict;
      dict.reserve(stack.size() - unwind.base);
      // A repeated key keeps its first place; the last value wins.
      for (auto it = stack.begin() + static_cast<std::ptrdiff_t>(unwind.base); it != stack.end(); ++it)
        dict.set(std::move(it->first), std::move(it->second));
      return PdfValue(std::move(dict));
    }
    case Tok::keyword:
      if (t.text == "null") return PdfValue();
      if (t.text == "true") return PdfValue::boolean(true);
      if (t.text == "false") return PdfValue::boolean(false);
      return pdf_fail("unexpected keyword '" + t.text.substr(0, 32) + "'");
    case Tok::eof: return pdf_fail("unexpected end of data");
    case Tok::error: return pdf_fail(t.text);
    default: return pdf_fail("unexpected token");
  }
}

PdfResult<void> Lexer::skip_value_from(Token t, unsigned depth_limit) {
  return whole(std::move(t), [depth_limit](Lexer& l, Token first) { return l.skip_any(std::move(first), depth_limit); });
}

PdfResult<void> Lexer::skip_any(Token t, unsigned depth_limit) {
  if (t.kind == Tok::array_open) {
    if (depth_limit == 0) return pdf_fail("nesting too deep");
    for (Token e; VL_TRY(next_item(e));) VL_TRY(skip_any(std::move(e), depth_limit - 1));
    return {};
  }
  if (t.kind == Tok::dict_open) {
    VL_TRY(read_dict_any(std::move(t), {}, depth_limit));
    return {};
  }
  // Read as a value but never built: names, strings and reals always read.
  if (t.kind == Tok::name || t.kind == Tok::string || t.kind == Tok::real) return {};
  VL_TRY(read_any(std::move(t), depth_limit));
  return {};
}

namespace {

// What a run of regular bytes reads as, as next() and read_value_from read
// it.
enum class Run : std::uint8_t {
  ref_number,  // an integer, of which a reference may be made (null where no object has it)
  number,      // a real
  ref_word,    // "R"
  plain_word,  // null, true, false
  other,       // a keyword no value is made of
};

Run run_kind(const char* p, std::size_t n) {
  std::size_t digits = 0;
  while (digits < n && p[digits] >= '0' && p[digits] <= '9') ++digits;
  if (digits == n && n <= 18) return Run::ref_number;
  const std::string_view word(p, n);
  if (word == "R") return Run::ref_word;
  if (word == "null" || word == "true" || word == "false") return Run::plain_word;
  Token t;
  if (!classify_number(p, n, t)) return Run::other;
  return t.kind == Tok::integer ? Run::ref_number : Run::number;
}

}  // namespace

bool Lexer::skip_plain_value(unsigned depth_limit) {
  // Token by token, the values of a page dictionary left unkept (resources,
  // annotations) were the most of glancing at 20,000 pages: each token made
  // and moved, each number classified twice.
  constexpr std::size_t kDepth = 32;
  if (depth_limit <= kDepth || runs_) return false;
  // Each open container, innermost last; the first is the dictionary whose
  // value this is. A dictionary's state: 0 a key is due, 1 a value, 2 a
  // key after a value that may begin a reference, 3 its second number
  // read (only "R" may follow). An array's: how many numbers that may
  // begin a reference end it (0 to 2).
  struct Frame {
    bool array;
    std::uint8_t state;
  };
  std::array<Frame, kDepth + 1> stack;
  std::size_t depth = 1;
  stack[0] = {false, 1};
  const std::size_t n = data_.size();
  const char* const bytes = reinterpret_cast<const char*>(data_.data());
  skip_space();
  for (;;) {
    skip_space();
    if (pos_ >= n) return false;
    Frame& top = stack[depth - 1];
    const std::uint8_t c = data_[pos_];
    // Where a key is due, only a name or the end of the dictionary is
    // plain; after a value that may begin a reference, its second number.
    if (!top.array && top.state != 1) {
      if (c == '>' && pos_ + 1 < n && data_[pos_ + 1] == '>' && top.state != 3) {
        if (depth == 1) return true;
        pos_ += 2;
        --depth;
      } else if (c == '/' && top.state != 3) {
        if (depth == 1) return true;
        ++pos_;
        while (pos_ < n && is_regular(data_[pos_])) ++pos_;
        top.state = 1;
        continue;
      } else if (is_regular(c) && top.state != 0) {
        const std::size_t from = pos_;
        while (pos_ < n && is_regular(data_[pos_])) ++pos_;
        const Run run = run_kind(bytes + from, pos_ - from);
        if (top.state == 2 && run == Run::ref_number) {
          top.state = 3;
          continue;
        }
        if (top.state != 3 || run != Run::ref_word) return false;
        if (depth == 1) return true;
        top.state = 0;
        continue;
      } else {
        return false;
      }
    } else if (c == ']') {
      if (!top.array) return false;
      ++pos_;
      --depth;
    } else if (c == '/') {
      ++pos_;
      while (pos_ < n && is_regular(data_[pos_])) ++pos_;
    } else if (c == '(') {
      int nest = 1;
      for (++pos_; nest > 0; ++pos_) {
        if (pos_ >= n) return false;
        if (data_[pos_] == '\\') {
          if (++pos_ >= n) return false;
        } else if (data_[pos_] == '(') {
          ++nest;
        } else if (data_[pos_] == ')') {
          --nest;
        }
      }
    } else if (c == '<' && pos_ + 1 < n && data_[pos_ + 1] == '<') {
      if (depth == stack.size()) return false;
      pos_ += 2;
      stack[depth++] = {false, 0};
      continue;
    } else if (c == '<') {
      for (++pos_;; ++pos_) {
        if (pos_ >= n) return false;
        const std::uint8_t h = data_[pos_];
        if (h == '>') break;
        if (!is_space(h) && hex_value(h) < 0) return false;
      }
      ++pos_;
    } else if (c == '[') {
      if (depth == stack.size()) return false;
      ++pos_;
      stack[depth++] = {true, 0};
      continue;
    } else if (is_regular(c)) {
      const std::size_t from = pos_;
      while (pos_ < n && is_regular(data_[pos_])) ++pos_;
      const Run run = run_kind(bytes + from, pos_ - from);
      if (run == Run::other) return false;
      if (run == Run::ref_word) {
        // Only the third of "N G R" in an array: a word elsewhere.
        if (!top.array || top.state != 2) return false;
        top.state = 0;
        continue;
      }
      if (run == Run::ref_number) {
        if (top.array) top.state = static_cast<std::uint8_t>(std::min(top.state + 1, 2));
        else top.state = 2;
        continue;
      }
    } else {
      return false;  // ')', '{', '}', a lone '>': not a value
    }
    // A value other than a number that may begin a reference ended.
    Frame& now = stack[depth - 1];
    if (now.array) {
      now.state = 0;
    } else {
      if (depth == 1) return true;
      now.state = 0;
    }
  }
}

PdfResult<PdfDict> Lexer::read_inline_image_dict(unsigned depth_limit) {
  if (depth_limit == 0) return pdf_fail("nesting too deep");
  struct Restore {
    bool& flag;
    ~Restore() { flag = false; }
  } restore{inline_image_};
  inline_image_ = true;
  PdfDict dict;
  for (Token k, vt; VL_TRY(next_key(k, depth_limit, Tok::keyword));) {
    const Stand s = VL_TRY(next_value(vt, Tok::keyword));
    if (s == Stand::close) break;  // key without value
    if (s == Stand::junk) {
      dict.set(std::move(k.text), PdfValue());
      continue;
    }
    // A repeated key keeps its first place; the last value wins.
    dict.set(std::move(k.text), VL_TRY(read_any(std::move(vt), depth_limit - 1)));
  }
  return dict;
}

PdfResult<PdfDict> Lexer::read_dict_keeping(Token t, std::span<const std::string_view> keep, unsigned depth_limit) {
  return whole(std::move(t), [keep, depth_limit](Lexer& l, Token first) {
    return l.read_dict_any(std::move(first), keep, depth_limit);
  });
}

PdfResult<PdfDict> Lexer::read_dict_any(Token t, std::span<const std::string_view> keep, unsigned depth_limit) {
  if (t.kind != Tok::dict_open) return pdf_fail("not a dictionary");
  if (depth_limit == 0) return pdf_fail("nesting too deep");
  PdfDict dict;
  // Grown entry by entry, the page tree's seven keys of 20,000 pages cost
  // 28 million instructions (callgrind) in moves.
  dict.reserve(keep.size());
  std::string opened;
  for (Token k, vt;;) {
    // A key written plainly (no "#" escape), the common case, is matched
    // where it stands in the bytes; a token is made for it only when kept
    // (a token a key cost 2.2 % of the first page of a 20,000-page file).
    std::string_view key;
    const std::size_t at = space_end(pos_);
    std::size_t end = at + 1;
    if (at < data_.size() && data_[at] == '/') {
      while (end < data_.size() && is_regular(data_[end]) && data_[end] != '#') ++end;
      if ((end == data_.size() || !is_regular(data_[end])) && !runs_on_into_run(end)) {
        key = std::string_view(reinterpret_cast<const char*>(data_.data()) + at + 1, end - at - 1);
        pos_ = end;
      }
    }
    if (key.data() == nullptr) {
      if (!VL_TRY(next_key(k, depth_limit, Tok::dict_close, &opened))) break;
      key = k.text;
    }
    const bool kept = index_of(keep, key) != keep.size();
    if (!kept) {
      const std::size_t after_key = pos_;
      if (skip_plain_value(depth_limit - 1)) {
        const std::size_t at = space_end(after_key);
        if (data_[at] == '[' && array_runs_on()) VL_TRY(run_on(nullptr, pos_ - 1, depth_limit - 1));
        continue;
      }
      pos_ = after_key;
    }
    const Stand s = VL_TRY(next_value(vt, Tok::dict_close, &opened));
    if (s == Stand::close) break;  // key without value
    if (s == Stand::junk) {
      if (kept) dict.set(std::string(key), PdfValue());
      continue;
    }
    const bool array = vt.kind == Tok::array_open;
    if (!kept) {
      VL_TRY(skip_any(std::move(vt), depth_limit - 1));
      if (array && array_runs_on()) VL_TRY(run_on(nullptr, pos_ - 1, depth_limit - 1));
      continue;
    }
    // As read_value_from: a repeated key keeps its first place, the last
    // value wins.
    PdfValue value = VL_TRY(read_any(std::move(vt), depth_limit - 1));
    if (array && array_runs_on()) VL_TRY(run_on(value.as_array(), pos_ - 1, depth_limit - 1));
    dict.set(std::string(key), std::move(value));
  }
  return dict;
}

bool read_object_header(Lexer& lexer, std::uint32_t& num, std::uint16_t& gen) {
  // The plain header, "N G obj" with white space between, read from the
  // bytes: a lazy open checks the header of every object the
  // cross-reference data lists, and two tokens an object were 4-5 % of
  // opening a 20,000-page file and drawing its first page. Anything else
  // (a comment, a sign, a tenth digit) is read token by token.
  {
    const ByteView d = lexer.data();
    std::size_t p = lexer.pos();
    const std::size_t end = d.size();
    auto spaces = [&] {
      const std::size_t from = p;
      while (p < end && is_space(d[p])) ++p;
      return p > from;
    };
    auto digits = [&](std::uint32_t& value) {
      const std::size_t from = p;
      value = 0;
      while (p < end && is_digit(d[p]) && p - from < 9) value = value * 10 + (d[p++] - '0');
      return p > from && p < end && is_space(d[p]);
    };
    std::uint32_t n = 0, g = 0;
    spaces();
    if (digits(n) && spaces() && digits(g) && spaces() && end - p >= 3 && std::memcmp(d.data() + p, "obj", 3) == 0) {
      lexer.seek(p + 3);
      num = n;
      gen = clamped_generation(g);
      return true;
    }
  }
  Token n = lexer.next();
  if (n.kind != Tok::integer || n.integer < 0 || n.integer > std::numeric_limits<std::uint32_t>::max())
    return false;
  Token g = lexer.next();
  if (g.kind != Tok::integer || g.integer < 0 || g.integer > std::numeric_limits<std::uint32_t>::max()) return false;
  // A generation glued to "obj" ("1 0obj") is no header, as the scan for
  // headers finds none there.
  if (lexer.pos() < lexer.data().size() && is_regular(lexer.data()[lexer.pos()])) return false;
  // "obj" may run into what follows ("1 0 obj<<" lexes fine; "1 0 objnull"
  // does not occur in practice).
  lexer.skip_space();
  ByteView d = lexer.data();
  std::size_t p = lexer.pos();
  if (p + 3 > d.size() || std::memcmp(d.data() + p, "obj", 3) != 0) return false;
  lexer.seek(p + 3);
  num = static_cast<std::uint32_t>(n.integer);
  gen = clamped_generation(g.integer);
  return true;
}

}  // namespace vl::pdf::detail
