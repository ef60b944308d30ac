// Damage drawn at random from the token grammar, one edit a case, and the
// judgement of each case against qpdf's reading of it. Base files are laid
// out by qpdf (a classic table; a cross-reference stream with object
// streams; RC4, AES-128 and AES-256), their pages drawing from content
// arrays, fonts with widths, an image, annotations, a form field and
// outlines. An edit inserts, replaces or deletes one token at a random
// token boundary of a random object: any object's dictionary, the trailer,
// the encryption dictionary or a member of an object stream. What a reading
// keeps is summed up page by page (the decoded content, each font's widths,
// the images and forms, the annotations) with the protection; a reading
// by the model must keep all that qpdf's keeps. Shared by the test suite
// (fixed seeds) and the fuzz target (seeds it draws).
#pragma once

#include <nlohmann/json.hpp>
#include <sys/wait.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/pdf/pdf.hpp"

namespace vl::pdf::damage {

namespace fs = std::filesystem;
using Json = nlohmann::json;

inline std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs `command` through the shell; its standard output, and its exit code.
inline std::string run(const std::string& command, int* code = nullptr) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[65536];
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  const int status = pclose(pipe);
  if (code) *code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

inline std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_all(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// ---------------------------------------------------------------------------
// The base files.

// Three pages: page 1 draws words and an image from a content array, a
// square annotation with an appearance and a text field's widget; page 2 a
// link; every page one font with widths. Outlines point at pages 1 and 3.
inline std::string source_document() {
  std::vector<std::string> bodies(20);
  const auto stream = [](const std::string& entries, const std::string& data) {
    return "<< " + entries + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream";
  };
  bodies[1] = "<< /Type /Catalog /Pages 2 0 R /Outlines 16 0 R /AcroForm << /Fields [15 0 R] /DA (/F1 0 Tf 0 g) >> >>";
  bodies[2] = "<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R] /Count 3 >>";
  const std::string resources = "/Resources << /Font << /F1 6 0 R >> /XObject << /Im1 7 0 R /Fm1 8 0 R >> >>";
  bodies[3] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] " + resources +
              " /Contents [9 0 R 10 0 R] /Annots [13 0 R 15 0 R] >>";
  bodies[4] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Resources << /Font << /F1 6 0 R >> >> "
              "/Contents 11 0 R /Annots [14 0 R] >>";
  bodies[5] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Resources << /Font << /F1 6 0 R >> >> "
              "/Contents 12 0 R >>";
  bodies[6] = "<< /Type /Font /Subtype /Type1 /BaseFont /Times-Bold /FirstChar 65 /LastChar 72 "
              "/Widths [722 667 722 722 667 611 778 778] /Encoding /WinAnsiEncoding >>";
  bodies[7] = stream("/Type /XObject /Subtype /Image /Width 4 /Height 4 /ColorSpace /DeviceGray /BitsPerComponent 8",
                     std::string(16, '\x40'));
  bodies[8] = stream("/Type /XObject /Subtype /Form /BBox [0 0 200 200] /Resources << /Font << /F1 6 0 R >> >>",
                     "0.5 g 20 10 160 12 re f");
  bodies[9] = stream("", "BT /F1 24 Tf 20 150 Td (ABBA) Tj ET");
  bodies[10] = stream("", "q 40 0 0 40 20 60 cm /Im1 Do Q /Fm1 Do");
  bodies[11] = stream("", "BT /F1 24 Tf 20 150 Td (BEAD) Tj ET");
  bodies[12] = stream("", "BT /F1 24 Tf 20 150 Td (CHAFF) Tj ET");
  bodies[13] = "<< /Type /Annot /Subtype /Square /Rect [20 20 60 40] /F 4 /C [1 0 0] >>";
  bodies[14] = "<< /Type /Annot /Subtype /Link /Rect [20 20 60 40] /Dest [3 0 R /Fit] >>";
  bodies[15] = "<< /Type /Annot /Subtype /Widget /FT /Tx /T (name) /V (Ada) /Rect [100 20 180 40] /P 3 0 R "
               "/DA (/F1 12 Tf 0 g) >>";
  bodies[16] = "<< /Type /Outlines /First 17 0 R /Last 18 0 R /Count 2 >>";
  bodies[17] = "<< /Title (One) /Parent 16 0 R /Next 18 0 R /Dest [3 0 R /Fit] >>";
  bodies[18] = "<< /Title (Three) /Parent 16 0 R /Prev 17 0 R /Dest [5 0 R /Fit] >>";
  bodies.resize(19);
  std::string out = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
  std::vector<std::size_t> at(bodies.size());
  for (std::size_t n = 1; n < bodies.size(); ++n) {
    at[n] = out.size();
    out += std::to_string(n) + " 0 obj\n" + bodies[n] + "\nendobj\n";
  }
  const std::size_t xref = out.size();
  out += "xref\n0 " + std::to_string(bodies.size()) + "\n0000000000 65535 f \n";
  for (std::size_t n = 1; n < bodies.size(); ++n) {
    char row[24];
    std::snprintf(row, sizeof row, "%010zu 00000 n \n", at[n]);
    out += row;
  }
  return out + "trailer\n<< /Size " + std::to_string(bodies.size()) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
}

struct Base {
  const char* name;
  const char* qpdf;  // qpdf's arguments that lay it out
  bool encrypted;
};
inline const Base kBases[] = {
    {"table", "--object-streams=disable", false},
    {"objstm", "--object-streams=generate", false},
    {"rc4", "--object-streams=disable --allow-weak-crypto --encrypt user owner 128 --use-aes=n --", true},
    {"aes-128", "--object-streams=disable --encrypt user owner 128 --use-aes=y --", true},
    {"aes-256", "--object-streams=disable --encrypt user owner 256 --", true},
};

// The base file laid out as `base` says, written in `dir`. A fixed
// identifier and AES vector, so that every run damages the same bytes.
inline std::string base_bytes(const Base& base, const fs::path& dir) {
  const fs::path in = dir / "source.pdf", out = dir / (std::string(base.name) + ".pdf");
  write_all(in, source_document());
  run("qpdf --static-id --static-aes-iv --compress-streams=n " + std::string(base.qpdf) + " " + quote(in.string()) +
      " " + quote(out.string()) + " 2>&1");
  return read_all(out);
}

// ---------------------------------------------------------------------------
// Edits, and moving the cross-reference data with them.

struct Edit {
  std::size_t at, length;
  std::string text;
};

inline std::size_t read_be(const std::string& b, std::size_t at, int width) {
  std::size_t v = 0;
  for (int i = 0; i < width; ++i) v = v << 8 | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  return v;
}

inline std::string inflated(const std::string& data) {
  std::string out(1 << 20, '\0');
  uLongf size = out.size();
  if (uncompress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
                 data.size()) != Z_OK)
    return {};
  out.resize(size);
  return out;
}

