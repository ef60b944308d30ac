// Object streams drawn at random on files of other writers. The bases are
// Ghostscript's, img2pdf's and the committed pdfTeX, LibreOffice, cairo and
// ReportLab files (writer_damage.hpp), each laid out by qpdf with object
// streams, and pdfTeX's file as pdfTeX itself packed it. Their objects are
// taken as qpdf finds them (`qpdf --show-xref`), each member in its
// writer's own syntax, and a case lays them out again within the grammar:
// members split among one to eight streams or merged into one, listed in
// number order, reversed or shuffled, their bodies standing in the header's
// order or out of it, streams linked by /Extends, some objects left
// outside; padding members of 10 B to 1 MiB the catalog lists; the lengths
// of streams moved into members, as pdfTeX writes them; and a page cloned
// many times, each clone with content of its own, so that the lengths and
// other values of one stream are read while another is. Shared by the
// suite (fixed seeds) and the fuzz target; `case_bytes` hands a case's
// file to any other reader (the signature check's tests).
#pragma once

#include <cerrno>
#include <cmath>
#include <map>
#include <random>
#include <regex>

#include "tests/pdf/shapes.hpp"
#include "tests/pdf/writer_damage.hpp"

namespace vl::pdf::objgen {

using damage::quote;
using Rng = std::mt19937_64;

struct Ran {
  int status = -1;
  std::string output;  // standard output only
};

// `command` through the shell, read to its end though a signal interrupts
// the read (the fuzzer's timer does, every second: the read stopped short
// and qpdf's page count read as none).
inline Ran ran(const std::string& command) {
  Ran r;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return r;
  char buffer[65536];
  for (;;) {
    const std::size_t n = fread(buffer, 1, sizeof buffer, pipe);
    r.output.append(buffer, n);
    if (n > 0) continue;
    if (ferror(pipe) && errno == EINTR) {
      clearerr(pipe);
      continue;
    }
    break;
  }
  const int status = pclose(pipe);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}
inline std::string run(const std::string& command) { return ran(command).output; }
namespace fs = std::filesystem;

// A base's objects as its writer wrote them: each object's text between
// "obj" and "endobj" (a stream's data included), or a member's text.
struct Source {
  std::string name;
  struct Object {
    std::string text;
    int gen = 0;
    bool stream = false;
  };
  std::map<int, Object> objects;
  std::string root, info;  // "16 0 R"
};

inline std::string trimmed(const std::string& s) {
  const std::size_t a = s.find_first_not_of(" \t\r\n\f");
  if (a == std::string::npos) return {};
  return s.substr(a, s.find_last_not_of(" \t\r\n\f") - a + 1);
}

inline std::string trailer_ref(const std::string& trailer, const char* key) {
  std::smatch m;
  if (!std::regex_search(trailer, m, std::regex(std::string("/") + key + "\\s+(\\d+)\\s+(\\d+)\\s+R"))) return {};
  return m[1].str() + " " + m[2].str() + " R";
}

// The objects of `bytes` where qpdf finds them; none where an object
// stream's data does not read plainly (an indirect length, a predictor).
inline Source objects_of(const std::string& name, const std::string& bytes, const fs::path& dir) {
  Source s{name, {}, {}, {}};
  const fs::path file = dir / "objgen-source.pdf";
  damage::write_all(file, bytes);
  const std::string xref = run("qpdf --show-xref " + quote(file.string()) + " 2>/dev/null");
  const std::string trailer = run("qpdf --show-object=trailer " + quote(file.string()) + " 2>/dev/null");
  s.root = trailer_ref(trailer, "Root");
  s.info = trailer_ref(trailer, "Info");
  struct Place {
    int num, gen;
    std::size_t offset;
  };
  std::vector<Place> plain;
  std::map<int, std::vector<std::pair<int, int>>> packed;  // stream: (index, number)
  std::istringstream lines(xref);
  for (std::string line; std::getline(lines, line);) {
    int num = 0, gen = 0;
    std::size_t offset = 0;
    int stream = 0, index = 0;
    if (std::sscanf(line.c_str(), "%d/%d: uncompressed; offset = %zu", &num, &gen, &offset) == 3)
      plain.push_back({num, gen, offset});
    else if (std::sscanf(line.c_str(), "%d/%d: compressed; stream = %d, index = %d", &num, &gen, &stream, &index) == 4)
      packed[stream].emplace_back(index, num);
  }
  std::vector<std::size_t> ends;
  for (const Place& p : plain) ends.push_back(p.offset);
  ends.push_back(bytes.size());
  std::sort(ends.begin(), ends.end());
  std::map<int, std::string> containers;  // object streams' own texts
  for (const Place& p : plain) {
    const std::size_t end = *std::upper_bound(ends.begin(), ends.end(), p.offset);
    const std::string slice = bytes.substr(p.offset, end - p.offset);
    std::smatch m;
    if (!std::regex_search(slice, m, std::regex("^\\s*\\d+\\s+\\d+\\s+obj"))) continue;  // a row naming nothing
    const std::size_t from = static_cast<std::size_t>(m.length(0)), to = slice.rfind("endobj");
    if (to == std::string::npos || to < from) continue;
    Source::Object o{trimmed(slice.substr(from, to - from)), p.gen, false};
    const std::size_t keyword = o.text.find("stream");
    o.stream = o.text.size() >= 9 && o.text.compare(o.text.size() - 9, 9, "endstream") == 0;
    const std::string dict = o.stream ? o.text.substr(0, keyword) : "";
    if (std::regex_search(dict, std::regex("/Type\\s*/XRef\\b"))) continue;
    if (std::regex_search(dict, std::regex("/Type\\s*/ObjStm\\b"))) {
      containers[p.num] = o.text;
      continue;
    }
    s.objects[p.num] = std::move(o);
  }
  for (const auto& [stream, list] : packed) {
    const auto c = containers.find(stream);
    if (c == containers.end()) return {name, {}, {}, {}};
    const std::string& text = c->second;
    const std::size_t keyword = text.find("stream");
    const std::string dict = text.substr(0, keyword);
    const auto length = damage::direct_length(dict);
    if (!length || dict.find("/DecodeParms") != std::string::npos) return {name, {}, {}, {}};
    const std::size_t start = keyword + 6 + (text[keyword + 6] == '\r' && text[keyword + 7] == '\n' ? 2 : 1);
    std::string data = text.substr(start, *length);
    if (dict.find("/FlateDecode") != std::string::npos) data = damage::inflated_any(data);
    std::smatch m;
    if (!std::regex_search(dict, m, std::regex("/First\\s+(\\d+)"))) return {name, {}, {}, {}};
    const std::size_t first = std::stoul(m[1]);
    std::istringstream header(data.substr(0, std::min(first, data.size())));
    std::vector<std::pair<std::size_t, int>> at;  // offset, number
    for (std::size_t num, off; header >> num >> off;) at.emplace_back(first + off, static_cast<int>(num));
    std::vector<std::size_t> starts;
    for (const auto& a : at) starts.push_back(a.first);
    starts.push_back(data.size());
    std::sort(starts.begin(), starts.end());
    for (const auto& [off, num] : at) {
      const std::size_t end = *std::upper_bound(starts.begin(), starts.end(), off);
      if (off <= data.size()) s.objects[num] = {trimmed(data.substr(off, end - off)), 0, false};
    }
  }
  return s;
}

// The bases: every unprotected base of writer_bases() that is a writer's
// own file, laid out by qpdf with object streams, and pdfTeX's file with
// the object streams pdfTeX wrote.
inline std::vector<Source> sources(const fs::path& dir, const fs::path& committed) {
  std::vector<Source> out;
  for (const damage::WriterBase& b : damage::writer_bases(dir, committed)) {
    if (!b.password.empty() || (b.name.find('-') != std::string::npos && b.name != "gs-classic")) continue;
    const std::string name = b.name == "gs-classic" ? "gs" : b.name;
    if (name == "pdftex") {
      Source own = objects_of("pdftex-own", b.bytes, dir);
      if (!own.objects.empty() && !own.root.empty()) out.push_back(std::move(own));
    }
    const fs::path in = dir / "objgen-in.pdf", laid = dir / "objgen-laid.pdf";
    damage::write_all(in, b.bytes);
    run("qpdf --static-id --object-streams=generate " + quote(in.string()) + " " + quote(laid.string()) + " 2>&1");
    Source s = objects_of(name + "-objstm", damage::read_all(laid), dir);
    if (!s.objects.empty() && !s.root.empty()) out.push_back(std::move(s));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Cases.

struct Limits {
  int most_padding = 20000;                       // padding members, at most
  std::uint64_t budget = std::uint64_t{4} << 20;  // decoded bytes of padding
  int most_clones = 600;                          // clones of a page
  bool exact_padding = false;                     // padding members: exactly the most
};

// What a case is made of, for the judgement of the work it costs.
struct Drawn {
  std::string bytes;
  std::string what;                 // the draw, in words
  std::uint64_t decoded = 0;        // bytes of every object stream decoded
  std::size_t streams = 0;          // object streams
  std::size_t members = 0;          // members of all of them
  std::size_t lengths = 0;          // lengths of streams moved into members
  std::vector<int> numbers;         // every object a reader may ask for
  std::vector<int> padding;         // the padding members, as the catalog lists them
  bool out_of_place = false;        // some header lists members out of place
  bool number_order = true;         // every stream's members stand in number order
  bool lengths_apart = false;       // the lengths in a stream of their own
};

inline std::size_t below(Rng& r, std::size_t n) { return n ? std::uniform_int_distribution<std::size_t>(0, n - 1)(r) : 0; }
inline std::size_t log_uniform(Rng& r, double from, double to) {
  return static_cast<std::size_t>(std::exp(std::uniform_real_distribution<>(std::log(from), std::log(to))(r)));
}

namespace detail {

// The refs of a reference or an array of them.
inline std::vector<int> refs_in(const std::string& text) {
  std::vector<int> out;
  const std::regex ref("(\\d+)\\s+\\d+\\s+R");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), ref); it != std::sregex_iterator(); ++it)
    out.push_back(std::stoi((*it)[1]));
  return out;
}

// The value after `key` in a dictionary's text: an array, a reference or
// a number; its place and length.
inline std::optional<std::pair<std::size_t, std::size_t>> value_of(const std::string& text, const std::string& key) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex("/" + key + "\\s*(\\[[^\\]]*\\]|\\d+\\s+\\d+\\s+R|\\d+)(?![\\d.])")))
    return std::nullopt;
  return std::make_pair(static_cast<std::size_t>(m.position(1)), static_cast<std::size_t>(m.length(1)));
}

