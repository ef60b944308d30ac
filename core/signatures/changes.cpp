#include "core/signatures/signatures.hpp"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <string.h>  // memmem, memrchr

namespace vl {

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

bool same_dict(const PdfDict& a, const PdfDict& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [key, value] : a) {
    const PdfValue* other = b.get(key);
    if (!other || !same_value(value, *other)) return false;
  }
  return true;
}

// Two revisions' values compared for what they say, not how they are
// spelled: a string is its bytes, literal or hexadecimal (a signing update
// that copies a catalog writes every string in hex, and must not change an
// earlier signature's verdict), numbers are equal by value (an integer and
// a real too; reals at single precision, the precision they carry), and
// names after their # escapes (which the parser resolves). A stream is still
// the same only with the same bytes at the same place in the file.
bool same_value(const PdfValue& a, const PdfValue& b) {
  if (a.kind() != b.kind()) {
    const auto x = a.as_number(), y = b.as_number();
    return x && y && *x == *y;
  }
  switch (a.kind()) {
    case pdf::PdfKind::string: return a.as_string()->bytes == b.as_string()->bytes;
    case pdf::PdfKind::real: return static_cast<float>(*a.as_real()) == static_cast<float>(*b.as_real());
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
      return x.data_offset == y.data_offset && x.left_out == y.left_out && x.data == y.data &&
             same_dict(x.dict, y.dict);
    }
    default: return a == b;
  }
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

std::optional<std::size_t> find_last_word(ByteView d, std::size_t from, std::size_t to, std::string_view word) {
  to = std::min(to, d.size());
  while (to >= from + word.size()) {
    const void* hit = ::memrchr(d.data() + from, word[0], to - word.size() + 1 - from);
    if (!hit) return std::nullopt;
    const auto at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - d.data());
    if (std::memcmp(d.data() + at, word.data(), word.size()) == 0) return at;
    to = at + word.size() - 1;
  }
  return std::nullopt;
}

struct Header {
  std::size_t at = 0;    // the first digit of "N G obj"
  std::size_t body = 0;  // just after "obj"
  std::uint32_t num = 0;
  std::uint32_t gen = 0;
  // The next header's start: an object's dictionary or value ends before
  // it, so reading every object costs one pass over the file.
  std::size_t until = 0;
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
    if (num > 0xFFFFFFFFu || gen > 0xFFFFu) continue;
    return Header{p, at + 3, static_cast<std::uint32_t>(num), static_cast<std::uint32_t>(gen)};
  }
  return std::nullopt;
}

// One value read from `from` up to the first of the candidate ends that
// leaves it whole (tried in file order, a few of them): the way a value is
// read without knowing where it ends. Sets `end` to the candidate taken.
std::optional<PdfValue> value_before(ByteView d, std::size_t from, std::size_t until,
                                     const std::vector<std::string_view>& ends, std::size_t& end) {
  constexpr std::size_t kLook = 4u << 20;  // beyond this no object's text is looked for
  constexpr int kAttempts = 8;
  const std::size_t limit = std::min({d.size(), until, from + kLook});
  std::size_t pos = from;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::optional<std::size_t> next;
    for (std::string_view word : ends) {
      std::size_t search = pos;
      std::optional<std::size_t> hit;
      // "stream" in "endstream" is no keyword of its own.
      while ((hit = find_word(d, search, limit, word)) && word == "stream" && *hit >= 3 &&
             std::memcmp(d.data() + *hit - 3, "end", 3) == 0)
        search = *hit + 1;
      if (hit && (!next || *hit < *next)) next = hit;
    }
    if (!next) return std::nullopt;
    auto value = pdf::parse_value(d.subspan(from, *next - from));
    if (value) {
      end = *next;
      return std::move(*value);
    }
    pos = *next + 1;
  }
  return std::nullopt;
}

struct ScannedObject {
  PdfValue value;                         // a stream's dictionary for a stream
  std::optional<std::uint64_t> data_at;   // where a stream's data begins
};