// The file with `edits` made (none overlapping), and its last
// cross-reference section moved with them: qpdf's table, or its stream
// (written again without compression).
inline std::string edited(const std::string& bytes, std::vector<Edit> edits) {
  const std::size_t sx = bytes.rfind("startxref");
  const std::size_t xref = std::stoul(bytes.substr(sx + 9));
  const auto shift = [&](std::size_t offset) {
    long by = 0;
    for (const Edit& e : edits)
      if (e.at < offset) by += static_cast<long>(e.text.size()) - static_cast<long>(e.length);
    return static_cast<std::size_t>(static_cast<long>(offset) + by);
  };
  std::vector<Edit> moves;
  if (bytes.compare(xref, 4, "xref") == 0) {
    // "0 N" then rows of 20 bytes: "oooooooooo ggggg n \n".
    std::size_t row = bytes.find('\n', bytes.find('\n', xref) + 1) + 1;
    for (; bytes.compare(row, 7, "trailer") != 0; row += 20) {
      if (bytes[row + 17] != 'n') continue;
      char offset[11];
      std::snprintf(offset, sizeof offset, "%010zu", shift(std::stoul(bytes.substr(row, 10))));
      moves.push_back({row, 10, offset});
    }
  } else {
    const std::size_t dict = bytes.find("<<", xref), data = bytes.find("stream\n", bytes.find("/Predictor", dict)) + 7;
    const std::size_t length = std::stoul(bytes.substr(bytes.find("/Length ", dict) + 8));
    const std::size_t columns = std::stoul(bytes.substr(bytes.find("/Columns ", dict) + 9));
    const std::size_t w = bytes.find("/W [", dict) + 4;
    int widths[3];
    std::istringstream(bytes.substr(w, 20)) >> widths[0] >> widths[1] >> widths[2];
    const std::string rows = inflated(bytes.substr(data, length));
    // PNG rows: a filter byte (0 or 2, "up") and the columns.
    std::string raw, above(columns, '\0');
    for (std::size_t r = 0; r + columns + 1 <= rows.size(); r += columns + 1) {
      std::string line = rows.substr(r + 1, columns);
      if (rows[r] == 2)
        for (std::size_t c = 0; c < columns; ++c) line[c] = static_cast<char>(line[c] + above[c]);
      above = line;
      if (read_be(line, 0, widths[0]) == 1) {
        const std::size_t moved = shift(read_be(line, static_cast<std::size_t>(widths[0]), widths[1]));
        for (int i = 0; i < widths[1]; ++i)
          line[static_cast<std::size_t>(widths[0] + widths[1] - 1 - i)] = static_cast<char>(moved >> (8 * i));
      }
      raw += line;
    }
    const std::size_t filter = bytes.find("/Filter /FlateDecode", dict);
    const std::size_t parms = bytes.find("/DecodeParms", dict), parms_end = bytes.find(">>", parms) + 2;
    const std::size_t length_at = bytes.find("/Length ", dict) + 8;
    moves.push_back({length_at, std::to_string(length).size(), std::to_string(raw.size())});
    moves.push_back({filter, 20, ""});
    moves.push_back({parms, parms_end - parms, ""});
    moves.push_back({data, length, raw});
  }
  moves.push_back({sx + 10, std::to_string(xref).size(), std::to_string(shift(xref))});
  edits.insert(edits.end(), moves.begin(), moves.end());
  std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.at > b.at; });
  std::string out = bytes;
  for (const Edit& e : edits) out.replace(e.at, e.length, e.text);
  return out;
}

