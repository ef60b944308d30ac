// Damage on files of other writers: bases made by Ghostscript, img2pdf and
// qpdf at run time (classic, object streams, linearized, an incremental
// update, RC4 and AES with a user password) and small files of heavier
// writers committed beside (writer_bases/, with the commands that made
// them). A case makes one to three edits drawn from the token grammar
// (damage.hpp) anywhere in the file's syntax: any object's text, a member
// of an object stream, any trailer and the encryption dictionary. The
// file's cross-reference data, however it is laid out (tables, streams
// with predictors, several sections linked by /Prev), moves with the
// edits, so that a reader finds the objects where they now stand and the
// damage is only what the edits made.
#pragma once

#include <regex>

#include "tests/pdf/damage.hpp"

namespace vl::pdf::damage {

struct WriterBase {
  std::string name;  // the writer and layout: "gs-classic", "pdftex", "gs-aes-256"
  std::string bytes;
  std::string password;  // the user password, where one is set
};

// ---------------------------------------------------------------------------
// Bases.

// `bytes` with a revision appended: its catalog written again with one
// more entry, in a classic section whose /Prev names the last one.
inline std::string with_update(const std::string& bytes) {
  const std::size_t sx = bytes.rfind("startxref");
  if (sx == std::string::npos) return {};
  const std::size_t prev = std::stoul(bytes.substr(sx + 9));
  std::smatch m;
  const std::regex root("/Root\\s*(\\d+)\\s+(\\d+)\\s*R");
  const std::string tail = bytes.substr(bytes.rfind("trailer") == std::string::npos ? prev : bytes.rfind("trailer"));
  if (!std::regex_search(tail, m, root)) return {};
  const std::string num = m[1], gen = m[2];
  const std::regex header("(^|[\\r\\n])" + num + "\\s+" + gen + "\\s+obj");
  std::smatch h;
  if (!std::regex_search(bytes, h, header)) return {};
  const std::size_t from = static_cast<std::size_t>(h.position(0) + h.length(0));
  const std::size_t to = bytes.find("endobj", from);
  std::string body = bytes.substr(from, to - from);
  const std::size_t close = body.rfind(">>");
  if (close == std::string::npos) return {};
  body.insert(close, " /PageMode /UseNone ");
  std::size_t size = 0;
  std::smatch s;
  if (std::regex_search(tail, s, std::regex("/Size\\s+(\\d+)"))) size = std::stoul(s[1]);
  std::string out = bytes;
  if (!out.empty() && out.back() != '\n') out += '\n';
  const std::size_t at = out.size();
  out += num + " " + gen + " obj" + body + "endobj\n";
  const std::size_t xref = out.size();
  char row[32];
  std::snprintf(row, sizeof row, "%010zu %05lu n \n", at, std::stoul(gen));
  out += "xref\n" + num + " 1\n" + row + "trailer\n<< /Size " + std::to_string(size) + " /Root " + num + " " + gen +
         " R /Prev " + std::to_string(prev) + " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return out;
}

// Below: an object-stream file laid out as a hybrid-reference one, and
// whether two files read alike in qpdf, mutool and poppler.
inline std::string hybrid_of(const std::string& bytes);
inline bool read_alike(const fs::path& a, const fs::path& b);

// The bases, made in `dir` (bases a tool could not make are left out) and
// read from `committed` (writer_bases/).
inline std::vector<WriterBase> writer_bases(const fs::path& dir, const fs::path& committed) {
  std::vector<WriterBase> out;
  const auto add = [&](std::string name, const fs::path& file, std::string password = "") {
    std::string bytes = read_all(file);
    if (bytes.rfind("%PDF", 0) == 0) out.push_back({std::move(name), std::move(bytes), std::move(password)});
  };
  // Two pages: words in two fonts, an image and a link on the first. Made
  // with fixed dates and names (Ghostscript's identifier follows the
  // output's name), so that every run damages the same bytes.
  const fs::path gs = dir / "gs.pdf", img = dir / "img2pdf.pdf";
  run("cd " + quote(dir.string()) + " && cp " + quote((committed / "page.ps").string()) +
      " page.ps && export SOURCE_DATE_EPOCH=1000000000 && gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=pdfwrite "
      "-dDEVICEWIDTHPOINTS=200 -dDEVICEHEIGHTPOINTS=200 -dFIXEDMEDIA -o gs.pdf page.ps 2>&1 && "
      "gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=pnggray -r12 -dLastPage=1 -o photo.png page.ps 2>&1 && "
      "img2pdf --nodate --output img2pdf.pdf photo.png 2>&1");
  add("gs-classic", gs);
  add("img2pdf", img);
  // qpdf lays the files of other writers out again; fixed identifiers, so
  // that every run damages the same bytes.
  std::vector<std::pair<std::string, fs::path>> sources = {{"gs", gs}};
  for (const char* name : {"pdftex", "libreoffice", "cairo", "reportlab"}) {
    const fs::path file = committed / (std::string(name) + ".pdf");
    add(name, file);
    if (fs::exists(file)) sources.emplace_back(name, file);
  }
  struct Layout {
    const char* suffix;
    const char* args;
    const char* password;
  };
  const Layout layouts[] = {
      {"objstm", "--object-streams=generate", ""},
      {"linearized", "--linearize", ""},
      {"rc4", "--allow-weak-crypto --encrypt user owner 128 --use-aes=n --", "user"},
      {"aes-128", "--encrypt user owner 128 --use-aes=y --", "user"},
      {"aes-256", "--object-streams=generate --encrypt user owner 256 --", "user"},
  };
  for (std::size_t s = 0; s < sources.size(); ++s) {
    // The first source in every layout, the others in one each.
    for (std::size_t l = 0; l < std::size(layouts); ++l) {
      if (s != 0 && l != (s - 1) % std::size(layouts)) continue;
      const fs::path laid = dir / (sources[s].first + "-" + layouts[l].suffix + ".pdf");
      run("qpdf --static-id --static-aes-iv " + std::string(layouts[l].args) + " " +
          quote(sources[s].second.string()) + " " + quote(laid.string()) + " 2>&1");
      add(sources[s].first + "-" + layouts[l].suffix, laid, layouts[l].password);
    }
  }
  if (!out.empty() && out.front().name == "gs-classic") {
    const std::string updated = with_update(out.front().bytes);
    if (!updated.empty()) out.push_back({"gs-incremental", updated, ""});
  }
  // No writer Debian packages makes a hybrid-reference file: each
  // object-stream layout is made one, kept where qpdf, mutool and poppler
  // read it as they read the file it was made from.
  for (std::size_t i = 0, n = out.size(); i < n; ++i) {
    const std::string& name = out[i].name;
    const std::size_t suffix = name.rfind("-objstm");
    if (suffix == std::string::npos || suffix + 7 != name.size()) continue;
    std::string hybrid = hybrid_of(out[i].bytes);
    if (hybrid.empty()) continue;
    const fs::path from = dir / (name + "-from.pdf"), made = dir / (name.substr(0, suffix) + "-hybrid.pdf");
    write_all(from, out[i].bytes);
    write_all(made, hybrid);
    if (read_alike(from, made)) out.push_back({name.substr(0, suffix) + "-hybrid", std::move(hybrid), out[i].password});
  }
  return out;
}

// ---------------------------------------------------------------------------
// Moving the cross-reference data with the edits.

// The value of a stream's /Length written directly, or none.
inline std::optional<std::size_t> direct_length(const std::string& dict) {
  std::smatch m;
  if (!std::regex_search(dict, m, std::regex("/Length\\s+(\\d+)(\\s+\\d+\\s+R)?")) || m[2].matched) return std::nullopt;
  return std::stoul(m[1]);
}

inline std::string inflated_any(const std::string& data) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return {};
  std::string out;
  char buffer[65536];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  for (int r = Z_OK; r == Z_OK;) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    r = inflate(&z, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - z.avail_out);
    if (z.avail_out != 0 && r == Z_OK) break;
  }
  inflateEnd(&z);
  return out;
}

