#include "core/signatures/signatures.hpp"

#include <initializer_list>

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

ChangeFinding merge(ChangeFinding answer, ChangeFinding step) {
  if (step == ChangeFinding::other_changes) return step;
  if (step == ChangeFinding::signatures_added) return step;
  return answer;
}

ChangeFinding compare_catalog(const ObjectStore& signed_doc, const ObjectStore& whole, const PdfDict& old_cat,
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
    return *old_form == *new_form ? ChangeFinding::nothing_of_note : ChangeFinding::other_changes;
  }
  const PdfDict* form = nullptr;
  if (new_form->as_ref()) {
    form = whole.object_dict(*new_form->as_ref());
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
    if (!other || !(*other == value)) return false;
  }
  for (const auto& [key, value] : new_dict) {
    if (in_list(key, keys)) continue;
    if (!old_dict.has(key)) return false;
  }
  return true;
}

bool has_signature_value(const ObjectStore& whole, const PdfDict& field) {
  const PdfValue* v = field.get(kV);
  const PdfValue* r = v ? whole.resolve(*v) : nullptr;
  const PdfDict* sig = r ? r->dict_or_stream_dict() : nullptr;
  return sig && sig->has("ByteRange") && sig->has("Contents");
}

bool is_signed_signature_field(const ObjectStore& whole, const PdfValue& value) {
  const PdfDict* field = whole.resolve_dict(value);
  if (!field) return false;
  const PdfValue* parent_value = field->get("Parent");
  const PdfDict* parent = parent_value ? whole.resolve_dict(*parent_value) : nullptr;
  const PdfValue* ft = field->get(kFT);
  if (!(ft && ft->as_name()) && parent) ft = parent->get(kFT);
  if (!ft || !ft->is_name("Sig")) return false;
  return has_signature_value(whole, *field) || (parent && has_signature_value(whole, *parent));
}

ChangeFinding all_signed_signature_fields(const ObjectStore& whole, const PdfValue& value) {
  const PdfValue* v = whole.resolve(value);
  const PdfArray* list = v ? v->as_array() : nullptr;
  if (!list) return ChangeFinding::other_changes;
  for (const PdfValue& entry : *list)
    if (!is_signed_signature_field(whole, entry)) return ChangeFinding::other_changes;
  return list->empty() ? ChangeFinding::nothing_of_note : ChangeFinding::signatures_added;
}

ChangeFinding compare_extended_array(const ObjectStore& signed_doc, const ObjectStore& whole,
                                     const PdfValue& old_value, const PdfValue& new_value) {
  const PdfValue* o = signed_doc.resolve(old_value);
  const PdfValue* n = whole.resolve(new_value);
  const PdfArray* old_list = o ? o->as_array() : nullptr;
  const PdfArray* new_list = n ? n->as_array() : nullptr;
  if (!old_list || !new_list || new_list->size() < old_list->size()) return ChangeFinding::other_changes;
  for (std::size_t i = 0; i < old_list->size(); ++i)
    if (!((*old_list)[i] == (*new_list)[i])) return ChangeFinding::other_changes;
  for (std::size_t i = old_list->size(); i < new_list->size(); ++i)
    if (!is_signed_signature_field(whole, (*new_list)[i])) return ChangeFinding::other_changes;
  return new_list->size() > old_list->size() ? ChangeFinding::signatures_added : ChangeFinding::nothing_of_note;
}

ChangeFinding compare_acroform(const ObjectStore& signed_doc, const ObjectStore& whole, const PdfDict& old_form,
                               const PdfDict& new_form) {
  if (!dicts_equal_except(old_form, new_form, {kFields, "SigFlags", "DR", "DA", "NeedAppearances"}))
    return ChangeFinding::other_changes;
  const PdfValue* new_fields = new_form.get(kFields);
  if (!new_fields) return ChangeFinding::other_changes;
  const PdfValue* old_fields = old_form.get(kFields);
  if (!old_fields) return all_signed_signature_fields(whole, *new_fields);
  if (*old_fields == *new_fields) return ChangeFinding::nothing_of_note;
  return compare_extended_array(signed_doc, whole, *old_fields, *new_fields);
}

ChangeFinding changes_after_signing(ByteView file, std::uint64_t end, const ObjectStore& whole) {
  if (end > file.size()) return ChangeFinding::other_changes;
  // The signed revision as it stands: a prefix that the parser would have
  // to mend (cut inside an object or its cross-reference data) is not what
  // was signed, and a mended one could hide what the later bytes changed.
  pdf::ParseOptions options;
  options.require_clean_end = true;
  auto parsed = pdf::parse_document(file.first(static_cast<std::size_t>(end)), options);
  if (!parsed) return ChangeFinding::other_changes;
  const ObjectStore& signed_doc = *parsed;
  const PdfValue* old_root = signed_doc.trailer.get("Root");
  const PdfValue* new_root = whole.trailer.get("Root");
  if (!old_root || !old_root->as_ref() || !new_root || !new_root->as_ref() ||
      !(*old_root->as_ref() == *new_root->as_ref()))
    return ChangeFinding::other_changes;
  const ObjectRef root = *old_root->as_ref();

  ChangeFinding answer = ChangeFinding::nothing_of_note;
  for (const auto& [ref, old_value] : signed_doc.objects) {
    if (const PdfStream* s = old_value.as_stream()) {
      if (s->dict.name_is(kType, "XRef") || s->dict.name_is(kType, "ObjStm")) continue;
    }
    const PdfValue* stored = whole.find(ref);
    if (!stored) return ChangeFinding::other_changes;
    const PdfValue* new_value = whole.resolve(*stored);
    if (!new_value) return ChangeFinding::other_changes;
    if (old_value == *new_value) continue;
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
            step = *old_annots == *nd.get(kAnnots)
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
  return answer;
}

}  // namespace vl