// ---------------------------------------------------------------------------
// The token grammar, drawn from at random.

using Rng = std::mt19937_64;

inline std::size_t below(Rng& r, std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(r); }

inline std::string random_token(Rng& r) {
  const auto some = [&](const std::string& alphabet, std::size_t most) {
    std::string s;
    for (std::size_t n = 1 + below(r, most); n > 0; --n) s += alphabet[below(r, alphabet.size())];
    return s;
  };
  switch (below(r, 10)) {
    case 0: {  // a keyword: the file's own words, the values' and any other run of regular bytes
      static const char* const words[] = {"obj", "endobj", "stream", "endstream", "xref", "trailer", "startxref",
                                          "R", "null", "true", "false", "n", "f", "BT", "ID", "EI"};
      if (below(r, 2)) return words[below(r, std::size(words))];
      return some("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ*'\"@;:,!?_=|~^&$", 8);
    }
    case 1: {  // a delimiter
      static const char* const delimiters[] = {"[", "]", "<<", ">>", "{", "}", "(", ")", "<", ">", "/"};
      return delimiters[below(r, std::size(delimiters))];
    }
    case 2: {  // a number, in any form
      switch (below(r, 8)) {
        case 0: return std::to_string(below(r, 1000));
        case 1: return "-" + std::to_string(below(r, 1000));
        case 2: return "+" + std::to_string(below(r, 100));
        case 3: return std::to_string(below(r, 1000)) + "." + std::to_string(below(r, 1000));
        case 4: return "." + some("0123456789", 4);
        case 5: return some("0123456789", 3) + ".";
        case 6: return some("0123456789", 30);
        default: return some("0123456789.+-eE", 6);
      }
    }
    case 3: {  // a literal string: escapes, nested and unbalanced parentheses, any byte
      std::string s = "(";
      for (std::size_t n = below(r, 12); n > 0; --n) {
        switch (below(r, 6)) {
          case 0: s += "\\" + std::string(1, "nrtbf()\\0178x\n"[below(r, 14)]); break;
          case 1: s += "("; break;
          case 2: s += ")"; break;
          case 3: s += static_cast<char>(below(r, 256)); break;
          default: s += some("abcdef \n\r", 1);
        }
      }
      return below(r, 4) ? s + ")" : s;
    }
    case 4:  // a hexadecimal string, odd or with bytes no digit
      return "<" + some("0123456789abcdefABCDEF \nxz#", 10) + (below(r, 4) ? ">" : "");
    case 5: {  // a name, with escapes good and bad
      std::string s = "/";
      for (std::size_t n = below(r, 8); n > 0; --n) {
        switch (below(r, 5)) {
          case 0: s += "#"; break;
          case 1: s += "#" + some("0123456789abcdefgxyz", 2); break;
          case 2: s += static_cast<char>(33 + below(r, 94)); break;
          default: s += some("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdef", 1);
        }
      }
      return s;
    }
    case 6: {  // a reference, its numbers of any sign and size
      const char* const numbers[] = {"0", "1", "3", "6", "9", "15", "-1", "-6", "65535", "70000", "4294967296",
                                     "99999999999"};
      return std::string(numbers[below(r, std::size(numbers))]) + " " + numbers[below(r, std::size(numbers))] + " R";
    }
    case 7: {  // random bytes
      std::string s;
      for (std::size_t n = 1 + below(r, 6); n > 0; --n) s += static_cast<char>(below(r, 256));
      return s;
    }
    case 8: return "%" + some("abc xyz", 6) + "\n";  // a comment
    default: {                                         // two tokens glued
      static const char* const pieces[] = {"[", "]", "<<", ">>", "/A", "1", "0", "R", "(x)", "<41>", "null"};
      return std::string(pieces[below(r, std::size(pieces))]) + pieces[below(r, std::size(pieces))];
    }
  }
}

