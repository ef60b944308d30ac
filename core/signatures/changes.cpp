#include "core/signatures/signatures.hpp"

#include "core/pdf/lexer.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <string.h>  // memmem, memrchr

namespace vl {

std::optional<ExactNumber> exact_number(const PdfValue& v) {
  if (const std::int64_t* i = v.as_int()) return ExactNumber{true, std::to_string(*i)};
  const double* real = v.as_real();
  if (!real) return std::nullopt;
  std::string text;
  if (const std::string* written = v.real_text()) {
    text = *written;
  } else {
    // Made in memory, not read: its shortest decimal that reads back as it.
    char buffer[400];
    const auto done = std::to_chars(buffer, buffer + sizeof buffer, *real, std::chars_format::fixed);
    if (done.ec != std::errc()) return std::nullopt;
    text.assign(buffer, done.ptr);
    if (text.find('.') == std::string::npos) text += '.';
  }
  std::size_t at = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) at = 1;
  const std::size_t point = text.find('.', at);
  // A literal without a point is an integer too large for 64 bits.
  ExactNumber out{point == std::string::npos, {}};
  std::string whole = text.substr(at, (point == std::string::npos ? text.size() : point) - at);
  std::string fraction = point == std::string::npos ? std::string() : text.substr(point + 1);
  whole.erase(0, std::min(whole.find_first_not_of('0'), whole.size()));
  fraction.erase(std::min(fraction.find_last_not_of('0') + 1, fraction.size()));
  if (whole.empty() && fraction.empty()) {
    out.decimal = "0";
    return out;
  }
  out.decimal = (negative ? "-" : "") + (whole.empty() ? std::string("0") : whole) +
                (fraction.empty() ? std::string() : "." + fraction);
  return out;
}

namespace {

constexpr std::string_view kType = "Type";
constexpr std::string_view kAnnots = "Annots";
constexpr std::string_view kFields = "Fields";
constexpr std::string_view kAcroForm = "AcroForm";
constexpr std::string_view kFT = "FT";
constexpr std::string_view kV = "V";

bool in_list(std::string_view key, std::initializer_list<std::string_view> keys) {
  for (auto k : keys)
    if (k == key) return true;
  return false;
}

bool same_value(const PdfValue& a, const PdfValue& b);

// The file the compared revisions were read from, while a comparison runs:
// a stream left out of both readings is compared by its bytes there (read
// from the file itself where the view leaves them out). A long-term-
// validation update that writes a byte-identical metadata stream at a new
// place changes nothing shown.
thread_local ByteView compared_file;
thread_local const FileBytes* compared_source = nullptr;
// Both revisions count their offsets from the same place: the whole file's.
thread_local std::uint64_t compared_base = 0;

struct ComparingIn {
  explicit ComparingIn(const WholeFile& whole)
      : file(compared_file), source(compared_source), base(compared_base) {
    compared_file = whole.bytes;
    compared_source = whole.source;
    compared_base = whole.doc.offset_base;
  }
  ~ComparingIn() {
    compared_file = file;
    compared_source = source;
    compared_base = base;
  }
  ByteView file;
  const FileBytes* source;
  std::uint64_t base;
};

// Whether two streams' raw data are the same bytes, wherever they lie.
bool same_raw_data(const PdfStream& x, const PdfStream& y) {
  if (x.held() && y.held()) return x.data == y.data;
  if (x.held() || y.held() || x.left_out != y.left_out || !x.data_offset || !y.data_offset) return false;
  auto place = [&](const PdfStream& s) -> std::optional<ByteView> {
    const std::uint64_t at = compared_base + *s.data_offset;
    if (at > compared_file.size() || s.left_out > compared_file.size() - at) return std::nullopt;
    return compared_file.subspan(static_cast<std::size_t>(at), static_cast<std::size_t>(s.left_out));
  };
  const auto dx = place(x), dy = place(y);
  if (!dx || !dy) return false;
  if (!compared_source) return std::ranges::equal(*dx, *dy);
  const Bytes hx = compared_source->digest(DigestAlgorithm::Sha256, {*dx});
  return !hx.empty() && hx == compared_source->digest(DigestAlgorithm::Sha256, {*dy});
}

bool same_dict(const PdfDict& a, const PdfDict& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [key, value] : a) {
    const PdfValue* other = b.get(key);
    if (!other || !same_value(value, *other)) return false;
  }
  return true;
}

// Two revisions' values compared as the viewer reads them: the same kind
// and the same exact value. Numbers by their exact decimal (an integer never
// equals a real: 1 and 1.0 differ), a string by its bytes, literal or
// hexadecimal (a signing update that copies a catalog writes every string in
// hex, and must not change an earlier signature's verdict), and names after
// their # escapes (which the parser resolves). A stream is the same with the
// same dictionary and the same raw bytes, wherever they lie.
bool same_value(const PdfValue& a, const PdfValue& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case pdf::PdfKind::string: return a.as_string()->bytes == b.as_string()->bytes;
    case pdf::PdfKind::real: {
      const auto x = exact_number(a), y = exact_number(b);
      return x && y && *x == *y;
    }
    case pdf::PdfKind::array: {
      const PdfArray& x = *a.as_array();
      const PdfArray& y = *b.as_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!same_value(x[i], y[i])) return false;
      return true;
    }
    case pdf::PdfKind::dictionary: return same_dict(*a.as_dict(), *b.as_dict());
    case pdf::PdfKind::stream: {
      const PdfStream& x = *a.as_stream();
      const PdfStream& y = *b.as_stream();
      if (!same_dict(x.dict, y.dict)) return false;
      if (x.data_offset == y.data_offset && x.left_out == y.left_out && x.data == y.data) return true;
      return same_raw_data(x, y);
    }
    // Null, booleans, integers (exactly, as 64-bit integers), names and
    // references.
    default: return a == b;
  }
}

// The objects of the signed revision that were left unparsed because the
// whole file reads them from the same bytes (changes_by_location), while a
// comparison runs: a lookup in the signed revision takes them from the whole
// file.
thread_local const std::unordered_set<std::uint32_t>* compared_same = nullptr;

struct SameObjects {
  explicit SameObjects(const std::unordered_set<std::uint32_t>* same) : saved(compared_same) { compared_same = same; }
  ~SameObjects() { compared_same = saved; }
  const std::unordered_set<std::uint32_t>* saved;
};

// A value of the signed revision with references followed (128 steps, as
// ObjectStore::resolve); null when it does not resolve or is null.
const PdfValue* signed_value(const ObjectStore& signed_doc, const ObjectStore& whole, const PdfValue* value) {
  for (unsigned step = 0; value && value->as_ref() && step < 128; ++step) {
    const ObjectRef ref = *value->as_ref();
    const PdfValue* held = signed_doc.find(ref);
    if (!held && compared_same && compared_same->count(ref.num)) held = whole.find(ref);
    value = held;
  }
  return value && !value->as_ref() && !value->is_null() ? value : nullptr;
}

// ---- the form's defaults, judged by the page library's drawing ----
//
// Where an annotation has no normal appearance of its own for its state, the
// page library builds one when it loads the page, from what it reads of the
// form's defaults. Which annotations it builds, how far up a field tree it
// looks, which pages it visits and how it reads a flag is its own reading of
// the file: a second reading here disagreed with it (a /Parent chain past 32
// levels, a page holding /Kids, a flag written as a real, a free-text border)
// and let a page drawn otherwise pass as unchanged. So a change to the
// defaults is judged by drawing: the signed revision as it was signed, and
// the same revision with the form's defaults of the whole file written over
// it as an update, both drawn by the library.

