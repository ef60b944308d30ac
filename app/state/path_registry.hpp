// The places handed out by the save and folder dialogs (by id), the keys
// of the documents opened in this run, and the bytes of the paths handed to
// the page whose names are not text. Only these may be written to. Every
// operation runs under the `paths` lock of AppState, which the caller takes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "core/base/json.hpp"

namespace vl {

struct ChosenPlace {
  std::filesystem::path path;
  bool folder = false;
};

// The reply of the dialog commands.
struct ChosenPath {
  std::uint64_t id = 0;
  std::string path;  // text of the path, invalid sequences replaced
  bool folder = false;
};
Json chosen_path_json(const ChosenPath& chosen);

class PathRegistry {
 public:
  // Ids count from 1 across both dialogs and are never reused.
  ChosenPath add_chosen_path(std::filesystem::path path, bool folder);
  // The place handed out under this id, or null for an id never handed out.
  const ChosenPlace* chosen(std::uint64_t id) const;
  // Records the path_key of a document that was opened.
  void remember_opened(const std::filesystem::path& path);
  // Whether path_key of the path is the key of a document opened in this run.
  bool was_opened(const std::filesystem::path& path) const;

  // The text under which a path goes to the page. Linux names are bytes: a
  // name that is not valid UTF-8 travels as text with U+FFFD in place of the
  // bad bytes, and its bytes are kept here under that text.
  std::string hand_out(const std::filesystem::path& path);
  // The path a text from the page names: the bytes of the latest path handed
  // out under this text, else the text itself.
  std::filesystem::path resolve(const std::string& text) const;

  std::uint64_t last_id() const { return next_id_; }
  std::size_t opened_count() const { return opened_.size(); }

 private:
  std::map<std::uint64_t, ChosenPlace> chosen_;
  std::set<std::string> opened_;
  std::map<std::string, std::filesystem::path, std::less<>> handed_out_;
  std::uint64_t next_id_ = 0;
};

}  // namespace vl