// Where the tokens of `bytes` from `from` to `to` start and end, as a
// reader of the syntax splits them.
inline std::vector<std::pair<std::size_t, std::size_t>> tokens_of(const std::string& bytes, std::size_t from,
                                                                   std::size_t to) {
  const auto space = [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == 0; };
  const auto delim = [](char c) { return std::strchr("()<>[]{}/%", c) != nullptr && c != 0; };
  std::vector<std::pair<std::size_t, std::size_t>> out;
  std::size_t p = from;
  while (p < to) {
    const char c = bytes[p];
    if (space(c)) {
      ++p;
      continue;
    }
    const std::size_t start = p;
    if (c == '%') {
      while (p < to && bytes[p] != '\n' && bytes[p] != '\r') ++p;
      continue;
    }
    if (c == '(') {
      int depth = 0;
      for (; p < to; ++p) {
        if (bytes[p] == '\\') ++p;
        else if (bytes[p] == '(') ++depth;
        else if (bytes[p] == ')' && --depth == 0) break;
      }
      p = std::min(p + 1, to);
    } else if (c == '<' || c == '>') {
      if (p + 1 < to && bytes[p + 1] == c) p += 2;
      else if (c == '<') p = std::min(bytes.find('>', p) + 1, to);
      else ++p;
    } else if (c == '/') {
      for (++p; p < to && !space(bytes[p]) && !delim(bytes[p]);) ++p;
    } else if (delim(c)) {
      ++p;
    } else {
      while (p < to && !space(bytes[p]) && !delim(bytes[p])) ++p;
    }
    out.emplace_back(start, p);
  }
  return out;
}

// A stretch of the file's bytes made of one object's tokens.
struct Span {
  std::size_t from, to;
  std::string what;
  std::size_t container = 0;  // the object stream's header offset, for a member; 0 otherwise
};

