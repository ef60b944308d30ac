// Identical streams merged into the one with the lowest object number, and
// reference counting over the whole document.
#include <functional>
#include <map>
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

bool same_stream(const pdf::PdfStream& m, const pdf::PdfStream& p) {
  if (m.data != p.data) return false;
  pdf::PdfDict a = m.dict, b = p.dict;
  a.remove("Length");
  b.remove("Length");
  return a == b;
}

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

std::uint32_t merge_duplicate_streams(pdf::ObjectStore& document) {
  struct Key {
    std::size_t hash;
    std::size_t length;
    auto operator<=>(const Key&) const = default;
  };
  std::map<Key, std::vector<ObjectRef>> groups;
  for (const auto& [ref, value] : document.objects) {
    const pdf::PdfStream* s = value.as_stream();
    if (!s) continue;
    const std::string_view bytes(reinterpret_cast<const char*>(s->data.data()), s->data.size());
    groups[Key{std::hash<std::string_view>()(bytes), s->data.size()}].push_back(ref);
  }
  DuplicateMap duplicates;
  for (const auto& [key, members] : groups) {
    if (members.size() < 2) continue;
    std::vector<const pdf::PdfStream*> kept;
    std::vector<ObjectRef> kept_refs;
    for (const ObjectRef& ref : members) {
      const pdf::PdfStream* m = document.find(ref)->as_stream();
      if (!m || m->dict.name_is("Type", "Metadata")) continue;
      bool merged = false;
      for (std::size_t i = 0; i < kept.size(); ++i) {
        if (same_stream(*m, *kept[i])) {
          duplicates.emplace(ref, kept_refs[i]);
          merged = true;
          break;
        }
      }
      if (!merged) {
        kept.push_back(m);
        kept_refs.push_back(ref);
      }
    }
  }
  if (duplicates.empty()) return 0;
  for (auto& [ref, value] : document.objects) rewrite_references(value, duplicates);
  for (auto& [key, value] : document.trailer) rewrite_references(value, duplicates);
  for (const auto& [from, to] : duplicates) document.remove(from);
  return static_cast<std::uint32_t>(duplicates.size());
}

}  // namespace vl::compress
