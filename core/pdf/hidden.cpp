// Hidden-content cleaning: one pass over an unencrypted store, made in the
// same save that writes the store (page assembly cleans what it assembled
// before it writes it once). Every decision is taken on the document as it
// came (the sets are built before anything is removed); walks are bounded by
// depth, and references are never followed while walking, since every
// indirect object is visited once on its own. The counts of what cleaning
// would remove live here too, taken with the same tests.
#include <unordered_set>

#include "core/pdf/hidden.hpp"

namespace vl::pdf {

namespace {

// Strips metadata, scripts and attachments from a document held in memory, or counts them without
// changing it. Cleaning first cuts links in the trailer and the catalog's name dictionary, then
// gathers the references that lead to scripts, attachment annotations and arrays of annotations,
// then edits each object in place, and lastly prunes what has lost its links. The reference sets
// must be complete before the editing pass, because that walk has no store to resolve a reference
// with. Counting is a read-only walk using the same action and attachment tests, plus a bounded
// walk of the embedded-files name tree.
constexpr std::uint32_t max_clean_depth = 64;

// PDF names of the rules, in one place.
namespace key {
constexpr std::string_view S = "S", Subtype = "Subtype", Info = "Info", Root = "Root", Names = "Names",
                           JavaScript = "JavaScript", EmbeddedFiles = "EmbeddedFiles", OpenAction = "OpenAction",
                           Next = "Next", GoTo = "GoTo", Annots = "Annots", AcroForm = "AcroForm", XFA = "XFA",
                           Metadata = "Metadata", PieceInfo = "PieceInfo", Thumb = "Thumb",
                           LastModified = "LastModified", AA = "AA", A = "A", JS = "JS", Rendition = "Rendition",
                           AF = "AF", Collection = "Collection", EF = "EF", FS = "FS",
                           FileAttachment = "FileAttachment", Kids = "Kids", Type = "Type";
}  // namespace key

using RefSet = std::unordered_set<ObjectRef, ObjectRefHash>;

// What the walk needs to judge a dictionary without access to the store. The two sets are borrowed
// from clean_hidden_content and must outlive the walk; is_catalog is set anew for each object,
// while the rest stays fixed for the whole pass.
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

// A reference is a script when its target was put in the set beforehand; a value written in place
// is judged by its own /S.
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

// Removing the key only unlinks the tree; its nodes go when the store is pruned, unless something
// else still refers to them.
void strip_name_trees(const HiddenContent& clean, PdfDict& names) {
  if (clean.scripts) names.remove(key::JavaScript);
  if (clean.attachments) names.remove(key::EmbeddedFiles);
}

// Edits one dictionary's own keys; values nested in it are reached by clean_object_tree, which
// calls this before descending, so whatever is removed here is not walked.
void clean_dictionary(PdfDict& dict, const CleanContext& context) {
  if (context.clean.metadata) {
    for (std::string_view k : {key::Metadata, key::PieceInfo, key::Thumb, key::LastModified}) dict.remove(k);
  }
  if (context.clean.scripts) {
    dict.remove(key::AA);
    if (context.is_catalog && context.open_action_removable) dict.remove(key::OpenAction);
    // Links and other harmless actions keep their /A; a script goes whole, together with any /Next
    // chain written inside it.
    if (const PdfValue* a = dict.get(key::A); a && is_script_action(*a, context)) dict.remove(key::A);
    // /Next holds either one action or an array of them. From an array just the scripts are taken,
    // so [script, URI] becomes [URI]; a single script takes the key with it.
    if (PdfValue* next = dict.get(key::Next)) {
      if (PdfArray* list = next->as_array()) {
        std::erase_if(*list, [&](const PdfValue& v) { return is_script_action(v, context); });
      } else if (is_script_action(*next, context)) {
        dict.remove(key::Next);
      }
    }
    // The action itself may still be referred to from a place that is not edited, so its code is
    // taken out of it as well. A rendition action stays and loses just its /JS.
    if (action_type_is(dict, key::JavaScript) || action_type_is(dict, key::Rendition)) dict.remove(key::JS);
    // Handles a form dictionary written in place. One behind a reference cannot be followed from
    // here and is handled at the end of clean_hidden_content.
    if (PdfValue* form = dict.get(key::AcroForm))
      if (PdfDict* form_dict = form->as_dict()) form_dict->remove(key::XFA);
  }
  if (context.clean.attachments) {
    for (std::string_view k : {key::AF, key::Collection, key::EF}) dict.remove(k);
    // /FS is removed from attachment annotations alone, since the key means something else in
    // other dictionaries: a file specification names its file system with it.
    if (is_file_attachment(dict)) dict.remove(key::FS);
    // Covers an /Annots array written in place; an array that is an object of its own is filtered
    // in the main loop through annotation_arrays.
    if (PdfValue* annots = dict.get(key::Annots))
      if (PdfArray* list = annots->as_array()) drop_attachment_annotations(*list, *context.attachment_annotations);
  }
}

// Visits depths 0 to 64 and leaves anything deeper as it is, which bounds the recursion on nested
// input. Stream dictionaries are cleaned like plain ones.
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

// Finds the arrays that some /Annots refers to. Such an array carries no mark of its own, so when
// the main loop meets it as an object, this set is the one sign that its elements are annotations.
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

// Tells whether the opening action does more than show a place in the document. An array such as
// [3 0 R /Fit] is a destination and stays, as does a GoTo without /Next; a GoTo with /Next, or a
// dictionary with another /S or none, is removable. A missing or unresolvable entry gives false.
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


// ---------------------------------------------------------------- counting

constexpr std::uint32_t max_name_tree_depth = 32;
// Equal to max_clean_depth, so that counting looks as deep as cleaning reaches.
constexpr std::uint32_t max_action_depth = 64;
// Name-tree nodes visited at most; a tree of this many nodes holds millions
// of entries, far beyond any real document.
constexpr std::size_t name_tree_node_budget = 100000;

// Gives null both for a value that does not resolve and for one that is no dictionary, so callers
// need a single test.
const PdfDict* resolved_dict(const ObjectStore& store, const PdfValue& value) {
  const PdfValue* resolved = store.resolve(value);
  return resolved ? resolved->dict_or_stream_dict() : nullptr;
}

// State of one walk: visited and nodes add up over the whole tree, so each walk starts with a
// fresh object.
struct NameTreeWalk {
  const ObjectStore& store;
  RefSet visited;
  std::size_t nodes = 0;

