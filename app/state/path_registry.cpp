/*
 * Turns paths into text for the page and back, and remembers chosen places by id and opened
 * documents by key. add_chosen_path sends its path through hand_out, so that resolve can later
 * turn the replied text back into the original bytes.
 */
#include "app/state/path_registry.hpp"

#include "core/base/paths.hpp"

namespace vl {

Json chosen_path_json(const ChosenPath& chosen) {
  Json json = Json::object();
  json["id"] = chosen.id;
  json["path"] = chosen.path;
  json["folder"] = chosen.folder;
  return json;
}

std::string PathRegistry::hand_out(const std::filesystem::path& path) {
  std::string text = path_text(path);
  // Two names with different bad bytes can yield the same text; the later one then replaces the
  // earlier.
  if (text != path.native())
    handed_out_.insert_or_assign(text, path);
  else
    handed_out_.erase(text);  // the text now names this very path
  return text;
}

std::filesystem::path PathRegistry::resolve(const std::string& text) const {
  auto it = handed_out_.find(text);
  return it == handed_out_.end() ? std::filesystem::path(text) : it->second;
}

ChosenPath PathRegistry::add_chosen_path(std::filesystem::path path, bool folder) {
  std::uint64_t id = ++next_id_;
  // The reply is built first because the next line moves the path away.
  ChosenPath reply{id, hand_out(path), folder};
  chosen_[id] = ChosenPlace{std::move(path), folder};
  return reply;
}

const ChosenPlace* PathRegistry::chosen(std::uint64_t id) const {
  auto it = chosen_.find(id);
  return it == chosen_.end() ? nullptr : &it->second;
}

void PathRegistry::remember_opened(const std::filesystem::path& path) { opened_.insert(path_key(path)); }

bool PathRegistry::was_opened(const std::filesystem::path& path) const {
  return opened_.contains(path_key(path));
}

}  // namespace vl