// The form's entries a signing update may write anew that the page library
// may read while it builds a look. /SigFlags only marks that signatures
// exist: a change of it alone is not drawn (it is still written over the
// signed revision wherever a drawing is made).
constexpr std::string_view kDrawnDefaults[] = {"DA", "DR", "NeedAppearances"};
constexpr std::string_view kFormDefaults[] = {"DA", "DR", "NeedAppearances", "SigFlags"};

const PdfValue* form_entry_then(const ObjectStore& signed_doc, const ObjectStore& whole, const PdfDict* form,
                                std::string_view key) {
  return form ? signed_value(signed_doc, whole, form->get(key)) : nullptr;
}

const PdfValue* form_entry_now(const ObjectStore& whole, const PdfDict& form, std::string_view key) {
  const PdfValue* v = form.get(key);
  const PdfValue* resolved = v ? whole.resolve(*v) : nullptr;
  return resolved && !resolved->is_null() ? resolved : nullptr;
}

// A stream's raw data, read from the file where the check's parse left it
// out; none where it cannot be read.
std::optional<Bytes> raw_data(const PdfStream& s) {
  if (s.held()) return Bytes(s.bytes().begin(), s.bytes().end());
  if (!s.data_offset) return std::nullopt;
  const std::uint64_t at = compared_base + *s.data_offset;
  if (at > compared_file.size() || s.left_out > compared_file.size() - at) return std::nullopt;
  const ByteView range = compared_file.subspan(static_cast<std::size_t>(at), static_cast<std::size_t>(s.left_out));
  if (!compared_source) return Bytes(range.begin(), range.end());
  Bytes out;
  out.reserve(range.size());
  if (!compared_source->feed(range, [&](ByteView piece) { out.insert(out.end(), piece.begin(), piece.end()); }))
    return std::nullopt;
  return out;
}

// The signed revision's bytes as they are in the file.
std::optional<Bytes> signed_revision_bytes(std::uint64_t end) {
  if (end > compared_file.size()) return std::nullopt;
  const ByteView prefix = compared_file.first(static_cast<std::size_t>(end));
  if (!compared_source) return Bytes(prefix.begin(), prefix.end());
  Bytes out;
  out.reserve(prefix.size());
  if (!compared_source->feed(prefix, [&](ByteView piece) { out.insert(out.end(), piece.begin(), piece.end()); }))
    return std::nullopt;
  return out;
}

// The update that writes the whole file's form defaults over the signed
// revision: its catalog again, holding the signed form (or an empty one)
// with those entries, and the objects they reach that the signed revision
// does not hold, as the whole file holds them. None where it cannot be
// written.
std::optional<Bytes> defaults_update(const ObjectStore& signed_doc, const WholeFile& whole, const PdfDict* old_form,
                                     const PdfDict& new_form) {
  const PdfValue* root = signed_doc.trailer.get("Root");
  if (!root || !root->as_ref()) return std::nullopt;
  const PdfValue* catalog_value = signed_value(signed_doc, whole.doc, root);
  const PdfDict* catalog = catalog_value ? catalog_value->as_dict() : nullptr;
  if (!catalog) return std::nullopt;
  PdfDict form = old_form ? *old_form : PdfDict{};
  if (!form.has(kFields)) form.set(std::string(kFields), PdfValue(PdfArray{}));
  std::vector<ObjectRef> todo;
  for (std::string_view key : kFormDefaults) {
    const PdfValue* now = new_form.get(key);
    if (now) {
      form.set(std::string(key), *now);
      pdf::collect_refs(*now, todo);
    } else {
      form.remove(std::string(key));
    }
  }
  PdfDict new_catalog = *catalog;
  new_catalog.set(std::string(kAcroForm), PdfValue(std::move(form)));
  std::vector<pdf::AppendedObject> entries{{*root->as_ref(), PdfValue(std::move(new_catalog))}};
  std::uint32_t next_free = std::max(pdf::next_object_number(signed_doc), root->as_ref()->num + 1);
  // What the new values reach and the signed revision lacks (a font added
  // under /DR): at most as many objects as the whole file holds.
  std::unordered_set<ObjectRef, pdf::ObjectRefHash> seen;
  while (!todo.empty()) {
    const ObjectRef ref = todo.back();
    todo.pop_back();
    if (!seen.insert(ref).second) continue;
    if (signed_doc.find(ref) || (compared_same && compared_same->count(ref.num))) continue;
    const PdfValue* value = whole.doc.find(ref);
    if (!value) continue;
    pdf::collect_refs(*value, todo);
    PdfValue copy = *value;
    if (const PdfStream* s = value->as_stream()) {
      auto data = raw_data(*s);
      if (!data) return std::nullopt;
      PdfStream held;
      held.dict = s->dict;
      held.data = std::move(*data);
      held.dict.set("Length", PdfValue::integer(static_cast<std::int64_t>(held.data.size())));
      copy = PdfValue(std::move(held));
    }
    entries.push_back({ref, std::move(copy)});
    next_free = std::max(next_free, ref.num + 1);
  }
  pdf::IncrementalOptions options;
  if (signed_doc.encryption) {
    // Written as the file's own objects are: encrypted with its key (the
    // check reads the file with the empty user password, as here).
    ObjectStore encrypted;
    for (auto& entry : entries) encrypted.objects.emplace(entry.ref, std::get<PdfValue>(entry.content));
    const PdfValue* id = signed_doc.trailer.get("ID");
    const PdfValue* ids = id ? signed_value(signed_doc, whole.doc, id) : nullptr;
    if (!pdf::encrypt_as_source(encrypted, *signed_doc.encryption, ids, std::nullopt)) return std::nullopt;
    for (auto& entry : entries) {
      const PdfValue* done = encrypted.find(entry.ref);
      if (!done) return std::nullopt;
      entry.content = *done;
    }
    options.objects_encrypted = true;
  }
  const std::uint64_t end = compared_file.size() < whole.signed_end ? 0 : whole.signed_end;
  if (end == 0) return std::nullopt;
  Bytes update;
  const std::uint8_t last = compared_file[static_cast<std::size_t>(end - 1)];
  auto written = pdf::write_incremental_update_after(end, last, update, signed_doc, std::move(entries),
                                                     signed_doc.xref_form == pdf::XrefForm::stream, next_free,
                                                     options);
  if (!written) return std::nullopt;
  return update;
}

// The form's defaults as the page library draws from them are unchanged:
// the same values in both revisions, or the signed revision's pages drawn
// alike with the new values written over it. A signing update commonly
// writes /DA, /DR or /SigFlags anew over fields that all carry their own
// appearance. Without the library to draw, a change of them is a change.
bool form_defaults_kept(const ObjectStore& signed_doc, const WholeFile& whole, const PdfDict* old_form,
                        const PdfDict& new_form) {
  bool same = true;
  for (std::string_view key : kDrawnDefaults) {
    const PdfValue* then = form_entry_then(signed_doc, whole.doc, old_form, key);
    const PdfValue* now = form_entry_now(whole.doc, new_form, key);
    if (then && now ? !same_value(*then, *now) : then != now) same = false;
  }
  if (same) return true;
  if (!whole.drawn_alike || !*whole.drawn_alike) return false;
  auto update = defaults_update(signed_doc, whole, old_form, new_form);
  if (!update) return false;
  auto revision = signed_revision_bytes(whole.signed_end);
  if (!revision) return false;
  const std::optional<bool> alike =
      (*whole.drawn_alike)(std::make_shared<const Bytes>(std::move(*revision)), std::move(*update));
  return alike.value_or(false);
}

