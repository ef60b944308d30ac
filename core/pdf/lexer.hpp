// Tokens and direct values of PDF syntax, shared by the file parser and the
// content-stream parser, and by the page library's quick read of page
// dictionaries (one tokenizer for every reader of the file's syntax). Not
// part of the module's public interface.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <optional>
#include <string_view>
#include <vector>

#include "core/pdf/pdf.hpp"

namespace vl::pdf::detail {

// Each byte's class, looked up once: compared byte by byte, the classes were
// a tenth of lexing the page dictionaries of a 20,000-page file.
inline constexpr std::uint8_t kSpaceByte = 1, kDelimByte = 2;
inline constexpr auto kByteClasses = [] {
  std::array<std::uint8_t, 256> t{};
  for (unsigned char c : {'\0', '\t', '\n', '\f', '\r', ' '}) t[c] = kSpaceByte;
  for (unsigned char c : {'(', ')', '<', '>', '[', ']', '{', '}', '/', '%'}) t[c] = kDelimByte;
  return t;
}();

inline bool is_space(std::uint8_t c) { return kByteClasses[c] == kSpaceByte; }

inline bool is_delim(std::uint8_t c) { return kByteClasses[c] == kDelimByte; }

inline bool is_regular(std::uint8_t c) { return kByteClasses[c] == 0; }

inline bool is_digit(std::uint8_t c) { return c >= '0' && c <= '9'; }

// Where `key` stands in `names`, or names.size(). The first bytes are
// compared before the rest: each key of 20,000 page dictionaries matched
// against ten names called memcmp for every name of its length, and
// comparing first bytes first took 0.5 % off the first page of that file.
inline std::size_t index_of(std::span<const std::string_view> names, std::string_view key) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i].size() == key.size() && (key.empty() || names[i][0] == key[0]) && names[i] == key) return i;
  return names.size();
}

// A generation beyond 65535, in an object's header and in the references to
// it alike, is read as 65535, so that the two still meet: MuPDF, qpdf and
// poppler take such an object, and the model lost it with every dictionary
// naming it (the viewer showed the file, every save refused it). A table row
// giving such a generation is a damaged row, so the file is noted as mended.
inline std::uint16_t clamped_generation(std::int64_t gen) {
  return static_cast<std::uint16_t>(gen > 65535 ? 65535 : gen);
}

enum class Tok : std::uint8_t {
  eof,
  integer,
  real,
  name,
  string,
  array_open,
  array_close,
  dict_open,
  dict_close,
  keyword,
  error,
};

// Runs of the data that a reader of a sparse image left out (zeros in the
// data, which become resident as they are read), with what the file's
// bytes there are, read from the file the first time the lexer reaches
// each run. A lexer given them reads across a run without looking at the
// data's zeros where the file's bytes there leave its reading as they
// would: white space and comments between tokens, white space inside a
// hexadecimal string, the middle of a string that never closes (ending
// nowhere in the run). Anywhere else it stops there (cut_short()), and the
// reader reads the run in.
struct RunReading {
  // Read from outside a comment: every byte white space or comment; and
  // whether the run ends inside a comment, from outside one and inside one.
  bool space_or_comment = false;
  bool ends_in_comment_from_out = false, ends_in_comment_from_in = false;
  bool space_only = false;
  bool first_regular = false, last_regular = false, all_regular = false;
  // A word that structures the file, whole, overlapping the run.
  bool structure_word = false;
  // Parentheses read as a string's bytes ("\(" escaped): the lowest
  // running count and the count at the end; whether the last byte is a
  // backslash or a CR, which the byte after the run would complete.
  std::int64_t lowest = 0, balance = 0;
  bool open_escape = false;
};

class LeftOutRuns {
 public:
  virtual ~LeftOutRuns() = default;
  // [from, to) in the lexer data's offsets, in order, apart.
  std::vector<std::pair<std::size_t, std::size_t>> runs;
  // What the file holds in run `k`; null where the file no longer reads.
  const RunReading* reading(std::size_t k) {
    if (readings_.size() != runs.size()) {
      readings_.assign(runs.size(), {});
      reading_.assign(runs.size(), {});
    }
    if (!readings_[k].first) {
      readings_[k].first = true;
      readings_[k].second = read_run(k, reading_[k]);
    }
    return readings_[k].second ? &reading_[k] : nullptr;
  }
  // The first run ending after `p`, or runs.size().
  std::size_t after(std::size_t p) const;
  // Bytes the lexer asks to have read in to go on (the part of a string
  // never closed that it keeps), in the data's offsets.
  std::optional<std::pair<std::size_t, std::size_t>> wanted;