// Every object's tokens up to its stream data or endobj, the trailer, and
// each member of every object stream.
inline std::vector<Span> spans_of(const std::string& bytes) {
  std::vector<Span> out;
  for (std::size_t at = bytes.find(" obj\n"); at != std::string::npos; at = bytes.find(" obj\n", at + 1)) {
    const std::size_t line = bytes.rfind('\n', at) + 1;
    const std::size_t from = at + 5, end = bytes.find("endobj", from);
    const std::size_t data = bytes.find("stream\n", from);
    const std::size_t to = data < end ? data : end;
    // The cross-reference stream is written again by edited().
    if (bytes.compare(from, 14, "<< /Type /XRef") == 0) continue;
    out.push_back({from, to, "object at " + std::to_string(line)});
    if (bytes.compare(from, 16, "<< /Type /ObjStm") != 0) continue;
    // The members of an object stream: read from its inflated data.
    const std::string members = inflated(bytes.substr(data + 7, std::stoul(bytes.substr(bytes.find("/Length ", from) + 8))));
    const std::size_t first = std::stoul(bytes.substr(bytes.find("/First ", from) + 7));
    const std::size_t n = std::stoul(bytes.substr(bytes.find("/N ", from) + 3));
    std::istringstream header(members.substr(0, first));
    std::vector<std::size_t> offsets;
    for (std::size_t k = 0, num, off; k < n && header >> num >> off; ++k) offsets.push_back(off);
    for (std::size_t k = 0; k < offsets.size(); ++k)
      out.push_back({first + offsets[k], first + (k + 1 < offsets.size() ? offsets[k + 1] : members.size() - first),
                     "member " + std::to_string(k) + " of the object stream at " + std::to_string(line), line});
  }
  if (const std::size_t t = bytes.rfind("trailer"); t != std::string::npos)
    out.push_back({t + 7, bytes.find("startxref", t), "trailer"});
  return out;
}

struct Case {
  std::string bytes;  // the damaged file
  std::string what;   // the edit, for a failure's message
};

// One edit of `base`: a token drawn from the grammar inserted, or one of a
// random object's tokens replaced by it or deleted.
inline Case damaged(const std::string& base, Rng& r) {
  const std::vector<Span> spans = spans_of(base);
  const Span& span = spans[below(r, spans.size())];
  const std::string token = random_token(r);
  // The stretch edited: the file's bytes, or an object stream's members.
  std::string text = base;
  std::string members;
  std::size_t data = 0, length = 0, first = 0;
  if (span.container) {
    const std::size_t from = base.find(" obj\n", span.container) + 5;
    data = base.find("stream\n", from) + 7;
    length = std::stoul(base.substr(base.find("/Length ", from) + 8));
    first = std::stoul(base.substr(base.find("/First ", from) + 7));
    text = members = inflated(base.substr(data, length));
  }
  auto tokens = tokens_of(text, span.from, span.to);
  Edit edit{span.to, 0, ""};
  std::string verb;
  const std::size_t op = tokens.empty() ? 0 : below(r, 3);
  if (op == 0) {
    const std::size_t k = below(r, tokens.size() + 1);
    edit = {k < tokens.size() ? tokens[k].first : span.to, 0, " " + token + " "};
    verb = "inserted before token " + std::to_string(k);
  } else {
    const std::size_t k = below(r, tokens.size());
    edit = {tokens[k].first, tokens[k].second - tokens[k].first, op == 1 ? " " + token + " " : " "};
    verb = (op == 1 ? "replacing token " : "deleting token ") + std::to_string(k) + " '" +
           text.substr(tokens[k].first, std::min<std::size_t>(tokens[k].second - tokens[k].first, 40)) + "'";
  }
  std::string what = span.what + ": " + (op == 2 ? verb : "'" + token + "' " + verb);
  if (!span.container) return {edited(base, {edit}), what};
  // A member edited: the stream written again whole, its members' offsets
  // moved and its data left uncompressed.
  const long by = static_cast<long>(edit.text.size()) - static_cast<long>(edit.length);
  std::istringstream header(members.substr(0, first));
  std::string table;
  for (std::size_t num, off; header >> num >> off;) {
    const std::size_t at = first + off;
    table += std::to_string(num) + " " + std::to_string(at > edit.at ? off + by : off) + " ";
  }
  std::string body = members.substr(first);
  body.replace(edit.at - first, edit.length, edit.text);
  table += "\n";
  const std::string stream_data = table + body;
  const std::size_t from = base.find(" obj\n", span.container) + 5;
  const std::size_t dict_end = base.find("stream\n", from);
  const std::string dict = "<< /Type /ObjStm /N " + std::to_string(std::stoul(base.substr(base.find("/N ", from) + 3))) +
                           " /First " + std::to_string(table.size()) + " /Length " +
                           std::to_string(stream_data.size()) + " >>\n";
  return {edited(base, {{from, dict_end - from, dict}, {data, length, stream_data}}), what};
}