ChangeFinding merge(ChangeFinding answer, ChangeFinding step) {
  if (step == ChangeFinding::other_changes) return step;
  if (step == ChangeFinding::signatures_added) return step;
  return answer;
}

ChangeFinding compare_catalog(const ObjectStore& signed_doc, const WholeFile& whole, const PdfDict& old_cat,
                              const PdfDict& new_cat) {
  if (!dicts_equal_except(old_cat, new_cat, {kAcroForm, "DSS", "Extensions"})) return ChangeFinding::other_changes;
  const PdfValue* old_form = old_cat.get(kAcroForm);
  const PdfValue* new_form = new_cat.get(kAcroForm);
  if (!new_form) return old_form ? ChangeFinding::other_changes : ChangeFinding::nothing_of_note;
  if (old_form) {
    if (old_form->as_ref())
      return new_form->as_ref() && *new_form->as_ref() == *old_form->as_ref() ? ChangeFinding::nothing_of_note
                                                                              : ChangeFinding::other_changes;
    if (old_form->as_dict() && new_form->as_dict())
      return compare_acroform(signed_doc, whole, *old_form->as_dict(), *new_form->as_dict());
    return same_value(*old_form, *new_form) ? ChangeFinding::nothing_of_note : ChangeFinding::other_changes;
  }
  const PdfDict* form = nullptr;
  if (new_form->as_ref()) {
    form = whole.doc.object_dict(*new_form->as_ref());
  } else {
    form = new_form->as_dict();
  }
  if (!form) return ChangeFinding::other_changes;
  if (!form_defaults_kept(signed_doc, whole, nullptr, *form)) return ChangeFinding::other_changes;
  const PdfValue* fields = form->get(kFields);
  return fields ? all_signed_signature_fields(whole, *fields) : ChangeFinding::nothing_of_note;
}

}  // namespace

bool dicts_equal_except(const PdfDict& old_dict, const PdfDict& new_dict,
                        std::initializer_list<std::string_view> keys) {
  for (const auto& [key, value] : old_dict) {
    if (in_list(key, keys)) continue;
    const PdfValue* other = new_dict.get(key);
    if (!other || !same_value(value, *other)) return false;
  }
  for (const auto& [key, value] : new_dict) {
    if (in_list(key, keys)) continue;
    if (!old_dict.has(key)) return false;
  }
  return true;
}

bool ends_revision(ByteView file, std::uint64_t at) {
  if (at > file.size()) return false;
  auto p = static_cast<std::size_t>(at);
  auto space = [&](std::size_t i) { return file[i] == 0x20 || (file[i] >= 0x09 && file[i] <= 0x0D) || file[i] == 0; };
  while (p > 0 && space(p - 1)) --p;
  auto ends_with = [&](std::string_view word) {
    if (p < word.size() || std::memcmp(file.data() + p - word.size(), word.data(), word.size()) != 0) return false;
    p -= word.size();
    return true;
  };
  if (!ends_with("%%EOF")) return false;
  while (p > 0 && space(p - 1)) --p;
  const std::size_t digits_end = p;
  while (p > 0 && file[p - 1] >= '0' && file[p - 1] <= '9') --p;
  if (p == digits_end) return false;
  while (p > 0 && space(p - 1)) --p;
  return ends_with("startxref");
}

namespace {

// ---- what a reader that rebuilds a file by scanning it takes ----

bool space_byte(std::uint8_t c) { return c == 0 || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
bool regular_byte(std::uint8_t c) {
  return !space_byte(c) && c != '(' && c != ')' && c != '<' && c != '>' && c != '[' && c != ']' && c != '{' &&
         c != '}' && c != '/' && c != '%';
}
bool digit_byte(std::uint8_t c) { return c >= '0' && c <= '9'; }

std::optional<std::size_t> find_word(ByteView d, std::size_t from, std::size_t to, std::string_view word) {
  to = std::min(to, d.size());
  if (from >= to || to - from < word.size()) return std::nullopt;
  const void* hit = ::memmem(d.data() + from, to - from, word.data(), word.size());
  if (!hit) return std::nullopt;
  return static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - d.data());
}

struct Header {
  std::size_t at = 0;    // the first digit of "N G obj"
  std::size_t body = 0;  // just after "obj"
  std::uint32_t num = 0;
  std::uint32_t gen = 0;
};

// The next "N G obj" whose keyword lies in [pos, to), found as a scanning
// reader finds it: anywhere, stream data and comments included.
std::optional<Header> next_header(ByteView d, std::size_t& pos, std::size_t to) {
  while (auto found = find_word(d, pos, to, "obj")) {
    const std::size_t at = *found;
    pos = at + 3;
    if (at + 3 < d.size() && regular_byte(d[at + 3])) continue;  // "objects" and the like
    std::size_t p = at;
    auto spaces_back = [&] {
      const std::size_t from = p;
      while (p > 0 && space_byte(d[p - 1])) --p;
      return p != from;
    };
    auto digits_back = [&](std::uint64_t& value) {
      const std::size_t from = p;
      while (p > 0 && digit_byte(d[p - 1]) && from - p < 10) --p;
      value = 0;
      for (std::size_t i = p; i < from; ++i) value = value * 10 + (d[i] - '0');
      return p != from;
    };
    std::uint64_t num = 0, gen = 0;
    if (!spaces_back() || !digits_back(gen) || !spaces_back() || !digits_back(num)) continue;
    if (p > 0 && regular_byte(d[p - 1])) continue;
    if (num > 0xFFFFFFFFu || gen > 0xFFFFFFFFu) continue;
    return Header{p, at + 3, static_cast<std::uint32_t>(num), static_cast<std::uint32_t>(gen)};
  }
  return std::nullopt;
}

bool names_structure(ByteView comment) {
  std::size_t pos = 0;
  return find_word(comment, 0, comment.size(), "startxref") || find_word(comment, 0, comment.size(), "trailer") ||
         next_header(comment, pos, comment.size());
}

// White space and comments handed over in pieces, judged as
// tail_reads_as_white_space judges them whole: whether a comment names a
// section or holds a header, and whether anything but white space and
// comments came. A comment's text is judged every 64 KiB, the last bytes
// kept for a word across the cut.
class PieceJudge {
 public:
  explicit PieceJudge(bool in_comment) : comment_(in_comment) {}
  void feed(ByteView piece) {
    for (std::size_t i = 0; i < piece.size(); ++i) {
      const std::uint8_t c = piece[i];
      if (comment_) {
        if (c == '\r' || c == '\n') {
          judge(0);
          comment_ = false;
        } else {
          text_.push_back(c);
          if (text_.size() >= kText) judge(kCarry);
        }
      } else if (c == '%') {
        comment_ = true;
      } else if (!space_byte(c)) {
        other_ = true;
      }
    }
  }
  bool in_comment() const { return comment_; }
  bool other() const { return other_; }
  bool named() {
    if (comment_) judge(kCarry);
    return named_;
  }

