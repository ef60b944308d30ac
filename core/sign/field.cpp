// The signature field with its widget, the page's /Annots and the form.
// Nothing in the parsed document changes: every change is made on a copy and
// appended for the incremental update.
#include <algorithm>

#include "core/der/der.hpp"
#include "core/sign/sign.hpp"

namespace vl {

namespace {

using pdf::AppendedObject;
using pdf::ObjectRef;
using pdf::PdfArray;
using pdf::PdfDict;
using pdf::PdfValue;

// Annotation flags Print (4) and Locked (128).
constexpr std::int64_t kWidgetFlags = 132;
// Signatures exist (1), append only (2).
constexpr std::int64_t kSigFlags = 3;

// Every step on the way to /Fields may be missing, indirect or of the wrong type. Any such gap
// gives an empty list, meaning that no name is taken. Fields without a string /T are passed over,
// and children of a field are not visited.
std::vector<std::string> top_level_field_names(const pdf::ObjectStore& document) {
  std::vector<std::string> names;
  const PdfDict* catalog = document.catalog();
  const PdfValue* form_value = catalog ? catalog->get("AcroForm") : nullptr;
  const PdfValue* form = form_value ? document.resolve(*form_value) : nullptr;
  const PdfDict* form_dict = form ? form->as_dict() : nullptr;
  const PdfValue* fields_value = form_dict ? form_dict->get("Fields") : nullptr;
  const PdfValue* fields = fields_value ? document.resolve(*fields_value) : nullptr;
  if (!fields || !fields->as_array()) return names;
  for (const PdfValue& element : *fields->as_array()) {
    const PdfValue* field = document.resolve(element);
    const PdfDict* dict = field ? field->as_dict() : nullptr;
    const PdfValue* title = dict ? dict->get("T") : nullptr;
    if (title && title->as_string()) names.push_back(utf8_lossy(pdf::as_bytes(title->as_string()->bytes)));
  }
  return names;
}

// Takes the lowest free number, so with Signature1 and Signature3 present the answer is
// Signature2. The loop ends because the list of taken names is finite.
std::string free_field_name(const pdf::ObjectStore& document) {
  const std::vector<std::string> taken = top_level_field_names(document);
  for (std::uint64_t k = 1;; ++k) {
    std::string name = "Signature" + std::to_string(k);
    if (std::find(taken.begin(), taken.end(), name) == taken.end()) return name;
  }
}

// Copies the array before adding to it, so the parsed document stays as it was. With a null
// pointer, as for a missing object, the list starts empty and holds just the new field.
PdfArray with_field(const PdfValue* existing, ObjectRef field) {
  PdfArray out;
  if (existing && existing->as_array()) out = *existing->as_array();
  out.push_back(field);
  return out;
}

}  // namespace

Result<std::string> create_signature_field(const pdf::ObjectStore& document, ObjectRef page,
                                           const SignPlacement& placement, std::uint32_t n,
                                           std::vector<AppendedObject>& appended) {
  const PdfDict* page_dict = document.object_dict(page);
  // The object itself must be a dictionary, because the page may be written again below as a plain
  // dictionary under the same number.
  if (!page_dict || !document.find(page)->as_dict())
    return std::unexpected(pdf::parse_error_text(CommandError{ErrorCode::not_pdf_or_damaged, "the page object is not a dictionary"}));
  const std::string name = free_field_name(document);
  // The numbering is shared with the caller and with add_form_to_catalog: n is the value that /V
  // names, n+1 this field, n+2 the appearance that /AP names, and n+3 a new form if one is needed.
  // Only the field is appended here, so n and n+2 must be supplied by the same update.
  const ObjectRef field{n + 1, 0};

  PdfDict widget;
  widget.set("Type", PdfValue::name("Annot"));
  widget.set("Subtype", PdfValue::name("Widget"));
  widget.set("FT", PdfValue::name("Sig"));
  widget.set("T", pdf_text_string(name));
  widget.set("V", ObjectRef{n, 0});
  widget.set("F", PdfValue::integer(kWidgetFlags));
  widget.set("P", page);
  PdfArray rect;
  for (double v : placement.rect) rect.push_back(PdfValue::real(v));
  widget.set("Rect", std::move(rect));
  PdfDict ap;
  ap.set("N", ObjectRef{n + 2, 0});
  widget.set("AP", std::move(ap));
  appended.push_back({field, PdfValue(std::move(widget))});

  const PdfValue* annots = page_dict->get("Annots");
  if (annots && annots->as_ref()) {
    // Only the array object changes; the page keeps pointing at it.
    appended.push_back({*annots->as_ref(), PdfValue(with_field(document.find(*annots->as_ref()), field))});
    return name;
  }
  // /Annots is absent or written inside the page. An update replaces an object as a whole, so the
  // copy has to carry all the other page entries along with the longer array.
  PdfDict page_copy = *page_dict;
  page_copy.set("Annots", with_field(annots, field));
  appended.push_back({page, PdfValue(std::move(page_copy))});
  return name;
}

// Works on its own copy of the form and hands it back, since only the caller knows where the form
// is stored. The caller must append the result or put it in the catalog; just an indirect /Fields
// array is appended here.
PdfDict add_to_acroform(const pdf::ObjectStore& document, ObjectRef field, PdfDict acroform,
                        std::vector<AppendedObject>& appended) {
  const PdfValue* fields = acroform.get("Fields");
  if (fields && fields->as_ref()) {
    appended.push_back({*fields->as_ref(), PdfValue(with_field(document.find(*fields->as_ref()), field))});
  } else {
    // The new list is complete before set runs, because the pointer it is built from looks into
    // the dictionary being changed.
    PdfArray list = with_field(fields, field);
    acroform.set("Fields", std::move(list));
  }
  const PdfValue* flags = acroform.get("SigFlags");
  // Bits already set are kept: 4 becomes 7, and a missing or non-integer value becomes 3.
  const std::int64_t value = flags && flags->as_int() ? (*flags->as_int() | kSigFlags) : kSigFlags;
  acroform.set("SigFlags", PdfValue::integer(value));
  return acroform;
}

namespace {

// One more than the highest number the update writes. Normally n+3 or n+4,
// but a damaged file may name a missing /Annots or /Fields object beyond its
// size, and that object is written under its own number: the cross-reference
// section must cover it.
std::uint32_t update_size(std::uint32_t planned, const std::vector<AppendedObject>& appended) {
  // With n = 10 the planned size is 13, but if /Annots named a missing object 40, that object is
  // now in the list and the size becomes 41. Call this only after everything has been appended.
  for (const AppendedObject& a : appended) planned = std::max(planned, a.ref.num + 1);
  return planned;
}

}  // namespace

Result<std::uint32_t> add_form_to_catalog(const pdf::ObjectStore& document, std::uint32_t n,
                                          std::vector<AppendedObject>& appended) {
  const PdfValue* root = document.trailer.get("Root");
  // The catalog must be reached through a reference, because its changed copy is appended under
  // that number.
  const PdfValue* catalog_value = root && root->as_ref() ? document.find(*root->as_ref()) : nullptr;
  if (!catalog_value || !catalog_value->as_dict()) return fail(ErrorCode::not_pdf_or_damaged, "no catalog");
  const ObjectRef catalog_ref = *root->as_ref();
  const ObjectRef field{n + 1, 0};
  PdfDict catalog = *catalog_value->as_dict();
  const PdfValue* form = catalog.get("AcroForm");
  // An indirect form is replaced under its own number, so the catalog need not be written again.
  // If the reference leads to no dictionary, a new form starts empty under that same number.
  if (form && form->as_ref()) {
    const PdfValue* target = document.find(*form->as_ref());
    PdfDict start = target && target->as_dict() ? *target->as_dict() : PdfDict{};
    const ObjectRef form_ref = *form->as_ref();
    PdfDict updated = add_to_acroform(document, field, std::move(start), appended);
    appended.push_back({form_ref, PdfValue(std::move(updated))});
    return update_size(n + 3, appended);
  }
  if (form && form->as_dict()) {
    // The form pointer looks into the catalog copy, so the updated form is finished before set
    // replaces the entry it points to.
    PdfDict updated = add_to_acroform(document, field, *form->as_dict(), appended);
    catalog.set("AcroForm", std::move(updated));
    appended.push_back({catalog_ref, PdfValue(std::move(catalog))});
    return update_size(n + 3, appended);
  }
  // With no usable form, n+3 is taken for a new one and the catalog is rewritten to name it. That
  // is one object more than in the other branches, hence n+4 as the planned size.
  const ObjectRef new_form{n + 3, 0};
  appended.push_back({new_form, PdfValue(add_to_acroform(document, field, PdfDict{}, appended))});
  catalog.set("AcroForm", new_form);
  appended.push_back({catalog_ref, PdfValue(std::move(catalog))});
  return update_size(n + 4, appended);
}

}  // namespace vl