std::optional<ScannedObject> read_scanned(ByteView d, const Header& h) {
  std::size_t end = 0;
  auto value = value_before(d, h.body, h.until, {"stream", "endobj"}, end);
  if (!value) return std::nullopt;
  ScannedObject out{std::move(*value), std::nullopt};
  if (d[end] == 's') {  // "stream"
    if (!out.value.as_dict()) return std::nullopt;
    std::size_t p = end + 6;
    if (p < d.size() && d[p] == '\r') ++p;
    if (p < d.size() && d[p] == '\n') ++p;
    out.data_at = p;
  }
  return out;
}

std::optional<ObjectRef> root_of(const PdfDict& trailer) {
  const PdfValue* root = trailer.get("Root");
  return root && root->as_ref() ? std::optional<ObjectRef>(*root->as_ref()) : std::nullopt;
}

}  // namespace

std::uint64_t scan_for_other_objects(ByteView file, const ObjectStore& doc, std::uint64_t from) {
  if (from >= file.size()) return kNowhere;
  std::uint64_t worst = kNowhere;
  auto disagree = [&](std::uint64_t at) {
    if (worst == kNowhere || at > worst) worst = at;
  };
  const std::optional<ObjectRef> model_root = root_of(doc.trailer);

  // The last header of each number: what a scan keeps.
  std::unordered_map<std::uint32_t, Header> last;
  std::size_t pos = static_cast<std::size_t>(from);
  Header* previous = nullptr;  // element addresses outlive rehashing
  while (auto h = next_header(file, pos, file.size())) {
    if (previous) previous->until = h->at;
    Header& slot = last[h->num];
    slot = *h;
    slot.until = file.size();
    previous = &slot;
  }

  std::unordered_map<std::uint32_t, std::optional<ScannedObject>> scanned;
  for (const auto& [num, h] : last) scanned.emplace(num, read_scanned(file, h));

  // A rebuild reads the object streams it finds too, and a member stands for
  // its number where its stream lies later in the file than any header of
  // that number (an update that rewrote the catalog into an object stream).
  struct Member {
    std::size_t at = 0;  // the header of its object stream
    std::optional<PdfValue> value;
  };
  std::unordered_map<std::uint32_t, Member> members;
  std::size_t decode_budget = std::size_t{256} << 20;
  for (const auto& [num, h] : last) {
    const std::optional<ScannedObject>& o = scanned.at(num);
    if (!o || !o->data_at || !o->value.as_dict()->name_is("Type", "ObjStm")) continue;
    PdfStream stream(*o->value.as_dict(), {});
    auto it = doc.objects.lower_bound(ObjectRef{num, 0});
    const PdfStream* held = it != doc.objects.end() && it->first.num == num ? it->second.as_stream() : nullptr;
    if (held && held->data_offset && *held->data_offset + doc.offset_base == *o->data_at && !held->left_out) {
      stream = *held;
    } else if (auto length = stream.dict.get_int("Length");
               length && *length >= 0 && static_cast<std::uint64_t>(*length) <= file.size() - *o->data_at) {
      const ByteView data = file.subspan(static_cast<std::size_t>(*o->data_at), static_cast<std::size_t>(*length));
      stream.data.assign(data.begin(), data.end());
    } else {
      disagree(h.at);
      continue;
    }
    // What all object streams may decode to together; a file that asks for
    // more is not taken to read alike.
    if (decode_budget == 0) {
      disagree(h.at);
      continue;
    }
    auto decoded = pdf::decode_stream(stream, decode_budget);
    if (decoded) decode_budget -= decoded->size();
    const auto count = stream.dict.get_int("N");
    const auto first = stream.dict.get_int("First");
    if (!decoded || !count || !first || *first < 0 || static_cast<std::uint64_t>(*first) > decoded->size()) {
      disagree(h.at);
      continue;
    }
    // "num offset" pairs, then the values from /First on.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
    std::size_t p = 0;
    const auto head = static_cast<std::size_t>(*first);
    auto integer = [&](std::uint64_t& v) {
      while (p < head && space_byte((*decoded)[p])) ++p;
      const std::size_t from_p = p;
      v = 0;
      while (p < head && digit_byte((*decoded)[p]) && p - from_p < 12) v = v * 10 + ((*decoded)[p++] - '0');
      return p != from_p;
    };
    for (std::int64_t i = 0; i < *count && pairs.size() < 1000000; ++i) {
      std::uint64_t member = 0, offset = 0;
      if (!integer(member) || !integer(offset)) break;
      pairs.emplace_back(member, offset);
    }
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      const auto [member, offset] = pairs[i];
      if (member > 0xFFFFFFFFu) continue;
      const std::uint64_t begin = head + offset;
      const std::uint64_t end = i + 1 < pairs.size() ? head + pairs[i + 1].second : decoded->size();
      Member m{h.at, std::nullopt};
      if (begin <= end && end <= decoded->size())
        if (auto v = pdf::parse_value(ByteView(*decoded).subspan(begin, end - begin))) m.value = std::move(*v);
      auto [slot, added] = members.emplace(static_cast<std::uint32_t>(member), m);
      if (!added && slot->second.at < m.at) slot->second = std::move(m);
    }
  }

  // The catalog a rebuild takes: the one the trailer or cross-reference
  // stream nearest the end names.
  std::optional<std::pair<std::size_t, ObjectRef>> last_root;
  std::optional<std::unordered_set<std::uint32_t>> referenced;
  auto matters = [&](std::uint32_t num) {
    // An object the model does not hold matters only where something
    // refers to its number (a deleted object left in the file does not).
    if (!referenced) {
      std::vector<ObjectRef> refs;
      for (const auto& entry : doc.trailer) pdf::collect_refs(entry.second, refs);
      for (const auto& [ref, value] : doc.objects) pdf::collect_refs(value, refs);
      referenced.emplace();
      for (const ObjectRef& r : refs) referenced->insert(r.num);
    }
    return referenced->count(num) != 0;
  };
  for (const auto& [num, m] : members) {
    auto h = last.find(num);
    if (h != last.end() && h->second.at > m.at) continue;  // the header is newer
    auto it = doc.objects.lower_bound(ObjectRef{num, 0});
    const bool held = it != doc.objects.end() && it->first.num == num;
    if (held ? !(m.value && !it->second.as_stream() && same_value(it->second, *m.value)) : matters(num))
      disagree(m.at);
  }
  for (const auto& [num, h] : last) {
    if (auto m = members.find(num); m != members.end() && m->second.at > h.at) continue;  // taken from a stream
    auto it = doc.objects.lower_bound(ObjectRef{num, 0});
    const bool held = it != doc.objects.end() && it->first.num == num;
    const std::optional<ScannedObject>& object = scanned.at(num);
    if (held) {
      const PdfValue& model = it->second;
      bool same = object && it->first.gen == h.gen;
      if (same) {
        if (const PdfStream* s = model.as_stream()) {
          same = object->data_at && s->data_offset && *s->data_offset + doc.offset_base == *object->data_at &&
                 same_dict(s->dict, *object->value.as_dict());
        } else {
          same = !object->data_at && same_value(model, object->value);
        }
      }
      if (!same) disagree(h.at);
    } else if (matters(num)) {
      disagree(h.at);
    }
    if (object && object->value.as_dict() && object->value.as_dict()->name_is("Type", "XRef"))
      if (const auto root = root_of(*object->value.as_dict()); root && (!last_root || h.at > last_root->first))
        last_root = {h.at, *root};
  }
  // The last trailer that names a catalog, read as a rebuild reads it (the
  // last few tried, as each may be read far).
  std::size_t before = file.size();
  for (int tried = 0; tried < 64; ++tried) {
    auto t = find_last_word(file, static_cast<std::size_t>(from), before, "trailer");
    if (!t || (last_root && *t < last_root->first)) break;
    before = *t + 6;
    const std::size_t pos = *t + 7;
    // The dictionary ends at the first ">>" that closes a whole value.
    std::optional<PdfValue> dict;
    std::size_t search = pos;
    for (int attempt = 0; attempt < 16 && !dict; ++attempt) {
      auto close = find_word(file, search, std::min(file.size(), pos + (std::size_t{64} << 10)), ">>");
      if (!close) break;
      if (auto v = pdf::parse_value(file.subspan(pos, *close + 2 - pos))) dict = std::move(*v);
      search = *close + 2;
    }
    const PdfDict* d = dict ? dict->as_dict() : nullptr;
    if (const auto root = d ? root_of(*d) : std::nullopt) {
      last_root = {*t, *root};
      break;
    }
  }
  if (last_root && last_root->second != model_root) disagree(last_root->first);
  return worst;
}