// ---------------------------------------------------------------------------
// What a reading keeps.

struct PageKept {
  std::string ref;  // the page object
  // Each content stream and its decoded data, where it decodes.
  std::vector<std::pair<std::string, std::optional<std::string>>> contents;
  std::map<std::string, std::vector<double>> fonts;  // each font's widths, numbers alone
  std::set<std::string> xobjects;
  std::size_t annotations = 0;
  bool kept_anything() const { return !contents.empty() || !fonts.empty() || !xobjects.empty() || annotations > 0; }
  // The content streams' data one after another, or none where one does
  // not decode.
  std::optional<std::string> content() const {
    std::string all;
    for (const auto& [ref, data] : contents) {
      if (!data) return std::nullopt;
      all += *data + "\n";
    }
    return all;
  }
};

struct Kept {
  bool read = false;
  bool encrypted = false;
  std::vector<PageKept> pages;
  // The objects read as a dictionary, an array or a stream ("N G R").
  std::set<std::string> containers;
};

// A reading's objects in one form: qpdf's JSON (version 2) values, refs as
// "N G R", names as "/N"; streams with their decoded data.
struct Objects {
  std::map<std::string, Json> values;
  std::map<std::string, std::optional<std::string>> data;
  const Json* resolve(const Json& v, int steps = 32) const {
    const Json* at = &v;
    while (steps-- > 0 && at->is_string()) {
      const std::string& s = at->get_ref<const std::string&>();
      if (s.size() < 3 || s.compare(s.size() - 2, 2, " R") != 0) return at;
      auto it = values.find(s);
      if (it == values.end()) return nullptr;
      at = &it->second;
    }
    return at;
  }
};

inline std::string trimmed(std::string s) {
  while (!s.empty() && std::strchr(" \r\n\t\f", s.back()) && s.back() != 0) s.pop_back();
  return s;
}

inline PageKept page_kept(const Objects& o, const std::string& page_ref) {
  PageKept kept;
  kept.ref = page_ref;
  const Json* page = o.resolve(Json(page_ref));
  if (!page || !page->is_object()) return kept;
  // /Resources, inherited through /Parent.
  const Json* resources = nullptr;
  for (const Json* node = page; node && node->is_object() && !resources;) {
    if (node->contains("/Resources")) resources = o.resolve((*node)["/Resources"]);
    node = node->contains("/Parent") ? o.resolve((*node)["/Parent"]) : nullptr;
  }
  if (resources && resources->is_object()) {
    if (const Json* fonts = resources->contains("/Font") ? o.resolve((*resources)["/Font"]) : nullptr;
        fonts && fonts->is_object())
      for (const auto& [name, v] : fonts->items()) {
        const Json* font = o.resolve(v);
        if (!font || !font->is_object()) continue;
        std::vector<double>& widths = kept.fonts[name];
        if (const Json* w = font->contains("/Widths") ? o.resolve((*font)["/Widths"]) : nullptr; w && w->is_array())
          for (const Json& e : *w)
            if (const Json* n = o.resolve(e); n && n->is_number()) widths.push_back(n->get<double>());
      }
    if (const Json* x = resources->contains("/XObject") ? o.resolve((*resources)["/XObject"]) : nullptr;
        x && x->is_object())
      for (const auto& [name, v] : x->items())
        if (o.resolve(v) && o.data.count(v.is_string() ? v.get<std::string>() : "")) kept.xobjects.insert(name);
  }
  if (const Json* annots = page->contains("/Annots") ? o.resolve((*page)["/Annots"]) : nullptr; annots && annots->is_array())
    for (const Json& a : *annots)
      if (const Json* d = o.resolve(a); d && d->is_object()) ++kept.annotations;
  if (const Json* contents = page->contains("/Contents") ? o.resolve((*page)["/Contents"]) : nullptr) {
    const std::vector<Json> parts =
        contents->is_array() ? contents->get<std::vector<Json>>() : std::vector<Json>{(*page)["/Contents"]};
    for (const Json& part : parts) {
      if (!part.is_string()) continue;
      auto it = o.data.find(part.get<std::string>());
      if (it == o.data.end()) continue;
      kept.contents.emplace_back(it->first, it->second ? std::optional(trimmed(*it->second)) : std::nullopt);
    }
  }
  return kept;
}