// PNG rows (a filter byte before each) undone.
inline std::string unpredicted(const std::string& rows, std::size_t columns) {
  std::string raw, above(columns, '\0');
  for (std::size_t r = 0; r + columns + 1 <= rows.size(); r += columns + 1) {
    std::string line = rows.substr(r + 1, columns);
    const int filter = static_cast<unsigned char>(rows[r]);
    for (std::size_t c = 0; c < columns; ++c) {
      const int a = c ? static_cast<unsigned char>(line[c - 1]) : 0, b = static_cast<unsigned char>(above[c]),
                cc = c ? static_cast<unsigned char>(above[c - 1]) : 0;
      int add = 0;
      if (filter == 1) add = a;
      else if (filter == 2) add = b;
      else if (filter == 3) add = (a + b) / 2;
      else if (filter == 4) {
        const int p = a + b - cc, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - cc);
        add = pa <= pb && pa <= pc ? a : pb <= pc ? b : cc;
      }
      line[c] = static_cast<char>(static_cast<unsigned char>(line[c]) + add);
    }
    above = line;
    raw += line;
  }
  return raw;
}

// A place in the file where a number of the cross-reference data stands.
struct NumberAt {
  std::size_t at, length, value;
};

// The file with `edits` made (none overlapping one another), and every
// cross-reference section, stream and offset moved with them. Edits that
// overlap the cross-reference data itself leave it as the edit made it.
inline std::string edited_anywhere(const std::string& bytes, const std::vector<Edit>& damage) {
  const auto overlaps = [&](std::size_t from, std::size_t to) {
    for (const Edit& e : damage)
      if (e.at < to && from < e.at + std::max<std::size_t>(e.length, 1)) return true;
    return false;
  };
  // Numbers naming offsets: after startxref, /Prev and /XRefStm.
  std::vector<NumberAt> numbers;
  for (const std::regex& r : {std::regex("startxref\\s+(\\d+)"), std::regex("/Prev\\s+(\\d+)"),
                              std::regex("/XRefStm\\s+(\\d+)")})
    for (auto it = std::sregex_iterator(bytes.begin(), bytes.end(), r); it != std::sregex_iterator(); ++it) {
      const std::size_t at = static_cast<std::size_t>(it->position(1));
      if (!overlaps(at, at + it->length(1)) && it->length(1) < 12)
        numbers.push_back({at, static_cast<std::size_t>(it->length(1)), std::stoul((*it)[1])});
    }
  // Classic rows: "oooooooooo ggggg n" in each table.
  std::vector<NumberAt> rows;
  const std::regex table("(^|[\\r\\n])xref[ \\t]*[\\r\\n]");
  for (auto it = std::sregex_iterator(bytes.begin(), bytes.end(), table); it != std::sregex_iterator(); ++it) {
    std::size_t p = static_cast<std::size_t>(it->position(0) + it->length(0));
    for (;;) {
      while (p < bytes.size() && std::strchr(" \r\n\t", bytes[p])) ++p;
      std::size_t first = 0, count = 0;
      int used = 0;
      if (std::sscanf(bytes.c_str() + p, "%zu %zu%n", &first, &count, &used) != 2 || bytes.compare(p, 7, "trailer") == 0)
        break;
      p += static_cast<std::size_t>(used);
      while (p < bytes.size() && std::strchr(" \r\n\t", bytes[p])) ++p;
      for (std::size_t k = 0; k < count && p + 18 <= bytes.size(); ++k, p += 20) {
        if (bytes[p + 17] == 'n' && !overlaps(p, p + 20)) rows.push_back({p, 10, std::stoul(bytes.substr(p, 10))});
        if (bytes[p + 18] != ' ' && bytes[p + 18] != '\r' && bytes[p + 18] != '\n') break;
      }
    }
  }
  // Cross-reference streams: each written again without its filter.
  struct XrefStream {
    std::size_t dict_at, dict_end, data_at, data_end;
    int w[3];
    std::string dict, raw;
  };
  std::vector<XrefStream> streams;
  const std::regex xref_type("/Type\\s*/XRef\\b");
  for (auto it = std::sregex_iterator(bytes.begin(), bytes.end(), xref_type); it != std::sregex_iterator(); ++it) {
    const std::size_t at = static_cast<std::size_t>(it->position(0));
    const std::size_t dict_at = bytes.rfind("obj", at) + 3, keyword = bytes.find("stream", at);
    if (keyword == std::string::npos || overlaps(dict_at, keyword)) continue;
    XrefStream x;
    x.dict_at = dict_at;
    x.dict_end = keyword;
    x.dict = bytes.substr(dict_at, keyword - dict_at);
    const auto length = direct_length(x.dict);
    std::smatch w;
    if (!length || !std::regex_search(x.dict, w, std::regex("/W\\s*\\[\\s*(\\d+)\\s+(\\d+)\\s+(\\d+)\\s*\\]"))) continue;
    for (int k = 0; k < 3; ++k) x.w[k] = std::stoi(w[static_cast<std::size_t>(k + 1)]);
    x.data_at = keyword + 6 + (bytes[keyword + 6] == '\r' && bytes[keyword + 7] == '\n' ? 2 : 1);
    x.data_end = x.data_at + *length;
    std::string data = bytes.substr(x.data_at, *length);
    if (x.dict.find("/FlateDecode") != std::string::npos) data = inflated_any(data);
    const std::size_t row = static_cast<std::size_t>(x.w[0] + x.w[1] + x.w[2]);
    std::smatch c;
    if (std::regex_search(x.dict, c, std::regex("/Predictor\\s+1[0-5]"))) {
      std::size_t columns = row;
      if (std::regex_search(x.dict, c, std::regex("/Columns\\s+(\\d+)"))) columns = std::stoul(c[1]);
      data = unpredicted(data, columns);
    }
    x.raw = data;
    // The dictionary without its filter.
    x.dict = std::regex_replace(x.dict, std::regex("/DecodeParms\\s*<<[^>]*>>"), " ");
    x.dict = std::regex_replace(x.dict, std::regex("/Filter\\s*/FlateDecode"), " ");
    x.dict = std::regex_replace(x.dict, std::regex("/Length\\s+\\d+"), "/Length " + std::to_string(x.raw.size()));
    streams.push_back(std::move(x));
  }
  // The edits the moves make, found again until their lengths hold (a
  // number moved may take one more digit).
  std::vector<Edit> all;
  for (int round = 0; round < 4; ++round) {
    std::vector<Edit> made = damage;
    for (const XrefStream& x : streams) {
      made.push_back({x.dict_at, x.dict_end - x.dict_at, x.dict + "\n"});
      made.push_back({x.data_at, x.data_end - x.data_at, x.raw});
    }
    // Lengths of the last round's moved numbers.
    for (std::size_t i = 0; i < numbers.size(); ++i)
      made.push_back({numbers[i].at, numbers[i].length,
                      std::string(all.empty() ? numbers[i].length : all[damage.size() + 2 * streams.size() + i].text.size(), '0')});
    const auto shift = [&](std::size_t offset) {
      long by = 0;
      for (const Edit& e : made)
        if (e.at < offset) by += static_cast<long>(e.text.size()) - static_cast<long>(e.length);
      return static_cast<std::size_t>(static_cast<long>(offset) + by);
    };
    std::vector<Edit> next = damage;
    for (const XrefStream& x : streams) {
      std::string raw = x.raw;
      const std::size_t row = static_cast<std::size_t>(x.w[0] + x.w[1] + x.w[2]);
      for (std::size_t r = 0; row && r + row <= raw.size(); r += row) {
        const std::size_t type = x.w[0] ? read_be(raw, r, x.w[0]) : 1;
        if (type != 1) continue;
        const std::size_t moved = shift(read_be(raw, r + static_cast<std::size_t>(x.w[0]), x.w[1]));
        for (int i = 0; i < x.w[1]; ++i)
          raw[r + static_cast<std::size_t>(x.w[0] + x.w[1] - 1 - i)] = static_cast<char>(moved >> (8 * i));
      }
      next.push_back({x.dict_at, x.dict_end - x.dict_at, x.dict + "\n"});
      next.push_back({x.data_at, x.data_end - x.data_at, raw});
    }
    for (const NumberAt& n : numbers) next.push_back({n.at, n.length, std::to_string(shift(n.value))});
    for (const NumberAt& r : rows) {
      char offset[16];
      std::snprintf(offset, sizeof offset, "%010zu", shift(r.value));
      next.push_back({r.at, 10, offset});
    }
    const bool same = all.size() == next.size() &&
                      std::equal(all.begin(), all.end(), next.begin(),
                                 [](const Edit& a, const Edit& b) { return a.text.size() == b.text.size(); });
    all = std::move(next);
    if (same) break;
  }
  std::sort(all.begin(), all.end(), [](const Edit& a, const Edit& b) { return a.at > b.at; });
  std::string out = bytes;
  for (const Edit& e : all) out.replace(e.at, e.length, e.text);
  return out;
}

