// Hidden content of a document, as cleaning removes it: one pass over an
// unencrypted store, made in the save that writes it, and the counts of what
// that pass would remove, taken with the same tests.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/pdf/pdf.hpp"

namespace vl::pdf {

// What cleaning removes: document information, XMP metadata, private
// application data, thumbnails and modification stamps; JavaScript,
// automatic actions, the opening action and XFA forms; embedded and
// associated files, portable collections and file-attachment annotations.
struct HiddenContent {
  bool metadata = false;
  bool scripts = false;
  bool attachments = false;
  bool any() const { return metadata || scripts || attachments; }
};

// The tests cleaning and the counting of hidden content share.
bool action_type_is(const PdfDict& dict, std::string_view name);
bool is_file_attachment(const PdfDict& dict);
bool is_javascript_action(const ObjectStore& store, const PdfValue& value);

// Removes what the flags select, in place, then drops every object that can
// no longer be reached from the trailer. Never fails.
void clean_hidden_content(ObjectStore& store, const HiddenContent& clean);

// What cleaning would remove, by kind: entries of the document information
// that are not empty strings; metadata streams; /PieceInfo and /Thumb
// entries; JavaScript and rendition actions holding /JS; opening actions
// other than a plain GoTo or a script, and automatic actions that are not
// scripts; embedded files and file-attachment annotations holding /FS.
struct HiddenCounts {
  std::uint64_t info_entries = 0;
  std::uint64_t xmp_streams = 0;
  std::uint64_t private_data = 0;
  std::uint64_t scripts = 0;
  std::uint64_t auto_actions = 0;
  std::uint64_t attachments = 0;
  bool operator==(const HiddenCounts&) const = default;
};

// Counts the hidden content of an unencrypted store; reads nothing but the
// store's objects (no stream data). Walks are bounded as cleaning's are.
HiddenCounts count_hidden_content(const ObjectStore& store);

}  // namespace vl::pdf
