/*
 * Reads, cleans and writes the user's settings, and maps the theme to window colours. One field
 * table serves both directions: set_field fills a record through its member pointers, and
 * settings_to_json walks the same rows outwards. Loading goes from file to strict parse to typed
 * record to normalisation, and falls back to the defaults when a step before the last one fails.
 * Saving writes the record as given, so a caller who wants clean values in the file normalises
 * first.
 */
#include "app/state/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <system_error>

#include "app/user_dirs/user_dirs.hpp"
#include "core/base/atomic_write.hpp"
#include "core/files/files.hpp"
#include "core/base/text.hpp"

namespace vl {

namespace fs = std::filesystem;

Settings settings_default() { return Settings{}; }

namespace {

// The one list of the fields, in the order of the positional array form and
// of the file.
struct Field {
  std::string_view key;
  std::string Settings::*text = nullptr;
  bool Settings::*flag = nullptr;
};
// Each row sets one of the two member pointers, and set_field tests the text pointer to tell
// which. Position carries meaning, since element i of the array form goes to fields[i]: ["dark",
// false] sets theme and auto_reload and leaves the other six at their defaults. A row inserted in
// the middle would change what existing arrays mean.
constexpr Field fields[] = {
    {"theme", &Settings::theme},
    {"auto_reload", nullptr, &Settings::auto_reload},
    {"night", nullptr, &Settings::night},
    {"sign_timestamp", nullptr, &Settings::sign_timestamp},
    {"sign_timestamp_url", &Settings::sign_timestamp_url},
    {"sign_ltv", nullptr, &Settings::sign_ltv},
    {"sign_reason", &Settings::sign_reason},
    {"sign_location", &Settings::sign_location},
};

// Sets the field from a JSON value; the refusal's text for a value of the
// wrong type.
std::optional<std::string> set_field(Settings& settings, const Field& field, const Json& value) {
  const std::string wrong_type = "invalid type for `" + std::string(field.key) + "`";
  if (field.text) {
    if (!value.is_string()) return wrong_type;
    settings.*field.text = value.get_ref<const std::string&>();
    return std::nullopt;
  }
  if (!value.is_boolean()) return wrong_type;
  settings.*field.flag = value.get<bool>();
  return std::nullopt;
}

// 1,048,576 bytes; a file of exactly this size is still read.
constexpr std::size_t max_file_size = 1 << 20;

}  // namespace

// Starts from a default record, so an absent key or a short array leaves defaults in place. Object
// keys outside the table are ignored.
std::expected<Settings, std::string> settings_from_json(const Json& value) {
  Settings settings;
  if (value.is_object()) {
    for (const Field& field : fields) {
      auto it = value.find(field.key);
      if (it == value.end()) continue;
      if (auto refused = set_field(settings, field, *it)) return std::unexpected(*refused);
    }
    return settings;
  }
  if (value.is_array()) {
    // This check also keeps fields[i] below inside the table.
    if (value.size() > std::size(fields)) return std::unexpected("more than eight values");
    for (std::size_t i = 0; i < value.size(); ++i)
      if (auto refused = set_field(settings, fields[i], value[i])) return std::unexpected(*refused);
    return settings;
  }
  return std::unexpected("settings must be an object or an array");
}

std::expected<Settings, std::string> settings_from_text(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return std::unexpected(parsed.error());
  return settings_from_json(*parsed);
}

std::string normalize_timestamp_url(std::string_view url) {
  std::string_view trimmed = trim_unicode_space(url);
  bool ok = trimmed.size() >= 8 && trimmed.size() <= 300;
  if (ok) {
    std::string scheme(trimmed.substr(0, 7));
    for (char& c : scheme)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    ok = scheme == "http://";
  }
  std::size_t pos = 0;
  char32_t c;
  while (ok && next_code_point(trimmed, pos, c))
    if (is_control_char(c) || is_unicode_space(c)) ok = false;
  return ok ? std::string(trimmed) : std::string(default_timestamp_url);
}

std::string clean_setting_text(std::string_view text) {
  std::string out;
  std::size_t pos = 0, kept = 0;
  char32_t c;
  // kept counts appended characters only: five control characters followed by 300 letters still
  // give 200 letters. The limit is in code points, so the UTF-8 result can be longer than 200
  // bytes.
  while (kept < 200 && next_code_point(text, pos, c)) {
    if (is_control_char(c)) continue;
    append_utf8(out, c);
    ++kept;
  }
  return out;
}

Settings normalize_settings(Settings settings) {
  if (settings.theme != "dark" && settings.theme != "light" && settings.theme != "system")
    settings.theme = "system";
  settings.sign_timestamp_url = normalize_timestamp_url(settings.sign_timestamp_url);
  settings.sign_reason = clean_setting_text(settings.sign_reason);
  settings.sign_location = clean_setting_text(settings.sign_location);
  return settings;
}

Json settings_to_json(const Settings& s) {
  Json json = Json::object();
  for (const Field& field : fields) {
    if (field.text)
      json[std::string(field.key)] = s.*field.text;
    else
      json[std::string(field.key)] = s.*field.flag;
  }
  return json;
}

std::string settings_file_text(const Settings& settings) { return json_text(settings_to_json(settings), 2); }

std::optional<fs::path> settings_path() {
  auto folder = app_folder(UserFolder::config);
  if (!folder) return std::nullopt;
  return *folder / "settings.json";
}

namespace {

// Gives the whole content or nothing: text is filled only once read reports the end of the file,
// so a read error or an oversized file yields no partial text.
std::optional<std::string> read_small_file(const fs::path& path) {
  auto opened = open_regular_file(path.string());
  if (!opened) return std::nullopt;
  const int fd = opened->fd;
  std::optional<std::string> text;
  if (opened->size <= max_file_size) {
    std::string content;
    char buffer[8192];
    for (;;) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      if (n == 0) {
        text = std::move(content);
        break;
      }
      content.append(buffer, static_cast<std::size_t>(n));
      // The file may grow after its size was taken at opening, so the cap is applied again to the
      // bytes really read.
      if (content.size() > max_file_size) break;
    }
  }
  ::close(fd);
  return text;
}

}  // namespace

Settings load_settings(const std::optional<fs::path>& path) {
  if (!path) return settings_default();
  auto text = read_small_file(*path);
  if (!text) return settings_default();
  auto settings = settings_from_text(*text);
  if (!settings) return settings_default();
  return normalize_settings(std::move(*settings));
}

Result<void> save_settings_file(const std::optional<fs::path>& path, const Settings& settings) {
  if (!path) return {};
  // A folder that cannot be made shows as the write's own failure.
  std::error_code ignored;
  fs::create_directories(path->parent_path(), ignored);
  std::string text = settings_file_text(settings);
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  return atomic_write(*path, bytes, AtomicWriteOptions{.new_file_mode = 0600});
}

WindowTheme window_theme(std::string_view theme) {
  if (theme == "dark") return WindowTheme::dark;
  if (theme == "light") return WindowTheme::light;
  return WindowTheme::follow_system;
}

Rgba theme_background(std::string_view theme, std::optional<bool> window_is_dark) {
  switch (window_theme(theme)) {
    case WindowTheme::dark: return dark_background;
    case WindowTheme::light: return light_background;
    case WindowTheme::follow_system: break;
  }
  // A window that cannot say gets the light colour.
  return window_is_dark.value_or(false) ? dark_background : light_background;
}

}  // namespace vl