// ---------------------------------------------------------------------------
// Hybrid-reference bases.

// `bytes`, whose last section is one cross-reference stream (qpdf's object
// streams), laid out as writers of hybrid-reference files lay theirs out: a
// classic table listing every object outside object streams (the members
// free in it, so that a reader of tables alone finds what it can), and a
// trailer whose /XRefStm names an uncompressed cross-reference stream of
// the members. Empty where the file is not of that shape.
inline std::string hybrid_of(const std::string& bytes) {
  std::smatch m;
  if (!std::regex_search(bytes, m, std::regex("(^|[\\r\\n])(\\d+)\\s+0\\s+obj\\s*<<[^>]*?/Type\\s*/XRef\\b")))
    return {};
  const std::size_t header = static_cast<std::size_t>(m.position(2));
  const std::size_t from = bytes.find("obj", header) + 3, keyword = bytes.find("stream", from);
  if (keyword == std::string::npos) return {};
  const std::string dict = bytes.substr(from, keyword - from);
  const auto length = direct_length(dict);
  std::smatch w, size;
  if (!length || !std::regex_search(dict, w, std::regex("/W\\s*\\[\\s*(\\d+)\\s+(\\d+)\\s+(\\d+)\\s*\\]")) ||
      !std::regex_search(dict, size, std::regex("/Size\\s+(\\d+)")) || dict.find("/Index") != std::string::npos ||
      dict.find("/Prev") != std::string::npos)
    return {};
  const int w0 = std::stoi(w[1]), w1 = std::stoi(w[2]), w2 = std::stoi(w[3]);
  const std::size_t row = static_cast<std::size_t>(w0 + w1 + w2), count = std::stoul(size[1]);
  const std::size_t data_at = keyword + 6 + (bytes[keyword + 6] == '\r' && bytes[keyword + 7] == '\n' ? 2 : 1);
  std::string data = bytes.substr(data_at, *length);
  if (dict.find("/FlateDecode") != std::string::npos) data = inflated_any(data);
  std::smatch c;
  if (std::regex_search(dict, c, std::regex("/Predictor\\s+1[0-5]"))) {
    std::size_t columns = row;
    if (std::regex_search(dict, c, std::regex("/Columns\\s+(\\d+)"))) columns = std::stoul(c[1]);
    data = unpredicted(data, columns);
  }
  if (row == 0 || data.size() < count * row) return {};
  const std::size_t stream_num = std::stoul(m[2]);
  std::string out = bytes.substr(0, header);
  // The members' entries, in runs of consecutive numbers.
  std::string index, rows;
  for (std::size_t n = 0; n < count;) {
    if ((w0 ? read_be(data, n * row, w0) : 1) != 2) {
      ++n;
      continue;
    }
    std::size_t end = n;
    for (; end < count && (w0 ? read_be(data, end * row, w0) : 1) == 2; ++end) {
      rows += '\x02';
      const std::size_t stream = read_be(data, end * row + static_cast<std::size_t>(w0), w1);
      const std::size_t place = read_be(data, end * row + static_cast<std::size_t>(w0 + w1), w2);
      for (int k = 3; k >= 0; --k) rows += static_cast<char>(stream >> (8 * k));
      rows += static_cast<char>(place >> 8);
      rows += static_cast<char>(place);
    }
    index += std::to_string(n) + " " + std::to_string(end - n) + " ";
    n = end;
  }
  if (rows.empty()) return {};
  const std::size_t members_num = count, members_at = out.size();
  out += std::to_string(members_num) + " 0 obj\n<< /Type /XRef /Size " + std::to_string(count + 1) +
         " /W [1 4 2] /Index [" + index + "] /Length " + std::to_string(rows.size()) + " >>\nstream\n" + rows +
         "\nendstream\nendobj\n";
  // The table leaves the members out (a reader takes a free row of the
  // table over the stream's entry), in subsections of consecutive numbers.
  const std::size_t table_at = out.size();
  out += "xref\n";
  char line[32];
  const auto type_of = [&](std::size_t n) { return n == count ? 1 : w0 ? read_be(data, n * row, w0) : 1; };
  for (std::size_t n = 0; n <= count;) {
    if (type_of(n) == 2) {
      ++n;
      continue;
    }
    std::size_t end = n;
    while (end <= count && type_of(end) != 2) ++end;
    out += std::to_string(n) + " " + std::to_string(end - n) + "\n";
    for (; n < end; ++n) {
      const std::size_t at = n == count ? members_at : read_be(data, n * row + static_cast<std::size_t>(w0), w1);
      const std::size_t gen = n == count || !w2 ? 0 : read_be(data, n * row + static_cast<std::size_t>(w0 + w1), w2);
      if (n == 0)
        std::snprintf(line, sizeof line, "0000000000 65535 f \n");
      else if (type_of(n) == 1 && n != stream_num)
        std::snprintf(line, sizeof line, "%010zu %05zu n \n", at, gen);
      else
        std::snprintf(line, sizeof line, "0000000000 00000 f \n");
      out += line;
    }
  }
  out += "trailer\n<< /Size " + std::to_string(count + 1);
  for (const char* key : {"Root", "Info"})
    if (std::regex_search(dict, c, std::regex(std::string("/") + key + "\\s+\\d+\\s+\\d+\\s+R")))
      out += " " + c[0].str();
  if (std::regex_search(dict, c, std::regex("/ID\\s*\\[[^\\]]*\\]"))) out += " " + c[0].str();
  out += " /XRefStm " + std::to_string(members_at) + " >>\nstartxref\n" + std::to_string(table_at) + "\n%%EOF\n";
  return out;
}