inline std::string with_value(std::string text, const std::string& key, const std::string& value) {
  if (const auto v = value_of(text, key)) text.replace(v->first, v->second, value);
  return text;
}

// A stream's direct /Length where it holds (the data ends there with
// "endstream" after at most an end of line).
inline std::optional<std::pair<std::size_t, std::size_t>> true_length(const std::string& text) {
  const std::size_t keyword = text.find("stream");
  if (keyword == std::string::npos) return std::nullopt;
  std::smatch m;
  const std::string dict = text.substr(0, keyword);
  if (!std::regex_search(dict, m, std::regex("/Length\\s+(\\d+)(?!\\s+\\d+\\s+R)(?![\\d.])"))) return std::nullopt;
  const std::size_t n = std::stoul(m[1]);
  const std::size_t start = keyword + 6 + (text[keyword + 6] == '\r' && text[keyword + 7] == '\n' ? 2 : 1);
  const std::string rest = trimmed(text.substr(std::min(text.size(), start + n)));
  if (rest != "endstream") return std::nullopt;
  return std::make_pair(static_cast<std::size_t>(m.position(1)), static_cast<std::size_t>(m.length(1)));
}

inline std::string padding_member(Rng& r, std::size_t size, int i) {
  const std::size_t body = size > 20 ? size - 20 : 0;
  switch (below(r, 4)) {
    case 0: {  // a literal string of letters, random or in runs
      std::string s = "(";
      const bool random = below(r, 2);
      for (std::size_t k = 0; k < body; ++k) s += static_cast<char>('a' + (random ? below(r, 26) : (i + k / 7) % 26));
      return s + ")";
    }
    case 1: {  // a hexadecimal string, of letters (random bytes make it a text
               // string to qpdf, which the differential check decodes apart
               // from qpdf where a byte has no character or a surrogate
               // stands unpaired)
      std::string s = "<";
      for (std::size_t k = 0; k + 1 < body; k += 2) {
        const int letter = static_cast<int>(below(r, 26)) + (below(r, 2) ? 'a' : 'A');
        s += "0123456789ABCDEF"[letter >> 4];
        s += "0123456789ABCDEF"[letter & 15];
      }
      return s + ">";
    }
    case 2: {  // an array of numbers
      std::string s = "[";
      while (s.size() < body) s += std::to_string(below(r, 100000)) + (below(r, 3) ? " " : ".5 ");
      return s + "]";
    }
    default: {  // a dictionary, as pdfTeX writes them: no space where none is needed
      std::string s = "<</I " + std::to_string(i) + "/P(";
      while (s.size() < body) s += static_cast<char>('A' + below(r, 26));
      return s + ")>>";
    }
  }
}

}  // namespace detail

