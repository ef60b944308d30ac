// The part of a document that signing reads. The update touches the catalog,
// the form, the page tree and one page; parsing every object of the file for
// it was the largest cost of signing a 2,000-page file (page contents,
// fonts and images are never looked at). So objects are read from the
// cross-reference data in rounds, each round reading what the previous one
// pointed at; anything that the cross-reference data alone cannot answer
// the way the whole-file parse would (damage, encryption, page kids written
// in place) goes to the whole-file parse.
#include <unordered_map>
#include <unordered_set>

#include "core/sign/sign.hpp"

namespace vl {

namespace {

// Signing writes dictionaries and arrays again, never a stream's data: what
// is over 4 KiB stays in the file (as the check's parse leaves it, so that a
// file read as the check reads it signs the same).
pdf::ParseOptions signing_parse_options() {
  pdf::ParseOptions options;
  options.leave_out_data_over = 4096;
  return options;
}

}  // namespace

namespace {

using pdf::ObjectRef;
using pdf::PdfArray;
using pdf::PdfDict;
using pdf::PdfValue;

enum class Role { any, catalog, tree, kids, form, fields, perms, docmdp, references, reference };

// Rounds are one per level of the page tree and of the form; a file that
// needs more is read whole.
constexpr int kMaxRounds = 64;
// References followed from one reference to the next, as ObjectStore::resolve.
constexpr unsigned kMaxChain = 128;

const PdfDict* dict_of(const PdfValue& value) {
  if (const PdfDict* d = value.as_dict()) return d;
  if (const pdf::PdfStream* s = value.as_stream()) return &s->dict;
  return nullptr;
}

class PartialLoader {
 public:
  PartialLoader(ByteView file, const pdf::XrefIndex& index) : file_(file), index_(index) {}

  // The objects signing reads, or nullopt where the whole-file parse must
  // answer.
  std::optional<pdf::ObjectStore> load(const SignPlacement& placement) {
    const PdfValue* root = index_.trailer.get("Root");
    if (!root || !root->as_ref()) return std::nullopt;
    want(*root, Role::catalog, 0);
    if (!run()) return std::nullopt;
    const std::vector<ObjectRef> pages = store_.page_list();
    if (placement.page < pages.size()) {
      if (const PdfDict* page = store_.object_dict(pages[placement.page]))
        if (const PdfValue* annots = page->get("Annots")) want(*annots, Role::any, 0);
      if (!run()) return std::nullopt;
    }
    return std::move(store_);
  }

 private:
  struct Pending {
    ObjectRef ref;
    Role role;
    unsigned chain;
  };

  // Reads the waiting objects round by round and looks at what they name.
  bool run() {
    for (int round = 0; !waiting_.empty(); ++round) {
      if (round == kMaxRounds) return false;
      std::unordered_set<std::uint32_t> numbers;
      for (const Pending& p : waiting_) numbers.insert(p.ref.num);
      auto part = pdf::parse_document_objects(file_, numbers, signing_parse_options());
      if (!part || part->recovered || part->encryption) return false;
      if (first_) {
        store_.version = part->version;
        store_.header_comment = part->header_comment;
        store_.trailer = part->trailer;
        store_.startxref = part->startxref;
        store_.offset_base = part->offset_base;
        store_.xref_form = part->xref_form;
        first_ = false;
      }
      for (auto& [ref, value] : part->objects) store_.objects.emplace(ref, std::move(value));
      std::vector<Pending> taken;
      taken.swap(waiting_);
      for (const Pending& p : taken) {
        const PdfValue* value = store_.find(p.ref);
        // Missing or of another generation: a reference to nothing, as in the
        // whole-file parse.
        if (value) look_at(*value, p.role, p.chain);
      }
    }
    return !fallback_;
  }

  void want(const PdfValue& value, Role role, unsigned chain) {
    const ObjectRef* ref = value.as_ref();
    if (!ref) {
      look_at(value, role, chain);
      return;
    }
    if (chain >= kMaxChain) return;
    // One look per object and role; a loop of references ends here.
    if (!seen_[*ref].insert(static_cast<int>(role)).second) return;
    if (store_.find(*ref)) {
      look_at(*store_.find(*ref), role, chain + 1);
      return;
    }
    if (!index_.objects.count(ref->num)) return;  // not in use: nothing to read
    waiting_.push_back({*ref, role, chain + 1});
  }

