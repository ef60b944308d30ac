// Values, dictionaries and the object store's lookups.
#include <algorithm>
#include <unordered_set>

#include "core/pdf/pdf.hpp"

namespace vl::pdf {

// ---------------------------------------------------------------- PdfValue

PdfValue::StreamBox::StreamBox(PdfStream s) : p(std::make_unique<PdfStream>(std::move(s))) {}
PdfValue::StreamBox::StreamBox(const StreamBox& o)
    : p(o.p ? std::make_unique<PdfStream>(*o.p) : nullptr) {}
PdfValue::StreamBox& PdfValue::StreamBox::operator=(const StreamBox& o) {
  if (this != &o) p = o.p ? std::make_unique<PdfStream>(*o.p) : nullptr;
  return *this;
}
PdfValue::StreamBox::StreamBox(StreamBox&&) noexcept = default;
PdfValue::StreamBox& PdfValue::StreamBox::operator=(StreamBox&&) noexcept = default;
PdfValue::StreamBox::~StreamBox() = default;

PdfValue::PdfValue(PdfStream s) : v_(StreamBox(std::move(s))) {}

const PdfStream* PdfValue::as_stream() const {
  auto box = std::get_if<StreamBox>(&v_);
  return box ? box->p.get() : nullptr;
}

PdfStream* PdfValue::as_stream() {
  auto box = std::get_if<StreamBox>(&v_);
  return box ? box->p.get() : nullptr;
}

std::optional<double> PdfValue::as_number() const {
  if (auto i = as_int()) return static_cast<double>(*i);
  if (auto r = as_real()) return static_cast<double>(*r);
  return std::nullopt;
}

const PdfDict* PdfValue::dict_or_stream_dict() const {
  if (auto d = as_dict()) return d;
  if (auto s = as_stream()) return &s->dict;
  return nullptr;
}

PdfDict* PdfValue::dict_or_stream_dict() {
  if (auto d = as_dict()) return d;
  if (auto s = as_stream()) return &s->dict;
  return nullptr;
}

bool PdfValue::StreamBox::operator==(const StreamBox& o) const {
  if (!p || !o.p) return p == o.p;
  return *p == *o.p;
}

bool PdfValue::operator==(const PdfValue& other) const { return v_ == other.v_; }

PdfStream make_stream(PdfDict dict, Bytes data) {
  dict.set("Length", PdfValue::integer(static_cast<std::int64_t>(data.size())));
  return PdfStream(std::move(dict), std::move(data));
}

// ---------------------------------------------------------------- PdfDict

const PdfValue* PdfDict::get(std::string_view key) const {
  for (const auto& e : entries_)
    if (e.first == key) return &e.second;
  return nullptr;
}

PdfValue* PdfDict::get(std::string_view key) {
  for (auto& e : entries_)
    if (e.first == key) return &e.second;
  return nullptr;
}

void PdfDict::set(std::string key, PdfValue value) {
  if (auto v = get(key)) {
    *v = std::move(value);
    return;
  }
  entries_.emplace_back(std::move(key), std::move(value));
}

bool PdfDict::remove(std::string_view key) {
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].first != key) continue;
    if (i + 1 != entries_.size()) entries_[i] = std::move(entries_.back());
    entries_.pop_back();
    return true;
  }
  return false;
}

const PdfDict* PdfDict::get_dict(std::string_view key) const {
  auto v = get(key);
  return v ? v->as_dict() : nullptr;
}

const PdfArray* PdfDict::get_array(std::string_view key) const {
  auto v = get(key);
  return v ? v->as_array() : nullptr;
}

std::optional<std::int64_t> PdfDict::get_int(std::string_view key) const {
  auto v = get(key);
  if (!v || !v->as_int()) return std::nullopt;
  return *v->as_int();
}

std::optional<double> PdfDict::get_number(std::string_view key) const {
  auto v = get(key);
  return v ? v->as_number() : std::nullopt;
}

const std::string* PdfDict::get_name(std::string_view key) const {
  auto v = get(key);
  auto n = v ? v->as_name() : nullptr;
  return n ? &n->bytes : nullptr;
}

bool PdfDict::name_is(std::string_view key, std::string_view name) const {
  auto n = get_name(key);
  return n && *n == name;
}

bool PdfDict::operator==(const PdfDict& other) const {
  if (entries_.size() != other.entries_.size()) return false;
  for (const auto& e : entries_) {
    auto v = other.get(e.first);
    if (!v || !(*v == e.second)) return false;
  }
  return true;
}

// ---------------------------------------------------------------- ObjectStore

const PdfValue* ObjectStore::find(ObjectRef ref) const {
  auto it = objects.find(ref);
  return it == objects.end() ? nullptr : &it->second;
}

PdfValue* ObjectStore::find(ObjectRef ref) {
  auto it = objects.find(ref);
  return it == objects.end() ? nullptr : &it->second;
}

const PdfValue* ObjectStore::resolve(const PdfValue& value, unsigned max_steps) const {
  const PdfValue* v = &value;
  for (unsigned step = 0; auto r = v->as_ref(); ++step) {
    if (step >= max_steps) return nullptr;
    v = find(*r);
    if (!v) return nullptr;
  }
  return v;
}

