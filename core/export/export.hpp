// Saving and page assembly: where a save goes (destinations, free file
// names) and the counts of hidden content. The engine builds the pages,
// cleaned and protected as asked, in one save (core/engine,
// request_assemble), and counts what that cleaning would remove without
// saving (request_count_hidden); every file is written through the atomic
// replacement of core/base.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/atomic_write.hpp"
#include "core/base/error.hpp"
#include "core/engine/assemble.hpp"
#include "core/export/photo.hpp"
#include "core/pdf/hidden.hpp"
#include "core/pdf/pdf.hpp"

namespace vl::exporting {

// ---------------------------------------------------------------- destinations

struct ChosenDest {
  std::uint64_t id = 0;
  std::optional<std::string> name;  // the file name for a folder place
};
struct OriginalDest {
  std::string path;  // an open document, saved over
};
using Dest = std::variant<ChosenDest, OriginalDest>;

// What resolution needs of the place registry (kept by the command layer).
class SavePlaces {
 public:
  struct Place {
    std::filesystem::path path;
    bool folder = false;
  };
  virtual ~SavePlaces() = default;
  virtual std::optional<Place> chosen(std::uint64_t id) const = 0;
  virtual bool was_opened(const std::filesystem::path& path) const = 0;
};

// A resolved target. `free_in` is set when the name was picked because
// nothing was there: the write then claims it without replacing a file that
// appeared meanwhile, and moves on to the next free name from `free_in`
// (the folder and the name asked for).
struct SaveTarget {
  std::filesystem::path path;
  std::optional<std::pair<std::filesystem::path, std::string>> free_in;
};

// The extension is "pdf", "png" or "jpg". Refusals are all "invalid_request":
// "only an open document can be saved over", "unknown place", "file name
// needed", "bad file name".
Result<SaveTarget> resolve_dest(const SavePlaces& places, const Dest& dest, std::string_view extension);

// `name` in `folder` when nothing is there, else "stem (n).ext" for the
// first n from 2 to 9999 that is free, else the process id in place of n.
std::filesystem::path free_file_name(const std::filesystem::path& folder, std::string_view name);

// Writes the bytes to the target through the atomic replacement and answers
// the path written (another free name when one appeared meanwhile).
Result<std::filesystem::path> write_target(const SaveTarget& target, std::span<const std::uint8_t> bytes);
// The same for a file written piece by piece.
Result<AtomicFile> open_target(const SaveTarget& target);
Result<std::filesystem::path> commit_target(AtomicFile& file, const SaveTarget& target);

// Photos to PDF straight into the target's temporary file; answers the
// path written. A refused photo ends it and leaves the target as it was.
Result<std::filesystem::path> write_photos_pdf(const std::vector<std::string>& paths, Paper paper,
                                               const SaveTarget& target);

// ---------------------------------------------------------------- hidden content

// The hidden-content tests shared by cleaning and inspection (the object
// model's).
using pdf::action_type_is;
using pdf::is_file_attachment;
using pdf::is_javascript_action;

inline pdf::HiddenContent hidden_content(const Clean& clean) {
  return {clean.metadata, clean.scripts, clean.attachments};
}

// Removes what the flags select, in place, then drops every object that can
// no longer be reached from the trailer. Never fails.
inline void clean_document(pdf::ObjectStore& store, const Clean& clean) {
  pdf::clean_hidden_content(store, hidden_content(clean));
}

// The counts of inspect_hidden: what cleaning would remove, counted where it
// cleans (core/pdf/hidden.hpp).
using HiddenInfo = pdf::HiddenCounts;

inline HiddenInfo count_hidden(const pdf::ObjectStore& store) { return pdf::count_hidden_content(store); }

}  // namespace vl::exporting