 private:
  static constexpr std::size_t kText = std::size_t{64} << 10;
  static constexpr std::size_t kCarry = 64;
  void judge(std::size_t keep) {
    named_ = named_ || names_structure(ByteView(text_));
    text_.erase(text_.begin(), text_.end() - static_cast<std::ptrdiff_t>(std::min(keep, text_.size())));
  }
  bool comment_;
  bool other_ = false;
  bool named_ = false;
  std::vector<std::uint8_t> text_;
};

}  // namespace

std::uint64_t unlisted_in_later_bytes(ByteView file, const ObjectStore& doc, std::uint64_t from,
                                      const FileBytes* source) {
  if (from >= file.size()) return kNowhere;
  // Where the cross-reference data had to be mended (a section a few bytes
  // from where startxref says, a /Prev naming no section), the last header
  // of each number is compared with the model's object instead.
  auto index = pdf::read_xref_index(file);
  const std::uint64_t base = doc.offset_base;
  struct Last {
    std::uint64_t at = 0;
    std::optional<PdfValue> value;
    std::optional<std::uint64_t> data_at;
  };
  std::unordered_map<std::uint32_t, Last> last;
  // Where the file's newest definition of a number lies: its header, or the
  // header of the object stream holding it. An offset may point at white
  // space before the header (some signing products point each row of a
  // security store's update at the newline before "N 0 obj"; every reader
  // reads the object there), so the header is where that ends.
  auto header_from = [&](std::uint64_t at) {
    while (at < file.size() && space_byte(file[static_cast<std::size_t>(at)])) ++at;
    return at;
  };
  auto newest = [&](std::uint32_t num) -> std::optional<std::uint64_t> {
    auto it = index->objects.find(num);
    if (it == index->objects.end()) return std::nullopt;
    if (!it->second.in_object_stream) return header_from(base + it->second.offset);
    if (it->second.offset > 0xFFFFFFFFu) return std::nullopt;
    auto holder = index->objects.find(static_cast<std::uint32_t>(it->second.offset));
    if (holder == index->objects.end() || holder->second.in_object_stream) return std::nullopt;
    return header_from(base + holder->second.offset);
  };
  std::uint64_t worst = kNowhere;
  auto disagree = [&](std::uint64_t at) {
    if (worst == kNowhere || at > worst) worst = at;
  };
  pdf::detail::Lexer lexer(file, static_cast<std::size_t>(from));
  // The last two integers read, for "N G obj".
  std::optional<pdf::detail::Token> first, second;
  std::size_t gap_from = static_cast<std::size_t>(from);
  const auto runs = source ? source->runs_left_out() : std::vector<std::pair<std::uint64_t, std::uint64_t>>{};
  // Where white space and comments from `at` end, the runs the view leaves
  // out among them read from the file a piece at a time; none where such a
  // run holds anything else (then the view is read there, as before).
  auto space_end = [&](std::size_t at) -> std::optional<std::size_t> {
    auto run = std::upper_bound(runs.begin(), runs.end(), at,
                                [](std::size_t a, const auto& r) { return a < r.first + r.second; });
    for (bool comment = false;; ++run) {
      const std::size_t to = run == runs.end() ? file.size() : std::max(at, static_cast<std::size_t>(run->first));
      for (; at < to; ++at) {
        const std::uint8_t c = file[at];
        if (comment) comment = c != '\r' && c != '\n';
        else if (c == '%') comment = true;
        else if (!space_byte(c)) return at;
      }
      if (run == runs.end()) return at;
      PieceJudge judge(comment);
      const auto run_end = static_cast<std::size_t>(run->first + run->second);
      if (!source->feed(file.subspan(at, run_end - at), [&](ByteView piece) { judge.feed(piece); }) || judge.other())
        return std::nullopt;
      comment = judge.in_comment();
      at = run_end;
    }
  };
  // Past a stream's data: to its end as its dictionary gives it (white
  // space and comments may stand before "endstream"), else to the next
  // "endstream".
  auto skip_data = [&](const PdfDict* dict) {
    std::size_t p = lexer.pos();
    if (p < file.size() && file[p] == '\r') ++p;
    if (p < file.size() && file[p] == '\n') ++p;
    const auto length = dict ? dict->get_int("Length") : std::nullopt;
    if (length && *length >= 0 && static_cast<std::uint64_t>(*length) <= file.size() - p) {
      const std::size_t end = p + static_cast<std::size_t>(*length);
      const auto past_runs = space_end(end);
      const std::size_t q = past_runs ? *past_runs : pdf::detail::Lexer(file, end).space_end(end);
      if (file.size() - q >= 9 && std::memcmp(file.data() + q, "endstream", 9) == 0) {
        lexer.seek(q);
        return;
      }
    }
    const auto end = find_word(file, p, file.size(), "endstream");
    lexer.seek(end ? *end : file.size());
  };
  // Runs between objects the view leaves out: where only white space and
  // comments lead to one, and the file's bytes there are white space and
  // comments too, the lexer goes on after it, those bytes judged as any
  // gap's; a run holding anything else is lexed in the view, as before.
  // Lexed there, a run of 512 MiB of spaces after a signed revision made
  // every page of the view's zeros resident.
  std::size_t next_run = 0;
  auto next_token = [&]() -> pdf::detail::Token {
    for (;;) {
      const std::size_t p = lexer.pos();
      // (The lexer goes back after looking at the token after an object's
      // value, to before a run it may have passed.)
      while (next_run > 0 && runs[next_run - 1].first + runs[next_run - 1].second > p) --next_run;
      while (next_run < runs.size() && runs[next_run].first + runs[next_run].second <= p) ++next_run;
      if (next_run == runs.size()) return lexer.next();
      const auto [run_at, run_length] = runs[next_run];
      // The lexer may stand at the run's start (a token of junk ended
      // where the view's zeros begin): the run is judged from there.
      const auto cut = std::max(p, static_cast<std::size_t>(run_at));
      if (p < cut) {
        pdf::detail::Lexer part(file.subspan(0, cut), p);
        pdf::detail::Token t = part.next();
        // A token that ends where the run begins may run on into it.
        if (t.kind != pdf::detail::Tok::eof && part.pos() < cut) {
          lexer.seek(part.pos());
          return t;
        }
        if (t.kind != pdf::detail::Tok::eof) return lexer.next();
      }
      // White space and comments from p to the run: whether the run
      // begins inside a comment, then the run as the file holds it.
      PieceJudge before(false);
      before.feed(file.subspan(p, cut - p));
      PieceJudge judge(before.in_comment());
      const auto run_end = static_cast<std::size_t>(run_at + run_length);
      if (!source->feed(file.subspan(cut, run_end - cut), [&](ByteView piece) { judge.feed(piece); }))
        return lexer.next();
      std::size_t resume = run_end;
      if (judge.other()) {
        // Anything else (junk) is read as the view reads it, as before:
        // its zeros white space, or a comment's text where one runs into
        // them. They are stepped over, not lexed, and the gap around them
        // judged with one zero in their place (which spaces a header as
        // they did): lexing them made every page of them resident.
        if (before.in_comment())
          while (resume < file.size() && file[resume] != '\r' && file[resume] != '\n') ++resume;
        Bytes gap(file.begin() + static_cast<std::ptrdiff_t>(p), file.begin() + static_cast<std::ptrdiff_t>(cut));
        gap.push_back(0);
        gap.insert(gap.end(), file.begin() + static_cast<std::ptrdiff_t>(run_end),
                   file.begin() + static_cast<std::ptrdiff_t>(resume));
        if (!tail_reads_as_white_space(ByteView(gap))) disagree(p);
        gap_from = resume;
        lexer.seek(resume);
        continue;
      }
      if (!tail_reads_as_white_space(file.subspan(p, cut - p))) disagree(p);
      // A comment running on past the run ends at the next end of line.
      if (judge.in_comment()) {
        while (resume < file.size() && file[resume] != '\r' && file[resume] != '\n') ++resume;
        judge.feed(file.subspan(run_end, resume - run_end));
      }
      if (judge.named()) disagree(cut);
      gap_from = resume;
      lexer.seek(resume);
    }
  };
  while (true) {
    pdf::detail::Token t = next_token();
    // White space and comments between tokens: a comment that names a
    // section or holds a header is read by readers that look for them.
    if (t.start > gap_from && !tail_reads_as_white_space(file.subspan(gap_from, t.start - gap_from))) disagree(gap_from);
    if (t.kind == pdf::detail::Tok::eof) break;
    if (lexer.pos() <= t.start) lexer.seek(t.start + 1);
    gap_from = lexer.pos();
    if (t.kind == pdf::detail::Tok::keyword && t.text == "stream") {
      skip_data(nullptr);
      gap_from = lexer.pos();
      first.reset();
      second.reset();
      continue;
    }
    // A generation past 65535 is read as the model reads one (as 65535).
    if (t.kind == pdf::detail::Tok::keyword && t.text == "obj" && first && second && first->integer > 0 &&
        first->integer <= 0xFFFFFFFF && second->integer >= 0 && second->integer <= 0xFFFFFFFF) {
      const std::uint64_t at = first->start;
      const auto num = static_cast<std::uint32_t>(first->integer);
      first.reset();
      second.reset();
      // An object is listed where the file's newest definition of its
      // number is here or later: a reader that takes the last header of a
      // number then takes the model's object too.
      auto value = lexer.read_value();
      const PdfDict* dict = value ? value->as_dict() : nullptr;
      const std::size_t after = lexer.pos();
      pdf::detail::Token next = next_token();
      std::optional<std::uint64_t> data_at;
      if (next.kind == pdf::detail::Tok::keyword && next.text == "stream") {
        std::size_t p = lexer.pos();
        if (p < file.size() && file[p] == '\r') ++p;
        if (p < file.size() && file[p] == '\n') ++p;
        data_at = p;
        skip_data(dict);
      } else {
        lexer.seek(after);
      }
      // A cross-reference stream is a section, listed or not.
      const bool section = dict && dict->name_is("Type", "XRef");
      if (index) {
        const auto place = newest(num);
        if (!section && !(place && *place >= at)) disagree(at);
      } else if (!section) {
        last[num] = Last{at, value ? std::optional<PdfValue>(std::move(*value)) : std::nullopt, data_at};
      }
      gap_from = lexer.pos();
      continue;
    }
    if (t.kind == pdf::detail::Tok::integer) {
      first = std::move(second);
      second = std::move(t);
      if (first && first->kind != pdf::detail::Tok::integer) first.reset();
    } else {
      first.reset();
      second.reset();
    }
  }
  for (const auto& [num, l] : last) {
    auto it = doc.objects.lower_bound(ObjectRef{num, 0});
    const PdfValue* model = it != doc.objects.end() && it->first.num == num ? &it->second : nullptr;
    bool same = model && l.value;
    if (same) {
      if (const PdfStream* s = model->as_stream()) {
        same = l.data_at && l.value->as_dict() && s->data_offset && base + *s->data_offset == *l.data_at &&
               same_dict(s->dict, *l.value->as_dict());
      } else {
        same = !l.data_at && same_value(*model, *l.value);
      }
    }
    if (!same) disagree(l.at);
  }
  return worst;
}