 protected:
  virtual bool read_run(std::size_t k, RunReading& out) = 0;

 private:
  std::vector<std::pair<bool, bool>> readings_;
  std::vector<RunReading> reading_;
};

// What a string that never closes keeps of its bytes: the rest, to where
// its object ends, is read past. A string whose ")" is missing before a
// 512 MiB run of white space was a 512 MiB value, and a reader of the
// file's image had to hold the run to read it.
inline constexpr std::size_t kKeptOfStringNeverClosed = std::size_t{64} << 10;

struct Token {
  Tok kind = Tok::eof;
  std::int64_t integer = 0;
  double real = 0;
  bool hex = false;
  std::string text;  // name bytes, string bytes, keyword, error text, or a real as written
  std::size_t start = 0;
};

class Lexer {
 public:
  explicit Lexer(ByteView data, std::size_t pos = 0) : data_(data), pos_(pos) {}

  // When set, tokens that cannot stand where they are, read past as other
  // readers read past them, have their offsets listed here; otherwise they
  // are read past silently. One rule holds in every array and dictionary,
  // by the grammar: each token is a value, a key, the container's own
  // close, or read past (as null where a value belongs), whatever it is:
  // "]" or ">>" that close nothing, ")", a lone ">", "{", "}", an "R" after
  // no reference, any word, the words that structure the file among them
  // ("endobj", "obj", "stream", "endstream", "xref", "trailer",
  // "startxref"); where a key belongs, any value but a name. A container
  // ends at its own delimiter. One that cannot close (the data ends first)
  // is read again with the containers opened where a key belongs read
  // through (see whole()), and if it still cannot close, it ends where its
  // object ends: at the first structure word read past inside it (the
  // next object's header for "obj"), else there (see data_ends_object).
  // qpdf and MuPDF read past such words and keep the rest of the object
  // ("/Contents [9 0 R endobj 14 0 R]" keeps both), and a font or page
  // read as null took every page's text, or the page, with it.
  std::vector<std::size_t>* stray_tokens = nullptr;
  // When set, a byte inside a hexadecimal string that is neither a digit,
  // white space nor a delimiter ("<1x2>") is skipped, as other readers skip
  // it, and its offset listed here, where the string closes before any
  // other delimiter; otherwise the string is an error that ends after it,
  // read past inside a container.
  std::vector<std::size_t>* bad_hex_digits = nullptr;
  // When set, the end of the data is where the object being read ends (an
  // object read up to the next one, a member of an object stream): a
  // container still open there ends there. Otherwise the data may end
  // where a window of the file or a piece of content ends, with more to
  // follow: the container is unterminated, unless a structure word read
  // past in it said where its object ends.
  bool data_ends_object = false;
  // Reads by the forgiving rule above: what is read past listed in
  // `stray`, skipped hexadecimal bytes in `bad_hex`, and the end of the
  // data the end of the object where `ends_object`.
  void forgive(std::vector<std::size_t>& stray, std::vector<std::size_t>& bad_hex, bool ends_object = false) {
    stray_tokens = &stray;
    bad_hex_digits = &bad_hex;
    data_ends_object = ends_object;
  }

  // Reads across the runs of `runs` (see LeftOutRuns) rather than through
  // the data's zeros there.
  void read_across(LeftOutRuns* runs) { runs_ = runs && !runs->runs.empty() ? runs : nullptr; }
  // Whether a run stopped the reading: what was read is no reading of the
  // file.
  bool cut_short() const { return cut_short_; }

  std::size_t pos() const { return pos_; }
  void seek(std::size_t pos) { pos_ = pos; }
  ByteView data() const { return data_; }
  bool at_end() const { return pos_ >= data_.size(); }

