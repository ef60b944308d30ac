// Values, dictionaries and the object store's lookups.
#include <algorithm>
#include <deque>
#include <functional>
#include <unordered_map>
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

PdfValue PdfValue::real(double d, std::string text) {
  // Sign, digits and at most one point, with at least one digit.
  bool digit = false, ok = !text.empty();
  int points = 0;
  for (std::size_t i = 0; ok && i < text.size(); ++i) {
    char c = text[i];
    if (c >= '0' && c <= '9') digit = true;
    else if (c == '.') ok = ++points <= 1;
    else ok = i == 0 && (c == '-' || c == '+');
  }
  PdfValue v;
  v.v_ = PdfReal{d, ok && digit ? std::move(text) : std::string()};
  return v;
}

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
  if (auto r = as_real()) return *r;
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

// Dictionaries get a key index from this size on. Most have under ten
// entries, where comparing short keys one by one costs less than hashing and
// an index would only add memory; one of 200,000 keys without the index took
// 58 s to parse.
constexpr std::size_t index_from = 32;

struct PdfDict::Index {
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>()(s); }
  };
  std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> positions;
};

void PdfDict::IndexDeleter::operator()(Index* index) const noexcept { delete index; }

PdfDict::PdfDict(const PdfDict& other) : entries_(other.entries_) {
  if (entries_.size() >= index_from) reindex();
}

PdfDict::PdfDict(PdfDict&&) noexcept = default;

PdfDict& PdfDict::operator=(const PdfDict& other) {
  if (this != &other) {
    entries_ = other.entries_;
    index_.reset();
    index_stale_ = false;
    if (entries_.size() >= index_from) reindex();
  }
  return *this;
}

PdfDict& PdfDict::operator=(PdfDict&&) noexcept = default;
PdfDict::~PdfDict() = default;

void PdfDict::reindex() {
  index_stale_ = false;
  if (entries_.size() < index_from) {
    index_.reset();
    return;
  }
  if (!index_) index_.reset(new Index);
  auto& positions = index_->positions;
  positions.clear();
  positions.reserve(entries_.size());
  // A repeated key (possible only through entries()) resolves to its first.
  for (std::size_t i = 0; i < entries_.size(); ++i) positions.try_emplace(entries_[i].first, i);
}

std::size_t PdfDict::find(std::string_view key) const {
  if (index_ && !index_stale_) {
    auto it = index_->positions.find(key);
    return it == index_->positions.end() ? npos : it->second;
  }
  for (std::size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i].first == key) return i;
  return npos;
}

const PdfValue* PdfDict::get(std::string_view key) const {
  std::size_t i = find(key);
  return i == npos ? nullptr : &entries_[i].second;
}

PdfValue* PdfDict::get(std::string_view key) {
  if (index_stale_) reindex();
  std::size_t i = find(key);
  return i == npos ? nullptr : &entries_[i].second;
}

void PdfDict::set(std::string key, PdfValue value) {
  if (auto v = get(key)) {
    *v = std::move(value);
    return;
  }
  entries_.emplace_back(std::move(key), std::move(value));
  if (index_) index_->positions.try_emplace(entries_.back().first, entries_.size() - 1);
  else if (entries_.size() >= index_from) reindex();
}