namespace {

// A name holding a NUL byte anywhere in `value`, as a key or a value. No
// valid file holds one (`/Root#00`); the page library's names are C strings,
// so it leaves such a key out and shows such a name as null.
bool holds_name_with_nul(const PdfValue& value) {
  std::vector<const PdfValue*> todo{&value};
  while (!todo.empty()) {
    const PdfValue* v = todo.back();
    todo.pop_back();
    if (const pdf::PdfName* name = v->as_name()) {
      if (name->bytes.find('\0') != std::string::npos) return true;
    } else if (const PdfArray* a = v->as_array()) {
      for (const PdfValue& entry : *a) todo.push_back(&entry);
    } else if (const PdfDict* d = v->dict_or_stream_dict()) {
      for (const auto& [key, entry] : d->entries()) {
        if (key.find('\0') != std::string::npos) return true;
        todo.push_back(&entry);
      }
    }
  }
  return false;
}

}  // namespace

bool shown_as_read(const ObjectStore& doc) {
  if (doc.max_object_number() > kShownObjectLimit || doc.page_list().empty()) return false;
  if (holds_name_with_nul(PdfValue(doc.trailer))) return false;
  for (const auto& [ref, value] : doc.objects)
    if (holds_name_with_nul(value)) return false;
  return true;
}

namespace {

// Finds "#00" in bytes handed over a piece at a time (the one spelling of a
// name holding a NUL byte: the lexer ends a name at a raw NUL).
class NulNameSpelling {
 public:
  void feed(ByteView piece) {
    for (std::uint8_t c : piece) {
      held_ = c == '#' ? 1 : (c == '0' && held_ > 0 ? held_ + 1 : 0);
      if (held_ == 3) found_ = true;
    }
  }
  bool found() const { return found_; }

 private:
  int held_ = 0;
  bool found_ = false;
};

// Object stream `num` of the file as its dictionary and the place of its
// data, read where the cross-reference data puts it; none where it does not
// read as a plain stream there.
std::optional<PdfStream> object_stream_at(ByteView file, const ObjectStore& doc, std::uint64_t at,
                                          std::uint32_t num) {
  if (at >= file.size()) return std::nullopt;
  pdf::detail::Lexer lexer(file);
  lexer.seek(static_cast<std::size_t>(at));
  const pdf::detail::Token n = lexer.next();
  const pdf::detail::Token g = lexer.next();
  const pdf::detail::Token obj = lexer.next();
  if (n.kind != pdf::detail::Tok::integer || n.integer != num || g.kind != pdf::detail::Tok::integer ||
      obj.kind != pdf::detail::Tok::keyword || obj.text != "obj")
    return std::nullopt;
  auto value = lexer.read_value();
  if (!value || !value->as_dict()) return std::nullopt;
  const pdf::detail::Token word = lexer.next();
  if (word.kind != pdf::detail::Tok::keyword || word.text != "stream") return std::nullopt;
  std::size_t p = lexer.pos();
  if (p < file.size() && file[p] == '\r') ++p;
  if (p < file.size() && file[p] == '\n') ++p;
  PdfStream out;
  out.dict = std::move(*value->as_dict());
  const PdfValue* length_value = out.dict.get("Length");
  const PdfValue* length = length_value ? doc.resolve(*length_value) : nullptr;
  const std::optional<std::int64_t> n_bytes = length && length->as_int() ? std::optional(*length->as_int()) : std::nullopt;
  if (!n_bytes || *n_bytes < 0 || static_cast<std::uint64_t>(*n_bytes) > file.size() - p) return std::nullopt;
  out.data_offset = p;
  out.left_out = static_cast<std::uint64_t>(*n_bytes);
  return out;
}

}  // namespace

