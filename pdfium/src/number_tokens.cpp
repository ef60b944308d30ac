// Numbers MuPDF's parser does not read as written. Its lexer keeps an
// integer in 32 bits and a real in a float, and cuts a token at 65,535
// bytes into two: a save then wrote 3000000000 as -1294967296, 2147483648 as
// 2147483647, a 500-digit real as -954437200, and a 70,000-digit /Pi as two
// wrong numbers, without any error. The save finds the objects whose source
// text holds such a number and routes them around the library, as it does
// for objects it cannot read.
#include "pdfium/src/internal.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

using namespace vlpdf;

namespace {

bool is_white(unsigned char b) { return b == 0 || b == '\t' || b == '\n' || b == '\f' || b == '\r' || b == ' '; }

bool is_delim(unsigned char b) {
  return b == '(' || b == ')' || b == '<' || b == '>' || b == '[' || b == ']' || b == '{' || b == '}' ||
         b == '/' || b == '%';
}

// Reads object syntax a piece at a time: skips strings, names and comments,
// and looks at each run of regular characters as a whole, however long.
class NumberScan {
 public:
  // False once the object's syntax ends: the words "stream" or "endobj", or
  // the next object's "obj" where a damaged file left endobj out (else each
  // such object read on to the end of the file).
  bool feed(const unsigned char* p, size_t n) {
    for (size_t i = 0; i < n && !ended_; ++i) step(p[i]);
    return !ended_;
  }
  void finish() { end_run(); }
  bool found() const { return found_; }

 private:
  enum class State { normal, comment, string, hex, after_lt };

  void step(unsigned char b) {
    switch (state_) {
      case State::comment:
        if (b == '\n' || b == '\r') state_ = State::normal;
        return;
      case State::string:
        if (escaped_) {
          escaped_ = false;
        } else if (b == '\\') {
          escaped_ = true;
        } else if (b == '(') {
          ++depth_;
        } else if (b == ')' && --depth_ == 0) {
          state_ = State::normal;
        }
        return;
      case State::hex:
        if (b == '>') state_ = State::normal;
        return;
      case State::after_lt:
        state_ = b == '<' ? State::normal : State::hex;
        if (b == '>') state_ = State::normal;
        return;
      case State::normal: break;
    }
    if (is_white(b) || is_delim(b)) {
      end_run();
      if (b == '/') {
        in_run_ = true;
        name_ = true;
      } else if (b == '%') {
        state_ = State::comment;
      } else if (b == '(') {
        state_ = State::string;
        depth_ = 1;
      } else if (b == '<') {
        state_ = State::after_lt;
      }
      return;
    }
    if (!in_run_) {
      in_run_ = true;
      name_ = false;
      length_ = 0;
      digits_ = 0;
      dot_ = false;
      number_ = true;
      negative_ = false;
      whole_ = 0;
      too_large_ = false;
    }
    if (name_) return;
    if (length_ < sizeof(word_)) word_[length_] = static_cast<char>(b);
    ++length_;
    if (b >= '0' && b <= '9') {
      ++digits_;
      if (!dot_ && !too_large_) {
        whole_ = whole_ * 10 + (b - '0');
        if (whole_ > uint64_t{INT_MAX} + 1) too_large_ = true;
      }
    } else if (b == '.' && !dot_) {
      dot_ = true;
    } else if ((b == '+' || b == '-') && length_ == 1) {
      negative_ = b == '-';
    } else {
      number_ = false;
    }
  }

  void end_run() {
    if (!in_run_) return;
    in_run_ = false;
    if (name_) return;
    if (number_ && digits_ > 0) {
      const uint64_t limit = negative_ ? uint64_t{INT_MAX} + 1 : uint64_t{INT_MAX};
      // Past 32 characters a real holds digits a float cannot; past the
      // 32-bit range neither kind is kept.
      if (too_large_ || whole_ > limit || (dot_ && length_ > 32)) found_ = true;
      return;
    }
    const auto is = [&](const char* w) {
      return length_ == std::strlen(w) && std::memcmp(word_, w, length_) == 0;
    };
    if (is("stream") || is("endobj") || (is("obj") && ++headers_ == 2)) ended_ = true;
  }