bool readers_may_rebuild(ByteView file, const ObjectStore& doc) {
  if (doc.recovered || !doc.ends_cleanly || doc.offset_base != 0) return true;
  if (file.size() < 5 || std::memcmp(file.data(), "%PDF-", 5) != 0) return true;
  // Readers look for the last "startxref" in the file's last kilobyte (a
  // little less here, so that a reader counting otherwise is covered too).
  constexpr std::size_t kWindow = 1000;
  return !find_word(file, file.size() > kWindow ? file.size() - kWindow : 0, file.size(), "startxref");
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
  const PdfValue* new_fields = new_form.get(kFields);
  if (!new_fields) return ChangeFinding::other_changes;
  const PdfValue* old_fields = old_form.get(kFields);
  if (!old_fields) return all_signed_signature_fields(whole, *new_fields);
  if (same_value(*old_fields, *new_fields)) return ChangeFinding::nothing_of_note;
  return compare_extended_array(signed_doc, whole, *old_fields, *new_fields);
}

namespace {

// Whether the whole file defines an object that the signed revision refers
// to but does not hold (never defined there, or free): what such an object
// adds to a signed page (a second content stream, /Contents [4 0 R 9 0 R])
// was never signed. The signed objects left unparsed because the file reads
// them from the same bytes (`same`) are looked at in the whole file.
bool defines_what_was_missing(const ObjectStore& signed_doc, const WholeFile& whole,
                              const std::unordered_set<std::uint32_t>* same) {
  std::vector<ObjectRef> refs;
  for (const auto& entry : signed_doc.trailer) pdf::collect_refs(entry.second, refs);
  for (const auto& [ref, value] : signed_doc.objects) pdf::collect_refs(value, refs);
  if (same) {
    for (std::uint32_t num : *same)
      for (auto it = whole.doc.objects.lower_bound(ObjectRef{num, 0});
           it != whole.doc.objects.end() && it->first.num == num; ++it)
        pdf::collect_refs(it->second, refs);
  }
  std::sort(refs.begin(), refs.end());
  refs.erase(std::unique(refs.begin(), refs.end()), refs.end());
  for (const ObjectRef& ref : refs) {
    if (signed_doc.find(ref) || !whole.doc.find(ref)) continue;
    if (same && same->count(ref.num)) continue;
    return true;
  }
  return false;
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
  const ObjectRef root = *old_root->as_ref();

  ChangeFinding answer = ChangeFinding::nothing_of_note;
  for (const auto& [ref, old_value] : signed_doc.objects) {
    if (const PdfStream* s = old_value.as_stream()) {
      if (s->dict.name_is(kType, "XRef") || s->dict.name_is(kType, "ObjStm")) continue;
    }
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
    // Data that runs past the next object is taken or not on a budget the
    // two reads spend differently.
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
  const pdf::ParseOptions options = check_parse_options(true);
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
  if (auto quick = changes_by_location(prefix, whole)) return *quick;
  // The signed revision as it stands: a prefix that the parser would have
  // to mend (cut inside an object or its cross-reference data) is not what
  // was signed, and a mended one could hide what the later bytes changed.
  auto parsed = pdf::parse_document(prefix, check_parse_options(true));
  if (!parsed) return ChangeFinding::other_changes;
  return compare_revision(*parsed, whole);
}

}  // namespace vl