bool PdfDict::remove(std::string_view key) {
  if (index_stale_) reindex();
  std::size_t i = find(key);
  if (i == npos) return false;
  if (index_) index_->positions.erase(index_->positions.find(key));
  if (i + 1 != entries_.size()) {
    entries_[i] = std::move(entries_.back());
    if (index_) index_->positions.find(entries_[i].first)->second = i;
  }
  entries_.pop_back();
  return true;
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

bool ObjectStore::cannot_read(ObjectRef ref) const {
  if (find(ref)) return false;
  if (objects.lazy()) return objects.did_not_read(ref);
  return std::binary_search(unreadable.begin(), unreadable.end(), ref.num);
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
  objects.own();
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
  return objects.max_number();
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
  if (const PdfValue* root = trailer.get("Root"))
    if (const std::vector<ObjectRef>* found = objects.pages_found_at_open(*root)) return *found;
  return detail::page_list_by(*this, nullptr);
}

std::vector<ObjectRef> detail::page_list_by(
    const ObjectStore& store, const std::unordered_map<ObjectRef, ObjectTable::Glance, ObjectRefHash>* known) {
  std::vector<ObjectRef> pages;
  auto cat = store.catalog();
  if (!cat) return pages;
  auto root = cat->get("Pages");
  if (!root || !root->as_ref()) return pages;

  // Depth-first walk with an explicit stack, so that any depth is followed
  // without exhausting the call stack. A page listed twice is two pages, as
  // every reader counts it; a node is walked once, so a node that is its own
  // ancestor (a cycle) is cut and a subtree listed twice cannot make the list
  // grow exponentially. The rendering engine's page list has the same rule.
  // The walk stops at max_pages all the same, and at the root's /Count
  // where that is a smaller positive integer: a root claiming fewer pages
  // than its kids hold shows that many to pdfinfo, mutool and qpdf alike
  // (the first ones in order). One claiming more, or none, shows the pages
  // found: those readers then count pages they cannot show, or none at all.
  //
  // A kid that names no page or node (a reference to no object, or to a
  // name, number or null: damage to a page's "<<" or to the reference) is
  // a blank page in its place where the root's /Count counts it: where the
  // pages found fall short of that /Count, the first such kids make up
  // the difference. qpdf lists every such kid as a page, poppler counts
  // /Count and mutool draws such a kid blank in its place, so all three
  // count the pages a writer counted before a page was damaged; a tree
  // whose /Count counts only the pages found (`/Kids [8 65535 R 8 0 R ...]`
  // whose first kid is a stray) still shows just those. The page library
  // shows such a kid as a blank page, and a save writes one.
  constexpr std::size_t max_pages = 1u << 21;
  std::size_t most_pages = max_pages;
  std::size_t counted = 0;  // the root's /Count, where a positive integer
  if (const PdfDict* node = store.object_dict(*root->as_ref()))
    if (const PdfValue* count = node->get("Count"))
      if (const PdfValue* n = store.resolve(*count); n && n->as_int() && *n->as_int() > 0)
        counted = most_pages = static_cast<std::size_t>(std::min<std::int64_t>(*n->as_int(), max_pages));
  // Kids naming no page, each with the number of pages found before it.
  std::vector<std::pair<std::size_t, ObjectRef>> blank;
  struct Frame {
    ObjectRef ref;
    const PdfArray* kids;
    std::size_t next;
  };
  std::vector<Frame> stack;
  std::unordered_set<ObjectRef, ObjectRefHash> walked;  // nodes
  std::size_t visits = 0;
  // Each kid is glanced at for the two keys that place it (a store read
  // lazily then builds no page dictionary); the kids of a node glanced at
  // here are held while it is walked.
  static constexpr std::string_view keys[] = {"Type", "Kids"};
  std::deque<PdfArray> glanced_kids;

  auto no_page = [&](ObjectRef ref, bool kid) {
    if (kid && blank.size() < max_pages) blank.emplace_back(pages.size(), ref);
  };
  auto visit = [&](ObjectRef ref, bool kid) {
    if (walked.count(ref) || ++visits > 4 * max_pages) return;
    ObjectTable::Glance fresh;
    const auto at = known ? known->find(ref) : decltype(known->end()){};
    const bool was_known = known && at != known->end();
    // An object read already is taken as it stands: a glance at it copies
    // its kids (the one node of a 20,000-page file, 800 KB).
    const bool held = !was_known && store.objects.holds(ref);
    if (!was_known && !held) fresh = store.objects.glance(ref, keys);
    const ObjectTable::Glance& glance = was_known ? at->second : fresh;
    if (!held && glance.state == ObjectTable::Glance::State::missing) return no_page(ref, kid);
    auto dict = !held && glance.state == ObjectTable::Glance::State::dictionary ? &glance.kept : store.object_dict(ref);
    if (!dict) return no_page(ref, kid);
    auto kids_value = dict->get("Kids");
    auto kids_target = kids_value ? store.resolve(*kids_value) : nullptr;
    const PdfArray* kids = kids_target ? kids_target->as_array() : nullptr;
    bool is_tree_node = dict->name_is("Type", "Pages") || (kids && !dict->name_is("Type", "Page"));
    if (is_tree_node) {
      if (kids) {
        if (kids == kids_value->as_array() && dict == &fresh.kept) {
          glanced_kids.push_back(std::move(*fresh.kept.get("Kids")->as_array()));
          kids = &glanced_kids.back();
        }
        stack.push_back({ref, kids, 0});
        walked.insert(ref);
      }
    } else if (pages.size() < most_pages) {
      pages.push_back(ref);
    }
  };

  visit(*root->as_ref(), false);
  while (!stack.empty() && pages.size() < most_pages) {
    auto& top = stack.back();
    if (top.next >= top.kids->size()) {
      stack.pop_back();
      continue;
    }
    const PdfValue& kid = (*top.kids)[top.next++];
    // Kids written as direct dictionaries are made objects by the parser;
    // in a store built in memory they have no reference to list.
    if (auto r = kid.as_ref()) visit(*r, true);
  }
  if (pages.size() >= counted || blank.empty()) return pages;
  blank.resize(std::min(blank.size(), counted - pages.size()));
  std::vector<ObjectRef> all;
  all.reserve(pages.size() + blank.size());
  std::size_t next = 0;
  for (const auto& [before, ref] : blank) {
    all.insert(all.end(), pages.begin() + static_cast<std::ptrdiff_t>(next), pages.begin() + static_cast<std::ptrdiff_t>(before));
    next = before;
    all.push_back(ref);
  }
  all.insert(all.end(), pages.begin() + static_cast<std::ptrdiff_t>(next), pages.end());
  return all;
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

namespace {

// The objects the trailer reaches, following every reference.
std::unordered_set<ObjectRef, ObjectRefHash> reached_from_trailer(const ObjectStore& store) {
  std::unordered_set<ObjectRef, ObjectRefHash> reached;
  std::vector<ObjectRef> pending;
  for (const auto& e : store.trailer) collect_refs(e.second, pending);
  while (!pending.empty()) {
    ObjectRef r = pending.back();
    pending.pop_back();
    auto v = store.find(r);
    if (!v || !reached.insert(r).second) continue;
    collect_refs(*v, pending);
  }
  return reached;
}

}  // namespace

std::size_t ObjectStore::prune_unreachable() {
  const auto reached = reached_from_trailer(*this);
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

std::size_t ObjectStore::drop_input_object_streams() {
  std::vector<ObjectRef> candidates;
  for (const auto& [ref, value] : objects)
    if (const PdfStream* s = value.as_stream(); s && (input_containers.count(ref.num) || s->dict.name_is("Type", "ObjStm")))
      candidates.push_back(ref);
  // Most files have none, and are not walked.
  if (candidates.empty()) return 0;
  const auto reached = reached_from_trailer(*this);
  std::size_t dropped = 0;
  for (const ObjectRef& ref : candidates)
    if (!reached.count(ref)) dropped += remove(ref) ? 1 : 0;
  return dropped;
}

// ---------------------------------------------------------------- errors

CommandError parse_error_text(const CommandError& error) {
  ErrorCode code = ErrorCode::not_pdf_or_damaged;
  if (error.code == ErrorCode::password_required || error.code == ErrorCode::unsupported_security)
    code = error.code;
  return {code, "pdf: " + error.detail};
}

CommandError save_error_text(const CommandError& error) {
  return {ErrorCode::internal, "pdf save: " + error.detail};
}

}  // namespace vl::pdf
