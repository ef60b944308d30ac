// Hidden content of a document, as cleaning removes it: one pass over an
// unencrypted store, made in the save that writes it.
#pragma once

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

}  // namespace vl::pdf