std::optional<bool> shown_as_read_without_values(ByteView file, const FileBytes* source, const ObjectStore& doc,
                                                 const std::function<bool()>& stopped, CheckWork* work) {
  if (doc.max_object_number() > kShownObjectLimit || doc.page_list().empty()) return false;
  if (holds_name_with_nul(PdfValue(doc.trailer))) return false;
  // Object streams of an encrypted file decode only with its key.
  if (doc.encryption || doc.trailer.has("Encrypt")) return std::nullopt;
  NulNameSpelling spelled;
  if (source) {
    if (!source->feed(file, [&](ByteView piece) { spelled.feed(piece); })) return std::nullopt;
  } else {
    spelled.feed(file);
  }
  if (spelled.found()) return std::nullopt;
  // Members of object streams are spelled in their decoded data, read
  // forward a piece at a time and not kept: the check holds no value of
  // them (a signed file whose one object stream decodes to 100 MiB of
  // arrays was built into 665 MB of values to look at its names).
  auto index = pdf::read_xref_index(file);
  if (!index) return std::nullopt;
  std::set<std::uint32_t> streams;
  for (const auto& [num, at] : index->objects)
    if (at.in_object_stream) streams.insert(static_cast<std::uint32_t>(at.offset));
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  Bytes piece;
  for (std::uint32_t num : streams) {
    if (stopped && stopped()) return std::nullopt;
    auto where = index->objects.find(num);
    if (where == index->objects.end() || where->second.in_object_stream) return std::nullopt;
    std::optional<PdfStream> stream = object_stream_at(file, doc, index->offset_base + where->second.offset, num);
    if (!stream) return std::nullopt;
    const std::uint64_t at = *stream->data_offset;
    if (source && source->image()) {
      stream->source = source->image()->source();
      stream->source_offset = at;
    } else {
      const ByteView data = file.subspan(static_cast<std::size_t>(at), static_cast<std::size_t>(stream->left_out));
      stream->data.assign(data.begin(), data.end());
      stream->left_out = 0;
    }
    // As far as the viewer's reading of members decodes one (forward, past
    // the stream limit up to 4 GiB).
    // Data any other filter chain makes is decoded whole by the decoder:
    // past 8 MiB, shown_as_read says.
    pdf::StreamDecoder decoder(std::move(*stream), std::size_t{8} << 20, std::uint64_t{4} << 30);
    NulNameSpelling in_stream;
    while (!decoder.done()) {
      if (stopped && stopped()) return std::nullopt;
      piece.clear();
      if (!decoder.read(piece, kPiece)) return std::nullopt;
      if (piece.empty()) break;
      in_stream.feed(piece);
      if (work) work->bytes_decoded += piece.size();
    }
    if (in_stream.found()) return std::nullopt;
  }
  return true;
}

bool tail_reads_as_white_space(ByteView tail) {
  for (std::size_t i = 0; i < tail.size(); ++i) {
    if (tail[i] == '%') {
      const std::size_t start = i;
      while (i < tail.size() && tail[i] != '\r' && tail[i] != '\n') ++i;
      const ByteView comment = tail.subspan(start, i - start);
      std::size_t pos = 0;
      if (find_word(comment, 0, comment.size(), "startxref") || find_word(comment, 0, comment.size(), "trailer") ||
          next_header(comment, pos, comment.size()))
        return false;
      if (i == tail.size()) break;
    }
    if (!space_byte(tail[i])) return false;
  }
  return true;
}

bool has_signature_value(const WholeFile& whole, const PdfDict& field) {
  const PdfValue* v = field.get(kV);
  const PdfValue* r = v ? whole.doc.resolve(*v) : nullptr;
  const PdfDict* sig = r ? r->dict_or_stream_dict() : nullptr;
  if (!sig || !sig->has("ByteRange") || !sig->has("Contents")) return false;
  // A signature, not the look of one: its byte range covers its own
  // revision, later than the signed one, from byte 0 to its /Contents and
  // from there to the revision's end, and its message checked out.
  const std::vector<std::int64_t> range = read_byte_range(whole.doc, *sig);
  if (range.size() != 4) return false;
  const auto b1 = static_cast<std::uint64_t>(range[1]), b2 = static_cast<std::uint64_t>(range[2]);
  const std::uint64_t end = b2 + static_cast<std::uint64_t>(range[3]);
  if (end <= whole.signed_end || !ends_revision(whole.bytes, end)) return false;
  return std::any_of(whole.intact.begin(), whole.intact.end(), [&](const IntactSignature& s) {
    return s.contents_at == b1 && s.after_contents == b2 && s.end == end;
  });
}

bool is_signed_signature_field(const WholeFile& whole, const PdfValue& value) {
  const PdfDict* field = whole.doc.resolve_dict(value);
  if (!field) return false;
  const PdfValue* parent_value = field->get("Parent");
  const PdfDict* parent = parent_value ? whole.doc.resolve_dict(*parent_value) : nullptr;
  const PdfValue* ft = field->get(kFT);
  if (!(ft && ft->as_name()) && parent) ft = parent->get(kFT);
  if (!ft || !ft->is_name("Sig")) return false;
  return has_signature_value(whole, *field) || (parent && has_signature_value(whole, *parent));
}

namespace {

// An entry added to Fields or to a page's Annots: only a signed signature
// field may be. An annotation added under a certification of level 3 is
// still a change (a Square over the certified text, a link running script).
ChangeFinding added_entry(const WholeFile& whole, const PdfValue& value) {
  return is_signed_signature_field(whole, value) ? ChangeFinding::signatures_added : ChangeFinding::other_changes;
}

}  // namespace

ChangeFinding all_signed_signature_fields(const WholeFile& whole, const PdfValue& value) {
  const PdfValue* v = whole.doc.resolve(value);
  const PdfArray* list = v ? v->as_array() : nullptr;
  if (!list) return ChangeFinding::other_changes;
  ChangeFinding answer = ChangeFinding::nothing_of_note;
  for (const PdfValue& entry : *list) {
    answer = merge(answer, added_entry(whole, entry));
    if (answer == ChangeFinding::other_changes) return answer;
  }
  return answer;
}

ChangeFinding compare_extended_array(const ObjectStore& signed_doc, const WholeFile& whole,
                                     const PdfValue& old_value, const PdfValue& new_value) {
  const PdfValue* o = signed_doc.resolve(old_value);
  const PdfValue* n = whole.doc.resolve(new_value);
  const PdfArray* old_list = o ? o->as_array() : nullptr;
  const PdfArray* new_list = n ? n->as_array() : nullptr;
  if (!old_list || !new_list || new_list->size() < old_list->size()) return ChangeFinding::other_changes;
  for (std::size_t i = 0; i < old_list->size(); ++i)
    if (!same_value((*old_list)[i], (*new_list)[i])) return ChangeFinding::other_changes;
  ChangeFinding answer = ChangeFinding::nothing_of_note;
  for (std::size_t i = old_list->size(); i < new_list->size(); ++i) {
    answer = merge(answer, added_entry(whole, (*new_list)[i]));
    if (answer == ChangeFinding::other_changes) return answer;
  }
  return answer;
}

