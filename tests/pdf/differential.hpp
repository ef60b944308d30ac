// The differential check: every object of a file and every stream's raw
// bytes as the object model reads them, against qpdf's reading of the same
// file (`qpdf --json`, raw stream data written to files). Used by the test
// suite on a fixed set and by the fuzz target on the rest.
#pragma once

#include <nlohmann/json.hpp>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/pdf/pdf.hpp"

namespace vl::pdf::differential {

// PDFDocEncoding bytes 0x18-0x1F and 0x80-0xA0 as code points; 0 where the
// encoding has no character.
inline char32_t pdf_doc_char(unsigned char b) {
  static constexpr char32_t low[8] = {0x02D8, 0x02C7, 0x02C6, 0x02D9, 0x02DD, 0x02DB, 0x02DA, 0x02DC};
  static constexpr char32_t high[33] = {0x2022, 0x2020, 0x2021, 0x2026, 0x2014, 0x2013, 0x0192, 0x2044, 0x2039,
                                        0x203A, 0x2212, 0x2030, 0x201E, 0x201C, 0x201D, 0x2018, 0x2019, 0x201A,
                                        0x2122, 0xFB01, 0xFB02, 0x0141, 0x0152, 0x0160, 0x0178, 0x017D, 0x0131,
                                        0x0142, 0x0153, 0x0161, 0x017E, 0,      0x20AC};
  if (b >= 0x18 && b <= 0x1F) return low[b - 0x18];
  if (b >= 0x80 && b <= 0xA0) return high[b - 0x80];
  if (b == 0xAD) return 0;
  return b;
}

inline void put_utf8(char32_t c, std::string& out) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// A PDF text string as UTF-8, the way qpdf shows it after "u:".
inline std::string text_string(const std::string& b) {
  std::string out;
  const bool be = b.size() >= 2 && static_cast<unsigned char>(b[0]) == 0xFE && static_cast<unsigned char>(b[1]) == 0xFF;
  const bool le = b.size() >= 2 && static_cast<unsigned char>(b[0]) == 0xFF && static_cast<unsigned char>(b[1]) == 0xFE;
  if (be || le) {
    for (std::size_t i = 2; i + 1 < b.size(); i += 2) {
      auto unit = [&](std::size_t at) {
        const auto hi = static_cast<unsigned char>(b[be ? at : at + 1]);
        const auto lo = static_cast<unsigned char>(b[be ? at + 1 : at]);
        return static_cast<char32_t>(hi << 8 | lo);
      };
      char32_t c = unit(i);
      if (c >= 0xD800 && c < 0xDC00 && i + 3 < b.size()) {
        c = 0x10000 + ((c - 0xD800) << 10) + (unit(i + 2) - 0xDC00);
        i += 2;
      }
      put_utf8(c, out);
    }
    return out;
  }
  if (b.size() >= 3 && b.compare(0, 3, "\xEF\xBB\xBF") == 0) return b.substr(3);
  for (unsigned char c : b) put_utf8(pdf_doc_char(c), out);
  return out;
}

inline std::string hex(const std::string& b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

inline std::string unescape_name(const std::string& n) {
  std::string out;
  for (std::size_t i = 0; i < n.size(); ++i) {
    if (n[i] == '#' && i + 2 < n.size() && isxdigit(static_cast<unsigned char>(n[i + 1])) &&
        isxdigit(static_cast<unsigned char>(n[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(n.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(n[i]);
    }
  }
  return out;
}

// A difference, and the object whose reading it is (0 for none).
struct Difference {
  std::uint32_t object = 0;
  std::string text;
};

// A name as qpdf reads it: a '#' not followed by two hexadecimal digits
// becomes a NUL byte (the model and MuPDF keep the '#').
inline std::string as_qpdf_reads_name(const std::string& n) {
  std::string out = n;
  for (std::size_t i = 0; i < out.size(); ++i)
    if (out[i] == '#' && !(i + 2 < out.size() && isxdigit(static_cast<unsigned char>(out[i + 1])) &&
                           isxdigit(static_cast<unsigned char>(out[i + 2]))))
      out[i] = '\0';
  return out;
}

struct Checker {
  const ObjectStore& store;
  // qpdf's objects, keyed "obj:N G R".
  const nlohmann::json& objects;
  std::vector<Difference> out;
  std::uint32_t current = 0;  // the object being compared

  void differ(const std::string& where, const std::string& what) { differ_at(current, where, what); }
  void differ_at(std::uint32_t object, const std::string& where, const std::string& what) {
    if (out.size() < 200) out.push_back({object, where + ": " + what});
  }

  bool qpdf_reads_null(ObjectRef r) const {
    auto it = objects.find("obj:" + std::to_string(r.num) + " " + std::to_string(r.gen) + " R");
    return it == objects.end() || (it->contains("value") && (*it)["value"].is_null());
  }

  // A reference to an object the file does not hold (or holds as null) is
  // the null object, and a dictionary entry whose value is null is no entry:
  // qpdf leaves such entries out of its dictionaries, the model keeps the
  // reference as written. Either way the entry is absent; a model that
  // misses an object qpdf holds still differs at that object.
  bool absent(const PdfValue& v) const {
    if (v.is_null()) return true;
    const ObjectRef* r = v.as_ref();
    if (!r) return false;
    const PdfValue* held = store.find(*r);
    return !held || held->is_null();
  }

  void compare(const nlohmann::json& q, const PdfValue& ours, const std::string& where, int depth = 0) {
    if (depth > 600) return;
    if (q.is_null()) {
      if (!ours.is_null()) differ(where, "qpdf reads null");
      return;
    }
    if (q.is_boolean()) {
      if (!ours.as_bool() || *ours.as_bool() != q.get<bool>()) differ(where, "boolean");
      return;
    }
    if (q.is_number()) {
      std::optional<double> mine = ours.as_number();
      if (!mine) return differ(where, "qpdf reads a number " + q.dump());
      const double theirs = q.get<double>();
      if (std::fabs(*mine - theirs) > 1e-6 * std::max(1.0, std::fabs(theirs)))
        differ(where, "number " + q.dump() + " against " + std::to_string(*mine));
      return;
    }
    if (q.is_array()) {
      const PdfArray* a = ours.as_array();
      if (!a) return differ(where, "qpdf reads an array");
      if (a->size() != q.size()) return differ(where, "array of " + std::to_string(q.size()) + " against " + std::to_string(a->size()));
      for (std::size_t i = 0; i < a->size(); ++i) compare(q[i], (*a)[i], where + "[" + std::to_string(i) + "]", depth + 1);
      return;
    }
    if (q.is_object()) {
      const PdfDict* d = ours.as_dict();
      if (!d) return differ(where, "qpdf reads a dictionary");
      compare_dict(q, *d, where, depth, false);
      return;
    }
    const std::string s = q.get<std::string>();
    if (s.size() > 2 && s.compare(s.size() - 2, 2, " R") == 0 && isdigit(static_cast<unsigned char>(s[0]))) {
      const ObjectRef* r = ours.as_ref();
      unsigned num = 0, gen = 0;
      std::sscanf(s.c_str(), "%u %u", &num, &gen);
      if (!r || r->num != num || r->gen != gen) differ(where, "qpdf reads " + s);
      return;
    }
    if (s.rfind("/", 0) == 0 || s.rfind("n:/", 0) == 0) {
      const PdfName* n = ours.as_name();
      const std::string theirs = s[0] == '/' ? s.substr(1) : unescape_name(s.substr(3));
      if (!n || (n->bytes != theirs && n->bytes != unescape_name(theirs) && as_qpdf_reads_name(n->bytes) != theirs))
        differ(where, "qpdf reads name " + s);
      return;
    }
    if (s.rfind("u:", 0) == 0) {
      const PdfString* t = ours.as_string();
      if (!t || text_string(t->bytes) != s.substr(2)) differ(where, "qpdf reads string " + s.substr(0, 80));
      return;
    }
    if (s.rfind("b:", 0) == 0) {
      const PdfString* t = ours.as_string();
      if (!t || hex(t->bytes) != s.substr(2)) differ(where, "qpdf reads string " + s.substr(0, 80));
      return;
    }
    differ(where, "qpdf value " + s.substr(0, 80));
  }

  void compare_dict(const nlohmann::json& q, const PdfDict& d, const std::string& where, int depth, bool stream) {
    std::size_t mine = 0;
    for (const auto& [key, value] : d) {
      if (stream && key == "Length") continue;
      auto it = q.find("/" + key);
      if (it == q.end()) it = q.find("/" + as_qpdf_reads_name(key));
      // qpdf names keys as it names names.
      for (auto e = q.begin(); it == q.end() && e != q.end(); ++e)
        if (unescape_name(e.key().substr(e.key().rfind('/', 2) + 1)) == key) it = e;
      if (it == q.end()) {
        if (absent(value)) continue;
        // qpdf leaves out an entry whose reference it reads as null: the
        // difference is then in the object referred to.
        const ObjectRef* r = value.as_ref();
        differ_at(r && qpdf_reads_null(*r) ? r->num : current, where, "qpdf has no /" + key);
        continue;
      }
      ++mine;
      compare(*it, value, where + "/" + key, depth + 1);
    }
    std::size_t theirs = 0;
    for (auto e = q.begin(); e != q.end(); ++e)
      if (!(stream && e.key() == "/Length")) ++theirs;
    if (theirs != mine) differ(where, "dictionary of " + std::to_string(theirs) + " entries against " + std::to_string(mine));
  }
};

struct Outcome {
  bool qpdf_read = false;   // qpdf gave its reading
  bool model_read = false;  // the model read the file
  bool recovered = false;   // the model mended the file (its repairs say how)
  // Readings that differ where the model names no repair of that object:
  // each one a fault, of the model or of this check.
  std::vector<std::string> differences;
  // Readings that differ in an object the model says it mended (a repair
  // noted at a byte of that object): damaged bytes other readers may mend
  // otherwise. Each with the repair that explains it.
  std::vector<std::string> mended;
  // The page library's reading (MuPDF's own table, `mutool show`): compared
  // where MuPDF reads the file without repairing it; where it repairs (or
  // loses a page), the library shows the model's table instead.
  bool mupdf_read = false;
  std::vector<std::string> mupdf_differences;
};

// Equal as values: numbers within MuPDF's float precision, null entries of
// a dictionary as no entry, a stream's /Length left out (MuPDF prints the
// one it read).
inline bool same_value(const PdfValue& a, const PdfValue& b, bool stream_dict = false, int depth = 0) {
  if (depth > 600) return true;
  if (auto x = a.as_number()) {
    auto y = b.as_number();
    if (!y) return false;
    // MuPDF's lexer keeps integers in 32 bits (9999999999 reads as
    // 1410065407): a known limit of its table, not a different object; the
    // library takes no such value from it (page counts come from the page
    // list).
    if (const std::int64_t* big = b.as_int(); big && a.as_int() && (*big > INT32_MAX || *big < INT32_MIN))
      return *a.as_int() == static_cast<std::int32_t>(static_cast<std::uint32_t>(*big));
    return std::fabs(*x - *y) <= 1e-5 * std::max(1.0, std::fabs(*x));
  }
  const PdfDict* da = a.dict_or_stream_dict();
  const PdfDict* db = b.dict_or_stream_dict();
  if (da || db) {
    if (!da || !db) return false;
    auto counted = [&](const PdfDict& d) {
      std::size_t n = 0;
      for (const auto& [k, v] : d) n += !v.is_null() && !(stream_dict && k == "Length");
      return n;
    };
    if (counted(*da) != counted(*db)) return false;
    for (const auto& [k, v] : *da) {
      if (v.is_null() || (stream_dict && k == "Length")) continue;
      const PdfValue* w = db->get(k);
      if (!w || !same_value(v, *w, false, depth + 1)) return false;
    }
    return true;
  }
  if (const PdfArray* x = a.as_array()) {
    const PdfArray* y = b.as_array();
    if (!y || x->size() != y->size()) return false;
    for (std::size_t i = 0; i < x->size(); ++i)
      if (!same_value((*x)[i], (*y)[i], false, depth + 1)) return false;
    return true;
  }
  if (const PdfString* x = a.as_string()) return b.as_string() && b.as_string()->bytes == x->bytes;
  return a == b;
}

inline std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every "N G obj" header in the bytes, in file order: (offset, N). An
// object's bytes run from its header to the next header or cross-reference
// keyword; a repair noted there is a repair of that object.
// Numbers with a header that starts its line go to `line_start`.
inline std::vector<std::pair<std::size_t, std::uint32_t>> object_headers(
    const std::string& b, std::unordered_set<std::uint32_t>* line_start = nullptr) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  auto space = [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\0'; };
  std::vector<std::pair<std::size_t, std::uint32_t>> out;
  for (std::size_t at = b.find("obj"); at != std::string::npos; at = b.find("obj", at + 3)) {
    std::size_t p = at;
    auto back = [&](auto is) {
      const std::size_t from = p;
      while (p > 0 && is(b[p - 1]) && from - p < 10) --p;
      return p != from;
    };
    if (!back(space) || !back(digit) || !back(space) || !back(digit)) continue;
    if (p > 0 && !space(b[p - 1]) && std::strchr("()<>[]{}/%", b[p - 1]) == nullptr) continue;
    // Behind a '%' on its line: a comment, not a header.
    std::size_t line = p;
    while (line > 0 && p - line < 256 && b[line - 1] != '\n' && b[line - 1] != '\r' && b[line - 1] != '%') --line;
    if (line > 0 && b[line - 1] == '%') continue;
    const auto num = static_cast<std::uint32_t>(std::strtoul(b.c_str() + p, nullptr, 10));
    bool first_on_line = true;
    for (std::size_t q = line; q < p; ++q) first_on_line = first_on_line && space(b[q]);
    if (line_start && first_on_line) line_start->insert(num);
    out.emplace_back(p, num);
  }
  return out;
}

// The streams qpdf's reading of the cross-reference data names as file
// structure: the object streams its entries place objects in (`qpdf
// --show-xref`), and the objects standing where a startxref, /Prev or
// /XRefStm of the file points (its cross-reference streams, whatever entry
// names their numbers). Any other stream is content, whatever its /Type
// says.
inline std::unordered_set<std::uint32_t> qpdf_structure(const std::filesystem::path& file, const std::string& bytes,
                                                        const std::filesystem::path& work, const std::string& password) {
  std::unordered_set<std::uint32_t> out;
  const std::filesystem::path listed = work / "xref.txt";
  const std::string command = "qpdf --show-xref" + (password.empty() ? "" : " --password='" + password + "'") + " '" +
                              file.string() + "' > '" + listed.string() + "' 2>/dev/null";
  if (std::system(command.c_str()) < 0) return out;
  auto space = [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\0'; };
  const std::size_t base = std::min(bytes.find("%PDF-"), bytes.size());
  std::unordered_set<std::size_t> sections;
  for (const char* word : {"startxref", "/Prev", "/XRefStm"})
    for (std::size_t at = bytes.find(word); at != std::string::npos; at = bytes.find(word, at + 1)) {
      std::size_t p = at + std::strlen(word);
      while (p < bytes.size() && space(bytes[p])) ++p;
      if (p >= bytes.size() || !std::isdigit(static_cast<unsigned char>(bytes[p]))) continue;
      std::size_t named = std::strtoull(bytes.c_str() + p, nullptr, 10);
      for (std::size_t from : {named, named + base}) {
        while (from < bytes.size() && space(bytes[from])) ++from;
        sections.insert(from);
        unsigned num = 0, gen = 0;
        int used = 0;
        if (from < bytes.size() && std::sscanf(bytes.c_str() + from, "%u %u obj%n", &num, &gen, &used) == 2 && used > 0)
          out.insert(num);
      }
    }
  const std::string text = read_all(listed);
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    unsigned num = 0, gen = 0, container = 0;
    unsigned long long offset = 0;
    int index = 0;
    if (std::sscanf(line.c_str(), "%u/%u: compressed; stream = %u, index = %d", &num, &gen, &container, &index) == 4) {
      out.insert(container);
    } else if (std::sscanf(line.c_str(), "%u/%u: uncompressed; offset = %llu", &num, &gen, &offset) == 3) {
      std::size_t p = static_cast<std::size_t>(offset);
      while (p < bytes.size() && space(bytes[p])) ++p;
      if (sections.count(p)) out.insert(num);
    }
  }
  return out;
}

// Compares `file` as the model reads it with qpdf's reading, and with
// MuPDF's unless `with_mupdf` is false; `work` is a folder for their output.
inline Outcome check(const std::filesystem::path& file, const std::filesystem::path& work,
                     const std::string& password = "", bool with_mupdf = true) {
  Outcome outcome;
  const std::filesystem::path json = work / "qpdf.json";
  const std::string prefix = (work / "data").string();
  std::filesystem::remove(json);
  const std::string command = "qpdf --json --json-key=qpdf --json-stream-data=file --json-stream-prefix='" + prefix +
                              "' --decode-level=none" + (password.empty() ? "" : " --password='" + password + "'") +
                              " '" + file.string() + "' > '" + json.string() + "' 2>/dev/null";
  const int status = std::system(command.c_str());
  const bool qpdf_clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  nlohmann::json doc = nlohmann::json::parse(read_all(json), nullptr, false);
  if (doc.is_discarded() || !doc.contains("qpdf") || doc["qpdf"].size() < 2) return outcome;
  outcome.qpdf_read = true;
  const std::string bytes = read_all(file);
  ParseOptions options;
  if (!password.empty()) options.password = password;
  auto store = parse_document(ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), options);
  if (!store) {
    outcome.differences.push_back("the model does not read the file: " + store.error().detail);
    return outcome;
  }
  outcome.model_read = true;
  outcome.recovered = store->recovered;
  const nlohmann::json& objects = doc["qpdf"][1];
  Checker checker{*store, objects, {}};
  // Where neither reader mends the file, both name the same streams as
  // structure and leave them out of the document.
  const std::unordered_set<std::uint32_t> structure = qpdf_structure(file, bytes, work, password);
  std::optional<ObjectRef> encrypt;
  if (store->encryption)
    if (const ObjectRef* r = store->encryption->encrypt_entry.as_ref()) encrypt = *r;
  std::size_t compared = 0;
  for (auto e = objects.begin(); e != objects.end(); ++e) {
    const std::string& key = e.key();
    if (key.rfind("obj:", 0) != 0) continue;
    unsigned num = 0, gen = 0;
    std::sscanf(key.c_str() + 4, "%u %u", &num, &gen);
    const ObjectRef ref{num, static_cast<std::uint16_t>(gen)};
    if (encrypt && *encrypt == ref) continue;
    checker.current = num;
    const nlohmann::json& q = e.value();
    const PdfValue* ours = store->find(ref);
    if (q.contains("stream")) {
      const nlohmann::json& dict = q["stream"]["dict"];
      auto type = dict.find("/Type");
      if (store->recovered) {
        if (type != dict.end() && type->is_string() && (*type == "/XRef" || *type == "/ObjStm")) continue;
      } else if (structure.count(num)) {
        if (ours && ours->as_stream() && qpdf_clean) checker.differ(key, "structure held as an object");
        continue;
      }
      ++compared;
      const PdfStream* s = ours ? ours->as_stream() : nullptr;
      if (!s) {
        checker.differ(key, "qpdf reads a stream");
        continue;
      }
      checker.compare_dict(dict, s->dict, key, 0, true);
      if (q["stream"].contains("datafile")) {
        const std::string data = read_all(q["stream"]["datafile"].get<std::string>());
        const ByteView mine = s->bytes();
        if (data.size() != mine.size() || (!data.empty() && std::memcmp(data.data(), mine.data(), data.size()) != 0))
          checker.differ(key, "stream data of " + std::to_string(data.size()) + " bytes against " +
                                  std::to_string(s->bytes().size()));
      }
      continue;
    }
    if (!q.contains("value")) continue;
    ++compared;
    if (!ours) {
      if (!q["value"].is_null()) checker.differ(key, "no such object in the model");
      continue;
    }
    checker.compare(q["value"], *ours, key);
  }
  // The pages: qpdf's walk of the kids, cut to the root's /Count where
  // that is smaller (qpdf --show-npages), where qpdf reads cleanly.
  // (Asked apart: qpdf's page walk changes its reading of the objects.)
  const std::filesystem::path pages_json = work / "pages.json";
  const std::string pages_command = "qpdf --json --json-key=pages" +
                                    (password.empty() ? "" : " --password='" + password + "'") + " '" +
                                    file.string() + "' > '" + pages_json.string() + "' 2>/dev/null";
  const nlohmann::json listed = qpdf_clean && std::system(pages_command.c_str()) == 0
                                    ? nlohmann::json::parse(read_all(pages_json), nullptr, false)
                                    : nlohmann::json();
  if (qpdf_clean && !store->recovered && listed.is_object() && listed.contains("pages") && listed["pages"].is_array()) {
    std::size_t pages = listed["pages"].size();
    const PdfDict* catalog = store->catalog();
    const PdfDict* root = catalog && catalog->get("Pages") ? store->resolve_dict(*catalog->get("Pages")) : nullptr;
    const PdfValue* count = root && root->get("Count") ? store->resolve(*root->get("Count")) : nullptr;
    if (count && count->as_int() && *count->as_int() > 0)
      pages = std::min(pages, static_cast<std::size_t>(*count->as_int()));
    // (A /Pages that is itself a page is a page to the model, none to qpdf.)
    if (root && root->get_array("Kids") && store->page_list().size() != pages)
      outcome.differences.push_back("pages: " + std::to_string(store->page_list().size()) + " against qpdf's " +
                                    std::to_string(pages));
  }
  // Objects qpdf does not have: only the model's repairs may add any. One
  // the file holds no header for was made by the model (a page written
  // inside its parent): its difference is its parent's.
  std::unordered_set<std::uint32_t> starts_a_line;
  const auto headers = object_headers(bytes, &starts_a_line);
  std::unordered_set<std::uint32_t> in_file;
  for (const auto& h : headers) in_file.insert(h.second);
  for (const auto& [ref, value] : store->objects) {
    const std::string key = "obj:" + std::to_string(ref.num) + " " + std::to_string(ref.gen) + " R";
    if (objects.contains(key)) continue;
    const PdfDict* d = value.dict_or_stream_dict();
    const PdfValue* parent = d && !in_file.count(ref.num) ? d->get("Parent") : nullptr;
    checker.differ_at(parent && parent->as_ref() ? parent->as_ref()->num : ref.num, key, "qpdf has no such object");
  }
  (void)compared;
  // The repairs the model noted, by the object whose bytes hold them.
  std::vector<std::size_t> sections;
  for (const char* word : {"xref", "trailer", "startxref"})
    for (std::size_t at = bytes.find(word); at != std::string::npos; at = bytes.find(word, at + 1))
      sections.push_back(at);
  std::sort(sections.begin(), sections.end());
  std::unordered_map<std::uint32_t, std::string> repaired;
  for (const ObjectStore::Repair& r : store->repairs) {
    if (r.offset == store->startxref) continue;  // the cross-reference section's
    const std::size_t at = static_cast<std::size_t>(r.offset + store->offset_base);
    auto h = std::upper_bound(headers.begin(), headers.end(), std::make_pair(at, UINT32_MAX));
    if (h == headers.begin()) continue;
    --h;
    auto s = std::upper_bound(sections.begin(), sections.end(), h->first);
    if (s != sections.end() && *s <= at) continue;  // in a cross-reference section
    repaired.emplace(h->second, r.what + " at " + std::to_string(at));
  }
  // A repair whose text names the object ("object 4 in object stream 1
  // unreadable ...") is that object's, wherever it was noted.
  for (const ObjectStore::Repair& r : store->repairs) {
    unsigned num = 0;
    if (std::sscanf(r.what.c_str(), "object %u ", &num) == 1) repaired.emplace(num, r.what);
  }
  // qpdf's own repair: where the cross-reference data cannot be used, its
  // scan takes only headers that start a line, where the model's (and
  // MuPDF's) take any header after a delimiter (">>7 0 obj"). An object
  // qpdf then lacks, whose every header stands after other bytes on its
  // line, is qpdf's scan missing it.
  const bool model_scanned = std::any_of(store->repairs.begin(), store->repairs.end(), [](const auto& r) {
    return r.what == "objects found by scanning the file";
  });
  for (const auto& h : headers)
    if (model_scanned && !starts_a_line.count(h.second) && !repaired.count(h.second) &&
        checker.qpdf_reads_null(ObjectRef{h.second, 0}) && store->find(ObjectRef{h.second, 0}))
      repaired.emplace(h.second, "found after other bytes on its line, where qpdf's scan does not look");
  for (Difference& d : checker.out) {
    auto r = d.object ? repaired.find(d.object) : repaired.end();
    if (r == repaired.end()) outcome.differences.push_back(std::move(d.text));
    else outcome.mended.push_back(d.text + " (mended: " + r->second + ")");
  }
  if (!with_mupdf) return outcome;

  // MuPDF: every object on one line, "N G obj VALUE[ stream]".
  const std::filesystem::path shown = work / "mutool.txt";
  const std::string show = "mutool show -g" + (password.empty() ? "" : " -p '" + password + "'") + " '" +
                           file.string() + "' grep > '" + shown.string() + "' 2>&1";
  if (std::system(show.c_str()) == 0) {
    const std::string lines = read_all(shown);
    if (lines.find("repair") == std::string::npos) {
      outcome.mupdf_read = true;
      for (std::size_t at = 0; at < lines.size();) {
        std::size_t end = lines.find('\n', at);
        if (end == std::string::npos) end = lines.size();
        const std::string line = lines.substr(at, end - at);
        at = end + 1;
        unsigned num = 0, gen = 0;
        int used = 0;
        if (std::sscanf(line.c_str(), "%u %u obj %n", &num, &gen, &used) != 2 || used == 0) continue;
        std::string text = line.substr(static_cast<std::size_t>(used));
        const bool stream = text.size() >= 7 && text.compare(text.size() - 7, 7, " stream") == 0;
        if (stream) text.resize(text.size() - 7);
        auto value = parse_value(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        const ObjectRef ref{num, static_cast<std::uint16_t>(gen)};
        if (encrypt && *encrypt == ref) continue;
        const PdfValue* ours = store->find(ref);
        if (stream && value && value->as_dict()) {
          const PdfDict* type = value->as_dict();
          if (store->recovered ? type->name_is("Type", "XRef") || type->name_is("Type", "ObjStm")
                               : structure.count(num) != 0)
            continue;
        }
        const std::string key = std::to_string(num) + " " + std::to_string(gen) + " R";
        if (!value) {
          if (outcome.mupdf_differences.size() < 50) outcome.mupdf_differences.push_back(key + ": unreadable line");
          continue;
        }
        if (!ours) {
          if (!value->is_null() && outcome.mupdf_differences.size() < 50)
            outcome.mupdf_differences.push_back(key + ": no such object in the model");
          continue;
        }
        if ((stream != (ours->as_stream() != nullptr)) || !same_value(*value, *ours, stream))
          if (outcome.mupdf_differences.size() < 50)
            outcome.mupdf_differences.push_back(key + ": MuPDF reads " + text.substr(0, 120));
      }
    }
  }
  return outcome;
}

}  // namespace vl::pdf::differential
