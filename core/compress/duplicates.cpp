// Identical streams merged into the one with the lowest object number, and
// reference counting over the whole document.
#include <atomic>
#include <functional>
#include <unordered_map>
#include <string_view>

#include "core/compress/compress.hpp"

namespace vl::compress {

using pdf::PdfValue;

namespace {

template <class Visit>
void each_child(PdfValue& value, Visit&& visit) {
  if (auto* array = value.as_array()) {
    for (PdfValue& item : *array) visit(item);
  } else if (auto* dict = value.dict_or_stream_dict()) {
    for (auto& [key, item] : *dict) visit(item);
  }
}

// Dictionaries equal after Length is left out of both, compared in place
// (a copy of both per comparison made merging quadratic in time and memory).
bool same_dict_but_length(const pdf::PdfDict& a, const pdf::PdfDict& b) {
  const std::size_t a_size = a.size() - (a.has("Length") ? 1 : 0);
  const std::size_t b_size = b.size() - (b.has("Length") ? 1 : 0);
  if (a_size != b_size) return false;
  for (const auto& [key, value] : a) {
    if (key == "Length") continue;
    const PdfValue* other = b.get(key);
    if (!other || !(*other == value)) return false;
  }
  return true;
}

// Data left in the file is read for the comparison (members of one group
// are copies as a rule, so this is paid for what is merged).
Result<bool> same_stream(const FileBodies* bodies, ObjectRef m_ref, const pdf::PdfStream& m, ObjectRef p_ref,
                         const pdf::PdfStream& p) {
  if (!same_dict_but_length(m.dict, p.dict)) return false;
  std::optional<pdf::PdfStream> m_held, p_held;
  const pdf::PdfStream* m_data = VL_TRY(loaded_stream(bodies, m_ref, m, m_held));
  const pdf::PdfStream* p_data = VL_TRY(loaded_stream(bodies, p_ref, p, p_held));
  return m_data->data == p_data->data;
}

std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
  h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
  return h;
}

std::uint64_t hash_bytes(std::string_view bytes) { return std::hash<std::string_view>()(bytes); }

// A hash that equal values (by the merge's rule) share: dictionary entries in
// any order, a real apart from an integer of the same value, a literal string
// apart from the same bytes in hexadecimal. Nesting deeper than the budget
// hashes as one value, which only makes a group larger, never a merge wrong.
std::uint64_t hash_value(const PdfValue& value, unsigned depth);

std::uint64_t hash_dict(const pdf::PdfDict& dict, unsigned depth, bool without_length) {
  std::uint64_t sum = 0;  // order-independent
  for (const auto& [key, item] : dict) {
    if (without_length && key == "Length") continue;
    sum += mix(hash_bytes(key), hash_value(item, depth + 1));
  }
  return mix(7, sum);
}

std::uint64_t hash_value(const PdfValue& value, unsigned depth) {
  std::uint64_t h = static_cast<std::uint64_t>(value.kind()) + 1;
  if (depth > 32) return h;
  switch (value.kind()) {
    case pdf::PdfKind::null: return h;
    case pdf::PdfKind::boolean: return mix(h, *value.as_bool());
    case pdf::PdfKind::integer: return mix(h, static_cast<std::uint64_t>(*value.as_int()));
    case pdf::PdfKind::real: {
      const double d = *value.as_real();
      return mix(h, d == 0 ? 0 : std::hash<double>()(d));  // -0 equals 0
    }
    case pdf::PdfKind::name: return mix(h, hash_bytes(value.as_name()->bytes));
    case pdf::PdfKind::string: return mix(mix(h, value.as_string()->hex), hash_bytes(value.as_string()->bytes));
    case pdf::PdfKind::array:
      for (const PdfValue& item : *value.as_array()) h = mix(h, hash_value(item, depth + 1));
      return h;
    case pdf::PdfKind::dictionary: return mix(h, hash_dict(*value.as_dict(), depth, false));
    case pdf::PdfKind::stream: return h;  // never nested in a valid value
    case pdf::PdfKind::reference: {
      const ObjectRef r = *value.as_ref();
      return mix(mix(h, r.num), r.gen);
    }
  }
  return h;
}

// A member is compared with at most this many kept streams of its group. With
// the dictionary in the key, members of one group are copies unless hashes
// collide; the cap bounds the work a crafted file can cause.
inline constexpr std::size_t comparisons_per_member = 16;
// How often the loops look at the cancel flag.
inline constexpr std::size_t cancel_check_every = 256;

}  // namespace

