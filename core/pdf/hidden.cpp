// Hidden-content cleaning: one pass over an unencrypted store, made in the
// same save that writes the store (page assembly cleans what it assembled
// before it writes it once). Every decision is taken on the document as it
// came (the sets are built before anything is removed); walks are bounded by
// depth, and references are never followed while walking, since every
// indirect object is visited once on its own.
#include <unordered_set>

#include "core/pdf/hidden.hpp"

namespace vl::pdf {

namespace {

constexpr std::uint32_t max_clean_depth = 64;

// PDF names of the rules, in one place.
namespace key {
constexpr std::string_view S = "S", Subtype = "Subtype", Info = "Info", Root = "Root", Names = "Names",
                           JavaScript = "JavaScript", EmbeddedFiles = "EmbeddedFiles", OpenAction = "OpenAction",
                           Next = "Next", GoTo = "GoTo", Annots = "Annots", AcroForm = "AcroForm", XFA = "XFA",
                           Metadata = "Metadata", PieceInfo = "PieceInfo", Thumb = "Thumb",
                           LastModified = "LastModified", AA = "AA", A = "A", JS = "JS", Rendition = "Rendition",
                           AF = "AF", Collection = "Collection", EF = "EF", FS = "FS",
                           FileAttachment = "FileAttachment";
}  // namespace key

using RefSet = std::unordered_set<ObjectRef, ObjectRefHash>;

struct CleanContext {
  HiddenContent clean;
  bool is_catalog = false;
  bool open_action_removable = false;
  const RefSet* script_actions = nullptr;
  const RefSet* attachment_annotations = nullptr;
};

bool is_direct_javascript(const PdfValue& value) {
  const PdfDict* dict = value.as_dict();
  return dict && action_type_is(*dict, key::JavaScript);
}

bool is_script_action(const PdfValue& value, const CleanContext& context) {
  if (const ObjectRef* ref = value.as_ref()) return context.script_actions->contains(*ref);
  return is_direct_javascript(value);
}

bool is_attachment_annotation(const PdfValue& value, const RefSet& attachments) {
  if (const ObjectRef* ref = value.as_ref()) return attachments.contains(*ref);
  const PdfDict* dict = value.as_dict();
  return dict && is_file_attachment(*dict);
}

void drop_attachment_annotations(PdfArray& annots, const RefSet& attachments) {
  std::erase_if(annots, [&](const PdfValue& v) { return is_attachment_annotation(v, attachments); });
}

void strip_name_trees(const HiddenContent& clean, PdfDict& names) {
  if (clean.scripts) names.remove(key::JavaScript);
  if (clean.attachments) names.remove(key::EmbeddedFiles);
}

void clean_dictionary(PdfDict& dict, const CleanContext& context) {
  if (context.clean.metadata) {
    for (std::string_view k : {key::Metadata, key::PieceInfo, key::Thumb, key::LastModified}) dict.remove(k);
  }
  if (context.clean.scripts) {
    dict.remove(key::AA);
    if (context.is_catalog && context.open_action_removable) dict.remove(key::OpenAction);
    if (const PdfValue* a = dict.get(key::A); a && is_script_action(*a, context)) dict.remove(key::A);
    if (PdfValue* next = dict.get(key::Next)) {
      if (PdfArray* list = next->as_array()) {
        std::erase_if(*list, [&](const PdfValue& v) { return is_script_action(v, context); });
      } else if (is_script_action(*next, context)) {
        dict.remove(key::Next);
      }
    }
    if (action_type_is(dict, key::JavaScript) || action_type_is(dict, key::Rendition)) dict.remove(key::JS);
    if (PdfValue* form = dict.get(key::AcroForm))
      if (PdfDict* form_dict = form->as_dict()) form_dict->remove(key::XFA);
  }
  if (context.clean.attachments) {
    for (std::string_view k : {key::AF, key::Collection, key::EF}) dict.remove(k);
    if (is_file_attachment(dict)) dict.remove(key::FS);
    if (PdfValue* annots = dict.get(key::Annots))
      if (PdfArray* list = annots->as_array()) drop_attachment_annotations(*list, *context.attachment_annotations);
  }
}

void clean_object_tree(PdfValue& value, std::uint32_t depth, const CleanContext& context) {
  if (depth > max_clean_depth) return;
  if (PdfArray* array = value.as_array()) {
    for (PdfValue& element : *array) clean_object_tree(element, depth + 1, context);
    return;
  }
  if (PdfDict* dict = value.dict_or_stream_dict()) {
    clean_dictionary(*dict, context);
    for (auto& entry : dict->entries()) clean_object_tree(entry.second, depth + 1, context);
  }
}

void collect_annotation_arrays(const PdfValue& value, std::uint32_t depth, RefSet& out) {
  if (depth > max_clean_depth) return;
  if (const PdfArray* array = value.as_array()) {
    for (const PdfValue& element : *array) collect_annotation_arrays(element, depth + 1, out);
    return;
  }
  if (const PdfDict* dict = value.dict_or_stream_dict()) {
    if (const PdfValue* annots = dict->get(key::Annots))
      if (const ObjectRef* ref = annots->as_ref()) out.insert(*ref);
    for (const auto& entry : *dict) collect_annotation_arrays(entry.second, depth + 1, out);
  }
}

bool open_action_removable(const ObjectStore& store, const PdfDict* catalog) {
  if (!catalog) return false;
  const PdfValue* action = catalog->get(key::OpenAction);
  if (!action) return false;
  const PdfValue* resolved = store.resolve(*action);
  if (!resolved) return false;
  const PdfDict* dict = resolved->dict_or_stream_dict();
  if (!dict) return false;
  if (action_type_is(*dict, key::GoTo)) return dict->has(key::Next);
  return true;
}

}  // namespace

bool action_type_is(const PdfDict& dict, std::string_view name) {
  const PdfValue* s = dict.get(key::S);
  return s && s->is_name(name);
}

bool is_file_attachment(const PdfDict& dict) {
  const PdfValue* subtype = dict.get(key::Subtype);
  return subtype && subtype->is_name(key::FileAttachment);
}

bool is_javascript_action(const ObjectStore& store, const PdfValue& value) {
  const PdfValue* resolved = value.as_ref() ? store.resolve(value) : &value;
  if (!resolved) return false;
  const PdfDict* dict = resolved->dict_or_stream_dict();
  return dict && action_type_is(*dict, key::JavaScript);
}

void clean_hidden_content(ObjectStore& store, const HiddenContent& clean) {
  if (clean.metadata) store.trailer.remove(key::Info);
  std::optional<ObjectRef> catalog_ref;
  if (const PdfValue* root = store.trailer.get(key::Root))
    if (const ObjectRef* ref = root->as_ref()) catalog_ref = *ref;

  const PdfDict* catalog = catalog_ref ? store.object_dict(*catalog_ref) : nullptr;
  if (catalog_ref) {
    if (PdfDict* cat = store.object_dict(*catalog_ref)) {
      if (PdfValue* names = cat->get(key::Names)) {
        if (const ObjectRef* ref = names->as_ref()) {
          if (PdfValue* target = store.find(*ref))
            if (PdfDict* dict = target->as_dict()) strip_name_trees(clean, *dict);
        } else if (PdfDict* dict = names->as_dict()) {
          strip_name_trees(clean, *dict);
        }
      }
    }
  }

  RefSet script_actions, attachment_annotations, annotation_arrays;
  for (const auto& [ref, value] : store.objects) {
    if (is_javascript_action(store, value)) script_actions.insert(ref);
    if (const PdfDict* dict = value.as_dict(); dict && is_file_attachment(*dict)) attachment_annotations.insert(ref);
  }
  CleanContext context;
  context.clean = clean;
  context.open_action_removable = open_action_removable(store, catalog);
  context.script_actions = &script_actions;
  context.attachment_annotations = &attachment_annotations;
  if (clean.attachments)
    for (const auto& [ref, value] : store.objects) collect_annotation_arrays(value, 0, annotation_arrays);

  for (auto& [ref, value] : store.objects) {
    context.is_catalog = catalog_ref && ref == *catalog_ref;
    if (annotation_arrays.contains(ref))
      if (PdfArray* list = value.as_array()) drop_attachment_annotations(*list, attachment_annotations);
    clean_object_tree(value, 0, context);
  }

  if (clean.scripts && catalog_ref) {
    if (const PdfDict* cat = store.object_dict(*catalog_ref)) {
      if (const PdfValue* form = cat->get(key::AcroForm)) {
        if (const ObjectRef* ref = form->as_ref())
          if (PdfValue* target = store.find(*ref))
            if (PdfDict* dict = target->as_dict()) dict->remove(key::XFA);
      }
    }
  }
  store.prune_unreachable();
}

}  // namespace vl::pdf
