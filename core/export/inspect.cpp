// Counting the hidden content of an unencrypted copy, with the tests that
// cleaning uses, so every count is something cleaning would remove.
#include <unordered_set>

#include "core/export/export.hpp"

namespace vl::exporting {

using pdf::ObjectRef;
using pdf::ObjectRefHash;
using pdf::ObjectStore;
using pdf::PdfArray;
using pdf::PdfDict;
using pdf::PdfValue;

namespace {

// The root counts as depth 0, so nodes at depths 0 to 32 are read and a deeper one adds nothing.
constexpr std::uint32_t max_name_tree_depth = 32;
constexpr std::uint32_t max_action_depth = 64;
// Name-tree nodes visited at most; a tree of this many nodes holds millions
// of entries, far beyond any real document.
constexpr std::size_t name_tree_node_budget = 100000;

using RefSet = std::unordered_set<ObjectRef, ObjectRefHash>;

// Follows a reference if there is one. Null means the value did not resolve or is neither a
// dictionary nor a stream.
const PdfDict* resolved_dict(const ObjectStore& store, const PdfValue& value) {
  const PdfValue* resolved = store.resolve(value);
  return resolved ? resolved->dict_or_stream_dict() : nullptr;
}

// State for one walk: the recursive calls share `visited` and `nodes`, so the budget covers the
// whole tree and not one branch.
struct NameTreeWalk {
  const ObjectStore& store;
  RefSet visited;
  std::size_t nodes = 0;

  // A node reached twice (kids that point back up the tree) counts once.
  std::uint64_t count(const PdfValue& node, std::uint32_t depth) {
    if (depth > max_name_tree_depth || ++nodes > name_tree_node_budget) return 0;
    // Only an indirect node can be recognised again. Direct kids have no reference and are bounded
    // by depth and budget alone.
    if (const ObjectRef* ref = node.as_ref())
      if (!visited.insert(*ref).second) return 0;
    const PdfDict* dict = resolved_dict(store, node);
    if (!dict) return 0;
    std::uint64_t total = 0;
    if (const PdfValue* names = dict->get("Names")) {
      const PdfValue* list = store.resolve(*names);
      // The array alternates key and value, so six elements are three entries.
      if (list && list->as_array()) total += list->as_array()->size() / 2;
    }
    if (const PdfValue* kids = dict->get("Kids")) {
      const PdfValue* list = store.resolve(*kids);
      if (list && list->as_array())
        for (const PdfValue& kid : *list->as_array()) total += count(kid, depth + 1);
    }
    return total;
  }
};

// Walks direct values and does not descend through references. count_hidden starts it once for
// each object in the store, so following references here would count shared objects again.
void count_actions(const PdfValue& value, std::uint32_t depth, HiddenInfo& info, const ObjectStore& store) {
  if (depth > max_action_depth) return;
  if (const PdfArray* array = value.as_array()) {
    for (const PdfValue& element : *array) count_actions(element, depth + 1, info, store);
    return;
  }
  const PdfDict* dict = value.dict_or_stream_dict();
  if (!dict) return;
  if (dict->has("PieceInfo")) ++info.private_data;
  if (dict->has("Thumb")) ++info.private_data;
  if (is_file_attachment(*dict) && dict->has("FS")) ++info.attachments;
  if ((action_type_is(*dict, "JavaScript") || action_type_is(*dict, "Rendition")) && dict->has("JS"))
    ++info.scripts;
  if (const PdfValue* open = dict->get("OpenAction")) {
    if (const PdfDict* action = resolved_dict(store, *open)) {
      // A GoTo without Next only moves the view, so it is not counted; with Next it can start
      // further actions.
      const bool plain_goto = action_type_is(*action, "GoTo") && !action->has("Next");
      if (!plain_goto && !is_javascript_action(store, *open)) ++info.auto_actions;
    }
  }
  if (const PdfValue* aa = dict->get("AA")) {
    // Each trigger in AA is an action of its own, so a dictionary with three non-JavaScript
    // entries adds three.
    if (const PdfDict* actions = resolved_dict(store, *aa))
      for (const auto& entry : *actions)
        if (!is_javascript_action(store, entry.second)) ++info.auto_actions;
  }
  for (const auto& entry : *dict) count_actions(entry.second, depth + 1, info, store);
}

}  // namespace

HiddenInfo count_hidden(const ObjectStore& store) {
  HiddenInfo info;
  if (const PdfValue* entry = store.trailer.get("Info"))
    if (const PdfDict* dict = resolved_dict(store, *entry))
      for (const auto& [name, value] : *dict) {
        // An entry holding an empty string carries nothing and is skipped; a value that is not a
        // string is counted.
        const auto* text = value.as_string();
        if (!text || !text->bytes.empty()) ++info.info_entries;
      }
  if (const PdfDict* catalog = store.catalog())
    if (const PdfValue* names = catalog->get("Names"))
      if (const PdfDict* tree_roots = resolved_dict(store, *names))
        if (const PdfValue* files = tree_roots->get("EmbeddedFiles")) {
          NameTreeWalk walk{store, {}, 0};
          info.attachments += walk.count(*files, 0);
        }
  // Covers objects that nothing refers to as well, since it goes through the store and not down
  // from the catalog.
  for (const auto& [ref, value] : store.objects) {
    if (const auto* stream = value.as_stream(); stream && stream->dict.name_is("Type", "Metadata"))
      ++info.xmp_streams;
    count_actions(value, 0, info, store);
  }
  return info;
}

}  // namespace vl::exporting