// qpdf checks `b` clean, and `a` and `b` show the same pages with the same
// words to qpdf, mutool and poppler.
inline bool read_alike(const fs::path& a, const fs::path& b) {
  int code = 0;
  const std::string check = run("qpdf --check " + quote(b.string()) + " 2>&1", &code);
  if (code != 0 || check.find("WARNING") != std::string::npos) return false;
  for (const char* reader : {"qpdf --show-npages", "pdfinfo", "pdftotext -q", "mutool draw -q -F txt -o -"}) {
    const std::string of_a = run(std::string(reader) + " " + quote(a.string()) + (std::string(reader).rfind("pdftotext", 0) == 0 ? " -" : "") + " 2>/dev/null");
    const std::string of_b = run(std::string(reader) + " " + quote(b.string()) + (std::string(reader).rfind("pdftotext", 0) == 0 ? " -" : "") + " 2>/dev/null");
    // pdfinfo names the file's size: compare its page count.
    const auto pages = [](const std::string& info) {
      const std::size_t at = info.find("\nPages:");
      return at == std::string::npos ? info : info.substr(at, info.find('\n', at + 1) - at);
    };
    if (std::string(reader) == "pdfinfo" ? pages(of_a) != pages(of_b) : of_a != of_b) return false;
    if (of_a.empty()) return false;
  }
  // qpdf's own page list, object by object.
  const auto listed = [](const fs::path& f) {
    return run("qpdf --json=2 --json-key=pages " + quote(f.string()) + " 2>/dev/null | grep -c '\"object\"'");
  };
  return listed(a) == listed(b);
}