  // A node reached twice (kids that point back up the tree) counts once.
  std::uint64_t count(const PdfValue& node, std::uint32_t depth) {
    // The node count goes up before the check for repeats, so kids that refer to the same node
    // again and again also use up the budget. Past either limit a node adds 0 and the totals
    // gathered so far stand.
    if (depth > max_name_tree_depth || ++nodes > name_tree_node_budget) return 0;
    if (const ObjectRef* ref = node.as_ref())
      if (!visited.insert(*ref).second) return 0;
    const PdfDict* dict = resolved_dict(store, node);
    if (!dict) return 0;
    std::uint64_t total = 0;
    // /Names lists keys and values in turn, so 6 elements are 3 entries, and an odd element left
    // at the end is dropped by the division.
    if (const PdfValue* names = dict->get(key::Names)) {
      const PdfValue* list = store.resolve(*names);
      if (list && list->as_array()) total += list->as_array()->size() / 2;
    }
    if (const PdfValue* kids = dict->get(key::Kids)) {
      const PdfValue* list = store.resolve(*kids);
      if (list && list->as_array())
        for (const PdfValue& kid : *list->as_array()) total += count(kid, depth + 1);
    }
    return total;
  }
};

// Adds up what one object holds, without entering the objects it refers to, since
// count_hidden_content passes each of those in its own turn. Just /OpenAction and /AA are
// resolved, to see what kind of action they lead to.
void count_actions(const PdfValue& value, std::uint32_t depth, HiddenCounts& counts, const ObjectStore& store) {
  if (depth > max_action_depth) return;
  if (const PdfArray* array = value.as_array()) {
    for (const PdfValue& element : *array) count_actions(element, depth + 1, counts, store);
    return;
  }
  const PdfDict* dict = value.dict_or_stream_dict();
  if (!dict) return;
  // Each key counts for itself: a dictionary with both /PieceInfo and /Thumb adds 2.
  if (dict->has(key::PieceInfo)) ++counts.private_data;
  if (dict->has(key::Thumb)) ++counts.private_data;
  if (is_file_attachment(*dict) && dict->has(key::FS)) ++counts.attachments;
  if ((action_type_is(*dict, key::JavaScript) || action_type_is(*dict, key::Rendition)) && dict->has(key::JS))
    ++counts.scripts;
  // A destination array resolves to no dictionary and is not counted. A script is left out because
  // its own dictionary is counted under scripts when the walk meets it; counting it here too would
  // make two of one action.
  if (const PdfValue* open = dict->get(key::OpenAction)) {
    if (const PdfDict* action = resolved_dict(store, *open)) {
      const bool plain_goto = action_type_is(*action, key::GoTo) && !action->has(key::Next);
      if (!plain_goto && !is_javascript_action(store, *open)) ++counts.auto_actions;
    }
  }
  // Counts triggers, not /AA dictionaries: one with a script and a URI action adds 1 here, and the
  // script adds to scripts where its dictionary is walked.
  if (const PdfValue* aa = dict->get(key::AA)) {
    if (const PdfDict* actions = resolved_dict(store, *aa))
      for (const auto& entry : *actions)
        if (!is_javascript_action(store, entry.second)) ++counts.auto_actions;
  }
  for (const auto& entry : *dict) count_actions(entry.second, depth + 1, counts, store);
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

// Accepts a direct value or a reference; one that resolves to nothing, or to something other than
// a dictionary or stream, is no script.
bool is_javascript_action(const ObjectStore& store, const PdfValue& value) {
  const PdfValue* resolved = value.as_ref() ? store.resolve(value) : &value;
  if (!resolved) return false;
  const PdfDict* dict = resolved->dict_or_stream_dict();
  return dict && action_type_is(*dict, key::JavaScript);
}

void clean_hidden_content(ObjectStore& store, const HiddenContent& clean) {
  // This cuts the link alone; the dictionary itself is dropped by the pruning at the end, if
  // nothing else refers to it.
  if (clean.metadata) store.trailer.remove(key::Info);
  std::optional<ObjectRef> catalog_ref;
  if (const PdfValue* root = store.trailer.get(key::Root))
    if (const ObjectRef* ref = root->as_ref()) catalog_ref = *ref;

  const PdfDict* catalog = catalog_ref ? store.object_dict(*catalog_ref) : nullptr;
  if (catalog_ref) {
    if (PdfDict* cat = store.object_dict(*catalog_ref)) {
      if (PdfValue* names = cat->get(key::Names)) {
        // The name dictionary may be an object of its own or stand inside the catalog; both forms
        // are edited in place.
        if (const ObjectRef* ref = names->as_ref()) {
          if (PdfValue* target = store.find(*ref))
            if (PdfDict* dict = target->as_dict()) strip_name_trees(clean, *dict);
        } else if (PdfDict* dict = names->as_dict()) {
          strip_name_trees(clean, *dict);
        }
      }
    }
  }

  // Keyed by reference, so that the walk can judge a reference by lookup. All three are filled
  // before the editing loop and not changed during it.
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
  // Left empty when attachments are kept, so the lookup in the editing loop needs no test of the
  // flag.
  if (clean.attachments)
    for (const auto& [ref, value] : store.objects) collect_annotation_arrays(value, 0, annotation_arrays);

  for (auto& [ref, value] : store.objects) {
    context.is_catalog = catalog_ref && ref == *catalog_ref;
    if (annotation_arrays.contains(ref))
      if (PdfArray* list = value.as_array()) drop_attachment_annotations(*list, attachment_annotations);
    clean_object_tree(value, 0, context);
  }

  // The walk saw just a reference in the catalog's /AcroForm, and nothing in the form object
  // itself tells that it is a form, so its /XFA is removed from here.
  if (clean.scripts && catalog_ref) {
    if (const PdfDict* cat = store.object_dict(*catalog_ref)) {
      if (const PdfValue* form = cat->get(key::AcroForm)) {
        if (const ObjectRef* ref = form->as_ref())
          if (PdfValue* target = store.find(*ref))
            if (PdfDict* dict = target->as_dict()) dict->remove(key::XFA);
      }
    }
  }
  // Must come last: the steps above mostly remove links, and the objects behind them stay in the
  // store until this drops those no longer reachable.
  store.prune_unreachable();
}

HiddenCounts count_hidden_content(const ObjectStore& store) {
  HiddenCounts counts;
  if (const PdfValue* entry = store.trailer.get(key::Info))
    if (const PdfDict* dict = resolved_dict(store, *entry))
      for (const auto& [name, value] : *dict) {
        // An empty string says nothing and is skipped, while a value of another type counts:
        // /Title () adds 0, /Trapped /True adds 1.
        const auto* text = value.as_string();
        if (!text || !text->bytes.empty()) ++counts.info_entries;
      }
  // Each entry of the embedded-files tree adds one attachment; attachment annotations are added to
  // the same total by count_actions.
  if (const PdfDict* catalog = store.catalog())
    if (const PdfValue* names = catalog->get(key::Names))
      if (const PdfDict* tree_roots = resolved_dict(store, *names))
        if (const PdfValue* files = tree_roots->get(key::EmbeddedFiles)) {
          NameTreeWalk walk{store, {}, 0};
          counts.attachments += walk.count(*files, 0);
        }
  for (const auto& [ref, value] : store.objects) {
    // A stream is always an indirect object, so testing the store's top-level values finds every
    // metadata stream without a deeper walk.
    if (const auto* stream = value.as_stream(); stream && stream->dict.name_is(key::Type, key::Metadata))
      ++counts.xmp_streams;
    count_actions(value, 0, counts, store);
  }
  return counts;
}

}  // namespace vl::pdf