inline std::string base64_decoded(const std::string& in) {
  std::string out;
  int bits = 0, value = 0;
  for (char c : in) {
    int d = c >= 'A' && c <= 'Z' ? c - 'A' : c >= 'a' && c <= 'z' ? c - 'a' + 26 : c >= '0' && c <= '9' ? c - '0' + 52
          : c == '+' ? 62 : c == '/' ? 63 : -1;
    if (d < 0) continue;
    value = value << 6 | d;
    if ((bits += 6) >= 8) {
      bits -= 8;
      out += static_cast<char>((value >> bits) & 0xFF);
    }
  }
  return out;
}

// qpdf's reading of `file` (its JSON, streams decoded as far as qpdf
// decodes them). Where a copy of a protected base reads as unprotected,
// qpdf could not read its encryption dictionary and reads ciphertext as
// content: no reading to hold another to (read stays false).
inline Kept qpdf_kept(const fs::path& file, const std::string& password) {
  Kept kept;
  const std::string text = run("qpdf --json=2 --json-key=pages --json-key=encrypt --json-key=qpdf "
                               "--json-stream-data=inline --decode-level=generalized " +
                               (password.empty() ? "" : quote("--password=" + password) + " ") + quote(file.string()) +
                               " - 2>/dev/null");
  const Json json = Json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.contains("qpdf") || !json.contains("pages")) return kept;
  kept.encrypted = json["encrypt"].value("encrypted", false);
  // Nor where it does not know how the streams are encrypted (a /CF lost
  // to damage): it reads their ciphertext as their data.
  const Json& method = json["encrypt"]["parameters"]["streammethod"];
  kept.read = password.empty() || (kept.encrypted && !(method.is_string() && method == "unknown"));
  // Nor where a crypt filter lost its /CFM to damage: qpdf takes RC4 for
  // it, and reads an AES file's strings and streams as noise.
  const Json& version = json["encrypt"]["parameters"]["V"];
  if (kept.read && !password.empty() && method.is_string() && method == "RC4" && version.is_number() &&
      version.get<int>() >= 4 && read_all(file).find("/CFM /V2") == std::string::npos)
    kept.read = false;
  Objects o;
  for (const auto& [key, v] : json["qpdf"][1].items()) {
    if (key.rfind("obj:", 0) != 0) continue;
    const std::string ref = key.substr(4);
    if (v.contains("stream") || v.value("value", Json()).is_object() || v.value("value", Json()).is_array())
      kept.containers.insert(ref);
    if (v.contains("stream")) {
      o.values[ref] = v["stream"]["dict"];
      const Json& s = v["stream"];
      // Data qpdf could not decode is given raw, its filters kept.
      o.data[ref] = s.contains("data") && !s["dict"].contains("/Filter")
                        ? std::optional(base64_decoded(s["data"].get<std::string>()))
                        : std::nullopt;
    } else {
      o.values[ref] = v.value("value", Json());
    }
  }
  for (const Json& p : json["pages"]) kept.pages.push_back(page_kept(o, p["object"].get<std::string>()));
  return kept;
}

inline std::string ref_text(ObjectRef r) { return std::to_string(r.num) + " " + std::to_string(r.gen) + " R"; }

inline Json as_json(const PdfValue& v) {
  if (const auto* r = v.as_ref()) return ref_text(*r);
  if (const auto* n = v.as_name()) return "/" + n->bytes;
  if (const auto* i = v.as_int()) return *i;
  if (const auto* b = v.as_bool()) return *b;
  if (auto d = v.as_number()) return *d;
  if (const auto* s = v.as_string()) return "s:" + s->bytes;
  if (const auto* a = v.as_array()) {
    Json out = Json::array();
    for (const PdfValue& e : *a) out.push_back(as_json(e));
    return out;
  }
  const PdfDict* d = v.as_dict();
  if (const PdfStream* s = v.as_stream()) d = &s->dict;
  if (!d) return nullptr;
  Json out = Json::object();
  for (const auto& [key, e] : *d)
    if (!e.is_null()) out["/" + key] = as_json(e);
  return out;
}