PdfValue* ObjectStore::resolve(PdfValue& value, unsigned max_steps) {
  return const_cast<PdfValue*>(std::as_const(*this).resolve(value, max_steps));
}

const PdfDict* ObjectStore::resolve_dict(const PdfValue& value) const {
  auto v = resolve(value);
  return v ? v->dict_or_stream_dict() : nullptr;
}

PdfDict* ObjectStore::resolve_dict(PdfValue& value) {
  auto v = resolve(value);
  return v ? v->dict_or_stream_dict() : nullptr;
}

const PdfDict* ObjectStore::object_dict(ObjectRef ref) const {
  auto v = find(ref);
  return v ? v->dict_or_stream_dict() : nullptr;
}

PdfDict* ObjectStore::object_dict(ObjectRef ref) {
  auto v = find(ref);
  return v ? v->dict_or_stream_dict() : nullptr;
}

std::uint32_t ObjectStore::max_object_number() const {
  return objects.empty() ? 0 : objects.rbegin()->first.num;
}

ObjectRef ObjectStore::add(PdfValue value) {
  ObjectRef ref{max_object_number() + 1, 0};
  objects.emplace_hint(objects.end(), ref, std::move(value));
  return ref;
}

const PdfDict* ObjectStore::catalog() const {
  auto root = trailer.get("Root");
  return root ? resolve_dict(*root) : nullptr;
}

std::vector<ObjectRef> ObjectStore::page_list() const {
  std::vector<ObjectRef> pages;
  auto cat = catalog();
  if (!cat) return pages;
  auto root = cat->get("Pages");
  if (!root || !root->as_ref()) return pages;

  // Depth-first walk with an explicit stack so crafted trees cannot exhaust
  // the call stack; every node is visited once.
  constexpr std::size_t max_depth = 256;
  std::unordered_set<ObjectRef, ObjectRefHash> seen;
  struct Frame {
    const PdfArray* kids;
    std::size_t next;
  };
  std::vector<Frame> stack;

  auto visit = [&](ObjectRef ref) {
    if (!seen.insert(ref).second) return;
    auto dict = object_dict(ref);
    if (!dict) return;
    auto kids_value = dict->get("Kids");
    const PdfArray* kids = kids_value ? resolve(*kids_value) ? resolve(*kids_value)->as_array()
                                                             : nullptr
                                      : nullptr;
    bool is_tree_node = dict->name_is("Type", "Pages") || (kids && !dict->name_is("Type", "Page"));
    if (is_tree_node) {
      if (kids && stack.size() < max_depth) stack.push_back({kids, 0});
    } else {
      pages.push_back(ref);
    }
  };

  visit(*root->as_ref());
  while (!stack.empty()) {
    auto& top = stack.back();
    if (top.next >= top.kids->size()) {
      stack.pop_back();
      continue;
    }
    const PdfValue& kid = (*top.kids)[top.next++];
    if (auto r = kid.as_ref()) visit(*r);
  }
  return pages;
}

const PdfValue* ObjectStore::inherited(const PdfDict& page, std::string_view key) const {
  const PdfDict* node = &page;
  for (int level = 0; node && level < 64; ++level) {
    if (auto v = node->get(key)) return v;
    auto parent = node->get("Parent");
    node = parent ? resolve_dict(*parent) : nullptr;
  }
  return nullptr;
}

namespace {

void collect_refs(const PdfValue& root, std::vector<ObjectRef>& out) {
  std::vector<const PdfValue*> stack{&root};
  while (!stack.empty()) {
    const PdfValue* v = stack.back();
    stack.pop_back();
    switch (v->kind()) {
      case PdfKind::reference: out.push_back(*v->as_ref()); break;
      case PdfKind::array:
        for (const auto& e : *v->as_array()) stack.push_back(&e);
        break;
      case PdfKind::dictionary:
      case PdfKind::stream:
        for (const auto& e : *v->dict_or_stream_dict()) stack.push_back(&e.second);
        break;
      default: break;
    }
  }
}

}  // namespace

std::size_t ObjectStore::prune_unreachable() {
  std::unordered_set<ObjectRef, ObjectRefHash> reached;
  std::vector<ObjectRef> pending;
  for (const auto& e : trailer) collect_refs(e.second, pending);
  while (!pending.empty()) {
    ObjectRef r = pending.back();
    pending.pop_back();
    auto v = find(r);
    if (!v || !reached.insert(r).second) continue;
    collect_refs(*v, pending);
  }
  std::size_t dropped = 0;
  for (auto it = objects.begin(); it != objects.end();) {
    if (reached.count(it->first)) {
      ++it;
    } else {
      it = objects.erase(it);
      ++dropped;
    }
  }
  return dropped;
}

// ---------------------------------------------------------------- errors

CommandError parse_error_text(const PdfError& error) {
  ErrorCode code = ErrorCode::not_pdf_or_damaged;
  if (error.kind == PdfErrorKind::password) code = ErrorCode::password_required;
  if (error.kind == PdfErrorKind::unsupported_security) code = ErrorCode::unsupported_security;
  return {code, "pdf: " + error.message};
}

CommandError save_error_text(const PdfError& error) {
  return {ErrorCode::internal, "pdf save: " + error.message};
}

}  // namespace vl::pdf