  void want_each(const PdfValue& value, Role element_role) {
    if (const PdfArray* list = value.as_array())
      for (const PdfValue& element : *list) want(element, element_role, 0);
  }

  void want_key(const PdfDict& dict, std::string_view key, Role role) {
    if (const PdfValue* v = dict.get(key)) want(*v, role, 0);
  }

  void look_at(const PdfValue& value, Role role, unsigned chain) {
    if (value.as_ref()) {
      want(value, role, chain);
      return;
    }
    const PdfDict* d = dict_of(value);
    switch (role) {
      case Role::any: return;
      case Role::catalog:
        if (!d) return;
        want_key(*d, "Pages", Role::tree);
        want_key(*d, "AcroForm", Role::form);
        want_key(*d, "Perms", Role::perms);
        return;
      case Role::tree:
        if (d) want_key(*d, "Kids", Role::kids);
        return;
      case Role::kids:
        if (const PdfArray* kids = value.as_array()) {
          for (const PdfValue& kid : *kids) {
            // The whole-file parse makes kids written in place objects of
            // their own, with numbers of its choosing.
            if (!kid.as_ref()) {
              if (dict_of(kid)) fallback_ = true;
              continue;
            }
            want(kid, Role::tree, 0);
          }
        }
        return;
      case Role::form:
        if (d) want_key(*d, "Fields", Role::fields);
        return;
      case Role::fields: want_each(value, Role::any); return;
      case Role::perms:
        if (d) want_key(*d, "DocMDP", Role::docmdp);
        return;
      case Role::docmdp:
        if (d) want_key(*d, "Reference", Role::references);
        return;
      case Role::references: want_each(value, Role::reference); return;
      case Role::reference:
        if (d) want_key(*d, "TransformParams", Role::any);
        return;
    }
  }

  ByteView file_;
  const pdf::XrefIndex& index_;
  pdf::ObjectStore store_;
  bool first_ = true;
  bool fallback_ = false;
  std::vector<Pending> waiting_;
  std::unordered_map<ObjectRef, std::unordered_set<int>, pdf::ObjectRefHash> seen_;
};

// A number the objects read refer to but the file never defines is not free:
// a page naming `9 0 R` with no object 9 would take the signature's object 9
// as its own content. New numbers start past every such reference, unless
// that leaves too few numbers to sign with.
std::uint32_t past_references(const pdf::ObjectStore& store, std::uint64_t next) {
  std::vector<ObjectRef> refs;
  for (const auto& [ref, value] : store.objects) pdf::collect_refs(value, refs);
  for (const auto& entry : store.trailer) pdf::collect_refs(entry.second, refs);
  std::uint64_t past = next;
  for (const ObjectRef& r : refs) past = std::max<std::uint64_t>(past, std::uint64_t{r.num} + 1);
  constexpr std::uint64_t room = 1u << 16;
  if (past + room <= 0x80000000u) next = past;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(next, 0x80000000u));
}

}  // namespace

Result<SigningView> read_for_signing(ByteView file, const SignPlacement& placement) {
  auto index = pdf::read_xref_index(file);
  if (index && !index->trailer.has("Encrypt")) {
    PartialLoader loader(file, *index);
    if (auto store = loader.load(placement)) {
      SigningView view{std::move(*store), 0};
      // Numbers in use anywhere in the file, not only among the objects read.
      std::uint64_t next = pdf::next_object_number(view.document);
      for (const auto& [num, location] : index->objects)
        if (num <= 0x7FFFFFFFu) next = std::max<std::uint64_t>(next, std::uint64_t{num} + 1);
      view.next_number = past_references(view.document, next);
      return view;
    }
  }
  auto whole = VL_TRY(pdf::parse_document(file, signing_parse_options()));
  const std::uint32_t next = past_references(whole, pdf::next_object_number(whole));
  return SigningView{std::move(whole), next};
}

}  // namespace vl