void count_references(const PdfValue& value, ReferenceCounts& counts) {
  // Iterative: crafted files nest arrays deeply.
  std::vector<const PdfValue*> pending{&value};
  while (!pending.empty()) {
    const PdfValue* v = pending.back();
    pending.pop_back();
    if (auto r = v->as_ref()) {
      ++counts[*r];
    } else if (auto array = v->as_array()) {
      for (const PdfValue& item : *array) pending.push_back(&item);
    } else if (auto dict = v->dict_or_stream_dict()) {
      for (const auto& [key, item] : *dict) pending.push_back(&item);
    }
  }
}

void rewrite_references(PdfValue& value, const DuplicateMap& map) {
  std::vector<PdfValue*> pending{&value};
  while (!pending.empty()) {
    PdfValue* v = pending.back();
    pending.pop_back();
    if (auto r = v->as_ref()) {
      if (auto found = map.find(*r); found != map.end()) *v = PdfValue(found->second);
      continue;
    }
    each_child(*v, [&](PdfValue& child) { pending.push_back(&child); });
  }
}

Result<std::uint32_t> merge_duplicate_streams(pdf::ObjectStore& document, const std::atomic<bool>* cancel,
                                              const FileBodies* bodies) {
  auto cancelled = [&] { return cancel && cancel->load(std::memory_order_relaxed); };
  struct Key {
    std::uint64_t hash;
    std::size_t length;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const { return static_cast<std::size_t>(mix(k.hash, k.length)); }
  };
  // Members in object order: the objects are visited in that order.
  std::unordered_map<Key, std::vector<std::pair<ObjectRef, const pdf::PdfStream*>>, KeyHash> groups;
  std::size_t seen = 0;
  for (const auto& [ref, value] : document.objects) {
    if (++seen % cancel_check_every == 0 && cancelled()) return std::unexpected(cancelled_error());
    const pdf::PdfStream* s = value.as_stream();
    if (!s || s->dict.name_is("Type", "Metadata")) continue;
    // Data left in the file is not read for the key: its dictionary and
    // length group it, and it is read only to be compared within a group.
    const std::string_view bytes(reinterpret_cast<const char*>(s->data.data()), s->data.size());
    groups[Key{mix(hash_bytes(bytes), hash_dict(s->dict, 0, true)), stream_length(bodies, ref, *s)}].emplace_back(
        ref, s);
  }
  DuplicateMap duplicates;
  std::vector<std::pair<ObjectRef, const pdf::PdfStream*>> kept;
  for (const auto& [key, members] : groups) {
    if (members.size() < 2) continue;
    kept.clear();
    for (const auto& [ref, m] : members) {
      if (++seen % cancel_check_every == 0 && cancelled()) return std::unexpected(cancelled_error());
      bool merged = false;
      for (std::size_t i = 0; i < kept.size() && i < comparisons_per_member; ++i) {
        auto same = same_stream(bodies, ref, *m, kept[i].first, *kept[i].second);
        if (!same) return std::unexpected(same.error());
        if (*same) {
          duplicates.emplace(ref, kept[i].first);
          merged = true;
          break;
        }
      }
      if (!merged) kept.emplace_back(ref, m);
    }
  }
  if (duplicates.empty()) return 0;
  if (cancelled()) return std::unexpected(cancelled_error());
  for (auto& [ref, value] : document.objects) rewrite_references(value, duplicates);
  for (auto& [key, value] : document.trailer) rewrite_references(value, duplicates);
  for (const auto& [from, to] : duplicates) document.remove(from);
  return static_cast<std::uint32_t>(duplicates.size());
}

}  // namespace vl::compress
