// Save destinations: a place a dialog handed out, or an open document to save
// over. Nothing else becomes a target path.
#include <sys/stat.h>
#include <unistd.h>

#include "core/base/paths.hpp"
#include "core/base/text.hpp"
#include "core/export/export.hpp"

namespace vl::exporting {

namespace fs = std::filesystem;

namespace {

// Counted in UTF-8 bytes. Even with " (9999)" added, a name stays under the 255 bytes that common
// file systems allow.
constexpr std::size_t max_name_bytes = 200;

CommandError refusal(std::string detail) { return {ErrorCode::invalid_request, std::move(detail)}; }

// Tells only how things stand at this moment. A file can appear before the write, which is why
// commit_target does not rely on this answer alone.
bool something_at(const fs::path& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

std::string ascii_lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

std::string ascii_upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

// Names the file systems and programs of other systems cannot take are
// refused too, so a file saved here can be copied anywhere.
bool reserved_stem(const std::string& stem) {
  if (stem.empty()) return false;
  const std::string up = ascii_upper(stem);
  if (up == "CON" || up == "PRN" || up == "AUX" || up == "NUL") return true;
  // Device names are exactly four characters here: "com1" is refused, "COM10" is not.
  return up.size() == 4 && (up.starts_with("COM") || up.starts_with("LPT")) && up[3] >= '0' && up[3] <= '9';
}

// Trims the ends, then refuses a bad name instead of repairing it. "report.pdf." becomes
// "report.pdf", while "a:b.pdf" gives none.
std::optional<std::string> clean_folder_name(std::string_view given, std::string_view extension) {
  std::string name(trim_unicode_space(given));
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
  if (name.empty() || name.size() > max_name_bytes) return std::nullopt;
  std::size_t pos = 0;
  char32_t c = 0;
  while (pos < name.size()) {
    // Fails on bytes that are not valid UTF-8, and moves pos forward otherwise.
    if (!next_code_point(name, pos, c)) return std::nullopt;
    // Refusing both slashes keeps the name a single component, so it cannot lead out of the chosen
    // folder.
    if (is_control_char(c) || std::u32string_view(U"\"*/:<>?\\|").find(c) != std::u32string_view::npos)
      return std::nullopt;
  }
  // The stem ends at the first dot, so "nul.tar.pdf" is refused as well.
  if (reserved_stem(name.substr(0, name.find('.')))) return std::nullopt;
  // The extension may be in any case, and the returned name keeps the case it was given.
  if (!ascii_lower(name).ends_with("." + std::string(extension))) return std::nullopt;
  return name;
}

// The extension of a file's name as text, lower-cased; none for "..", or a
// name whose only dot is its first character.
std::optional<std::string> extension_of(const fs::path& path) {
  const std::string name = path.filename().string();
  if (name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return ascii_lower(valid_utf8(std::string_view(name).substr(dot + 1)));
}

}  // namespace

// The number goes before the last dot: "a.b.pdf" becomes "a.b (2).pdf". A name whose only dot
// comes first is not split, so the number goes at its end.
fs::path free_file_name(const fs::path& folder, std::string_view name) {
  fs::path first = folder / std::string(name);
  if (!something_at(first)) return first;
  std::string_view stem = name, ext;
  if (const auto dot = name.rfind('.'); dot != std::string_view::npos && dot != 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  auto numbered = [&](std::uint64_t n) {
    return folder / (std::string(stem) + " (" + std::to_string(n) + ")" + std::string(ext));
  };
  for (int n = 2; n <= 9999; ++n)
    if (fs::path candidate = numbered(static_cast<std::uint64_t>(n)); !something_at(candidate)) return candidate;
  return numbered(static_cast<std::uint64_t>(::getpid()));
}

// An empty free_in in the result lets the commit replace what is at the path; a filled one demands
// a free name. Each branch below makes that choice.
Result<SaveTarget> resolve_dest(const SavePlaces& places, const Dest& dest, std::string_view extension) {
  if (const auto* original = std::get_if<OriginalDest>(&dest)) {
    // Saving over a document needs both a PDF result and a path known as opened, so a path in the
    // request is not enough by itself.
    if (extension != "pdf" || !places.was_opened(original->path))
      return std::unexpected(refusal("only an open document can be saved over"));
    return SaveTarget{original->path, std::nullopt};
  }
  const auto& chosen = std::get<ChosenDest>(dest);
  auto place = places.chosen(chosen.id);
  if (!place) return std::unexpected(refusal("unknown place"));
  if (place->folder) {
    if (!chosen.name) return std::unexpected(refusal("file name needed"));
    auto name = clean_folder_name(*chosen.name, extension);
    if (!name) return std::unexpected(refusal("bad file name"));
    // free_in keeps the name asked for, not the numbered one. A later search then starts from
    // "a.pdf" and cannot produce "a (2) (2).pdf".
    return SaveTarget{free_file_name(place->path, *name), std::pair{place->path, *name}};
  }
  const auto own = extension_of(place->path);
  // The path is exactly the one chosen, so it may be replaced. For "jpg" the ending ".jpeg" is
  // accepted as well.
  if (own && (*own == extension || (extension == "jpg" && *own == "jpeg"))) return SaveTarget{place->path, std::nullopt};
  // The extension is added, not exchanged: "scan.png" saved as PDF becomes "scan.png.pdf". That is
  // no longer the path that was chosen, so a free name is sought instead of replacing a file
  // there.
  fs::path with_extension = place->path.native() + "." + std::string(extension);
  const fs::path parent = with_extension.parent_path();
  const std::string name = with_extension.filename().string();
  if (parent.empty() || name.empty()) return SaveTarget{with_extension, std::nullopt};
  return SaveTarget{free_file_name(parent, name), std::pair{parent, name}};
}

Result<AtomicFile> open_target(const SaveTarget& target) { return AtomicFile::create(target.path); }

// Returns the path really written; callers should use it instead of target.path, which may differ
// when the name had to be free.
Result<fs::path> commit_target(AtomicFile& file, const SaveTarget& target) {
  if (!target.free_in) {
    if (auto ok = file.commit(); !ok) return std::unexpected(ok.error());
    return target.path;
  }
  const auto& [folder, name] = *target.free_in;
  // Each call of the lambda searches the folder again, so it takes files that appeared in the
  // meantime into account.
  return file.commit_new([&] { return free_file_name(folder, name); });
}

// A failed create or write returns before the commit, so incomplete bytes never take the target's
// name.
Result<fs::path> write_target(const SaveTarget& target, std::span<const std::uint8_t> bytes) {
  auto file = open_target(target);
  if (!file) return std::unexpected(file.error());
  if (auto ok = file->write(bytes); !ok) return std::unexpected(ok.error());
  return commit_target(*file, target);
}

}  // namespace vl::exporting