  State state_ = State::normal;
  bool escaped_ = false;
  int depth_ = 0;
  bool in_run_ = false;
  bool name_ = false;
  size_t length_ = 0;
  size_t digits_ = 0;
  bool dot_ = false;
  bool number_ = false;
  bool negative_ = false;
  uint64_t whole_ = 0;
  bool too_large_ = false;
  char word_[8] = {};
  int headers_ = 0;  // "obj" words met
  bool found_ = false;
  bool ended_ = false;
};

// The object written at `ofs` in the file, up to its stream data or endobj.
bool scan_file_object(fz_context* c, pdf_document* doc, int64_t ofs) {
  NumberScan scan;
  // Most objects end within a few hundred bytes; larger reads follow.
  unsigned char chunk[4096];
  size_t want = 512;
  fz_seek(c, doc->file, ofs, SEEK_SET);
  for (;;) {
    const size_t n = fz_read(c, doc->file, chunk, want);
    if (n == 0 || !scan.feed(chunk, n)) break;
    want = sizeof chunk;
  }
  scan.finish();
  return scan.found();
}

// Every member of an object stream whose text holds such a number.
void scan_object_stream(fz_context* c, pdf_document* doc, int stm, std::vector<int>& out) {
  fz_buffer* buf = nullptr;
  int count = 0;
  int64_t first = -1;
  fz_var(buf);
  fz_var(count);
  fz_var(first);
  fz_try(c) {
    pdf_obj* dict = pdf_load_object(c, doc, stm);
    count = pdf_dict_get_int(c, dict, PDF_NAME(N));
    first = pdf_to_int64(c, pdf_dict_get(c, dict, PDF_NAME(First)));
    pdf_drop_obj(c, dict);
    buf = pdf_load_stream_number(c, doc, stm);
  }
  fz_catch(c) {
    fz_drop_buffer(c, buf);
    return;
  }
  unsigned char* data = nullptr;
  const size_t len = fz_buffer_storage(c, buf, &data);
  if (count > 0 && first >= 0 && static_cast<uint64_t>(first) <= len) {
    const size_t header = static_cast<size_t>(first);
    // The header: pairs of object number and offset after /First.
    std::vector<std::pair<size_t, int>> members;  // offset, number
    size_t pos = 0;
    bool ok = true;
    for (int k = 0; ok && k < count; ++k) {
      uint64_t pair[2] = {0, 0};
      for (uint64_t& v : pair) {
        while (pos < header && is_white(data[pos])) ++pos;
        if (pos >= header || data[pos] < '0' || data[pos] > '9') {
          ok = false;
          break;
        }
        while (pos < header && data[pos] >= '0' && data[pos] <= '9') {
          if (v <= INT_MAX) v = v * 10 + (data[pos] - '0');
          ++pos;
        }
      }
      if (ok && pair[0] <= INT_MAX && pair[1] < len - header) members.emplace_back(header + pair[1], static_cast<int>(pair[0]));
    }
    std::sort(members.begin(), members.end());
    for (size_t k = 0; k < members.size(); ++k) {
      const size_t from = members[k].first;
      const size_t to = k + 1 < members.size() ? members[k + 1].first : len;
      NumberScan scan;
      scan.feed(data + from, to - from);
      scan.finish();
      if (scan.found()) out.push_back(members[k].second);
    }
  }
  fz_drop_buffer(c, buf);
}

}  // namespace

// Objects as the file holds them (not changed since the open) whose text
// holds a number the parser reads differently from what it says.
std::vector<int> vlpdf::objects_with_numbers_not_kept(fz_context* c, pdf_document* doc) {
  std::vector<int> out;
  const int len = pdf_xref_len(c, doc);
  // What was changed in memory is the caller's to write; only objects as
  // read from the file are compared with their text.
  const bool has_changes = doc->num_incremental_sections > 0;
  const auto as_read = [&](int num, char* type, int64_t* ofs) {
    *type = 0;
    fz_try(c) {
      if (!(has_changes && pdf_xref_is_incremental(c, doc, num))) {
        pdf_xref_entry* entry = pdf_get_xref_entry_no_null(c, doc, num);
        if (entry->ofs > 0 && !entry->stm_buf) {
          *type = entry->type;
          *ofs = entry->ofs;
        }
      }
    }
    fz_catch(c) { *type = 0; }
  };
  std::vector<int> streams;
  for (int num = 1; num < len; ++num) {
    char type = 0;
    int64_t ofs = 0;
    as_read(num, &type, &ofs);
    if (type == 'n') {
      bool found = false;
      fz_var(found);
      fz_try(c) { found = scan_file_object(c, doc, ofs); }
      fz_catch(c) { found = false; }
      if (found) out.push_back(num);
    } else if (type == 'o' && ofs < len) {
      streams.push_back(static_cast<int>(ofs));
    }
  }
  std::sort(streams.begin(), streams.end());
  streams.erase(std::unique(streams.begin(), streams.end()), streams.end());
  std::vector<int> members;
  for (int stm : streams) scan_object_stream(c, doc, stm, members);
  // A member counts where the cross-reference still takes it from a stream.
  for (int num : members) {
    if (num <= 0 || num >= len) continue;
    char type = 0;
    int64_t ofs = 0;
    as_read(num, &type, &ofs);
    if (type == 'o') out.push_back(num);
  }
  return out;
}