// ---------------------------------------------------------------------------
// Edits anywhere.

// Every object's text up to its stream data or endobj (cross-reference
// streams but their trailer entries aside), every trailer, and each member
// of an object stream the file holds unencrypted.
inline std::vector<Span> writer_spans(const std::string& bytes, bool encrypted) {
  std::vector<Span> out;
  const std::regex header("(\\d+)[ \\t\\r\\n]+(\\d+)[ \\t\\r\\n]+obj\\b");
  for (auto it = std::sregex_iterator(bytes.begin(), bytes.end(), header); it != std::sregex_iterator(); ++it) {
    const std::size_t at = static_cast<std::size_t>(it->position(0));
    if (at > 0 && !std::strchr(" \r\n\t>", bytes[at - 1])) continue;
    const std::size_t from = at + static_cast<std::size_t>(it->length(0));
    const std::size_t end = std::min(bytes.find("endobj", from), bytes.size());
    std::size_t data = bytes.find("stream", from);
    const std::size_t to = data < end ? data : end;
    const std::string text = bytes.substr(from, to - from);
    if (std::regex_search(text, std::regex("/Type\\s*/XRef\\b"))) continue;
    out.push_back({from, to, "object at " + std::to_string(at)});
    if (encrypted || !std::regex_search(text, std::regex("/Type\\s*/ObjStm\\b")) || data >= end) continue;
    const auto length = direct_length(text);
    if (!length) continue;
    const std::size_t start = data + 6 + (bytes[data + 6] == '\r' && bytes[data + 7] == '\n' ? 2 : 1);
    std::string members = bytes.substr(start, *length);
    if (text.find("/FlateDecode") != std::string::npos) members = inflated_any(members);
    std::smatch m;
    if (!std::regex_search(text, m, std::regex("/First\\s+(\\d+)"))) continue;
    const std::size_t first = std::stoul(m[1]);
    std::istringstream table(members.substr(0, std::min(first, members.size())));
    std::vector<std::size_t> offsets;
    for (std::size_t num, off; table >> num >> off;) offsets.push_back(off);
    for (std::size_t k = 0; k < offsets.size(); ++k) {
      const std::size_t a = first + offsets[k], b = k + 1 < offsets.size() ? first + offsets[k + 1] : members.size();
      if (a < b && b <= members.size()) out.push_back({a, b, "member " + std::to_string(k) + " of the object stream at " + std::to_string(at), at});
    }
  }
  for (std::size_t t = bytes.find("trailer"); t != std::string::npos; t = bytes.find("trailer", t + 1)) {
    const std::size_t end = bytes.find("startxref", t);
    if (end != std::string::npos) out.push_back({t + 7, end, "trailer at " + std::to_string(t)});
  }
  return out;
}