ChangeFinding compare_acroform(const ObjectStore& signed_doc, const WholeFile& whole, const PdfDict& old_form,
                               const PdfDict& new_form) {
  if (!dicts_equal_except(old_form, new_form, {kFields, "SigFlags", "DR", "DA", "NeedAppearances"}))
    return ChangeFinding::other_changes;
  if (!form_defaults_kept(signed_doc, whole, &old_form, new_form)) return ChangeFinding::other_changes;
  const PdfValue* new_fields = new_form.get(kFields);
  if (!new_fields) return ChangeFinding::other_changes;
  const PdfValue* old_fields = old_form.get(kFields);
  if (!old_fields) return all_signed_signature_fields(whole, *new_fields);
  if (same_value(*old_fields, *new_fields)) return ChangeFinding::nothing_of_note;
  return compare_extended_array(signed_doc, whole, *old_fields, *new_fields);
}

namespace {

// Whether the whole file defines an object that the signed revision reaches
// but does not hold (never defined there, or free): what such an object
// adds to a signed page (a second content stream, /Contents [4 0 R 9 0 R])
// was never signed. Only what the document shown reaches counts, from its
// catalog and document information (pages, annotations, forms): a trailer
// key no reader shows (/AdditionalStreams naming a number the next genuine
// revision takes for its widget) does not. The signed objects left unparsed
// because the file reads them from the same bytes (`same`) are looked at in
// the whole file.
bool defines_what_was_missing(const ObjectStore& signed_doc, const WholeFile& whole,
                              const std::unordered_set<std::uint32_t>* same) {
  auto held = [&](const ObjectRef& ref) -> const PdfValue* {
    if (const PdfValue* v = signed_doc.find(ref)) return v;
    if (same && same->count(ref.num)) return whole.doc.find(ref);
    return nullptr;
  };
  std::vector<ObjectRef> todo;
  for (std::string_view key : {"Root", "Info"})
    if (const PdfValue* v = signed_doc.trailer.get(key)) pdf::collect_refs(*v, todo);
  std::unordered_set<ObjectRef, pdf::ObjectRefHash> seen;
  while (!todo.empty()) {
    const ObjectRef ref = todo.back();
    todo.pop_back();
    if (!seen.insert(ref).second) continue;
    const PdfValue* value = held(ref);
    if (!value) {
      if (whole.doc.find(ref)) return true;
      continue;
    }
    pdf::collect_refs(*value, todo);
  }
  return false;
}

// The signed revision's trailer against the whole file's by what the
// viewer reads of it (/Root and /Info are compared by the caller): the
// encryption, and in an encrypted file the first element of /ID its key is
// made from, each as it resolves. The viewer reads nothing else there: keys
// a later writer rewrites or adds (/AdditionalStreams, which a long-term-
// validation writer rewrites in every revision, a new /ID of an unencrypted
// file, a checksum, the section's own keys) change nothing shown.
bool trailer_kept(const ObjectStore& signed_doc, const ObjectStore& whole) {
  if (signed_doc.encryption.has_value() != whole.encryption.has_value()) return false;
  if (!signed_doc.encryption) return true;
  if (!same_dict(signed_doc.encryption->dictionary, whole.encryption->dictionary)) return false;
  auto key_id = [](const ObjectStore& doc) -> const PdfValue* {
    const PdfValue* id = doc.trailer.get("ID");
    const PdfValue* resolved = id ? doc.resolve(*id) : nullptr;
    const PdfArray* ids = resolved ? resolved->as_array() : nullptr;
    return ids && !ids->empty() ? doc.resolve(ids->front()) : nullptr;
  };
  const PdfValue* then = key_id(signed_doc);
  const PdfValue* now = key_id(whole);
  if (!then || !now) return then == now;
  return same_value(*then, *now);
}

// Every object of the signed revision against the whole file's.
ChangeFinding compare_revision(const ObjectStore& signed_doc, const WholeFile& whole,
                               const std::unordered_set<std::uint32_t>* same = nullptr) {
  const PdfValue* old_root = signed_doc.trailer.get("Root");
  const PdfValue* new_root = whole.doc.trailer.get("Root");
  if (!old_root || !old_root->as_ref() || !new_root || !new_root->as_ref() ||
      !(*old_root->as_ref() == *new_root->as_ref()))
    return ChangeFinding::other_changes;
  // The document information shown (title, author) moved to another object,
  // added or dropped is the same change as the object rewritten in place.
  const PdfValue* old_info = signed_doc.trailer.get("Info");
  const PdfValue* new_info = whole.doc.trailer.get("Info");
  if ((old_info == nullptr) != (new_info == nullptr) || (old_info && !same_value(*old_info, *new_info)))
    return ChangeFinding::other_changes;
  if (!trailer_kept(signed_doc, whole.doc)) return ChangeFinding::other_changes;
  const ObjectRef root = *old_root->as_ref();
  const SameObjects looked_up_in_whole(same);

  ChangeFinding answer = ChangeFinding::nothing_of_note;
  // The signed revision holds no cross-reference or object stream the file
  // names as such; a stream calling itself one is content, and compared.
  for (const auto& [ref, old_value] : signed_doc.objects) {
    if (whole.stopped && *whole.stopped && (*whole.stopped)()) return ChangeFinding::other_changes;
    const PdfValue* stored = whole.doc.find(ref);
    if (!stored) return ChangeFinding::other_changes;
    const PdfValue* new_value = whole.doc.resolve(*stored);
    if (!new_value) return ChangeFinding::other_changes;
    if (same_value(old_value, *new_value)) continue;
    ChangeFinding step = ChangeFinding::other_changes;
    if (old_value.as_array() && new_value->as_array()) {
      step = compare_extended_array(signed_doc, whole, old_value, *new_value);
    } else if (const PdfDict* od = old_value.as_dict(); od && new_value->as_dict()) {
      const PdfDict& nd = *new_value->as_dict();
      if (ref == root) {
        step = compare_catalog(signed_doc, whole, *od, nd);
      } else if (od->name_is(kType, "Page")) {
        if (dicts_equal_except(*od, nd, {kAnnots}) && nd.has(kAnnots)) {
          if (const PdfValue* old_annots = od->get(kAnnots)) {
            step = same_value(*old_annots, *nd.get(kAnnots))
                       ? ChangeFinding::nothing_of_note
                       : compare_extended_array(signed_doc, whole, *old_annots, *nd.get(kAnnots));
          } else {
            step = all_signed_signature_fields(whole, *nd.get(kAnnots));
          }
        }
      } else if (od->has(kFields)) {
        step = compare_acroform(signed_doc, whole, *od, nd);
      } else if (const PdfValue* ft = od->get(kFT); ft && ft->is_name("Sig") && !od->has(kV) &&
                 dicts_equal_except(*od, nd, {kV, "AP", "AS", "F", "MK", "Lock"}) &&
                 is_signed_signature_field(whole, *new_value)) {
        step = ChangeFinding::signatures_added;
      }
    }
    answer = merge(answer, step);
    if (answer == ChangeFinding::other_changes) return answer;
  }
  if (defines_what_was_missing(signed_doc, whole, same)) return ChangeFinding::other_changes;
  return answer;
}

const PdfValue* object_by_number(const ObjectStore& store, std::uint32_t num) {
  auto it = store.objects.lower_bound(ObjectRef{num, 0});
  return it != store.objects.end() && it->first.num == num ? &it->second : nullptr;
}

// True when the parser reads object `num` of the signed revision from the
// very bytes, and to the very end, that it read it from in the whole file:
// then both reads give the same value and it need not be parsed again.
bool read_alike(std::uint32_t num, const pdf::ObjectLocation& at, const pdf::XrefIndex& signed_index,
                const pdf::XrefIndex& whole_index, const ObjectStore& whole) {
  if (at.in_object_stream || at.offset >= signed_index.size) return false;
  auto now = whole_index.objects.find(num);
  if (now == whole_index.objects.end() || !(now->second == at)) return false;
  const std::uint64_t limit = signed_index.read_limit(at.offset);
  if (limit != whole_index.read_limit(at.offset)) return false;
  const PdfValue* value = object_by_number(whole, num);
  // Read as a reference, an object never equals what it resolves to: the
  // comparison must see it.
  if (!value || value->as_ref()) return false;
  if (const PdfStream* s = value->as_stream()) {
    // Data that runs past the next object may run past the signed bytes,
    // where the signed revision ends it otherwise.
    if (!s->data_offset || *s->data_offset + s->data.size() + s->left_out > limit) return false;
    // An indirect Length is looked up where each revision puts it.
    if (const PdfValue* length = s->dict.get("Length"); length && length->as_ref()) {
      auto then = signed_index.objects.find(length->as_ref()->num);
      auto later = whole_index.objects.find(length->as_ref()->num);
      const bool then_direct = then != signed_index.objects.end() && !then->second.in_object_stream;
      const bool later_direct = later != whole_index.objects.end() && !later->second.in_object_stream;
      if (then_direct != later_direct) return false;
      if (then_direct && (then->second.offset != later->second.offset || then->second.offset >= signed_index.size))
        return false;
    }
  }
  return true;
}

// The signed revision with only the objects whose location changed parsed;
// none when the quick way does not apply (then the whole prefix is parsed).
// On pdfsig's own files (a 260 KB widths array in the first revision), 20
// signatures took 1.62 s with every prefix parsed whole, and 0.13 s this way.
std::optional<ChangeFinding> changes_by_location(ByteView prefix, const WholeFile& file) {
  const ObjectStore& whole = file.doc;
  if (whole.recovered || whole.encryption || whole.trailer.has("Encrypt")) return std::nullopt;
  pdf::ParseOptions options = check_parse_options(true);
  if (file.stopped) options.stopped = *file.stopped;
  auto signed_index = pdf::read_xref_index(prefix, options);
  if (!signed_index || signed_index->trailer.has("Encrypt")) return std::nullopt;
  auto whole_index = pdf::read_xref_index(file.bytes);
  if (!whole_index) return std::nullopt;

  std::unordered_set<std::uint32_t> changed, same;
  for (const auto& [num, at] : signed_index->objects)
    (read_alike(num, at, *signed_index, *whole_index, whole) ? same : changed).insert(num);
  auto parsed = pdf::parse_document_objects(prefix, changed, options);
  if (!parsed) return ChangeFinding::other_changes;
  ObjectStore& signed_doc = *parsed;
  // A page kid written as a dictionary is made an object by a full parse.
  for (const auto& [ref, value] : signed_doc.objects) {
    const PdfDict* d = value.as_dict();
    const PdfArray* kids = d ? d->get_array("Kids") : nullptr;
    if (kids && std::any_of(kids->begin(), kids->end(), [](const PdfValue& k) { return k.as_dict() != nullptr; }))
      return std::nullopt;
  }
  // Objects the comparison looks up in the signed revision are taken from
  // the whole file where they are the same.
  auto borrow = [&](const PdfValue* value) {
    for (unsigned step = 0; value && value->as_ref() && step < 128; ++step) {
      const ObjectRef ref = *value->as_ref();
      if (const PdfValue* held = signed_doc.find(ref)) {
        value = held;
        continue;
      }
      const PdfValue* shared = same.count(ref.num) ? whole.find(ref) : nullptr;
      if (!shared) return;
      value = &signed_doc.objects.emplace(ref, *shared).first->second;
    }
  };
  std::vector<PdfValue> lookups;
  for (const auto& [ref, value] : signed_doc.objects) {
    const PdfDict* d = value.as_dict();
    if (!d) continue;
    for (std::string_view key : {kAnnots, kFields})
      if (const PdfValue* v = d->get(key)) lookups.push_back(*v);
    if (const PdfDict* form = d->get_dict(kAcroForm))
      if (const PdfValue* v = form->get(kFields)) lookups.push_back(*v);
  }
  for (const PdfValue& v : lookups) borrow(&v);
  // The catalog and page tree root a full parse insists on.
  if (const PdfValue* root = signed_doc.trailer.get("Root")) {
    borrow(root);
    const PdfDict* catalog = signed_doc.resolve_dict(*root);
    const PdfValue* pages = catalog ? catalog->get("Pages") : nullptr;
    if (pages) {
      const PdfValue pages_value = *pages;
      borrow(&pages_value);
    }
  }
  const PdfValue* root = signed_doc.trailer.get("Root");
  const PdfDict* catalog = root ? signed_doc.resolve_dict(*root) : nullptr;
  const PdfValue* pages = catalog ? catalog->get("Pages") : nullptr;
  if (!pages || !signed_doc.resolve_dict(*pages)) return ChangeFinding::other_changes;
  return compare_revision(signed_doc, file, &same);
}

}  // namespace