// The model's reading of `bytes`.
inline Kept model_kept(const std::string& bytes, const std::string& password) {
  Kept kept;
  ParseOptions options;
  if (!password.empty()) options.password = password;
  auto store = parse_document(as_bytes(bytes), options);
  if (!store) return kept;
  kept.read = true;
  kept.encrypted = store->encryption.has_value();
  Objects o;
  for (const auto& [ref, v] : store->objects) {
    o.values[ref_text(ref)] = as_json(v);
    if (const PdfStream* s = v.as_stream()) {
      auto decoded = decode_stream(*s, std::size_t{64} << 20);
      o.data[ref_text(ref)] = decoded ? std::optional(std::string(decoded->begin(), decoded->end())) : std::nullopt;
    }
  }
  for (ObjectRef page : store->page_list()) kept.pages.push_back(page_kept(o, ref_text(page)));
  return kept;
}

// Whether `a` holds each of `b` in order (a reading may keep a number
// where qpdf keeps a word: "00e1" is 0 and "e1" as MuPDF reads it).
inline bool holds_in_order(const std::vector<double>& a, const std::vector<double>& b) {
  std::size_t i = 0;
  for (double x : a)
    if (i < b.size() && x == b[i]) ++i;
  return i == b.size();
}

// What `have` lacks of `want`, one line each, `at` before each; content
// streams matched by their objects (`same_file`) or as text `have` holds.
inline void page_lacks(const PageKept& want, const PageKept& have, bool same_file, const std::string& at,
                       std::vector<std::string>& out) {
  const std::optional<std::string> all = have.content();
  for (const auto& [ref, data] : want.contents) {
    if (!data || data->empty()) continue;
    bool kept = false;
    if (same_file) {
      for (const auto& [r, d] : have.contents) kept |= r == ref && d == data;
    } else {
      kept = all && all->find(*data) != std::string::npos;
    }
    if (!kept) out.push_back(at + "content " + ref + " '" + data->substr(0, 60) + "' lost");
  }
  for (const auto& [name, widths] : want.fonts) {
    // A key qpdf makes up for a value that stands where a key belongs.
    if (name.rfind("/QPDFFake", 0) == 0) continue;
    auto it = have.fonts.find(name);
    if (it == have.fonts.end()) out.push_back(at + "font " + name + " lost");
    else if (!holds_in_order(it->second, widths)) out.push_back(at + "font " + name + " widths lost");
  }
  for (const std::string& x : want.xobjects)
    if (x.rfind("/QPDFFake", 0) != 0 && !have.xobjects.count(x)) out.push_back(at + "XObject " + x + " lost");
  if (have.annotations < want.annotations)
    out.push_back(at + std::to_string(have.annotations) + " annotations of " + std::to_string(want.annotations));
}

// What `ours` lacks of what `oracle` keeps, one line each; empty where it
// keeps it all. Of the same file, pages are matched by their objects (a
// page qpdf makes up in its mend, keeping nothing, counts for nothing);
// of a save, `pages` names the oracle's page each of ours stands for.
inline std::vector<std::string> lacking(const Kept& oracle, const Kept& ours,
                                        const std::optional<std::vector<std::size_t>>& pages = std::nullopt) {
  std::vector<std::string> out;
  if (!oracle.read) return out;
  if (!ours.read) return {"not read"};
  if (pages) {
    if (ours.pages.size() != pages->size())
      out.push_back(std::to_string(ours.pages.size()) + " pages of " + std::to_string(pages->size()));
    for (std::size_t i = 0; i < std::min(pages->size(), ours.pages.size()); ++i)
      page_lacks(oracle.pages[(*pages)[i]], ours.pages[i], false, "page " + std::to_string(i + 1) + ": ", out);
  } else {
    for (const PageKept& want : oracle.pages) {
      if (!want.kept_anything()) continue;
      auto have = std::find_if(ours.pages.begin(), ours.pages.end(), [&](const PageKept& p) { return p.ref == want.ref; });
      if (have == ours.pages.end()) out.push_back("page " + want.ref + " lost");
      else page_lacks(want, *have, true, "page " + want.ref + ": ", out);
    }
  }
  if (oracle.encrypted && !ours.encrypted) out.push_back("read as unprotected");
  return out;
}

}  // namespace vl::pdf::damage