// One to three edits of `base`, each a token drawn from the grammar
// inserted, or one of a random span's tokens replaced by it or deleted.
inline Case damaged_anywhere(const WriterBase& base, Rng& r) {
  const std::vector<Span> spans = writer_spans(base.bytes, !base.password.empty());
  if (spans.empty()) return {base.bytes, "no span"};
  std::vector<Edit> file_edits;
  std::map<std::size_t, std::vector<Edit>> member_edits;  // by object stream
  std::string what;
  const std::size_t count = 1 + below(r, 3);
  for (std::size_t e = 0; e < count; ++e) {
    const Span& span = spans[below(r, spans.size())];
    std::string members;
    if (span.container) {
      const std::size_t from = base.bytes.find("obj", span.container) + 3;
      const std::size_t data = base.bytes.find("stream", from);
      const std::string dict = base.bytes.substr(from, data - from);
      const std::size_t start = data + 6 + (base.bytes[data + 6] == '\r' && base.bytes[data + 7] == '\n' ? 2 : 1);
      members = base.bytes.substr(start, *direct_length(dict));
      if (dict.find("/FlateDecode") != std::string::npos) members = inflated_any(members);
    }
    const std::string& text = span.container ? members : base.bytes;
    const auto tokens = tokens_of(text, span.from, span.to);
    const std::string token = random_token(r);
    const std::size_t op = tokens.empty() ? 0 : below(r, 3);
    Edit edit{span.to, 0, ""};
    std::string verb;
    if (op == 0) {
      const std::size_t k = below(r, tokens.size() + 1);
      edit = {k < tokens.size() ? tokens[k].first : span.to, 0, " " + token + " "};
      verb = "'" + token + "' inserted before token " + std::to_string(k);
    } else {
      const std::size_t k = below(r, tokens.size());
      edit = {tokens[k].first, tokens[k].second - tokens[k].first, op == 1 ? " " + token + " " : " "};
      verb = (op == 1 ? "'" + token + "' replacing token " : "deleting token ") + std::to_string(k) + " '" +
             text.substr(tokens[k].first, std::min<std::size_t>(tokens[k].second - tokens[k].first, 40)) + "'";
    }
    auto& list = span.container ? member_edits[span.container] : file_edits;
    const bool clash = std::any_of(list.begin(), list.end(), [&](const Edit& o) {
      return edit.at < o.at + std::max<std::size_t>(o.length, 1) && o.at < edit.at + std::max<std::size_t>(edit.length, 1);
    });
    if (clash) continue;
    list.push_back(edit);
    what += (what.empty() ? "" : "; ") + span.what + ": " + verb;
  }
  // Each object stream edited is written again whole, uncompressed, its
  // members' offsets moved.
  for (auto& [container, edits] : member_edits) {
    const std::size_t from = base.bytes.find("obj", container) + 3;
    const std::size_t data = base.bytes.find("stream", from);
    const std::string dict = base.bytes.substr(from, data - from);
    const std::size_t start = data + 6 + (base.bytes[data + 6] == '\r' && base.bytes[data + 7] == '\n' ? 2 : 1);
    const std::size_t length = *direct_length(dict);
    std::string members = base.bytes.substr(start, length);
    if (dict.find("/FlateDecode") != std::string::npos) members = inflated_any(members);
    std::smatch m;
    std::regex_search(dict, m, std::regex("/First\\s+(\\d+)"));
    const std::size_t first = std::stoul(m[1]);
    std::regex_search(dict, m, std::regex("/N\\s+(\\d+)"));
    const std::string n = m[1];
    std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.at > b.at; });
    const auto moved = [&](std::size_t at) {
      long by = 0;
      for (const Edit& e : edits)
        if (e.at < at) by += static_cast<long>(e.text.size()) - static_cast<long>(e.length);
      return static_cast<std::size_t>(static_cast<long>(at) + by);
    };
    std::istringstream header(members.substr(0, first));
    std::string table;
    for (std::size_t num, off; header >> num >> off;)
      table += std::to_string(num) + " " + std::to_string(moved(first + off) - first) + " ";
    table += "\n";
    std::string body = members;
    for (const Edit& e : edits) body.replace(e.at, e.length, e.text);
    const std::string stream_data = table + body.substr(first);
    const std::string new_dict = "<< /Type /ObjStm /N " + n + " /First " + std::to_string(table.size()) + " /Length " +
                                 std::to_string(stream_data.size()) + " >>\n";
    file_edits.push_back({from, data - from, new_dict});
    file_edits.push_back({start, length, stream_data});
  }
  return {edited_anywhere(base.bytes, file_edits), what};
}

}  // namespace vl::pdf::damage