pdf::ParseOptions check_parse_options(bool require_clean_end) {
  pdf::ParseOptions options;
  options.require_clean_end = require_clean_end;
  // Only the security store's streams are read as data (read_dss_streams
  // reads them from the file); a page's 4 KiB of content is cheaper to
  // keep than to tell apart.
  options.leave_out_data_over = 4096;
  return options;
}

ChangeFinding changes_after_signing(const WholeFile& whole) {
  const std::uint64_t end = whole.signed_end;
  if (end > whole.bytes.size()) return ChangeFinding::other_changes;
  // A later object that a reader rebuilding the file takes in place of the
  // model's (one no cross-reference section lists, or one listed elsewhere
  // than the last of its number) is a change nothing below would see.
  if (whole.read_otherwise_at != kNowhere && whole.read_otherwise_at >= end) return ChangeFinding::other_changes;
  // The later bytes must be whole revisions as they stand. Objects appended
  // without a cross-reference section, or a section that had to be mended,
  // are shown by a viewer that repairs the file but are invisible to a
  // comparison of what the cross-reference data names: they count as a
  // change whatever the comparison finds.
  if (!whole.doc.ends_cleanly) return ChangeFinding::other_changes;
  const ByteView prefix = whole.bytes.first(static_cast<std::size_t>(end));
  const ComparingIn comparing(whole);
  if (auto quick = changes_by_location(prefix, whole)) return *quick;
  // The signed revision as it stands: a prefix that the parser would have
  // to mend (cut inside an object or its cross-reference data) is not what
  // was signed, and a mended one could hide what the later bytes changed.
  pdf::ParseOptions options = check_parse_options(true);
  if (whole.stopped) options.stopped = *whole.stopped;
  auto parsed = pdf::parse_document(prefix, options);
  if (!parsed) return ChangeFinding::other_changes;
  return compare_revision(*parsed, whole);
}

}  // namespace vl