  // Skips white space and comments.
  // Inline, its place kept in a local: the byte reads may alias the
  // lexer's own fields, so a loop over pos_ stored it at every byte (8 %
  // of the first page of a 20,000-page file).
  void skip_space() { pos_ = space_end(pos_); }
  // Where the white space and comments from `p` end.
  std::size_t space_end(std::size_t p) const {
    if (runs_) return space_end_across(p);
    const std::uint8_t* const d = data_.data();
    const std::size_t n = data_.size();
    while (p < n) {
      const std::uint8_t c = d[p];
      if (is_space(c)) {
        ++p;
      } else if (c == '%') {
        while (p < n && d[p] != '\n' && d[p] != '\r') ++p;
      } else {
        break;
      }
    }
    return p;
  }
  Token next();
  // Reads one direct value; "N G R" becomes a reference. A keyword that is
  // not a value is an error. Nesting deeper than `depth_limit` is an error:
  // 500, as qpdf and poppler read (a pdfTeX file chains 300 optional-content
  // actions through nested /Next dictionaries; at 256 the chain was lost).
  PdfResult<PdfValue> read_value(unsigned depth_limit = 500);
  // Like read_value, with the first token already read.
  PdfResult<PdfValue> read_value_from(Token first, unsigned depth_limit);
  // Reads past one value as read_value_from reads it, failing where it
  // fails, without building arrays and dictionaries.
  PdfResult<void> skip_value_from(Token first, unsigned depth_limit);
  // Reads an inline image's dictionary, from after "BI" to past "ID", by
  // the rule of every dictionary, "ID" standing for its ">>": a token that
  // cannot stand is read past, and a container still open at "ID" ends
  // there. The file's structure words are words like any other in content.
  PdfResult<PdfDict> read_inline_image_dict(unsigned depth_limit);
  // Reads a dictionary (`first` is its "<<") as read_value_from reads it,
  // failing where it fails and noting the same stray words and bytes, but
  // builds only the entries whose keys are in `keep`: the rest are skipped
  // as skip_value_from skips them. For walks that need a few keys of many
  // objects (the page tree: a page dictionary built whole is about 1.3 KB).
  PdfResult<PdfDict> read_dict_keeping(Token first, std::span<const std::string_view> keep, unsigned depth_limit);

 private:
  // What a token read inside an array or a dictionary is (the rule above).
  enum class Stand : std::uint8_t {
    value,      // a value, or the start of one
    close,      // the container's own delimiter
    junk,       // read past
    structure,  // read past; the object ends here if a container cannot close
    end,        // the object's end: every open container ends before it
    failure,    // a string never closed, a bad hexadecimal string
  };
  Stand stand(const Token& t, Tok close);
  // Reads past `t` where the rule says so: notes it, and for a structure
  // word or the object's end, where the object ends (the caller's
  // container ends at once on `end`, the token left to be read again by
  // the containers around it).
  void pass(const Token& t, Stand s);
  // The next key of a dictionary being read: `key` holds it (a name) when
  // the answer is true; false at the dictionary's end. Shared by every
  // reading of a dictionary, so that all read its keys alike.
  // `opened` holds the containers opened where a key belongs and read
  // through (read_through_), innermost last.
  PdfResult<bool> next_key(Token& key, unsigned depth_limit, Tok close = Tok::dict_close,
                           std::string* opened = nullptr);
  // The first token of a dictionary's value, after its key: Stand::value
  // with `value` holding it, Stand::junk where a token read past stands
  // for null, or Stand::close where the dictionary (or its object) ends
  // with the key unanswered.
  PdfResult<Stand> next_value(Token& value, Tok close = Tok::dict_close, std::string* opened = nullptr);
  // Whether `t` closes the innermost container in `opened`, read past.
  bool closes_stray(const Token& t, std::string* opened);
  // The next item of an array being read: `item` holds its first token
  // when the answer is true; false at the array's end.
  PdfResult<bool> next_item(Token& item);
  void note_stray(std::size_t at);
  // Where the header "N G obj" whose "obj" begins at `at` begins, or npos.
  std::size_t header_before(std::size_t at) const;
  // Reads one container (or any value) with `read`, and where a container
  // could not close and passed a structure word, reads it again up to the
  // first such word, where its object ends. Every public reading of a
  // value goes through here once, outermost.
  template <typename Read>
  auto whole(Token first, Read read) -> decltype(read(*this, Token{}));
  PdfResult<PdfValue> read_any(Token first, unsigned depth_limit);
  PdfResult<void> skip_any(Token first, unsigned depth_limit);
  PdfResult<PdfDict> read_dict_any(Token first, std::span<const std::string_view> keep, unsigned depth_limit);
  // Skips white space and one value of a dictionary, from just after its
  // key, without making tokens, where the value is one read_value_from
  // reads plainly (no stray word, no byte skipped, no error, shallow
  // nesting). False otherwise, with pos_ anywhere: the caller then reads
  // it token by token from where it was.
  bool skip_plain_value(unsigned depth_limit);
  // After an array a dictionary holds, at its "]": whether that "]" was a
  // stray one, the array running on to a later "]" that the dictionary
  // would otherwise read past as closing nothing, with plain values (and
  // tokens read past) alone between. "/Kids [3 0 R ] 4 0 R 5 0 R ]" lists
  // three pages, not one page and junk where keys belong. Looks ahead
  // without moving; nothing that nests is looked into, so the look is
  // linear in what the dictionary reads past anyway.
  bool array_runs_on() const;
  // Reads the rest of an array that runs on (array_runs_on) onto `out`,
  // or past it when `out` is null, noting the "]" at `stray` read past.
  PdfResult<void> run_on(PdfArray* out, std::size_t stray, unsigned depth_limit);
  // How many values an array holds from here to its "]" (roughly), or 0.
  std::size_t count_values_ahead() const;
  // The rest of an array of numbers alone, onto `out`, past its "]";
  // false (nothing read) for any other array.
  bool read_numbers(std::vector<PdfValue>& out);
  static constexpr std::size_t kCountArraysFrom = 1024;
  static constexpr std::size_t kMaxReservedValues = std::size_t{1} << 24;