// One case on `source`, drawn by `r`. `lengths_apart` asks for the class
// whose lengths and other values stand in a stream of their own, read by
// turns with the stream of the pages.
inline Drawn drawn(const Source& source, Rng& r, const Limits& limits, bool lengths_apart = false) {
  using detail::refs_in;
  using detail::value_of;
  std::map<int, Source::Object> objects = source.objects;
  int next = objects.empty() ? 1 : objects.rbegin()->first + 1;
  for (int n : refs_in(source.root + " " + source.info)) next = std::max(next, n + 1);
  Drawn d;
  d.lengths_apart = lengths_apart;
  std::string& what = d.what;
  what = source.name;
  const int root = refs_in(source.root).front();
  std::set<int> pages, lengths;  // page dictionaries; lengths moved
  for (const auto& [num, o] : objects)
    if (!o.stream && std::regex_search(o.text, std::regex("/Type\\s*/Page(?![a-zA-Z])"))) pages.insert(num);

  // Clones of one page, under a node of their own beside it.
  const std::size_t clones = lengths_apart || below(r, 2) ? log_uniform(r, 1, limits.most_clones + 1) : 0;
  if (clones && !pages.empty()) {
    const int page = *std::next(pages.begin(), static_cast<long>(below(r, pages.size())));
    const std::string text = objects[page].text;
    const auto parent_value = value_of(text, "Parent");
    const std::vector<int> parent = parent_value ? refs_in(text.substr(parent_value->first, parent_value->second))
                                                 : std::vector<int>{};
    if (parent.size() == 1 && objects.count(parent[0])) {
      std::vector<int> contents;
      if (const auto v = value_of(text, "Contents")) contents = refs_in(text.substr(v->first, v->second));
      std::size_t content_bytes = 64;
      for (int c : contents)
        if (objects.count(c)) content_bytes += objects[c].text.size();
      const std::size_t count = std::min<std::size_t>(clones, std::max<std::size_t>(1, limits.budget / content_bytes));
      const int node = next++;
      std::string kids;
      for (std::size_t k = 0; k < count; ++k) {
        const int clone = next++;
        std::string listed = "[";
        for (int c : contents) {
          if (!objects.count(c) || !objects[c].stream) continue;
          objects[next] = objects[c];
          listed += std::to_string(next++) + " 0 R ";
        }
        std::string body = detail::with_value(text, "Parent", std::to_string(node) + " 0 R");
        if (value_of(body, "Contents")) body = detail::with_value(body, "Contents", listed + "]");
        // Annotations stay with the page they name.
        if (value_of(body, "Annots")) body = detail::with_value(body, "Annots", "[]");
        objects[clone] = {body, 0, false};
        pages.insert(clone);
        kids += std::to_string(clone) + " 0 R ";
      }
      objects[node] = {"<< /Type /Pages /Parent " + std::to_string(parent[0]) + " 0 R /Kids [" + kids + "] /Count " +
                           std::to_string(count) + " >>",
                       0, false};
      // The node listed last of its parent's kids, and every count above
      // it raised.
      std::string& p = objects[parent[0]].text;
      if (const auto v = value_of(p, "Kids"); v && p[v->first] == '[')
        p.insert(v->first + v->second - 1, " " + std::to_string(node) + " 0 R ");
      std::set<int> seen;
      for (int up = parent[0]; objects.count(up) && seen.insert(up).second;) {
        std::string& t = objects[up].text;
        if (const auto v = value_of(t, "Count"))
          t.replace(v->first, v->second, std::to_string(std::stol(t.substr(v->first, v->second)) + static_cast<long>(count)));
        const auto pv = value_of(t, "Parent");
        const std::vector<int> ups = pv ? refs_in(t.substr(pv->first, pv->second)) : std::vector<int>{};
        if (ups.size() != 1) break;
        up = ups[0];
      }
      what += ", page " + std::to_string(page) + " cloned " + std::to_string(count) + " times";
    }
  }

  // Lengths moved into members.
  const double moved = lengths_apart ? 1.0 : std::vector<double>{0, 0.5, 1}[below(r, 3)];
  std::vector<std::pair<int, std::string>> made;
  for (auto& [num, o] : objects) {
    if (!o.stream || std::uniform_real_distribution<>(0, 1)(r) >= moved) continue;
    const auto l = detail::true_length(o.text);
    if (!l) continue;
    made.emplace_back(next, o.text.substr(l->first, l->second));
    lengths.insert(next);
    o.text.replace(l->first, l->second, std::to_string(next++) + " 0 R");
  }
  for (auto& [num, text] : made) objects[num] = {text, 0, false};
  d.lengths = lengths.size();
  if (moved > 0) what += ", " + std::to_string(lengths.size()) + " lengths in members";

  // Padding the catalog lists.
  // Among the lengths, where they stand apart, as the long strings stood
  // among them in the 800-page file.
  const std::size_t drawn_padding =
      !lengths_apart && below(r, 4) == 0 ? 0 : log_uniform(r, 1, limits.most_padding + 1);
  const std::size_t padding = limits.exact_padding ? static_cast<std::size_t>(limits.most_padding) : drawn_padding;
  // Members of 10 B to 1 MiB, no longer than would let the budget hold a
  // quarter of them (all of them, where their number is asked for exactly),
  // so that a drawn number of many members is mostly reached and a few
  // long members still fill the budget.
  const std::size_t most_size = std::max<std::size_t>(
      10, std::min<std::uint64_t>(log_uniform(r, 10, 1 << 20),
                                  (limits.exact_padding ? 1 : 4) * limits.budget / std::max<std::size_t>(1, padding)));
  std::uint64_t padded = 0;
  std::string listed = "[";
  for (std::size_t i = 0; i < padding && padded < limits.budget; ++i) {
    const std::size_t size = std::max<std::size_t>(10, std::min<std::size_t>(log_uniform(r, 10, most_size + 1),
                                                                            limits.budget - padded));
    objects[next] = {detail::padding_member(r, size, static_cast<int>(i)), 0, false};
    d.padding.push_back(next);
    padded += objects[next].text.size();
    listed += std::to_string(next++) + " 0 R ";
  }
  if (!d.padding.empty()) {
    const int list = next++;
    objects[list] = {listed + "]", 0, false};
    std::string& catalog = objects[root].text;
    catalog.insert(catalog.find("<<") + 2, " /Members " + std::to_string(list) + " 0 R ");
    what += ", " + std::to_string(d.padding.size()) + " padding members of at most " + std::to_string(most_size) + " B";
  }

  // Which objects go into which stream.
  std::vector<int> eligible;
  for (const auto& [num, o] : objects)
    if (!o.stream && o.gen == 0) eligible.push_back(num);
  const bool some_outside = !lengths_apart && below(r, 3) == 0;
  std::vector<std::vector<int>> streams;
  if (lengths_apart) {
    // The pages, and every value they and their lengths name, in one; the
    // lengths, the fonts, the resources and the padding in the other.
    streams.resize(2);
    for (int num : eligible) streams[pages.count(num) || num == root ? 0 : 1].push_back(num);
    what += ", pages apart from their lengths and values";
  } else {
    const std::size_t k = 1 + below(r, std::min<std::size_t>(8, std::max<std::size_t>(1, eligible.size() / 2)));
    streams.resize(k);
    const std::size_t how = below(r, 3);  // in runs of numbers, at random, alternating
    std::size_t i = 0;
    for (int num : eligible) {
      if (some_outside && below(r, 4) == 0) {
        ++i;
        continue;
      }
      const std::size_t s = how == 0 ? i * k / eligible.size() : how == 1 ? below(r, k) : i % k;
      streams[s].push_back(num);
      ++i;
    }
    what += ", " + std::to_string(k) + (how == 0 ? " streams in runs" : how == 1 ? " streams at random" : " streams by turns");
    if (some_outside) what += ", some objects outside";
  }
  std::erase_if(streams, [](const std::vector<int>& s) { return s.empty(); });

  // The file: objects left outside, then each stream, then a
  // cross-reference stream.
  std::string& out = d.bytes;
  out = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
  std::map<int, std::array<std::uint64_t, 3>> rows;
  std::set<int> packed;
  for (const auto& s : streams) packed.insert(s.begin(), s.end());
  for (const auto& [num, o] : objects) {
    d.numbers.push_back(num);
    if (packed.count(num)) continue;
    rows[num] = {1, out.size(), static_cast<std::uint64_t>(o.gen)};
    out += std::to_string(num) + " " + std::to_string(o.gen) + " obj\n" + o.text + "\nendobj\n";
  }
  int previous = 0;
  for (std::vector<int> members : streams) {
    const std::size_t order = below(r, 3);
    if (order == 1) std::reverse(members.begin(), members.end());
    if (order == 2) std::shuffle(members.begin(), members.end(), r);
    std::vector<std::size_t> layout(members.size());
    for (std::size_t j = 0; j < layout.size(); ++j) layout[j] = j;
    const bool out_of_place = members.size() > 1 && below(r, 2);
    if (out_of_place) std::shuffle(layout.begin(), layout.end(), r);
    d.out_of_place = d.out_of_place || out_of_place;
    d.number_order = d.number_order && order == 0 && !out_of_place;
    const char* gap = below(r, 2) ? "\n" : " ";
    std::string head, data;
    std::vector<std::size_t> place(members.size());
    for (std::size_t j = 0; j < members.size(); ++j) {
      place[layout[j]] = data.size();
      data += objects[members[layout[j]]].text + gap;
    }
    const bool lines = below(r, 2);
    for (std::size_t i = 0; i < members.size(); ++i) {
      head += std::to_string(members[i]) + " " + std::to_string(place[i]) + (lines ? "\n" : " ");
      rows[members[i]] = {2, 0, i};
    }
    const int num = next++;
    for (int m : members) rows[m][1] = static_cast<std::uint64_t>(num);
    const std::string plain = head + data;
    d.decoded += plain.size();
    d.members += members.size();
    ++d.streams;
    const bool flate = plain.size() > 4096 || below(r, 4);
    const std::string stored = flate ? shapes::deflate(plain) : plain;
    std::string extends;
    if (previous && below(r, 3) == 0) extends = " /Extends " + std::to_string(previous) + " 0 R";
    rows[num] = {1, out.size(), 0};
    out += std::to_string(num) + " 0 obj\n<< /Type /ObjStm /N " + std::to_string(members.size()) + " /First " +
           std::to_string(head.size()) + extends + (flate ? " /Filter /FlateDecode" : "") + " /Length " +
           std::to_string(stored.size()) + " >>\nstream\n" + stored + "\nendstream\nendobj\n";
    what += std::string(", [") + std::to_string(members.size()) +
            (order == 0 ? " in number order" : order == 1 ? " reversed" : " shuffled") +
            (out_of_place ? ", out of place" : "") + (extends.empty() ? "" : ", extending") + "]";
    previous = num;
  }
  const int xref = next++;
  rows[xref] = {1, out.size(), 0};
  std::uint64_t most_index = 0;
  for (const auto& [n, row] : rows) most_index = std::max(most_index, row[2]);
  const int index_bytes = most_index > 0xFFFF ? 4 : 2;
  std::string table;
  for (int n = 0; n <= xref; ++n) {
    const auto it = rows.find(n);
    const std::array<std::uint64_t, 3> row = it == rows.end() ? std::array<std::uint64_t, 3>{0, 0, n ? 0u : 65535u}
                                                              : it->second;
    table += static_cast<char>(row[0]);
    for (int shift = 24; shift >= 0; shift -= 8) table += static_cast<char>((row[1] >> shift) & 0xFF);
    for (int shift = 8 * (index_bytes - 1); shift >= 0; shift -= 8) table += static_cast<char>((row[2] >> shift) & 0xFF);
  }
  const std::string packed_table = shapes::deflate(table);
  out += std::to_string(xref) + " 0 obj\n<< /Type /XRef /Size " + std::to_string(xref + 1) + " /W [1 4 " +
         std::to_string(index_bytes) + "] /Root " + source.root + (source.info.empty() ? "" : " /Info " + source.info) +
         " /Filter /FlateDecode /Length " + std::to_string(packed_table.size()) + " >>\nstream\n" + packed_table +
         "\nendstream\nendobj\nstartxref\n" + std::to_string(rows[xref][1]) + "\n%%EOF\n";
  return d;
}

// Case `index` on base `base` of `sources()`, as the suite draws it (its
// file in `bytes`), for readers outside this suite.
inline Drawn case_bytes(const std::vector<Source>& all, std::size_t base, std::uint64_t index,
                        bool lengths_apart = false, const Limits& limits = {}) {
  Rng r(base * 104'729 + index * 2 + (lengths_apart ? 1 : 0));
  return drawn(all[base], r, limits, lengths_apart);
}

}  // namespace vl::pdf::objgen