  Token read_number();
  Token read_name();
  Token read_literal_string();
  // A literal string from here read up to `n` at most; `closed` tells
  // whether its close came before.
  Token read_literal_string_to(std::size_t n, bool& closed);
  // Where the first structure word from `p` on begins (the header before
  // "obj"), or the end of the data.
  std::size_t structure_word_from(std::size_t p) const;
  Token read_hex_string();
  // Whether the first delimiter from here is a ">".
  bool closes_before_delimiter() const;

  // Reading across runs left out (read_across).
  std::size_t space_end_across(std::size_t p) const;
  // Where the string whose "(" is just before `p` closes (past its ")"),
  // or npos where it never closes, reading across runs.
  std::size_t string_close_across(std::size_t p) const;
  // Stops the reading at `at` (not before where it is): a run there
  // cannot be read across.
  void cut_at(std::size_t at) const;
  // A word `t` (a keyword) running on into a run's bytes at pos_, read
  // on across runs of regular bytes alone to its end; false where it
  // cannot be.
  bool word_across(Token& t);
  // Whether a token ending at `end` runs on into a run's bytes.
  bool runs_on_into_run(std::size_t end) const;
  // Whether [from, to) meets a run.
  bool meets_run(std::size_t from, std::size_t to) const;

  mutable ByteView data_;
  std::size_t pos_;
  LeftOutRuns* runs_ = nullptr;
  mutable bool cut_short_ = false;
  // The token read ahead after a number that did not start a reference,
  // handed out when reading reaches it (a token depends only on where it
  // starts).
  Token ahead_;
  std::size_t ahead_end_ = 0;
  bool have_ahead_ = false;
  // Inside the outermost container being read: the first structure word
  // read past in it (npos for none), and whether the object's end came
  // before it closed.
  bool in_container_ = false;
  // Reading an inline image's dictionary: "ID" closes it (a close of
  // Tok::keyword) and ends whatever it holds still open.
  bool inline_image_ = false;
  bool ended_ = false;
  // Reading a container again after it could not close: a container opened
  // where a key belongs is read through rather than past whole.
  bool read_through_ = false;
  // Reading it again as neither closes: a container opened where a key
  // belongs is read past as its opener alone.
  bool opener_read_past_ = false;
  std::size_t first_structure_ = static_cast<std::size_t>(-1);
};

// Parses "N G obj" at pos (after optional white space); sets num/gen and
// leaves pos after "obj".
bool read_object_header(Lexer& lexer, std::uint32_t& num, std::uint16_t& gen);

}  // namespace vl::pdf::detail
